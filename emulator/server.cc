#include "server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/json_reader.h"
#include "base/json_records.h"
#include "base/json_writer.h"
#include "clock.h"
#include "crypto.h"
#include "front.h"
#include "fs_util.h"
#include "sites.h"
#include "storage.h"
#include "tasks.h"

namespace skyvane::emulator {

namespace json = base::json;

namespace {

constexpr int kPasswordIterations = 100000;
constexpr std::int64_t kTokenLifetimeS = 15 * 60;

// One request on its way through the handlers.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader;  // null for GET, HEAD, OPTIONS
  std::vector<std::string> args;         // the wildcard path segments
  std::string body;                      // JSON calls: the whole body
  std::string email;                     // the account of the API key, where one is needed
};

void Reply(httplib::Response& res, int status, const json::Item& data) {
  res.status = status;
  res.set_content(json::Write(json::Object{{"data", data}, {"success", true}}), "application/json");
}

void ReplyError(httplib::Response& res, int status, std::string_view code,
                std::string_view message) {
  res.status = status;
  json::Object error{{"code", code}, {"message", message}};
  res.set_content(
      json::Write(json::Object{{"data", nullptr}, {"error", std::move(error)}, {"success", false}}),
      "application/json");
}

// Request bodies are records (base/json_records.h). Each declares its
// members once, in a template so that ReadBody can list them too.
struct LoginBody {
  std::string email;
  std::string password;
  template <typename F>
  void DeclareFields(F& f) {
    f.Text("email", &email).Text("password", &password);
  }
};

struct BuildBody {
  std::string oss_key;
  std::string tag;
  template <typename F>
  void DeclareFields(F& f) {
    f.Text("oss_key", &oss_key).Text("tag", &tag);
  }
};

struct FrontendBody {
  std::string oss_key;
  std::string build_cmd;
  std::string output_dir;
  template <typename F>
  void DeclareFields(F& f) {
    f.Text("oss_key", &oss_key).Text("build_cmd", &build_cmd).Text("output_dir", &output_dir);
  }
};

// Checked member by member by its handler, each with its own message; a
// member of the wrong kind leaves its default, which the check refuses.
struct BackendBody {
  static constexpr bool kHandlerChecksKinds = true;
  std::string image;
  std::int64_t port = 0;
  std::string env_vars;  // raw JSON: an object of texts, or null
  template <typename F>
  void DeclareFields(F& f) {
    f.Text("image", &image).Int("port", &port).Raw("env_vars", &env_vars);
  }
};

struct DeleteBody {
  std::string password;
  template <typename F>
  void DeclareFields(F& f) {
    f.Text("password", &password);
  }
};

// The names a body declares, and which of them are texts.
class FieldList {
 public:
  struct Field {
    std::string name;
    bool text;
  };
  FieldList& Text(std::string name, std::string*) { return Add(std::move(name), true); }
  FieldList& Int(std::string name, std::int64_t*) { return Add(std::move(name), false); }
  FieldList& Raw(std::string name, std::string*) { return Add(std::move(name), false); }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  FieldList& Add(std::string name, bool text) {
    fields_.push_back({std::move(name), text});
    return *this;
  }
  std::vector<Field> fields_;
};

// Reads the call's body into a `Body`, or replies with the refusal. The
// body must be a JSON object; members match fields by exact name and the
// last of repeated names counts. A text field's member that is not a string
// (null included) refuses the body, in the order the fields are declared,
// unless the body's handler checks the kinds itself.
template <typename Body>
std::optional<Body> ReadBody(Call& c) {
  auto doc = json::Document::Parse(c.body);
  if (!doc) {
    ReplyError(c.res, 400, "INVALID_JSON",
               "request body is not valid JSON: " + doc.error().message());
    return std::nullopt;
  }
  if (doc->root().kind() != json::Kind::kObject) {
    ReplyError(c.res, 400, "INVALID_JSON", "request body must be a JSON object");
    return std::nullopt;
  }
  std::map<std::string, json::Value> members;
  for (const json::Member& m : doc->root().Members()) {
    members.insert_or_assign(m.name.String(), m.value);
  }
  Body body;
  FieldList list;
  body.DeclareFields(list);
  // The members the body has fields for, once each, as the record reads them.
  std::string declared = "{";
  for (const FieldList::Field& f : list.fields()) {
    auto it = members.find(f.name);
    if (it == members.end()) continue;
    if constexpr (!requires { Body::kHandlerChecksKinds; }) {
      if (f.text && it->second.kind() != json::Kind::kString) {
        ReplyError(c.res, 400, "INVALID_ARGUMENT", "\"" + f.name + "\" must be a string");
        return std::nullopt;
      }
    }
    if (declared.size() > 1) declared += ',';
    declared += json::Quote(f.name);
    declared += ':';
    declared += it->second.raw();
  }
  declared += '}';
  // Only a member of the wrong kind can fail here, and only for a body whose
  // handler checks the kinds: its field keeps the default.
  (void)json::Read(declared, body);
  return body;
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7f) {
      out += '%';
      base::AppendHex(out, ch, 2, base::HexLetters::kUpper);
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  if (path.empty() || path[0] != '/') return out;
  for (;;) {
    std::size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

json::Item TaskItem(const Task& t) {
  return json::Object{{"id", t.id},
                      {"task_type", t.task_type},
                      {"status", t.status},
                      {"error_message", t.error_message},
                      {"started_at", t.started_at},
                      {"finished_at", t.finished_at},
                      {"result", t.result}};
}

// A database of the local cluster is shown with the cluster's address of
// this run: the cluster picks its port anew on every start.
json::Item DatabaseItem(const Context& ctx, Database d) {
  if (d.real && ctx.databases != nullptr) {
    d.host = ctx.databases->host();
    d.port = ctx.databases->port();
  }
  std::string url = "postgresql://" + d.db_user + ":" + d.db_password + "@" + d.host + ":" +
                    std::to_string(d.port) + "/" + d.db_name;
  return json::Object{{"database_url", url},  {"host", d.host},
                      {"port", d.port},       {"db_name", d.db_name},
                      {"db_user", d.db_user}, {"db_password", d.db_password}};
}

// Failed password checks per account and per client address within a
// sliding window; beyond the limit, password checks are refused unseen.
class FailureLimiter {
 public:
  FailureLimiter(std::int64_t limit, std::int64_t window_s) : limit_(limit), window_s_(window_s) {}

  // Seconds until another attempt is allowed for any of `keys`; 0 when one
  // is allowed now.
  std::int64_t WaitFor(std::initializer_list<std::string> keys) {
    std::lock_guard lock(mu_);
    std::int64_t now = UnixNow();
    Prune(now);
    std::int64_t wait = 0;
    for (const std::string& k : keys) {
      auto it = failures_.find(k);
      if (it != failures_.end() && static_cast<std::int64_t>(it->second.size()) >= limit_) {
        wait = std::max(wait, it->second.front() + window_s_ - now);
      }
    }
    return wait;
  }

  void Failed(std::initializer_list<std::string> keys) {
    std::lock_guard lock(mu_);
    std::int64_t now = UnixNow();
    for (const std::string& k : keys) failures_[k].push_back(now);
  }

 private:
  void Prune(std::int64_t now) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      auto& times = it->second;
      while (!times.empty() && times.front() + window_s_ <= now) times.pop_front();
      it = times.empty() ? failures_.erase(it) : std::next(it);
    }
  }

  const std::int64_t limit_;
  const std::int64_t window_s_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::int64_t>> failures_;
};

class Api {
 public:
  Api(Context& ctx, TaskRunner& runner)
      : ctx_(ctx),
        runner_(runner),
        limiter_(ctx.options.signin_failures, ctx.options.signin_window_s) {}

