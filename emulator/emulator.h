// The emulator as one object: data directory, state, HTTP server and task
// worker. main() adds the command line, signals and PostgreSQL.
#ifndef SKYVANE_EMULATOR_EMULATOR_H_
#define SKYVANE_EMULATOR_EMULATOR_H_

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "context.h"
#include "front.h"
#include "options.h"
#include "tasks.h"

namespace skyvane::emulator {

// Creates the data directory when missing (0700; 0711 with
// `traversable_by_others`, so that another user may reach a subdirectory
// made for it) and gives an existing one the same mode.
base::Result<void> PrepareDataDir(const std::string& dir, bool traversable_by_others);

class Emulator {
 public:
  // Locks the data directory against a second emulator, loads the state
  // (or starts an empty one), makes the URL-signing key on first start,
  // creates or updates the --account, and binds the listening socket.
  // `databases` may be null (plausible data only) and must outlive this.
  static base::Result<std::unique_ptr<Emulator>> Create(const Options& options,
                                                        DatabaseHost* databases);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // "http://HOST:PORT" of the bound socket.
  const std::string& endpoint() const { return ctx_.base_url; }
  // The seed of the fault decisions: --fault-seed, or the one picked.
  std::uint64_t fault_seed() const { return ctx_.options.fault_seed.value_or(0); }

  // Starts serving and running tasks.
  void Start();
  // Stops accepting, waits for handlers in flight, ends the worker and
  // saves the state. Idempotent.
  base::Result<void> Stop();

 private:
  explicit Emulator(const Options& options) : runner_(ctx_), server_(options) {}

  Context ctx_;
  TaskRunner runner_;
  GuardedServer server_;
  std::thread listener_;
  std::atomic<bool> listener_ended_ = false;
  base::UniqueFd lock_;
  bool stopped_ = false;
};

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_EMULATOR_H_
