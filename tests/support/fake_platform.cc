#include "support/fake_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "base/json_reader.h"
#include "base/json_records.h"
#include "base/json_writer.h"

namespace skyvane::test {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 15 + 16: the largest window, wrapped in a gzip header and trailer.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("fake platform: deflateInit2 failed");
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    throw std::runtime_error("fake platform: deflate did not finish");
  }
  return out;
}

// The string member `name` of the JSON object `json`, decoded, or nothing.
std::optional<std::string> StringMember(std::string_view json, std::string_view name) {
  auto members = base::json::ReadMap(json);
  if (!members) return std::nullopt;
  auto it = members->find(std::string(name));
  if (it == members->end()) return std::nullopt;
  return base::json::AsString(it->second);
}

// --- Ending a connection without a reply. ---

int PortOf(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  auto* p = reinterpret_cast<sockaddr*>(&addr);
  const int rc = peer ? getpeername(fd, p, &len) : getsockname(fd, p, &len);
  if (rc != 0 || addr.sin_family != AF_INET) return -1;
  return ntohs(addr.sin_port);
}

// The server does not hand its handlers the socket of a request, so find it
// among this process's descriptors by its two ports (both ends are on
// 127.0.0.1, so the pair names one connection). -1 if not found.
int ConnectionSocket(const httplib::Request& req) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const int fd = std::atoi(it->path().filename().c_str());
    if (PortOf(fd, false) == req.local_port && PortOf(fd, true) == req.remote_port) {
      return fd;
    }
  }
  return -1;
}

// Ends the connection of `req` before any byte of the reply. The server
// still owns the descriptor: it then fails to write the reply and closes it.
bool AbortConnection(const httplib::Request& req, Abort how) {
  const int fd = ConnectionSocket(req);
  if (fd < 0) return false;
  if (how == Abort::kClose) return ::shutdown(fd, SHUT_RDWR) == 0;
  // A zero linger time makes the close send RST. dup2 closes the connection
  // while keeping the descriptor number valid (now an unconnected socket),
  // so the server's own close later cannot hit somebody else's descriptor.
  linger lin{1, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin) != 0) {
    return false;
  }
  const int spare = socket(AF_INET, SOCK_STREAM, 0);
  if (spare < 0) return false;
  const bool ok = dup2(spare, fd) == fd;
  close(spare);
  return ok;
}

// Headers the server adds to every request for its handlers; they are not
// on the wire.
constexpr std::string_view kServerAddedHeaders[] = {"LOCAL_ADDR", "LOCAL_PORT", "REMOTE_ADDR",
                                                    "REMOTE_PORT"};

RecordedRequest Record(const httplib::Request& req) {
  RecordedRequest r{.method = req.method,
                    .target = req.target,
                    .version = req.version,
                    .headers = {req.headers.begin(), req.headers.end()},
                    .body = req.body};
  // The server adds its own after parsing, so each is the last of its name.
  for (std::string_view name : kServerAddedHeaders) {
    auto it = std::find_if(r.headers.rbegin(), r.headers.rend(),
                           [&](const auto& h) { return h.first == name; });
    if (it != r.headers.rend()) r.headers.erase(std::next(it).base());
  }
  return r;
}

// The next of a scripted sequence; the last one repeats.
// REQUIRES: !items.empty().
template <typename T>
T Take(const std::vector<T>& items, std::size_t& next) {
  const T& item = items[std::min(next, items.size() - 1)];
  ++next;
  return item;
}

Reply Unauthorized(std::string_view message) {
  return Reply{.status = 401, .body = Err("UNAUTHORIZED", message)};
}

}  // namespace

Reply Redirect(int status, std::string location) {
  return Reply{.status = status, .headers = {{"Location", std::move(location)}}};
}

std::string Ok(std::string_view data_json) {
  return "{\"success\":true,\"data\":" + std::string(data_json) + "}";
}

std::string Ok() { return "{\"success\":true}"; }

std::string Err(std::string_view code, std::string_view message) {
  return "{\"success\":false,\"error\":{\"code\":" + JsonQuote(code) +
         ",\"message\":" + JsonQuote(message) + "}}";
}