  void Dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
    Call c{req, res, reader, {}, {}, {}};
    std::vector<std::string> seg = Segments(req.path);
    // Every body but an upload is read (and a long one drained) first, so
    // that no reply leaves unread bytes on a kept-alive connection.
    if (reader != nullptr && (seg.empty() || seg[0] != "storage") && !ReadSmallBody(c)) return;
    if (!seg.empty() && seg[0] == "storage") return HandleStoragePut(ctx_, req, res, reader);
    if (!seg.empty() && (seg[0] == "sites" || seg[0] == "services")) {
      if (req.method != "GET" && req.method != "HEAD") {
        return ReplyError(res, 405, "METHOD_NOT_ALLOWED", "method not allowed");
      }
      if (seg[0] == "sites") return Site(c, seg);
      return Service(c, seg);
    }
    if (seg.size() < 3 || seg[0] != "api" || seg[1] != "v1") {
      return ReplyError(res, 404, "NOT_FOUND", "no such path");
    }
    const Route* match = nullptr;
    bool path_known = false;
    for (const Route& r : kRoutes) {
      if (r.pattern.size() != seg.size() - 2) continue;
      std::vector<std::string> args;
      bool ok = true;
      for (std::size_t i = 0; i < r.pattern.size() && ok; ++i) {
        if (std::strcmp(r.pattern[i], "*") == 0) {
          args.push_back(seg[i + 2]);
        } else {
          ok = seg[i + 2] == r.pattern[i];
        }
      }
      if (!ok) continue;
      path_known = true;
      if (req.method == r.method) {
        match = &r;
        c.args = std::move(args);
        break;
      }
    }
    if (match == nullptr) {
      if (path_known) return ReplyError(res, 405, "METHOD_NOT_ALLOWED", "method not allowed");
      return ReplyError(res, 404, "NOT_FOUND", "no such path");
    }
    if (match->needs_key) {
      auto email = Authenticate(c);
      if (!email) return;
      c.email = std::move(*email);
    }
    match->run(*this, c);
  }

