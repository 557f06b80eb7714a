/*
 * Keeps the state as a snapshot plus a journal of framed changes, and rebuilds it from both. Stage
 * diffs the caller's state against staged_state_, adds the framed change to pending_ and hands out
 * a ticket. WaitDurable makes one waiter the writer, which takes a batch under mu_, writes it
 * unlocked and then publishes the outcome to the others. Open comes first: its compaction also
 * opens the journal that later batches append to. Load stops at the first frame it cannot use, so
 * the changes it applies are a prefix of the journal.
 */
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/json_records.h"

namespace skyvane::emulator {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::size_t kFrameHead = 8;  // length and CRC-32, 32 bits each, little-endian

// The first record of a journal.
struct JournalHead {
  std::int64_t journal = 0;
  void DeclareFields(json::Fields& f) { f.Int("journal", &journal); }
};

std::uint32_t Crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// A 5-byte payload becomes 13 bytes: 05 00 00 00, four bytes of CRC, then the payload itself.
void AppendFrame(std::string& out, std::string_view payload) {
  auto put = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(static_cast<std::uint32_t>(payload.size()));
  put(Crc(payload));
  out.append(payload);
}

// The records of a journal's text in order; stops before the first one that
// is cut short or fails its check.
class FrameReader {
 public:
  explicit FrameReader(std::string_view text) : text_(text) {}
  std::optional<std::string_view> Next() {
    if (text_.size() - pos_ < kFrameHead) return std::nullopt;
    auto get = [this](std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(text_[at + i]);
      return v;
    };
    std::size_t len = get(pos_);
    // The length is compared with what is left, not added to pos_, so a damaged, huge value cannot
    // wrap a sum. The subtraction cannot wrap either, as the check above ensured a full frame
    // head.
    if (len > text_.size() - pos_ - kFrameHead) return std::nullopt;
    std::string_view payload = text_.substr(pos_ + kFrameHead, len);
    if (Crc(payload) != get(pos_ + 4)) return std::nullopt;
    // Moves only past a frame that passed its check, so rest() still counts a torn one.
    pos_ += kFrameHead + len;
    return payload;
  }
  std::size_t rest() const { return text_.size() - pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Loaded {
  State state;
  std::int64_t generation = 0;  // of the journal that continues state.json
  std::size_t snapshot_bytes = 0;
  std::size_t ignored_bytes = 0;  // of a journal's tail
};

Result<Loaded> Load(const std::string& dir) {
  Loaded out;
  std::string path = dir + "/state.json";
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    auto text = base::ReadWholeFile(path);
    if (!text) return Fail("read " + path + ": cannot read the file");
    auto state = DecodeState(*text, &out.generation);
    if (!state) return Fail(Error::Wrap("read " + path, std::move(state.error())));
    out.state = std::move(*state);
    out.snapshot_bytes = text->size();
  } else if (errno != ENOENT) {
    return Fail(base::SysError("stat", path, errno));
  }
  path = dir + "/state.journal";
  auto text = base::ReadWholeFile(path);
  // Without a readable journal the snapshot stands alone, or an empty state of generation 0 if
  // there is no snapshot either.
  if (!text) return out;
  FrameReader frames(*text);
  JournalHead head;
  auto first = frames.Next();
  if (!first || !json::Read(*first, head) || head.journal != out.generation) {
    return out;  // made before the last compaction, which holds it
  }
  while (auto payload = frames.Next()) {
    auto change = DecodeChange(*payload);
    if (!change) {
      // The reader is already past this frame, so its size is added back. A 20-byte payload that
      // does not decode, with 50 bytes after it, gives 28 + 50 = 78 ignored bytes.
      out.ignored_bytes = payload->size() + kFrameHead;
      break;
    }
    ApplyChange(out.state, *change);
  }
  out.ignored_bytes += frames.rest();
  return out;
}

}  // namespace

// What the writer takes from the store under mu_, so that it can write without the lock. `upto` is
// the last ticket the batch covers.
struct StateStore::Batch {
  std::uint64_t upto = 0;
  std::string records;   // framed changes to append, or
  std::string snapshot;  // a whole state for a compaction
  std::int64_t generation = 0;
  bool snapshot_written = false;  // state.json is the snapshot now
};

Result<State> ReadStateFiles(const std::string& dir) {
  auto loaded = Load(dir);
  if (!loaded) return Fail(std::move(loaded.error()));
  return std::move(loaded->state);
}

StateStore::StateStore(std::string dir, State state, std::size_t compact_floor)
    : dir_(std::move(dir)), compact_floor_(compact_floor), staged_state_(std::move(state)) {}

Result<std::unique_ptr<StateStore>> StateStore::Open(const std::string& dir, State* state,
                                                     std::size_t compact_floor) {
  auto loaded = Load(dir);
  if (!loaded) return Fail(std::move(loaded.error()));
  if (loaded->ignored_bytes > 0) {
    std::fprintf(stderr,
                 "skyvane-emulator: %s/state.journal: ignored the last %zu bytes, a record cut "
                 "short\n",
                 dir.c_str(), loaded->ignored_bytes);
  }
  *state = loaded->state;
  std::unique_ptr<StateStore> store(new StateStore(dir, std::move(loaded->state), compact_floor));
  // Must precede Compact, which numbers its snapshot one higher: after loading generation 4 it
  // writes generation 5, and a leftover journal of 4 no longer matches.
  store->generation_ = loaded->generation;
  if (auto ok = store->Compact(); !ok) return Fail(std::move(ok.error()));
  return store;
}

std::uint64_t StateStore::Stage(const State& state) {
  std::lock_guard lock(mu_);
  StateChange change = DiffState(staged_state_, state);
  if (change.empty) return staged_;
  AppendFrame(pending_, EncodeChange(change));
  ApplyChange(staged_state_, change);
  // The same order as the caller's, so that the next diff finds them equal
  // at once.
  if (!change.deployments_of.empty()) staged_state_.deployments = state.deployments;
  return ++staged_;
}

Result<void> StateStore::Compact() {
  std::uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    snapshot_needed_ = true;
    // A ticket of its own makes WaitDurable wait for a batch even when no change is outstanding.
    ticket = ++staged_;
  }
  return WaitDurable(ticket);
}

