// What the HTTP handlers and the task worker share: the options, the paths
// in the data directory, the state under its one mutex, and the database
// host when there is one.
#ifndef SKYVANE_EMULATOR_CONTEXT_H_
#define SKYVANE_EMULATOR_CONTEXT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "faults.h"
#include "journal.h"
#include "options.h"
#include "state.h"

namespace skyvane::emulator {

// Where app databases live. Implemented over the local PostgreSQL cluster;
// absent in the plausible-data mode.
class DatabaseHost {
 public:
  virtual ~DatabaseHost() = default;
  virtual std::string host() const = 0;
  virtual int port() const = 0;
  virtual base::Result<void> Create(const std::string& name, const std::string& role,
                                    const std::string& password) = 0;
  virtual base::Result<void> Drop(const std::string& name, const std::string& role) = 0;
};

struct AccessToken {
  std::string email;
  std::int64_t expires = 0;  // unix seconds
};

struct Context {
  Options options;
  std::string base_url;  // "http://HOST:PORT", no slash at the end
  std::string objects_dir;
  std::string sites_dir;
  std::string signing_key;            // hex; signs upload URLs
  DatabaseHost* databases = nullptr;  // may be null; outlives the context
  // The --fault rules with the run's seed; set before the server runs, and
  // without rules it injects nothing.
  std::unique_ptr<FaultInjector> faults;

  std::unique_ptr<StateStore> store;

  // Guards everything below. Every change to `state` is staged with
  // CommitLocked() before the lock is released, and made durable with
  // Durable() after it is released and before any reply or any step that
  // relies on it.
  std::mutex mu;
  State state;
  std::map<std::string, AccessToken> tokens;  // in memory only
  std::set<std::string> uploads_in_progress;  // object keys

  // Serialises database creation and removal, which run outside `mu`.
  // Apps are removed only under it too, so that an app checked under it
  // stays while it is held.
  std::mutex db_mu;

  std::uint64_t CommitLocked() { return store->Stage(state); }
  base::Result<void> Durable(std::uint64_t ticket) { return store->WaitDurable(ticket); }
};

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_CONTEXT_H_
