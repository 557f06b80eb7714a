/*
 * Brings the emulator up on its data directory and takes it down again. PrepareDataDir makes the
 * directory, which Create needs to exist; Create then locks it, loads the state, finishes
 * interrupted deletions, sweeps leftover files and binds the port. Start runs the task worker and
 * the listener thread, and Stop ends them in the reverse order before compacting the store. Until
 * Start no other thread uses the context, so Create changes the state without taking its mutex.
 */
#include "emulator.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <random>
#include <set>
#include <utility>

#include "base/files.h"
#include "crypto.h"
#include "fs_util.h"
#include "server.h"

namespace skyvane::emulator {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr int kPasswordIterations = 100000;

// An existing directory is accepted with its mode unchanged. lstat does not follow links, so a
// symbolic link in its place is refused.
Result<void> MakePrivateDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(base::SysError("mkdir", dir, errno));
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return Fail(base::SysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(dir + " is not a directory");
  return {};
}

Result<std::string> LoadOrMakeKey(const std::string& path) {
  if (auto text = base::ReadWholeFile(path)) {
    // 32 random bytes make 64 hex digits; any other length is refused rather than replaced. The
    // file lets later starts sign with the same key.
    if (text->size() == 64) return *text;
    return Fail(path + " is damaged: remove it to make a new signing key");
  }
  std::string key = RandomHex(32);
  if (auto ok = WriteFileAtomically(path, key, 0600); !ok) return Fail(std::move(ok.error()));
  return key;
}

}  // namespace