 private:
  // A route of the API: the call is authenticated by its API key when
  // `needs_key`, then `run` reads the body its handler takes, if any, and
  // calls it.
  struct Route {
    const char* method;
    std::vector<const char*> pattern;  // after /api/v1; "*" matches one segment
    bool needs_key;
    void (*run)(Api&, Call&);
  };
  static const std::vector<Route> kRoutes;

  template <typename Body>
  static Body BodyOf(void (Api::*)(Call&, Body&));

  // Calls `kHandler`, a handler of a Call or of a Call and its body.
  template <auto kHandler>
  static void Run(Api& api, Call& c) {
    if constexpr (std::is_invocable_v<decltype(kHandler), Api&, Call&>) {
      (api.*kHandler)(c);
    } else {
      auto body = ReadBody<decltype(BodyOf(kHandler))>(c);
      if (body) (api.*kHandler)(c, *body);
    }
  }

  // Reads a JSON body of at most --max-body-kb; a longer one is drained
  // and refused.
  bool ReadSmallBody(Call& c) {
    bool too_large = false;
    const std::size_t max = static_cast<std::size_t>(ctx_.options.max_body_kb) << 10;
    bool read = (*c.reader)([&](const char* data, std::size_t len) {
      if (c.body.size() + len > max) {
        too_large = true;
      } else {
        c.body.append(data, len);
      }
      return true;
    });
    if (too_large || c.res.status == 413) {
      ReplyError(c.res, 413, "PAYLOAD_TOO_LARGE",
                 "request body is larger than " + SizeText(ctx_.options.max_body_kb));
      return false;
    }
    // A request without Content-Length and not chunked has no body; the
    // reader reports that as a failure.
    bool no_body = !c.req.has_header("Content-Length") && !c.req.has_header("Transfer-Encoding");
    if (!read && !(no_body && c.body.empty())) {
      ReplyError(c.res, 400, "INVALID_ARGUMENT", "request body could not be read");
      return false;
    }
    return true;
  }

  // The account of the request's API key, or empty after replying.
  std::optional<std::string> Authenticate(Call& c) {
    std::string key = c.req.get_header_value("X-API-Key");
    if (!key.empty()) {
      std::string hash = Sha256Hex(key);
      std::lock_guard lock(ctx_.mu);
      for (auto& [email, account] : ctx_.state.accounts) {
        auto& keys = account.key_hashes;
        for (auto h = keys.begin(); h != keys.end(); ++h) {
          if (!ConstantTimeEqual(*h, hash)) continue;
          // Keys are kept in the order of their last use (in memory until
          // the next save), so that pruning drops the ones unused longest.
          std::rotate(h, h + 1, keys.end());
          return email;
        }
      }
    }
    ReplyError(c.res, 401, "UNAUTHORIZED", key.empty() ? "missing API key" : "invalid API key");
    return std::nullopt;
  }

