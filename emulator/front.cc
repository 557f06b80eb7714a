#include "front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/json_writer.h"

namespace skyvane::emulator {

namespace {

namespace json = base::json;
using Clock = std::chrono::steady_clock;

// Requests served on one connection before it is closed.
constexpr int kRequestsPerConnection = 100;
// Threads beyond the connection cap, for the connections being refused.
constexpr int kSpareThreads = 32;
// How long, and how much, a refused client may go on sending.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::uint64_t kLingerBytes = 16 << 20;
// Room for the framing of a chunked body on top of --max-body-kb.
constexpr std::uint64_t kChunkFramingSlack = 64 << 10;

// One thread per connection, at most `limit` at once; a connection beyond
// that waits in the listening socket's backlog.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(int limit) : shared_(std::make_shared<Shared>()), limit_(limit) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return shared_->running < limit_; });
    ++shared_->running;
    std::thread([shared = shared_, fn = std::move(fn)] {
      fn();
      std::lock_guard done(shared->mu);
      --shared->running;
      shared->cv.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return shared_->running == 0; });
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<Shared> shared_;
  int limit_;
};

std::string AddressText(const sockaddr_storage& ss, int* port) {
  char text[INET6_ADDRSTRLEN] = "";
  *port = 0;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    *port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    *port = ntohs(in6.sin6_port);
  }
  return text;
}

// A connection read and written under a deadline that the caller moves
// from phase to phase. Bytes read ahead while looking for the end of a
// head are handed out first.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  void set_deadline(Clock::time_point t) { deadline_ = t; }
  // Bytes the routes may read after the head; counted from now.
  void set_body_limit(std::uint64_t limit) {
    body_limit_ = limit;
    body_read_ = 0;
  }
  std::uint64_t body_read() const { return body_read_; }
  // Bytes read but not yet handed out (the start of a pipelined request,
  // say).
  std::string& pending() {
    if (taken_ > 0) {
      pending_.erase(0, taken_);
      taken_ = 0;
    }
    return pending_;
  }

  // Waits for `events` on the connection until the deadline or a stop.
  bool Wait(short events) const {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
      int n = poll(p, 2, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1000)));
      if (n < 0 && errno != EINTR) return false;
      if (n <= 0) continue;
      if (p[1].revents != 0) return false;
      return true;
    }
  }

  // Reads what the socket has into `pending_`; false at the end, a stop,
  // the deadline or an error.
  bool Fill() {
    if (!Wait(POLLIN)) return false;
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Makes the close a reset and ends reads and writes (ResetConnection).
  void Reset() {
    struct linger abort {
      1, 0
    };
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    reset_ = true;
  }
  bool reset() const { return reset_; }

  bool is_readable() const override {
    return !reset_ && (taken_ < pending_.size() || Wait(POLLIN));
  }
  bool is_writable() const override { return !reset_ && Wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (reset_ || body_read_ >= body_limit_) return -1;
    size = static_cast<size_t>(std::min<std::uint64_t>(size, body_limit_ - body_read_));
    ssize_t n = 0;
    if (taken_ < pending_.size()) {
      // The head is read a byte at a time: hand it out by offset, dropping
      // the taken part only once all of it is gone.
      n = static_cast<ssize_t>(std::min(size, pending_.size() - taken_));
      std::memcpy(ptr, pending_.data() + taken_, static_cast<size_t>(n));
      taken_ += static_cast<size_t>(n);
      if (taken_ == pending_.size()) {
        pending_.clear();
        taken_ = 0;
      }
    } else {
      for (;;) {
        if (!Wait(POLLIN)) return -1;
        n = recv(fd_, ptr, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;
      }
      if (n <= 0) return n;
    }
    body_read_ += static_cast<std::uint64_t>(n);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (reset_) return -1;
    size_t done = 0;
    while (done < size) {
      if (!Wait(POLLOUT)) return -1;
      ssize_t n = send(fd_, ptr + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    ip = AddressText(ss, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    ip = AddressText(ss, &port);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  int stop_fd_;
  Clock::time_point deadline_;
  std::uint64_t body_limit_ = UINT64_MAX;
  std::uint64_t body_read_ = 0;
  std::string pending_;
  std::size_t taken_ = 0;  // bytes of pending_ already handed out
  bool reset_ = false;
};

// The stream whose request this thread is handling, for ResetConnection.
thread_local GuardedStream* current_stream = nullptr;

// What the guard needs to know of a request head.
struct Head {
  std::string method;
  std::string path;
  std::size_t lines = 0;  // header lines
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool bad_length = false;
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

Head ParseHead(std::string_view text) {
  Head h;
  std::size_t eol = text.find('\n');
  std::string_view line = text.substr(0, eol);
  std::size_t sp = line.find(' ');
  h.method = std::string(line.substr(0, sp));
  if (sp != std::string_view::npos) {
    std::string_view target = line.substr(sp + 1);
    target = target.substr(0, target.find(' '));
    h.path = std::string(target.substr(0, target.find('?')));
  }
  while (eol != std::string_view::npos && eol + 1 < text.size()) {
    std::size_t start = eol + 1;
    eol = text.find('\n', start);
    line = Trim(text.substr(start, eol == std::string_view::npos ? eol : eol - start));
    if (line.empty()) break;
    ++h.lines;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "Content-Length")) {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
          (h.content_length && *h.content_length != v)) {
        h.bad_length = true;
      }
      h.content_length = v;
    } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      h.chunked = true;
    }
  }
  return h;
}

const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Service Unavailable";
  }
}

