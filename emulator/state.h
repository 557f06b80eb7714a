// The emulator's records, their JSON form and the changes between two
// states.
//
// Everything the emulator acknowledges lives in one State, kept on disk by
// the StateStore (journal.h). Secrets are kept as hashes where the emulator
// never has to show them again (passwords, API keys); database passwords are
// kept in clear because the database call returns them.
#ifndef SKYVANE_EMULATOR_STATE_H_
#define SKYVANE_EMULATOR_STATE_H_

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json_records.h"

namespace skyvane::emulator {

struct Account {
  std::string email;
  std::string salt;           // hex
  std::string password_hash;  // hex PBKDF2-HMAC-SHA256
  std::int64_t iterations = 0;
  std::vector<std::string> key_hashes;  // hex SHA-256 of each API key issued

  void DeclareFields(base::json::Fields& f) {  // the e-mail is the key in State
    f.Text("salt", &salt).Text("password_hash", &password_hash).Int("iterations", &iterations);
    f.Texts("key_hashes", &key_hashes);
  }
  bool operator==(const Account&) const = default;
};

// An app belongs to the account that first used its id.
struct App {
  std::string owner;  // account e-mail
  std::string site;   // directory of the published site below DATA_DIR/sites, or empty
  std::string image;  // backend: the image reference, port and variable names
  std::int64_t port = 0;
  std::vector<std::string> env_var_names;
  bool has_backend = false;
  // Being deleted: its database may be gone already. Finished by the next
  // start when the emulator ended midway.
  bool deleting = false;

  void DeclareFields(base::json::Fields& f) {
    f.Text("owner", &owner).Text("site", &site).Text("image", &image).Int("port", &port);
    f.Texts("env_var_names", &env_var_names).Bool("has_backend", &has_backend);
    f.Bool("deleting", &deleting);
  }
  bool operator==(const App&) const = default;
};

// An upload slot: made by the upload-url call, filled by one PUT.
struct StoredObject {
  std::string app;
  std::string file;         // name below DATA_DIR/objects
  std::int64_t expiry = 0;  // unix seconds
  bool uploaded = false;
  std::int64_t seq = 0;  // orders an app's uploads, oldest first

  void DeclareFields(base::json::Fields& f) {
    f.Text("app", &app).Text("file", &file).Int("expiry", &expiry).Bool("uploaded", &uploaded);
    f.Int("seq", &seq);
  }
  bool operator==(const StoredObject&) const = default;
};

struct Task {
  std::string id;
  std::string owner;
  std::string app;
  std::string task_type;  // build_image, deploy_frontend, deploy_backend
  std::string status;     // pending, running, success, failed
  std::string error_message;
  std::string started_at;
  std::string finished_at;
  std::string result;
  std::int64_t created_seq = 0;  // orders pending tasks
  // Inputs. Backend deploys keep the variable names only.
  std::string object_key;
  std::string tag;
  std::string build_cmd;
  std::string output_dir;
  std::string image;
  std::int64_t port = 0;
  std::vector<std::string> env_var_names;

  void DeclareFields(base::json::Fields& f) {  // the id is the key in State
    f.Text("owner", &owner).Text("app", &app).Text("task_type", &task_type);
    f.Text("status", &status).Text("error_message", &error_message);
    f.Text("started_at", &started_at).Text("finished_at", &finished_at).Text("result", &result);
    f.Int("created_seq", &created_seq).Text("object_key", &object_key).Text("tag", &tag);
    f.Text("build_cmd", &build_cmd).Text("output_dir", &output_dir).Text("image", &image);
    f.Int("port", &port).Texts("env_var_names", &env_var_names);
  }
  bool operator==(const Task&) const = default;
};

struct Deployment {
  std::string app;
  std::string deploy_type;
  std::string domain;
  std::string created_at;

  void DeclareFields(base::json::Fields& f) {
    f.Text("app", &app).Text("deploy_type", &deploy_type).Text("domain", &domain);
    f.Text("created_at", &created_at);
  }
  bool operator==(const Deployment&) const = default;
};

struct Database {
  std::string db_name;
  std::string db_user;
  std::string db_password;
  std::string host;
  std::int64_t port = 0;
  bool real = false;  // made in the local PostgreSQL cluster