StateStore::Batch StateStore::TakeBatch() {
  Batch batch;
  batch.upto = staged_;
  // With a 1 MiB floor and a 3 MiB snapshot, records are appended until journal and pending
  // together exceed 3 MiB. snapshot_needed_ stays set here and is cleared only once state.json is
  // written, so a failed snapshot is tried again.
  if (snapshot_needed_ ||
      journal_bytes_ + pending_.size() > std::max(compact_floor_, snapshot_bytes_)) {
    batch.generation = generation_ + 1;
    batch.snapshot = EncodeState(staged_state_, batch.generation);
    // staged_state_ already contains these changes, so the snapshot carries them.
    pending_.clear();
  } else {
    batch.records = std::move(pending_);
    pending_.clear();
  }
  return batch;
}

Result<void> StateStore::WaitDurable(std::uint64_t ticket) {
  std::unique_lock lock(mu_);
  while (durable_ < ticket) {
    // A batch covering this ticket was tried and failed. If tickets up to 5 were tried but only 3
    // is durable, the waiter for 4 gets the error, while one for 6 goes on to write the next
    // batch.
    if (tried_ >= ticket) return Fail("save state: " + failure_);
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    writing_ = true;
    Batch batch = TakeBatch();
    // Unlocked during the disk work, so Stage can go on filling pending_ for the next batch;
    // writing_ keeps other waiters from writing meanwhile.
    lock.unlock();
    Result<void> written = WriteBatch(batch);
    lock.lock();
    writing_ = false;
    tried_ = std::max(tried_, batch.upto);
    if (batch.snapshot_written) {
      generation_ = batch.generation;
      snapshot_bytes_ = batch.snapshot.size();
      journal_bytes_ = 0;
      snapshot_needed_ = false;
    }
    if (written) {
      durable_ = batch.upto;
      journal_bytes_ += batch.records.size();
    } else {
      failure_ = written.error().message();
      std::fprintf(stderr, "skyvane-emulator: save state: %s\n", failure_.c_str());
      // The journal's tail is unknown: the next write starts anew.
      snapshot_needed_ = true;
      // The snapshot landed and only the new journal failed. state.json alone holds everything up
      // to `upto`, and the old journal is skipped for its generation, so these waiters succeed.
      if (batch.snapshot_written) durable_ = batch.upto;
    }
    // Wakes all, since waiters hold different tickets and one whose ticket is not covered yet must
    // become the next writer.
    written_.notify_all();
  }
  return {};
}

Result<void> StateStore::WriteBatch(Batch& batch) {
  if (!batch.snapshot.empty()) {
    if (auto ok = WriteFileAtomically(dir_ + "/state.json", batch.snapshot, 0600); !ok) return ok;
    // Set before the journal is started, so that WaitDurable can tell a failed snapshot from a
    // failed journal start.
    batch.snapshot_written = true;
    return StartJournal(batch.generation);
  }
  if (batch.records.empty()) return {};
  std::string path = dir_ + "/state.journal";
  if (int err = base::WriteAll(journal_.get(), batch.records); err != 0) {
    return Fail(base::SysError("write", path, err));
  }
  // fdatasync also flushes the new file size, without which the appended records could not be read
  // back.
  if (fdatasync(journal_.get()) != 0) return Fail(base::SysError("sync", path, errno));
  return {};
}

// Starts the empty journal that continues the state.json just written.
Result<void> StateStore::StartJournal(std::int64_t generation) {
  std::string path = dir_ + "/state.journal";
  std::string head;
  AppendFrame(head, json::WriteRecord(JournalHead{generation}));
  auto fd =
      ReplaceFile(path, head, {.extra_flags = O_APPEND, .exact_mode = false, .keep_open = true});
  if (!fd) {
    const ReplaceFailure& f = fd.error();
    if (std::string_view(f.step) == "create") return Fail(base::SysError("create", f.tmp, f.err));
    return Fail(base::SysError("write", path, f.err));
  }
  // Replaced only on success. After a failure the old descriptor stays, but snapshot_needed_ keeps
  // later batches from appending to it.
  journal_ = std::move(*fd);
  return {};
}

}  // namespace skyvane::emulator