  // Checks the app id; with `create`, an unknown app becomes the account's.
  // Under ctx_.mu. False after replying.
  bool AppOfLocked(Call& c, const std::string& email, const std::string& app, bool create,
                   bool* exists = nullptr) {
    if (!ValidAppId(app)) {
      ReplyError(c.res, 400, "INVALID_ARGUMENT",
                 "app id must match [A-Za-z0-9][A-Za-z0-9._-]{0,62}");
      return false;
    }
    auto it = ctx_.state.apps.find(app);
    if (it != ctx_.state.apps.end() && (it->second.owner != email || it->second.deleting)) {
      ReplyError(c.res, 404, "NOT_FOUND", "app \"" + app + "\" not found");
      return false;
    }
    if (exists != nullptr) *exists = it != ctx_.state.apps.end();
    if (it == ctx_.state.apps.end() && create) ctx_.state.apps[app].owner = email;
    return true;
  }

  // Waits, not under ctx_.mu, until the change of `ticket` is on disk. False
  // after replying.
  bool DurableOrFail(Call& c, std::uint64_t ticket) {
    if (auto ok = ctx_.Durable(ticket); !ok) {
      ReplyError(c.res, 500, "INTERNAL", "the emulator could not save its state");
      return false;
    }
    return true;
  }

  // --- sign-in and keys

  void Login(Call& c, LoginBody& body) {
    const std::string& email = body.email;
    if (!AttemptAllowed(c, email)) return;
    Account account;
    bool known = false;
    {
      std::lock_guard lock(ctx_.mu);
      auto it = ctx_.state.accounts.find(email);
      if (it != ctx_.state.accounts.end()) {
        account = it->second;
        known = true;
      }
    }
    // The hash is computed for unknown accounts too, so that timing does not
    // tell which e-mail addresses exist.
    std::string salt = known ? account.salt : std::string(32, '0');
    int iterations = known ? static_cast<int>(account.iterations) : kPasswordIterations;
    std::string hash = Pbkdf2Hex(body.password, salt, iterations);
    if (!known || !ConstantTimeEqual(hash, account.password_hash)) {
      AttemptFailed(c, email);
      return ReplyError(c.res, 401, "INVALID_CREDENTIALS", "invalid email or password");
    }
    std::string token = RandomHex(32);
    {
      std::lock_guard lock(ctx_.mu);
      std::int64_t now = UnixNow();
      std::erase_if(ctx_.tokens, [now](const auto& t) { return t.second.expires <= now; });
      ctx_.tokens[token] = AccessToken{email, now + kTokenLifetimeS};
    }
    Reply(c.res, 200, json::Object{{"access_token", token}});
  }