// Answers with the error envelope and "Connection: close", giving the
// client a second at most to take it.
void Refuse(GuardedStream& strm, std::string_view method, std::string_view path, int status,
            std::string_view code, std::string_view message) {
  std::string body =
      json::Write(json::Object{{"data", nullptr},
                               {"error", json::Object{{"code", code}, {"message", message}}},
                               {"success", false}});
  std::string reply =
      "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n";
  if (status == 503) reply += "Retry-After: 1\r\n";
  reply += "\r\n" + body;
  strm.set_deadline(Clock::now() + std::chrono::seconds(1));
  strm.write(reply.data(), reply.size());
  // Reading on for a moment (what the client still sends is dropped) lets
  // it finish sending and take the reply, where closing at once would
  // reset the connection under it.
  shutdown(strm.socket(), SHUT_WR);
  strm.set_deadline(Clock::now() + kLingerTime);
  std::uint64_t drained = 0;
  char buf[16384];
  while (drained < kLingerBytes && strm.Wait(POLLIN)) {
    ssize_t n = recv(strm.socket(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    drained += static_cast<std::uint64_t>(n);
  }
  std::string line = std::string(method.empty() ? "-" : method) + " " +
                     std::string(path.empty() ? "-" : path) + " " + std::to_string(status) + "\n";
  for (char& ch : line) {
    if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\n') || ch == 0x7f) ch = '?';
  }
  std::fputs(line.c_str(), stderr);
}

}  // namespace

void ResetConnection() {
  if (current_stream != nullptr) current_stream->Reset();
}

bool ConnectionWasReset() { return current_stream != nullptr && current_stream->reset(); }

std::string SizeText(std::int64_t kb) {
  return kb % 1024 == 0 ? std::to_string(kb / 1024) + " MiB" : std::to_string(kb) + " KiB";
}

GuardedServer::GuardedServer(const emulator::Options& options)
    : options_(options), stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int threads = static_cast<int>(options_.max_connections) + kSpareThreads;
  new_task_queue = [threads] { return new ConnectionThreads(threads); };
}

GuardedServer::~GuardedServer() = default;

