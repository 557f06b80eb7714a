// The emulator's records and their one JSON file.
//
// Everything the emulator acknowledges lives in one State, saved whole to
// DATA_DIR/state.json (mode 0600) by SaveState before a reply goes out: a
// temporary file in the same directory is written, synced and renamed over
// the old one, and the directory is synced, so a crash leaves either the old
// or the new state, never a mix. Secrets are kept as hashes where the
// emulator never has to show them again (passwords, API keys); database
// passwords are kept in clear because the database call returns them.
#ifndef SKYVANE_EMULATOR_STATE_H_
#define SKYVANE_EMULATOR_STATE_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace skyvane::emulator {

struct Account {
  std::string email;
  std::string salt;           // hex
  std::string password_hash;  // hex PBKDF2-HMAC-SHA256
  std::int64_t iterations = 0;
  std::vector<std::string> key_hashes;  // hex SHA-256 of each API key issued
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
};

// An upload slot: made by the upload-url call, filled by one PUT.
struct StoredObject {
  std::string app;
  std::string file;         // name below DATA_DIR/objects
  std::int64_t expiry = 0;  // unix seconds
  bool uploaded = false;
  std::int64_t seq = 0;  // orders an app's uploads, oldest first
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
};

struct Deployment {
  std::string app;
  std::string deploy_type;
  std::string domain;
  std::string created_at;
};

struct Database {
  std::string db_name;
  std::string db_user;
  std::string db_password;
  std::string host;
  std::int64_t port = 0;
  bool real = false;  // made in the local PostgreSQL cluster
};

struct State {
  std::map<std::string, Account> accounts;      // by e-mail
  std::map<std::string, App> apps;              // by app id
  std::map<std::string, StoredObject> objects;  // by object key
  std::map<std::string, Task> tasks;            // by task id
  std::vector<Deployment> deployments;          // in creation order
  std::map<std::string, Database> databases;    // by app id
  std::int64_t next_seq = 1;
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

// The state file's text, and back. LoadState of a missing file is an empty
// state; a file that does not read is an error (never silently replaced).
std::string EncodeState(const State& state);
base::Result<State> DecodeState(std::string_view text);

base::Result<State> LoadState(const std::string& path);
base::Result<void> SaveState(const std::string& path, const State& state);

// Writes `data` to `path` atomically with `mode` (temporary file, fsync,
// rename, fsync of the directory).
base::Result<void> WriteFileAtomically(const std::string& path, std::string_view data, int mode);

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_STATE_H_
