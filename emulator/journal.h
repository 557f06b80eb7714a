// The state on disk: DATA_DIR/state.json, the whole state as of the last
// compaction, and DATA_DIR/state.journal, the changes made since, one record
// per commit.
//
// A commit appends only what changed (whole records set, keys removed), so
// its cost on disk follows the change, not the state. A journal record is
// framed by its length and a CRC-32 of its bytes, and written and synced
// before anyone waits for it to return; a record cut short by a crash (a
// torn tail) fails its check and is ignored, with everything after it,
// when the state is read. Commits are grouped: whoever waits first writes
// every record staged so far with one sync, and the others wait for that
// write, never for the lock that guards the state.
//
// Compaction writes state.json anew (temporary file, sync, rename, sync of
// the directory) and then starts an empty journal the same way. The journal
// names its generation in its first record and state.json the generation of
// the journal that continues it, so a journal already folded into
// state.json is never replayed. Compaction happens when the journal has
// grown past both a floor (1 MiB) and the size of state.json, at every
// start, at a clean stop, and after a write failed (the journal's tail is
// then unknown).
#ifndef SKYVANE_EMULATOR_JOURNAL_H_
#define SKYVANE_EMULATOR_JOURNAL_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "state.h"

namespace skyvane::emulator {

// The state that the files in `dir` hold, as the next start reads it;
// changes nothing. Missing files are an empty state; a state.json that does
// not read is an error.
base::Result<State> ReadStateFiles(const std::string& dir);

class StateStore {
 public:
  static constexpr std::size_t kCompactFloor = 1 << 20;

  // Reads the state (ReadStateFiles) into `*state` and compacts, so that the
  // journal starts empty. `compact_floor` is for tests.
  static base::Result<std::unique_ptr<StateStore>> Open(const std::string& dir, State* state,
                                                        std::size_t compact_floor = kCompactFloor);

  // Under the lock that guards `state`: stages what changed in `state` since
  // the last call. Returns the ticket to wait for; the same ticket as before
  // when nothing changed, so that waiting for it covers what was seen.
  std::uint64_t Stage(const State& state);

  // Not under that lock: returns once the change of `ticket` and every one
  // staged before it is on disk, or with the error that kept it off. A
  // failed change may still reach the disk with a later one.
  base::Result<void> WaitDurable(std::uint64_t ticket);

  // Writes everything staged so far into a fresh state.json and empties the
  // journal.
  base::Result<void> Compact();

 private:
  struct Batch;
  StateStore(std::string dir, State state, std::size_t compact_floor);

  Batch TakeBatch();                            // under mu_
  base::Result<void> WriteBatch(Batch& batch);  // by the one writer
  base::Result<void> StartJournal(std::int64_t generation);

  const std::string dir_;
  const std::size_t compact_floor_;

  std::mutex mu_;
  std::condition_variable written_;
  State staged_state_;        // the state as of the last staged change
  std::string pending_;       // framed records not yet written
  std::uint64_t staged_ = 0;  // tickets: last staged, written, tried
  std::uint64_t durable_ = 0;
  std::uint64_t tried_ = 0;
  std::string failure_;           // why the last write failed
  bool writing_ = false;          // a waiter is writing a batch
  bool snapshot_needed_ = false;  // the journal is no longer to be appended to
  std::size_t journal_bytes_ = 0;
  std::size_t snapshot_bytes_ = 0;
  std::int64_t generation_ = 0;

  // The writer's alone (writing_ set).
  base::UniqueFd journal_;
};

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_JOURNAL_H_
