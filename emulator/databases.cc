// App databases: get-or-create and read-only get.
#include <cstdio>
#include <string>

#include "api.h"
#include "crypto.h"

namespace skyvane::emulator {

namespace json = base::json;

namespace {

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

}  // namespace

void Api::DatabaseGetOrCreate(Call& c) {
  const std::string& app = c.args[0];
  std::lock_guard db_lock(ctx_.db_mu);
  {
    std::lock_guard lock(ctx_.mu);
    if (!AppOfLocked(c, c.email, app, true)) return;
    auto it = ctx_.state.databases.find(app);
    if (it != ctx_.state.databases.end()) return Reply(c.res, 200, DatabaseItem(ctx_, it->second));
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
      std::fprintf(stderr, "skyvane-emulator: create database: %s\n", ok.error().message().c_str());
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

void Api::DatabaseGet(Call& c) {
  const std::string& app = c.args[0];
  std::lock_guard lock(ctx_.mu);
  if (!AppOfLocked(c, c.email, app, false)) return;
  auto it = ctx_.state.databases.find(app);
  if (it == ctx_.state.databases.end()) {
    return ReplyError(c.res, 404, "NOT_FOUND", "app \"" + app + "\" has no database");
  }
  Reply(c.res, 200, DatabaseItem(ctx_, it->second));
}

}  // namespace skyvane::emulator
