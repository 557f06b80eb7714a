// Apps and what is done with them: build and deploy tasks, task polls,
// the deployment list, and deletion.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api.h"
#include "base/json_reader.h"
#include "crypto.h"
#include "fs_util.h"
#include "server.h"

namespace skyvane::emulator {

namespace json = base::json;

namespace {

// A poll shows these members only; the owner, app, object key and variable names of a task stay
// out of the reply.
json::Item TaskItem(const Task& t) {
  return json::Object{{"id", t.id},
                      {"task_type", t.task_type},
                      {"status", t.status},
                      {"error_message", t.error_message},
                      {"started_at", t.started_at},
                      {"finished_at", t.finished_at},
                      {"result", t.result}};
}
}  // namespace

// Another account's app and one being deleted get the same 404, so a caller cannot tell which ids
// are taken. With `create` false an unknown app still returns true: callers that care pass
// `exists`, and Deployments simply finds nothing to list.
bool Api::AppOfLocked(Call& c, const std::string& email, const std::string& app, bool create,
                      bool* exists) {
  if (!ValidAppId(app)) {
    ReplyError(c.res, 400, "INVALID_ARGUMENT", "app id must match [A-Za-z0-9][A-Za-z0-9._-]{0,62}");
    return false;
  }
  auto it = ctx_.state.apps.find(app);
  if (it != ctx_.state.apps.end() && (it->second.owner != email || it->second.deleting)) {
    ReplyError(c.res, 404, "NOT_FOUND", "app \"" + app + "\" not found");
    return false;
  }
  if (exists != nullptr) *exists = it != ctx_.state.apps.end();
  // `*exists` is set before this insertion, so it tells whether the app was there before the call.
  // Nothing is committed here; that is left to the caller.
  if (it == ctx_.state.apps.end() && create) ctx_.state.apps[app].owner = email;
  return true;
}

Api::Started Api::StartTaskLocked(Task task) {
  task.id = RandomHex(12);
  task.status = "pending";
  task.created_seq = ctx_.state.next_seq++;
  // Copied first, because the next statement moves the task away.
  std::string id = task.id;
  ctx_.state.tasks.emplace(id, std::move(task));
  return {id, ctx_.CommitLocked()};
}

// Call it without ctx_.mu: the wait for the disk must not hold it, and the failure path locks it
// again.
void Api::ReplyStarted(Call& c, const Started& started) {
  if (!DurableOrFail(c, started.ticket)) {
    std::lock_guard lock(ctx_.mu);
    auto it = ctx_.state.tasks.find(started.id);
    // The lock was free during the wait, so the task may be gone or no longer pending by now; only
    // one still pending is taken back.
    if (it != ctx_.state.tasks.end() && it->second.status == "pending") {
      ctx_.state.tasks.erase(it);
      (void)ctx_.CommitLocked();
    }
    return;
  }
  Reply(c.res, 200, json::Object{{"id", started.id}, {"status", "pending"}});
  runner_.Wake();
}

// An object is recorded before its bytes arrive, hence two refusals: 404 for a key that is unknown
// or belongs to another app, 400 for one still without an upload.
bool Api::ObjectOfLocked(Call& c, const std::string& app, const std::string& key) {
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

void Api::StartTask(Call& c, Task task, bool uploaded) {
  task.owner = c.email;
  task.app = c.args[0];
  Started started;
  {
    std::lock_guard lock(ctx_.mu);
    // The app check comes first because ObjectOfLocked compares app ids only; that the app belongs
    // to this account is established here.
    if (!AppOfLocked(c, c.email, task.app, true)) return;
    if (uploaded && !ObjectOfLocked(c, task.app, task.object_key)) return;
    started = StartTaskLocked(std::move(task));
  }
  // Outside the block, since ReplyStarted may take ctx_.mu itself and the mutex is not recursive.
  ReplyStarted(c, started);
}

void Api::Build(Call& c, BuildBody& body) {
  Task task;
  task.task_type = "build_image";
  task.object_key = std::move(body.oss_key);
  task.tag = std::move(body.tag);
  StartTask(c, std::move(task), true);
}

void Api::DeployFrontend(Call& c, FrontendBody& body) {
  // Checked before StartTask, so a refused path leaves neither a task nor a new app behind.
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

void Api::DeployBackend(Call& c, BackendBody& body) {
  if (body.image.empty()) {
    return ReplyError(c.res, 400, "INVALID_ARGUMENT", "\"image\" must be a non-empty string");
  }
  // A missing port, or one sent as "80" in quotes, is still the default 0 here and is refused by
  // the same range check.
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
  // Arrays, numbers, booleans and plain strings are refused; null passes and leaves the list of
  // names empty.
  if (env_kind != json::Kind::kObject && env_kind != json::Kind::kNull) {
    return ReplyError(c.res, 400, "INVALID_ARGUMENT", "\"env_vars\" must be an object");
  }
  if (env_kind == json::Kind::kObject) {
    for (const json::Member& m : env->root().Members()) {
      if (m.value.kind() != json::Kind::kString) {
        return ReplyError(c.res, 400, "INVALID_ARGUMENT", "\"env_vars\" values must be strings");
      }
      std::string name = m.name.String();
      // Only names are kept; values are checked for their kind and dropped. A repeated name counts
      // once, so {"B":"1","A":"2","B":"3"} gives B, A here and A, B after the sort.
      if (std::find(task.env_var_names.begin(), task.env_var_names.end(), name) ==
          task.env_var_names.end()) {
        task.env_var_names.push_back(std::move(name));
      }
    }
    std::sort(task.env_var_names.begin(), task.env_var_names.end());
  }
  // A backend deploy runs an image and has no uploaded object to check.
  StartTask(c, std::move(task), false);
}

void Api::TaskStatus(Call& c) {
  std::lock_guard lock(ctx_.mu);
  auto it = ctx_.state.tasks.find(c.args[0]);
  if (it == ctx_.state.tasks.end() || it->second.owner != c.email) {
    return ReplyError(c.res, 404, "NOT_FOUND", "task \"" + c.args[0] + "\" not found");
  }
  // The reply is built under the lock, as `it` refers to the live task that the worker may change.
  Reply(c.res, 200, TaskItem(it->second));
}

void Api::Deployments(Call& c) {
  std::lock_guard lock(ctx_.mu);
  if (!AppOfLocked(c, c.email, c.args[0], false)) return;
  json::Array items;
  for (const Deployment& d : ctx_.state.deployments) {
    if (d.app != c.args[0]) continue;
    // Frontend and backend addresses are worked out from the context on each call; any other type
    // shows the domain stored with the deployment.
    const std::string domain = d.deploy_type == "frontend"  ? SiteUrl(ctx_, d.app)
                               : d.deploy_type == "backend" ? ServiceUrl(ctx_, d.app)
                                                            : d.domain;
    items.emplace_back(json::Object{
        {"deploy_type", d.deploy_type}, {"domain", domain}, {"created_at", d.created_at}});
  }
  Reply(c.res, 200, std::move(items));
}

// Deletes in steps that can be resumed: check the password, mark the app as deleting, drop its
// database, forget it, then remove its files. Each change of state is on disk before the next step
// relies on it.
void Api::DeleteApp(Call& c, DeleteBody& body) {
  const std::string& app = c.args[0];
  Account account;
  {
    std::lock_guard lock(ctx_.mu);
    bool exists = false;
    if (!AppOfLocked(c, c.email, app, false, &exists)) return;
    if (!exists) return ReplyError(c.res, 404, "NOT_FOUND", "app \"" + app + "\" not found");
    // Copied so that the slow password hash below runs without ctx_.mu.
    account = ctx_.state.accounts[c.email];
  }
  // Uses the same counters as Login, so failures here also hold back sign-in, and the other way
  // round.
  if (!AttemptAllowed(c, c.email)) return;
  std::string hash = Pbkdf2Hex(body.password, account.salt, static_cast<int>(account.iterations));
  if (!ConstantTimeEqual(hash, account.password_hash)) {
    AttemptFailed(c, c.email);
    return ReplyError(c.res, 403, "INVALID_PASSWORD", "password is incorrect");
  }
  // Held to the end, so DatabaseGetOrCreate cannot add a database to an app that is going. It is
  // taken before ctx_.mu, the order used there too.
  std::lock_guard db_lock(ctx_.db_mu);
  std::optional<Database> db;
  std::uint64_t ticket = 0;
  {
    // The deletion is recorded before the database goes, so that an end
    // in between is finished by the next start instead of leaving the
    // app pointing at a dropped database.
    std::lock_guard lock(ctx_.mu);
    // Looked up again because ctx_.mu was free while hashing, and another request may have deleted
    // the app meanwhile.
    auto it = ctx_.state.apps.find(app);
    if (it == ctx_.state.apps.end() || it->second.owner != c.email || it->second.deleting) {
      return ReplyError(c.res, 404, "NOT_FOUND", "app \"" + app + "\" not found");
    }
    if (auto d = ctx_.state.databases.find(app); d != ctx_.state.databases.end()) db = d->second;
    it->second.deleting = true;
    ticket = ctx_.CommitLocked();
  }
  // The mark could not be saved and the client has its error already; clearing it makes the app
  // usable again.
  if (!DurableOrFail(c, ticket)) {
    std::lock_guard lock(ctx_.mu);
    if (auto it = ctx_.state.apps.find(app); it != ctx_.state.apps.end()) {
      it->second.deleting = false;
      (void)ctx_.CommitLocked();
    }
    return;
  }
  // A database that is not `real` exists only as a record, so there is nothing to drop.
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
    // Takes the app out of the state and returns the paths to remove, which happens later, without
    // the lock.
    paths = ForgetAppLocked(ctx_, app);
    ticket = ctx_.CommitLocked();
  }
  // Files go only after the state that no longer names them is on disk. If that fails they stay,
  // and the sweep in Emulator::Create removes what the saved state does not name.
  if (!DurableOrFail(c, ticket)) return;
  for (const std::string& p : paths) RemoveTree(p);
  Reply(c.res, 200, nullptr);
}

}  // namespace skyvane::emulator
