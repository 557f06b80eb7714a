/*
 * Converts states and changes to text and back, computes and replays the difference between two
 * states, prunes old entries and replaces files atomically. A state file plus the changes made
 * after it, applied in their order with ApplyChange, gives the current state again, so a commit
 * need only record what DiffState found. Nothing here takes a lock: the caller must keep a State
 * from being changed by others during a call.
 */
#include "state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/json_records.h"
#include "crypto.h"
#include "fs_util.h"

namespace skyvane::emulator {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// The state file: the state, the format's version and the journal that
// continues it.
struct StateFile {
  // Borrowed, and dereferenced by DeclareFields, so it must be set before the record is read or
  // written.
  State* state = nullptr;
  std::int64_t version = 1;
  std::int64_t journal = 0;
  void DeclareFields(json::Fields& f) {
    // The state's fields stand at the top level of the object, beside "version" and "journal", so
    // none of them may take either name.
    state->DeclareFields(f);
    f.Int("version", &version).Int("journal", &journal);
  }
};

// The keys of the maps are repeated inside their records.
void FillKeys(State& s) {
  // DeclareFields of Account and Task leaves these two out, so they are empty after decoding until
  // they are copied from the keys here.
  for (auto& [email, a] : s.accounts) a.email = email;
  for (auto& [id, t] : s.tasks) t.id = id;
}

}  // namespace

std::string EncodeState(const State& state, std::int64_t journal) {
  // DeclareFields gives out mutable pointers because one field list serves both reading and
  // writing. The cast is sound only as long as encoding does not write through them.
  StateFile file{const_cast<State*>(&state), 1, journal};
  return json::WriteRecord(file);
}

Result<State> DecodeState(std::string_view text, std::int64_t* journal) {
  State s;
  StateFile file{&s, 1, 0};
  if (auto read = json::Read(text, file); !read) return Fail(std::move(read.error()));
  // Valid JSON (or Read fails): an object is what starts with a brace.
  if (std::size_t at = text.find_first_not_of(" \t\r\n"); text[at] != '{') {
    return Fail("state is not a JSON object");
  }
  // A stored counter of zero or less is raised to 1, the same floor ApplyChange uses.
  s.next_seq = std::max<std::int64_t>(1, s.next_seq);
  FillKeys(s);
  if (journal != nullptr) *journal = file.journal;
  return s;
}

namespace {

// Entries of `to` that differ from `from` go to `set`, keys that `to` lacks
// to `removed`.
template <typename T>
void DiffMap(const std::map<std::string, T>& from, const std::map<std::string, T>& to,
             std::map<std::string, T>& set, std::vector<std::string>& removed) {
  // Both maps are sorted by key, so one parallel walk finds every difference. From {a, b} to {b,
  // c} with b changed: a is the smaller key and goes to `removed`, b is on both sides but unequal
  // and goes to `set`, c is left over and goes to `set`.
  auto f = from.begin();
  auto t = to.begin();
  while (f != from.end() || t != to.end()) {
    if (t == to.end() || (f != from.end() && f->first < t->first)) {
      removed.push_back(f++->first);
    } else if (f == from.end() || t->first < f->first) {
      // Keys arrive in ascending order, so the end is the right hint and each insertion takes
      // constant time.
      set.insert(set.end(), *t++);
    } else {
      if (!(f->second == t->second)) set.insert(set.end(), *t);
      ++f;
      ++t;
    }
  }
}

template <typename T>
void ApplyMap(std::map<std::string, T>& to, const std::map<std::string, T>& set,
              const std::vector<std::string>& removed) {
  // Erasing an absent key does nothing and whole records are overwritten, so applying the same
  // change twice gives the same map as applying it once.
  for (const std::string& key : removed) to.erase(key);
  for (const auto& [key, value] : set) to.insert_or_assign(key, value);
}

std::map<std::string, std::vector<Deployment>> DeploymentsByApp(const State& s) {
  std::map<std::string, std::vector<Deployment>> out;
  for (const Deployment& d : s.deployments) out[d.app].push_back(d);
  return out;
}

}  // namespace