  void ApiKey(Call& c) {
    std::string auth = c.req.get_header_value("Authorization");
    std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
    std::string key = RandomHex(32);
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(ctx_.mu);
      auto it = token.empty() ? ctx_.tokens.end() : ctx_.tokens.find(token);
      if (it == ctx_.tokens.end() || it->second.expires <= UnixNow()) {
        return ReplyError(c.res, 401, "UNAUTHORIZED", "missing, invalid or expired access token");
      }
      auto account = ctx_.state.accounts.find(it->second.email);
      if (account == ctx_.state.accounts.end()) {
        return ReplyError(c.res, 401, "UNAUTHORIZED", "account no longer exists");
      }
      account->second.key_hashes.push_back(Sha256Hex(key));
      PruneLocked(ctx_);  // drops no archive
      ticket = ctx_.CommitLocked();
    }
    if (!DurableOrFail(c, ticket)) return;
    Reply(c.res, 200, json::Object{{"api_key", key}});
  }

  void Models(Call& c) {
    json::Array models;
    models.emplace_back(json::Object{{"id", "emulator-small"}, {"owned_by", "skyvane-emulator"}});
    models.emplace_back(json::Object{{"id", "emulator-large"}, {"owned_by", "skyvane-emulator"}});
    Reply(c.res, 200, std::move(models));
  }

  // --- uploads

  void UploadUrl(Call& c) {
    const std::string& app = c.args[0];
    std::string name = RandomHex(16);
    std::string key = "apps/" + app + "/sources/" + name + ".zip";
    std::int64_t expiry = UnixNow() + ctx_.options.upload_url_ttl_s;
    std::vector<std::string> dropped;
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(ctx_.mu);
      if (!AppOfLocked(c, c.email, app, true)) return;
      dropped = PruneLocked(ctx_);
      StoredObject& o = ctx_.state.objects[key];
      o.app = app;
      o.file = name + ".zip";
      o.expiry = expiry;
      o.seq = ctx_.state.next_seq++;
      ticket = ctx_.CommitLocked();
    }
    if (!DurableOrFail(c, ticket)) return;
    // Once the state no longer names them; a failed save leaves them for
    // the next start's sweep.
    for (const std::string& path : dropped) unlink(path.c_str());
    std::string url = emulator::UploadUrl(ctx_, key, expiry);
    Reply(c.res, 200, json::Object{{"upload_url", url}, {"object_key", key}, {"expiry", expiry}});
  }

  // --- tasks

  // Adds a task for an uploaded object (empty `object_key` for backend
  // deploys); its id and the ticket of the change. Under ctx_.mu.
  struct Started {
    std::string id;
    std::uint64_t ticket = 0;
  };
  Started StartTaskLocked(Task task) {
    task.id = RandomHex(12);
    task.status = "pending";
    task.created_seq = ctx_.state.next_seq++;
    std::string id = task.id;
    ctx_.state.tasks.emplace(id, std::move(task));
    return {id, ctx_.CommitLocked()};
  }

  // Once the task is on disk, replies with its id and wakes the worker; a
  // task that could not be saved is taken back.
  void ReplyStarted(Call& c, const Started& started) {
    if (!DurableOrFail(c, started.ticket)) {
      std::lock_guard lock(ctx_.mu);
      auto it = ctx_.state.tasks.find(started.id);
      if (it != ctx_.state.tasks.end() && it->second.status == "pending") {
        ctx_.state.tasks.erase(it);
        (void)ctx_.CommitLocked();
      }
      return;
    }
    Reply(c.res, 200, json::Object{{"id", started.id}, {"status", "pending"}});
    runner_.Wake();
  }

  // Checks that `key` names an uploaded object of `app`. Under ctx_.mu.
  bool ObjectOfLocked(Call& c, const std::string& app, const std::string& key) {
    auto it = ctx_.state.objects.find(key);
    if (it == ctx_.state.objects.end() || it->second.app != app) {
      ReplyError(c.res, 404, "NOT_FOUND", "object \"" + key + "\" not found for this app");
      return false;
    }
    if (!it->second.uploaded) {
      ReplyError(c.res, 400, "INVALID_ARGUMENT", "object \"" + key + "\" was never uploaded");
      return false;
    }
    return true;
  }

  // Starts `task` for the call's app, made the account's when new; with
  // `uploaded`, its object must be an upload of the app. Replies with the
  // task's id.
  void StartTask(Call& c, Task task, bool uploaded) {
    task.owner = c.email;
    task.app = c.args[0];
    Started started;
    {
      std::lock_guard lock(ctx_.mu);
      if (!AppOfLocked(c, c.email, task.app, true)) return;
      if (uploaded && !ObjectOfLocked(c, task.app, task.object_key)) return;
      started = StartTaskLocked(std::move(task));
    }
    ReplyStarted(c, started);
  }

  void Build(Call& c, BuildBody& body) {
    Task task;
    task.task_type = "build_image";
    task.object_key = std::move(body.oss_key);
    task.tag = std::move(body.tag);
    StartTask(c, std::move(task), true);
  }

  void DeployFrontend(Call& c, FrontendBody& body) {
    if (auto parts = SplitRelativePath(body.output_dir); !parts) {
      return ReplyError(c.res, 400, "INVALID_ARGUMENT", "output_dir: " + parts.error().message());
    }
    Task task;
    task.task_type = "deploy_frontend";
    task.object_key = std::move(body.oss_key);
    task.build_cmd = std::move(body.build_cmd);
    task.output_dir = std::move(body.output_dir);
    StartTask(c, std::move(task), true);
  }

  void DeployBackend(Call& c, BackendBody& body) {
    if (body.image.empty()) {
      return ReplyError(c.res, 400, "INVALID_ARGUMENT", "\"image\" must be a non-empty string");
    }
    if (body.port < 1 || body.port > 65535) {
      return ReplyError(c.res, 400, "INVALID_ARGUMENT",
                        "\"port\" must be an integer from 1 to 65535");
    }
    Task task;
    task.task_type = "deploy_backend";
    task.image = std::move(body.image);
    task.port = body.port;
    // Absent or null: no variables. The member parsed once already.
    const std::string_view env_text =
        body.env_vars.empty() ? std::string_view("null") : std::string_view(body.env_vars);
    auto env = json::Document::Parse(env_text);
    const json::Kind env_kind = env ? env->root().kind() : json::Kind::kNull;
    if (env_kind != json::Kind::kObject && env_kind != json::Kind::kNull) {
      return ReplyError(c.res, 400, "INVALID_ARGUMENT", "\"env_vars\" must be an object");
    }
    if (env_kind == json::Kind::kObject) {
      for (const json::Member& m : env->root().Members()) {
        if (m.value.kind() != json::Kind::kString) {
          return ReplyError(c.res, 400, "INVALID_ARGUMENT", "\"env_vars\" values must be strings");
        }
        std::string name = m.name.String();
        if (std::find(task.env_var_names.begin(), task.env_var_names.end(), name) ==
            task.env_var_names.end()) {
          task.env_var_names.push_back(std::move(name));
        }
      }
      std::sort(task.env_var_names.begin(), task.env_var_names.end());
    }
    StartTask(c, std::move(task), false);
  }

  void TaskStatus(Call& c) {
    std::lock_guard lock(ctx_.mu);
    auto it = ctx_.state.tasks.find(c.args[0]);
    if (it == ctx_.state.tasks.end() || it->second.owner != c.email) {
      return ReplyError(c.res, 404, "NOT_FOUND", "task \"" + c.args[0] + "\" not found");
    }
    Reply(c.res, 200, TaskItem(it->second));
  }

  void Deployments(Call& c) {
    std::lock_guard lock(ctx_.mu);
    if (!AppOfLocked(c, c.email, c.args[0], false)) return;
    json::Array items;
    for (const Deployment& d : ctx_.state.deployments) {
      if (d.app != c.args[0]) continue;
      const std::string domain = d.deploy_type == "frontend"  ? SiteUrl(ctx_, d.app)
                                 : d.deploy_type == "backend" ? ServiceUrl(ctx_, d.app)
                                                              : d.domain;
      items.emplace_back(json::Object{
          {"deploy_type", d.deploy_type}, {"domain", domain}, {"created_at", d.created_at}});
    }
    Reply(c.res, 200, std::move(items));
  }

  // --- databases

  void DatabaseGetOrCreate(Call& c) {
    const std::string& app = c.args[0];
    std::lock_guard db_lock(ctx_.db_mu);
    {
      std::lock_guard lock(ctx_.mu);
      if (!AppOfLocked(c, c.email, app, true)) return;
      auto it = ctx_.state.databases.find(app);
      if (it != ctx_.state.databases.end())
        return Reply(c.res, 200, DatabaseItem(ctx_, it->second));
      // The app itself reaches the disk with its database below.
      (void)ctx_.CommitLocked();
    }
    Database db;
    std::string id = RandomHex(6);
    db.db_name = "app_" + id;
    db.db_user = "app_" + id + "_owner";
    db.db_password = RandomHex(24);
    if (ctx_.databases != nullptr) {
      db.host = ctx_.databases->host();
      db.port = ctx_.databases->port();
      db.real = true;
      if (auto ok = ctx_.databases->Create(db.db_name, db.db_user, db.db_password); !ok) {
        std::fprintf(stderr, "skyvane-emulator: create database: %s\n",
                     ok.error().message().c_str());
        return ReplyError(c.res, 500, "INTERNAL", "could not create the database");
      }
    } else {
      db.host = "127.0.0.1";
      db.port = 5432;
    }
    // The app is still there and the account's: apps go only under db_mu,
    // held here since the check.
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(ctx_.mu);
      ctx_.state.databases[app] = db;
      ticket = ctx_.CommitLocked();
    }
    if (!DurableOrFail(c, ticket)) return;
    Reply(c.res, 200, DatabaseItem(ctx_, db));
  }

  void DatabaseGet(Call& c) {
    const std::string& app = c.args[0];
    std::lock_guard lock(ctx_.mu);
    if (!AppOfLocked(c, c.email, app, false)) return;
    auto it = ctx_.state.databases.find(app);
    if (it == ctx_.state.databases.end()) {
      return ReplyError(c.res, 404, "NOT_FOUND", "app \"" + app + "\" has no database");
    }
    Reply(c.res, 200, DatabaseItem(ctx_, it->second));
  }

  // --- deletion

  void DeleteApp(Call& c, DeleteBody& body) {
    const std::string& app = c.args[0];
    Account account;
    {
      std::lock_guard lock(ctx_.mu);
      bool exists = false;
      if (!AppOfLocked(c, c.email, app, false, &exists)) return;
      if (!exists) return ReplyError(c.res, 404, "NOT_FOUND", "app \"" + app + "\" not found");
      account = ctx_.state.accounts[c.email];
    }
    if (!AttemptAllowed(c, c.email)) return;
    std::string hash = Pbkdf2Hex(body.password, account.salt, static_cast<int>(account.iterations));
    if (!ConstantTimeEqual(hash, account.password_hash)) {
      AttemptFailed(c, c.email);
      return ReplyError(c.res, 403, "INVALID_PASSWORD", "password is incorrect");
    }
    std::lock_guard db_lock(ctx_.db_mu);
    std::optional<Database> db;
    std::uint64_t ticket = 0;
    {
      // The deletion is recorded before the database goes, so that an end
      // in between is finished by the next start instead of leaving the
      // app pointing at a dropped database.
      std::lock_guard lock(ctx_.mu);
      auto it = ctx_.state.apps.find(app);
      if (it == ctx_.state.apps.end() || it->second.owner != c.email || it->second.deleting) {
        return ReplyError(c.res, 404, "NOT_FOUND", "app \"" + app + "\" not found");
      }
      if (auto d = ctx_.state.databases.find(app); d != ctx_.state.databases.end()) db = d->second;
      it->second.deleting = true;
      ticket = ctx_.CommitLocked();
    }
    if (!DurableOrFail(c, ticket)) {
      std::lock_guard lock(ctx_.mu);
      if (auto it = ctx_.state.apps.find(app); it != ctx_.state.apps.end()) {
        it->second.deleting = false;
        (void)ctx_.CommitLocked();
      }
      return;
    }
    if (db && db->real && ctx_.databases != nullptr) {
      if (auto ok = ctx_.databases->Drop(db->db_name, db->db_user); !ok) {
        std::fprintf(stderr, "skyvane-emulator: drop database: %s\n", ok.error().message().c_str());
        std::lock_guard lock(ctx_.mu);
        if (auto it = ctx_.state.apps.find(app); it != ctx_.state.apps.end()) {
          it->second.deleting = false;
          (void)ctx_.CommitLocked();
        }
        return ReplyError(c.res, 500, "INTERNAL", "could not drop the app's database");
      }
    }
    std::vector<std::string> paths;
    {
      std::lock_guard lock(ctx_.mu);
      paths = ForgetAppLocked(ctx_, app);
      ticket = ctx_.CommitLocked();
    }
    if (!DurableOrFail(c, ticket)) return;
    for (const std::string& p : paths) RemoveTree(p);
    Reply(c.res, 200, nullptr);
  }

  // --- published content

  void Site(Call& c, const std::vector<std::string>& seg) {
    if (seg.size() < 2 || !ValidAppId(seg[1])) {
      return ReplyError(c.res, 404, "NOT_FOUND", "no such site");
    }
    if (seg.size() == 2) {
      c.res.status = 301;
      c.res.set_header("Location", "/sites/" + seg[1] + "/");
      return;
    }
    std::string site;
    {
      std::lock_guard lock(ctx_.mu);
      auto it = ctx_.state.apps.find(seg[1]);
      if (it != ctx_.state.apps.end()) site = it->second.site;
    }
    if (site.empty())
      return ReplyError(c.res, 404, "NOT_FOUND", "no site is published for this app");
    std::string rest = c.req.path.substr(std::strlen("/sites/") + seg[1].size() + 1);
    ServeSiteFile(ctx_.sites_dir + "/" + site, rest, c.req.path, c.res);
  }

  void Service(Call& c, const std::vector<std::string>& seg) {
    if (seg.size() < 2 || !ValidAppId(seg[1]) || seg.size() > 3 ||
        (seg.size() == 3 && !seg[2].empty())) {
      return ReplyError(c.res, 404, "NOT_FOUND", "no such service");
    }
    std::lock_guard lock(ctx_.mu);
    auto it = ctx_.state.apps.find(seg[1]);
    if (it == ctx_.state.apps.end() || !it->second.has_backend) {
      return ReplyError(c.res, 404, "NOT_FOUND", "no service is deployed for this app");
    }
    json::Array names;
    for (const std::string& n : it->second.env_var_names) names.emplace_back(n);
    c.res.status = 200;
    c.res.set_content(json::Write(json::Object{{"app", seg[1]},
                                               {"image", it->second.image},
                                               {"port", it->second.port},
                                               {"env_var_names", std::move(names)}}),
                      "application/json");
  }

  // Refuses with 429 while `email` or the client's address has too many
  // recent failed password checks.
  bool AttemptAllowed(Call& c, const std::string& email) {
    std::int64_t wait = limiter_.WaitFor({"account " + email, "address " + c.req.remote_addr});
    if (wait <= 0) return true;
    c.res.set_header("Retry-After", std::to_string(wait));
    ReplyError(c.res, 429, "TOO_MANY_ATTEMPTS",
               "too many failed password attempts; try again in " + std::to_string(wait) + " s");
    return false;
  }
  void AttemptFailed(Call& c, const std::string& email) {
    limiter_.Failed({"account " + email, "address " + c.req.remote_addr});
  }

  Context& ctx_;
  TaskRunner& runner_;
  FailureLimiter limiter_;
};

