// The handlers behind the emulator's route table, one class so that the
// table (server.cc) can name them. The pipeline and the table live in
// server.cc; the handlers are defined by resource: sign-in and keys in
// auth.cc, apps, tasks, deployments and deletion in apps.cc, upload URLs in
// storage.cc (beside the storage PUT), sites and services in sites.cc,
// databases in databases.cc. Included by those files only.
#ifndef SKYVANE_EMULATOR_API_H_
#define SKYVANE_EMULATOR_API_H_

#include <httplib.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "context.h"
#include "faults.h"
#include "state.h"
#include "tasks.h"

namespace skyvane::emulator {

// One request on its way through the handlers.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader;  // null for GET, HEAD, OPTIONS
  std::vector<std::string> args;         // the wildcard path segments
  std::string body;                      // JSON calls: the whole body
  std::string email;                     // the account of the API key, where one is needed
};

// The platform's envelope: {"data":DATA,"success":true}, or
// {"data":null,"error":{"code":CODE,"message":MESSAGE},"success":false}.
void Reply(httplib::Response& res, int status, const base::json::Item& data);
void ReplyError(httplib::Response& res, int status, std::string_view code,
                std::string_view message);

// Request bodies are records (base/json_records.h). Each declares its
// members once, in a template so that the pipeline can list them too.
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

// Failed password checks per account and per client address within a
// sliding window; beyond the limit, password checks are refused unseen.
class FailureLimiter {
 public:
  FailureLimiter(std::int64_t limit, std::int64_t window_s) : limit_(limit), window_s_(window_s) {}

  // Seconds until another attempt is allowed for any of `keys`; 0 when one
  // is allowed now.
  std::int64_t WaitFor(std::initializer_list<std::string> keys);
  void Failed(std::initializer_list<std::string> keys);

 private:
  void Prune(std::int64_t now);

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

  // The pipeline, for every request: reads a JSON body, finds the route,
  // lets the fault injector decide (faults.h), authenticates, reads the
  // handler's body record and runs the handler.
  void Dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);

 private:
  // A route of the API: the call is authenticated by its API key when
  // `needs_key`, then `run` reads the body its handler takes, if any, and
  // calls it. `kind` is what --fault aims at.
  struct Route {
    const char* method;
    std::vector<const char*> pattern;  // after /api/v1; "*" matches one segment
    bool needs_key;
    CallKind kind;
    void (*run)(Api&, Call&);
  };
  static const std::vector<Route> kRoutes;

  template <typename Body>
  static Body BodyOf(void (Api::*)(Call&, Body&));

  // Calls `kHandler`, a handler of a Call or of a Call and its body.
  template <auto kHandler>
  static void Run(Api& api, Call& c);

  // The call of `kind` served by `serve`, or the fault the injector picks
  // for it instead (a 503 or a reset before `serve` runs, a delay after).
  template <typename Serve>
  void Faulted(Call& c, CallKind kind, Serve serve);

  // --- the pipeline's steps and what every handler shares (server.cc)

  // Reads a JSON body of at most --max-body-kb; a longer one is drained
  // and refused.
  bool ReadSmallBody(Call& c);
  // The account of the request's API key, or empty after replying.
  std::optional<std::string> Authenticate(Call& c);
  // Waits, not under ctx_.mu, until the change of `ticket` is on disk. False
  // after replying.
  bool DurableOrFail(Call& c, std::uint64_t ticket);

  // --- sign-in and keys (auth.cc)

  void Login(Call& c, LoginBody& body);
  void ApiKey(Call& c);
  void Models(Call& c);
  // Refuses with 429 while `email` or the client's address has too many
  // recent failed password checks.
  bool AttemptAllowed(Call& c, const std::string& email);
  void AttemptFailed(Call& c, const std::string& email);

  // --- apps, tasks, deployments and deletion (apps.cc)

  // Checks the app id; with `create`, an unknown app becomes the account's.
  // Under ctx_.mu. False after replying.
  bool AppOfLocked(Call& c, const std::string& email, const std::string& app, bool create,
                   bool* exists = nullptr);
  // Adds a task for an uploaded object (empty `object_key` for backend
  // deploys); its id and the ticket of the change. Under ctx_.mu.
  struct Started {
    std::string id;
    std::uint64_t ticket = 0;
  };
  Started StartTaskLocked(Task task);
  // Once the task is on disk, replies with its id and wakes the worker; a
  // task that could not be saved is taken back.
  void ReplyStarted(Call& c, const Started& started);
  // Checks that `key` names an uploaded object of `app`. Under ctx_.mu.
  bool ObjectOfLocked(Call& c, const std::string& app, const std::string& key);
  // Starts `task` for the call's app, made the account's when new; with
  // `uploaded`, its object must be an upload of the app. Replies with the
  // task's id.
  void StartTask(Call& c, Task task, bool uploaded);
  void Build(Call& c, BuildBody& body);
  void DeployFrontend(Call& c, FrontendBody& body);
  void DeployBackend(Call& c, BackendBody& body);
  void TaskStatus(Call& c);
  void Deployments(Call& c);
  void DeleteApp(Call& c, DeleteBody& body);

  // --- upload URLs (storage.cc)

  void UploadUrl(Call& c);

  // --- databases (databases.cc)

  void DatabaseGetOrCreate(Call& c);
  void DatabaseGet(Call& c);

  // --- published content (sites.cc): `seg` are the path's segments

  void Site(Call& c, const std::vector<std::string>& seg);
  void Service(Call& c, const std::vector<std::string>& seg);

  Context& ctx_;
  TaskRunner& runner_;
  FailureLimiter limiter_;
};

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_API_H_