std::string JsonQuote(std::string_view text) { return base::json::Quote(text); }

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

FakePlatform::FakePlatform() {
  const httplib::Server::Handler handler = [this](const httplib::Request& req,
                                                  httplib::Response& res) { Handle(req, res); };
  // Matched against the decoded path; routing is ours, on the raw target.
  const std::string any = "[\\s\\S]*";
  server_.Get(any, handler)
      .Post(any, handler)
      .Put(any, handler)
      .Patch(any, handler)
      .Delete(any, handler)
      .Options(any, handler);
  // An idle keep-alive connection holds the server's stop() for this long.
  server_.set_keep_alive_timeout(1);

  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ < 0) {
    throw std::runtime_error("fake platform: cannot listen on 127.0.0.1");
  }
  thread_ = std::thread([this] {
    // A client that goes away mid-reply must not kill the test binary. The
    // server's worker threads are started from here and inherit the mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    server_.listen_after_bind();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      server_.stop();
      thread_.join();
      throw std::runtime_error("fake platform: the server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakePlatform::~FakePlatform() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.stop();
  thread_.join();
}

std::string FakePlatform::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakePlatform::Script(std::string method, std::string target, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  RouteKey key{std::move(method), std::move(target)};
  if (replies.empty()) {
    exact_.erase(key);
  } else {
    exact_[std::move(key)] = Queue{std::move(replies)};
  }
}

void FakePlatform::ScriptPrefix(std::string method, std::string prefix,
                                std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  RouteKey key{std::move(method), std::move(prefix)};
  if (replies.empty()) {
    prefixes_.erase(key);
  } else {
    prefixes_[std::move(key)] = Queue{std::move(replies)};
  }
}

void FakePlatform::SetDefaultReply(Reply reply) {
  std::lock_guard lock(mu_);
  default_reply_ = std::move(reply);
}

void FakePlatform::EnablePlatform() {
  std::lock_guard lock(mu_);
  platform_ = true;
}

void FakePlatform::AddAccount(Account account) {
  std::lock_guard lock(mu_);
  accounts_.push_back(std::move(account));
}

void FakePlatform::SetTask(std::string id, std::vector<std::string> records) {
  std::lock_guard lock(mu_);
  tasks_[std::move(id)] = Task{std::move(records)};
}

std::vector<RecordedRequest> FakePlatform::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::size_t FakePlatform::Count(std::string_view method, std::string_view target) const {
  std::lock_guard lock(mu_);
  return std::ranges::count_if(
      log_, [&](const RecordedRequest& r) { return r.method == method && r.target == target; });
}

bool FakePlatform::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

void FakePlatform::Handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest request = Record(req);
  Reply reply;
  {
    std::lock_guard lock(mu_);
    reply = Choose(request);
    log_.push_back(std::move(request));
  }
  changed_.notify_all();
  Send(reply, req, res);
}

Reply FakePlatform::Choose(const RecordedRequest& request) {
  for (const std::string& method : {request.method, std::string("*")}) {
    auto it = exact_.find({method, request.target});
    if (it != exact_.end()) return Take(it->second.replies, it->second.next);
  }
  if (platform_) {
    if (std::optional<Reply> reply = AnswerAsPlatform(request)) return *reply;
  }
  // The longest prefix wins; at equal length a named method beats "*".
  Queue* best = nullptr;
  const RouteKey* best_key = nullptr;
  for (auto& [key, queue] : prefixes_) {
    if ((key.first != request.method && key.first != "*") ||
        !request.target.starts_with(key.second)) {
      continue;
    }
    if (best == nullptr || key.second.size() > best_key->second.size() ||
        (key.second.size() == best_key->second.size() && key.first != "*")) {
      best = &queue;
      best_key = &key;
    }
  }
  if (best != nullptr) return Take(best->replies, best->next);
  if (default_reply_) return *default_reply_;
  return Reply{.status = 404,
               .body = Err("NOT_FOUND", "no route for " + request.method + " " + request.target)};
}

bool FakePlatform::KnownKey(const RecordedRequest& request) const {
  const std::optional<std::string> key = request.Header("X-Api-Key");
  return key && !key->empty() &&
         std::ranges::any_of(accounts_, [&](const Account& a) { return a.api_key == *key; });
}

std::optional<Reply> FakePlatform::AnswerAsPlatform(const RecordedRequest& request) {
  const std::string& target = request.target;
  if (request.method == "POST" && target == "/api/v1/auth/login") {
    const std::optional<std::string> email = StringMember(request.body, "email");
    const std::optional<std::string> password = StringMember(request.body, "password");
    if (!email || !password) {
      return Reply{.status = 400, .body = Err("BAD_REQUEST", "email and password are required")};
    }
    for (const Account& a : accounts_) {
      if (a.email == *email && a.password == *password) {
        return Reply{.body = Ok("{\"access_token\":" + JsonQuote(a.access_token) + "}")};
      }
    }
    return Reply{.status = 401, .body = Err("INVALID_CREDENTIALS", "invalid email or password")};
  }
  if (request.method != "GET") return std::nullopt;

  if (target == "/api/v1/settings/openai") {
    const std::optional<std::string> auth = request.Header("Authorization");
    for (const Account& a : accounts_) {
      if (auth && !a.access_token.empty() && *auth == "Bearer " + a.access_token) {
        return Reply{.body = Ok("{\"api_key\":" + JsonQuote(a.api_key) + "}")};
      }
    }
    return Unauthorized("invalid or missing access token");
  }
  if (target == "/api/v1/settings/models") {
    if (!KnownKey(request)) return Unauthorized("invalid API key");
    return Reply{.body = Ok("[]")};
  }
  constexpr std::string_view kTasks = "/api/v1/tasks/";
  if (target.starts_with(kTasks)) {
    const std::string id = target.substr(kTasks.size());
    if (id.empty() || id.find_first_of("/?") != std::string::npos) {
      return std::nullopt;
    }
    if (!KnownKey(request)) return Unauthorized("invalid API key");
    auto it = tasks_.find(id);
    if (it == tasks_.end() || it->second.records.empty()) {
      return Reply{.status = 404, .body = Err("NOT_FOUND", "task " + id + " not found")};
    }
    return Reply{.body = Ok(Take(it->second.records, it->second.next))};
  }
  return std::nullopt;
}

void FakePlatform::Send(const Reply& reply, const httplib::Request& req, httplib::Response& res) {
  Pause(reply.delay);
  res.status = reply.status;
  if (reply.abort != Abort::kNone) {
    if (!AbortConnection(req, reply.abort)) {
      res.status = 500;
      res.set_content("fake platform: cannot abort the connection", "text/plain");
    }
    return;
  }

  auto wire = std::make_shared<const std::string>(reply.gzip ? Gzip(reply.body) : reply.body);
  std::string content_type = "application/json";
  for (const auto& [name, value] : reply.headers) {
    // The content provider below sets the Content-Type itself.
    if (!wire->empty() && EqualsIgnoreCase(name, "Content-Type")) {
      content_type = value;
    } else {
      res.set_header(name, value);
    }
  }
  if (reply.gzip) res.set_header("Content-Encoding", "gzip");
  // An empty body goes out as "Content-Length: 0".
  if (wire->empty()) return;

  // A content provider with a known length is sent as given: the server only
  // compresses bodies set with set_content, and then even ones that already
  // carry a Content-Encoding.
  const bool stalls = reply.stall_at.has_value();
  const std::size_t split = stalls ? std::min(*reply.stall_at, wire->size()) : wire->size();
  res.set_content_provider(
      wire->size(), content_type,
      [this, wire, stalls, split, stall = reply.stall, close = reply.close_after_stall](
          std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < split) {
          return sink.write(wire->data() + offset, split - offset);
        }
        if (stalls && offset == split && (!Pause(stall) || close)) {
          return false;  // closes the connection mid-body
        }
        return sink.write(wire->data() + offset, wire->size() - offset);
      });
}

bool FakePlatform::Pause(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace skyvane::test