// The sign-in routes authenticate by password and by access token.
const std::vector<Api::Route> Api::kRoutes = {
    {"POST", {"auth", "login"}, false, &Run<&Api::Login>},
    {"GET", {"settings", "openai"}, false, &Run<&Api::ApiKey>},
    {"GET", {"settings", "models"}, true, &Run<&Api::Models>},
    {"POST", {"apps", "*", "upload-url"}, true, &Run<&Api::UploadUrl>},
    {"POST", {"apps", "*", "build"}, true, &Run<&Api::Build>},
    {"POST", {"apps", "*", "deploy", "frontend"}, true, &Run<&Api::DeployFrontend>},
    {"POST", {"apps", "*", "deploy", "backend"}, true, &Run<&Api::DeployBackend>},
    {"GET", {"tasks", "*"}, true, &Run<&Api::TaskStatus>},
    {"GET", {"apps", "*", "deployments"}, true, &Run<&Api::Deployments>},
    {"POST", {"apps", "*", "database"}, true, &Run<&Api::DatabaseGetOrCreate>},
    {"GET", {"apps", "*", "database"}, true, &Run<&Api::DatabaseGet>},
    {"DELETE", {"apps", "*"}, true, &Run<&Api::DeleteApp>},
};

}  // namespace

std::vector<std::string> ForgetAppLocked(Context& ctx, const std::string& app) {
  std::vector<std::string> paths;
  auto it = ctx.state.apps.find(app);
  if (it == ctx.state.apps.end()) return paths;
  if (!it->second.site.empty()) {
    paths.push_back(ctx.sites_dir + "/" + it->second.site.substr(0, it->second.site.find('/')));
  }
  for (auto o = ctx.state.objects.begin(); o != ctx.state.objects.end();) {
    if (o->second.app == app) {
      paths.push_back(ctx.objects_dir + "/" + o->second.file);
      o = ctx.state.objects.erase(o);
    } else {
      ++o;
    }
  }
  std::erase_if(ctx.state.deployments, [&](const Deployment& d) { return d.app == app; });
  ctx.state.databases.erase(app);
  ctx.state.apps.erase(it);
  return paths;
}