  void DeclareFields(base::json::Fields& f) {
    f.Text("db_name", &db_name).Text("db_user", &db_user).Text("db_password", &db_password);
    f.Text("host", &host).Int("port", &port).Bool("real", &real);
  }
  bool operator==(const Database&) const = default;
};

struct State {
  std::map<std::string, Account> accounts;      // by e-mail
  std::map<std::string, App> apps;              // by app id
  std::map<std::string, StoredObject> objects;  // by object key
  std::map<std::string, Task> tasks;            // by task id
  std::vector<Deployment> deployments;          // in creation order
  std::map<std::string, Database> databases;    // by app id
  std::int64_t next_seq = 1;

  void DeclareFields(base::json::Fields& f) {
    f.RecordMap("accounts", &accounts).RecordMap("apps", &apps).RecordMap("objects", &objects);
    f.RecordMap("tasks", &tasks).Records("deployments", &deployments);
    f.RecordMap("databases", &databases).Int("next_seq", &next_seq);
  }
  bool operator==(const State&) const = default;
};

// What pruning keeps: per app, the last `keep_per_app` finished tasks,
// uploaded archives and deployments; per account, the `max_keys` API keys
// used last (the key with hash `fixed_key_hash` is kept besides them).
struct PruneLimits {
  std::int64_t keep_per_app = 20;
  std::int64_t max_keys = 100;
  std::string fixed_key_hash;
};

// Drops what the limits do not keep, upload slots whose URL has expired
// unused, and nothing a pending or running task or an upload in progress
// (`busy_objects`, by object key) still needs. Returns the names below
// DATA_DIR/objects of the archives dropped, for the caller to remove once
// the state is saved.
std::vector<std::string> PruneState(State& state, const PruneLimits& limits, std::int64_t now,
                                    const std::set<std::string>& busy_objects);

// The state file's text (with the generation of the journal that continues
// it), and back; a text that is not a state object is an error.
std::string EncodeState(const State& state, std::int64_t journal);
base::Result<State> DecodeState(std::string_view text, std::int64_t* journal = nullptr);

// What one commit changed: whole records set and keys removed, per map; the
// deployments of the apps in `deployments_of` replaced by those in `set`
// (the order among apps is not kept, the order within one app is).
struct StateChange {
  struct Removed {
    std::vector<std::string> accounts, apps, objects, tasks, databases;
    void DeclareFields(base::json::Fields& f) {
      f.Texts("accounts", &accounts).Texts("apps", &apps).Texts("objects", &objects);
      f.Texts("tasks", &tasks).Texts("databases", &databases);
    }
  };
  State set;
  std::optional<Removed> removed;
  std::vector<std::string> deployments_of;
  bool empty = false;  // not written

  void DeclareFields(base::json::Fields& f) {
    set.DeclareFields(f);
    f.Record("removed", &removed).Texts("deployments_of", &deployments_of);
  }
};

// What turns `from` into `to`, and its application.
StateChange DiffState(const State& from, const State& to);
void ApplyChange(State& state, const StateChange& change);
std::string EncodeChange(const StateChange& change);
base::Result<StateChange> DecodeChange(std::string_view text);

// Where ReplaceFile failed: the step ("create", "write", "sync" or
// "rename"), the temporary file and errno.
struct ReplaceFailure {
  const char* step;
  std::string tmp;
  int err;
};

// How ReplaceFile makes the new file.
struct ReplaceOptions {
  int mode = 0600;
  int extra_flags = 0;     // added to those of open (O_APPEND)
  bool exact_mode = true;  // `mode` whatever the umask
  bool keep_open = false;  // return the file's descriptor, open
};

// Puts `data` at `path` atomically: writes it to a new temporary file next
// to `path`, fsyncs it, renames it to `path` and fsyncs the directory. The
// file is closed before the rename (a failure to close is one to "sync")
// unless `keep_open`, when its descriptor is returned. On a failure the
// temporary file is removed.
std::expected<base::UniqueFd, ReplaceFailure> ReplaceFile(const std::string& path,
                                                          std::string_view data,
                                                          const ReplaceOptions& options);

// Writes `data` to `path` atomically with `mode` (ReplaceFile).
base::Result<void> WriteFileAtomically(const std::string& path, std::string_view data, int mode);

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_STATE_H_