StateChange DiffState(const State& from, const State& to) {
  StateChange c;
  StateChange::Removed r;
  DiffMap(from.accounts, to.accounts, c.set.accounts, r.accounts);
  DiffMap(from.apps, to.apps, c.set.apps, r.apps);
  DiffMap(from.objects, to.objects, c.set.objects, r.objects);
  DiffMap(from.tasks, to.tasks, c.set.tasks, r.tasks);
  DiffMap(from.databases, to.databases, c.set.databases, r.databases);
  // Deployments have no key of their own, so they are compared and replaced as one list per app:
  // an app with three that gains a fourth has all four recorded.
  if (from.deployments != to.deployments) {
    auto before = DeploymentsByApp(from);
    auto after = DeploymentsByApp(to);
    for (const auto& [app, list] : before) {
      // An app named here without any deployment in `set` loses all it had when the change is
      // applied.
      if (after.count(app) == 0) c.deployments_of.push_back(app);
    }
    for (auto& [app, list] : after) {
      auto old = before.find(app);
      // Lists are compared within an app, so a mere change in how the apps interleave yields no
      // difference.
      if (old != before.end() && old->second == list) continue;
      c.deployments_of.push_back(app);
      for (Deployment& d : list) c.set.deployments.push_back(std::move(d));
    }
  }
  // Set even when unchanged, because ApplyChange takes it over unconditionally and the default of
  // 1 would reset the counter.
  c.set.next_seq = to.next_seq;
  // Must be worked out before `r` is moved from; the `empty` flag below needs it as well.
  bool none_removed = r.accounts.empty() && r.apps.empty() && r.objects.empty() &&
                      r.tasks.empty() && r.databases.empty();
  if (!none_removed) c.removed = std::move(r);
  c.empty = none_removed && c.set.accounts.empty() && c.set.apps.empty() && c.set.objects.empty() &&
            c.set.tasks.empty() && c.set.databases.empty() && c.deployments_of.empty() &&
            from.next_seq == to.next_seq;
  return c;
}

void ApplyChange(State& s, const StateChange& c) {
  static const StateChange::Removed kNone;
  const StateChange::Removed& r = c.removed ? *c.removed : kNone;
  ApplyMap(s.accounts, c.set.accounts, r.accounts);
  ApplyMap(s.apps, c.set.apps, r.apps);
  ApplyMap(s.objects, c.set.objects, r.objects);
  ApplyMap(s.tasks, c.set.tasks, r.tasks);
  ApplyMap(s.databases, c.set.databases, r.databases);
  if (!c.deployments_of.empty()) {
    std::set<std::string> replaced(c.deployments_of.begin(), c.deployments_of.end());
    // The old lists go before the new ones are appended, or an app's earlier deployments would
    // appear twice.
    std::erase_if(s.deployments, [&](const Deployment& d) { return replaced.count(d.app) != 0; });
    s.deployments.insert(s.deployments.end(), c.set.deployments.begin(), c.set.deployments.end());
  }
  s.next_seq = std::max<std::int64_t>(1, c.set.next_seq);
  // Records in a decoded change come without their keys, just as in the state file.
  FillKeys(s);
}

std::string EncodeChange(const StateChange& change) { return json::WriteRecord(change); }

// `empty` is not among the declared fields, so a decoded change has it false whatever it holds.
Result<StateChange> DecodeChange(std::string_view text) {
  StateChange change;
  if (auto read = json::Read(text, change); !read) return Fail(std::move(read.error()));
  return change;
}