std::vector<std::string> PruneLocked(Context& ctx) {
  PruneLimits limits{ctx.options.keep_per_app, ctx.options.max_keys, {}};
  if (ctx.options.api_key) limits.fixed_key_hash = Sha256Hex(*ctx.options.api_key);
  std::vector<std::string> paths =
      PruneState(ctx.state, limits, UnixNow(), ctx.uploads_in_progress);
  for (std::string& path : paths) path = ctx.objects_dir + "/" + path;
  return paths;
}

bool ValidAppId(std::string_view id) {
  auto alnum = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  };
  if (id.empty() || id.size() > 63 || !alnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char ch) { return alnum(ch) || ch == '.' || ch == '_' || ch == '-'; });
}

void InstallRoutes(httplib::Server& server, Context& ctx, TaskRunner& runner) {
  auto api = std::make_shared<Api>(ctx, runner);
  auto plain = [api](const httplib::Request& req, httplib::Response& res) {
    api->Dispatch(req, res, nullptr);
  };
  auto with_body = [api](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    api->Dispatch(req, res, &reader);
  };
  server.Get(".*", plain);
  server.Options(".*", plain);
  server.Post(".*", with_body);
  server.Put(".*", with_body);
  server.Patch(".*", with_body);
  server.Delete(".*", with_body);
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::string line =
        Escaped(req.method) + " " + Escaped(req.path) + " " + std::to_string(res.status) + "\n";
    std::fputs(line.c_str(), stderr);
  });
}

}  // namespace skyvane::emulator