bool GuardedServer::Stopping() const {
  struct pollfd p = {stop_fd_.get(), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void GuardedServer::Shutdown() {
  std::uint64_t one = 1;
  // The counter is never read back, so the descriptor stays readable.
  (void)!::write(stop_fd_.get(), &one, sizeof one);
  stop();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  base::UniqueFd fd(sock);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getpeername(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  int port = 0;
  std::string address = AddressText(ss, &port);
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    if (open_ < options_.max_connections &&
        open_by_address_[address] < options_.max_connections_per_address) {
      ++open_;
      ++open_by_address_[address];
      admitted = true;
    } else if (open_by_address_[address] == 0) {
      open_by_address_.erase(address);
    }
  }
  if (!admitted) {
    GuardedStream strm(fd.get(), stop_fd_.get());
    Refuse(strm, "", "", 503, "TOO_MANY_CONNECTIONS",
           "too many open connections; try again in a moment");
    return true;
  }
  Serve(fd.get());
  std::lock_guard lock(mu_);
  --open_;
  if (--open_by_address_[address] == 0) open_by_address_.erase(address);
  return true;
}

void GuardedServer::Serve(int fd) {
  GuardedStream strm(fd, stop_fd_.get());
  const std::size_t max_head = static_cast<std::size_t>(options_.max_header_kb) << 10;
  const std::uint64_t max_body = static_cast<std::uint64_t>(options_.max_body_kb) << 10;
  for (int served = 0; served < kRequestsPerConnection; ++served) {
    // The head: every byte of it within --head-timeout-s of the end of the
    // previous request (or of the connection's start).
    strm.set_deadline(Clock::now() + std::chrono::seconds(options_.head_timeout_s));
    strm.set_body_limit(UINT64_MAX);
    std::size_t end = std::string::npos;
    bool too_large = false;
    for (;;) {
      end = strm.pending().find("\r\n\r\n");
      if (end != std::string::npos) break;
      if (strm.pending().size() > max_head) {
        too_large = true;
        break;
      }
      std::size_t before = strm.pending().size();
      if (!strm.Fill()) break;
      // A client can leave a partial head readable without adding to it;
      // do not spin on it.
      if (strm.pending().size() == before)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (end != std::string::npos && end + 4 > max_head) too_large = true;
    Head head = ParseHead(std::string_view(strm.pending()).substr(0, std::min(end, max_head)));
    if (too_large || head.lines > static_cast<std::size_t>(options_.max_headers)) {
      return Refuse(strm, head.method, head.path, 431, "HEADERS_TOO_LARGE",
                    "request headers are larger than " + SizeText(options_.max_header_kb) +
                        " or more than " + std::to_string(options_.max_headers) + " lines");
    }
    if (end == std::string::npos) {
      // Cut off, stopped or out of time; a partial head is told why.
      if (!strm.pending().empty() && !Stopping()) {
        Refuse(strm, head.method, head.path, 408, "REQUEST_TIMEOUT",
               "the request head did not arrive within " + std::to_string(options_.head_timeout_s) +
                   " s");
      }
      return;
    }
    static const char* const kMethods[] = {"GET",   "HEAD",   "POST",   "PUT",
                                           "PATCH", "DELETE", "OPTIONS"};
    if (std::none_of(std::begin(kMethods), std::end(kMethods),
                     [&](const char* m) { return head.method == m; })) {
      return Refuse(strm, head.method, head.path, 405, "METHOD_NOT_ALLOWED", "method not allowed");
    }
    if (head.bad_length) {
      return Refuse(strm, head.method, head.path, 400, "INVALID_ARGUMENT",
                    "Content-Length is not a single number");
    }
    bool upload = head.method == "PUT" && head.path.starts_with("/storage/");
    if (!upload && head.content_length && *head.content_length > max_body) {
      return Refuse(strm, head.method, head.path, 413, "PAYLOAD_TOO_LARGE",
                    "request body is larger than " + SizeText(options_.max_body_kb));
    }
    // A request with neither a length nor chunks has no body; the routes
    // would read one until the connection closed, so they are told so.
    if (!head.chunked && !head.content_length &&
        (head.method == "POST" || head.method == "PUT" || head.method == "PATCH")) {
      static constexpr std::string_view kNoBody = "Content-Length: 0\r\n";
      strm.pending().insert(end + 2, kNoBody);
      end += kNoBody.size();
    }
    // The rest of the request and the reply within their own time.
    strm.set_deadline(Clock::now() + std::chrono::seconds(upload ? options_.upload_timeout_s
                                                                 : options_.body_timeout_s));
    std::uint64_t head_size = end + 4;
    strm.set_body_limit(upload ? UINT64_MAX : head_size + max_body + kChunkFramingSlack);
    bool connection_closed = false;
    current_stream = &strm;
    bool ok = process_request(strm, served + 1 == kRequestsPerConnection, connection_closed,
                              [](httplib::Request&) {});
    current_stream = nullptr;
    if (strm.reset()) return;
    // The connection goes on only when the whole body was taken, so that no
    // rest of it is read as the next request.
    std::uint64_t body = head.content_length.value_or(0);
    bool body_taken = !head.chunked && strm.body_read() >= head_size + body;
    if (!ok || connection_closed || !body_taken || Stopping()) return;
  }
}

}  // namespace skyvane::emulator