// Tasks are pruned first, as that pass also collects the archives which unfinished tasks still
// need; only then can objects be judged.
std::vector<std::string> PruneState(State& s, const PruneLimits& limits, std::int64_t now,
                                    const std::set<std::string>& busy_objects) {
  // A limit of zero or less still keeps the newest entry of each app.
  auto keep = static_cast<std::size_t>(std::max<std::int64_t>(limits.keep_per_app, 1));
  // Per app, (order, id) of what may go; all but the last `keep` do.
  using Ranked = std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>>;
  auto drop_oldest = [keep](Ranked& ranked, auto erase) {
    for (auto& [app, list] : ranked) {
      if (list.size() <= keep) continue;
      std::sort(list.begin(), list.end());
      // Written as a sum because the sizes are unsigned. With 23 entries and `keep` 20, indexes 0,
      // 1 and 2 are dropped, the oldest after sorting.
      for (std::size_t i = 0; i + keep < list.size(); ++i) erase(list[i].second);
    }
  };

  std::set<std::string> needed = busy_objects;
  Ranked finished;
  for (const auto& [id, t] : s.tasks) {
    if (t.status == "success" || t.status == "failed") {
      finished[t.app].emplace_back(t.created_seq, id);
    } else if (!t.object_key.empty()) {
      needed.insert(t.object_key);
    }
  }
  drop_oldest(finished, [&](const std::string& id) { s.tasks.erase(id); });

  std::vector<std::string> files;
  Ranked uploads;
  for (auto it = s.objects.begin(); it != s.objects.end();) {
    const StoredObject& o = it->second;
    // Needed objects are not ranked, so they do not use up places: an app may hold more than
    // `keep` archives while tasks are waiting.
    if (needed.count(it->first) != 0) {
      ++it;
    } else if (!o.uploaded && o.expiry < now) {
      it = s.objects.erase(it);  // its URL is refused already; no file was made
    } else {
      if (o.uploaded) uploads[o.app].emplace_back(o.seq, it->first);
      ++it;
    }
  }
  drop_oldest(uploads, [&](const std::string& key) {
    // The file name must be taken before the erase. `key` refers to the ranking's own copy, so it
    // outlives the map entry.
    files.push_back(s.objects[key].file);
    s.objects.erase(key);
  });

  // Walking back from the newest counts the last `keep` per app; the second reversal restores
  // creation order. With `keep` 1, [a1, b1, a2] gives `kept` [a2, b1] and ends as [b1, a2].
  std::map<std::string, std::size_t> seen;
  std::vector<Deployment> kept;
  for (auto d = s.deployments.rbegin(); d != s.deployments.rend(); ++d) {
    if (++seen[d->app] <= keep) kept.push_back(std::move(*d));
  }
  s.deployments.assign(std::make_move_iterator(kept.rbegin()),
                       std::make_move_iterator(kept.rend()));

  auto max_keys = static_cast<std::size_t>(std::max<std::int64_t>(limits.max_keys, 1));
  for (auto& [email, a] : s.accounts) {
    // Keys are in the order of their last use, oldest first.
    std::size_t issued =
        a.key_hashes.size() - static_cast<std::size_t>(std::count(
                                  a.key_hashes.begin(), a.key_hashes.end(), limits.fixed_key_hash));
    // The fixed key neither counts nor goes. With `max_keys` 2, [k1, fixed, k2, k3] has three
    // issued keys, so k1 is erased and [fixed, k2, k3] remains.
    for (auto k = a.key_hashes.begin(); issued > max_keys && k != a.key_hashes.end();) {
      if (*k == limits.fixed_key_hash) {
        ++k;
      } else {
        k = a.key_hashes.erase(k);
        --issued;
      }
    }
  }
  return files;
}

std::expected<base::UniqueFd, ReplaceFailure> ReplaceFile(const std::string& path,
                                                          std::string_view data,
                                                          const ReplaceOptions& options) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash);
  // Being in the same directory keeps the rename within one file system, where it is atomic.
  // O_EXCL makes a clash of names fail instead of reusing a file.
  std::string tmp = path + ".tmp-" + RandomHex(6);
  base::UniqueFd fd(open(tmp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | options.extra_flags,
                         options.mode));
  if (!fd.valid()) return std::unexpected(ReplaceFailure{"create", tmp, errno});
  // `err` is passed in by value because unlink may overwrite errno.
  auto fail = [&tmp](const char* step, int err) {
    unlink(tmp.c_str());
    return std::unexpected(ReplaceFailure{step, tmp, err});
  };
  if (options.exact_mode) fchmod(fd.get(), static_cast<mode_t>(options.mode));
  if (int err = base::WriteAll(fd.get(), data); err != 0) return fail("write", err);
  // The data must be on disk before the rename, or a crash could leave `path` naming an incomplete
  // file.
  if (fsync(fd.get()) != 0 || (!options.keep_open && fd.Close() != 0)) return fail("sync", errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  SyncDir(dir);
  // Without `keep_open` this descriptor is already closed, and returning it only signals success.
  return fd;
}

Result<void> WriteFileAtomically(const std::string& path, std::string_view data, int mode) {
  // The other options keep their defaults, so `mode` is applied exactly and the descriptor is
  // closed.
  auto replaced = ReplaceFile(path, data, {.mode = mode});
  if (!replaced) {
    const ReplaceFailure& f = replaced.error();
    return Fail(base::SysError(f.step, f.tmp, f.err));
  }
  return {};
}

}  // namespace skyvane::emulator