Result<void> PrepareDataDir(const std::string& dir, bool traversable_by_others) {
  if (auto ok = base::MakeDirs(dir, 0700); !ok) return ok;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return Fail(base::SysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(dir + " is not a directory");
  // The mode is set on an existing directory too. 0711 lets other users reach a path they know
  // inside it without listing it.
  if (chmod(dir.c_str(), traversable_by_others ? 0711 : 0700) != 0) {
    return Fail(base::SysError("chmod", dir, errno));
  }
  return {};
}

// An early return destroys the half-built emulator, and its destructor calls Stop, which therefore
// has to cope with a missing store or listener.
Result<std::unique_ptr<Emulator>> Emulator::Create(const Options& options,
                                                   DatabaseHost* databases) {
  std::unique_ptr<Emulator> e(new Emulator(options));
  Context& ctx = e->ctx_;
  ctx.options = options;
  ctx.databases = databases;
  // A seed drawn here is stored in the context's options, so the value in use can be read there.
  if (!ctx.options.fault_seed) ctx.options.fault_seed = std::random_device()();
  ctx.faults = std::make_unique<FaultInjector>(options.faults, *ctx.options.fault_seed);
  const std::string& dir = options.data_dir;

  std::string lock_path = dir + "/emulator.lock";
  // Locked before anything is read or swept, so two emulators never work on one directory.
  // O_CLOEXEC keeps programs started later from inheriting the descriptor and with it the lock.
  e->lock_ =
      base::UniqueFd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!e->lock_.valid()) return Fail(base::SysError("open", lock_path, errno));
  if (flock(e->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    return Fail("data directory " + dir + " is in use by another emulator");
  }

  ctx.objects_dir = dir + "/objects";
  ctx.sites_dir = dir + "/sites";
  for (const std::string& d : {ctx.objects_dir, ctx.sites_dir}) {
    if (auto ok = MakePrivateDir(d); !ok) return Fail(std::move(ok.error()));
  }
  auto key = LoadOrMakeKey(dir + "/signing.key");
  if (!key) return Fail(std::move(key.error()));
  ctx.signing_key = *key;
  auto store = StateStore::Open(dir, &ctx.state);
  if (!store) return Fail(std::move(store.error()));
  ctx.store = std::move(*store);

  if (options.account_email) {
    // An account already in the state gets a new salt and the given password, but keeps its
    // earlier API keys.
    Account& a = ctx.state.accounts[*options.account_email];
    a.email = *options.account_email;
    a.salt = RandomHex(16);
    a.iterations = kPasswordIterations;
    a.password_hash = Pbkdf2Hex(options.account_password, a.salt, kPasswordIterations);
    if (options.api_key) {
      std::string hash = Sha256Hex(*options.api_key);
      // Without this check, each start with the same key would add its hash again.
      if (std::find(a.key_hashes.begin(), a.key_hashes.end(), hash) == a.key_hashes.end()) {
        a.key_hashes.push_back(std::move(hash));
      }
    }
  }
  if (auto ok = ctx.Durable(ctx.CommitLocked()); !ok) return Fail(std::move(ok.error()));

  // Deletions an earlier end cut short are finished.
  for (auto it = ctx.state.apps.begin(); it != ctx.state.apps.end();) {
    // The iterator moves on before ForgetAppLocked erases the app, which would invalidate it; the
    // name is copied for the same reason.
    std::string app = it++->first;
    if (!ctx.state.apps[app].deleting) continue;
    auto db = ctx.state.databases.find(app);
    if (db != ctx.state.databases.end() && db->second.real && databases != nullptr) {
      // A failed drop fails the start. The app is still marked as deleting on disk, so the next
      // start tries again.
      if (auto ok = databases->Drop(db->second.db_name, db->second.db_user); !ok) {
        return Fail("finish deleting app " + app + ": " + ok.error().message());
      }
    }
    ForgetAppLocked(ctx, app);
  }
  // The sweep below removes the archives pruning drops.
  PruneLocked(ctx);
  // Saved before the sweep, so the state on disk does not name files that the sweep removes.
  if (auto ok = ctx.Durable(ctx.CommitLocked()); !ok) return Fail(std::move(ok.error()));

  // What an earlier end cut short leaves behind: upload files the state
  // does not name (temporary ones included) and releases no app points to
  // (a deploy that was unpacking; it runs again).
  std::set<std::string> objects, releases;
  for (const auto& [key, o] : ctx.state.objects) objects.insert(o.file);
  for (const auto& [id, app] : ctx.state.apps) {
    // The release is the first path segment: "r1/dist" keeps "r1", and a name without a slash is
    // kept whole.
    if (!app.site.empty()) releases.insert(app.site.substr(0, app.site.find('/')));
  }
  RemoveAllBut(ctx.objects_dir, objects);
  RemoveAllBut(ctx.sites_dir, releases);

  // The server's own limit is lifted for large uploads; JSON bodies are limited in the API's
  // pipeline.
  e->server_.set_payload_max_length(std::numeric_limits<std::size_t>::max());
  InstallRoutes(e->server_, ctx, e->runner_);
  int port = options.port;
  if (port == 0) {
    port = e->server_.bind_to_any_port(options.host);
    if (port < 0) return Fail("cannot listen on " + options.host + ": no free port");
  } else if (!e->server_.bind_to_port(options.host, port)) {
    return Fail("cannot listen on " + options.host + ":" + std::to_string(port));
  }
  std::string host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  ctx.base_url = "http://" + host + ":" + std::to_string(port);
  return e;
}

// The result is dropped here; call Stop directly to learn of a failed compaction.
Emulator::~Emulator() { (void)Stop(); }

void Emulator::Start() {
  runner_.Start();
  listener_ = std::thread([this] {
    server_.listen_after_bind();
    // Tells Stop that the loop has ended, so that it does not wait forever for a server that never
    // got running.
    listener_ended_ = true;
  });
}

// Later calls do nothing and report success, whatever the first one returned.
Result<void> Emulator::Stop() {
  if (stopped_) return {};
  stopped_ = true;
  // The server ignores a stop that comes before its loop runs, so a stop
  // right after Start() waits for the loop (or for its early end).
  if (listener_.joinable()) {
    while (!server_.is_running() && !listener_ended_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A reply held back by a fault goes at once (to a connection that is
  // closing anyway).
  if (ctx_.faults) ctx_.faults->Stop();
  // The listener ends before the worker because handlers call the runner's Wake. With both gone,
  // nothing changes the state during the last commit and the compaction.
  server_.Shutdown();
  if (listener_.joinable()) listener_.join();
  runner_.Stop();
  if (!ctx_.store) return {};  // Create() ended before the state was read
  {
    std::lock_guard lock(ctx_.mu);
    (void)ctx_.CommitLocked();
  }
  return ctx_.store->Compact();
}

}  // namespace skyvane::emulator
