/*
 * Runs queued build and deploy tasks one after another on a single worker thread. Loop picks a
 * pending task, marks it running, hands a copy to the method for its type and passes the outcome
 * to Finish, which writes it into the shared state. ctx_.mu guards that state and is released
 * during the slow work, so later steps look their records up again; mu_ guards the flags behind
 * the waits. The code here takes neither lock while holding the other. Old files are deleted only
 * after the state that stops naming them is durable.
 */
#include "tasks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "clock.h"
#include "crypto.h"
#include "fs_util.h"
#include "process.h"
#include "server.h"
#include "zip_reader.h"

namespace skyvane::emulator {

using base::Fail;
using base::Result;

namespace {

// The size option counts MiB, so 5 becomes 5 << 20 = 5242880 bytes. The limits keep a pointer to
// `stop`, which therefore has to outlive every use of them; callers pass the runner's own
// stop_flag_.
ZipLimits LimitsFor(const Options& o, const std::atomic<bool>& stop) {
  ZipLimits limits;
  limits.max_total_bytes = static_cast<std::uint64_t>(o.max_extract_mb) << 20;
  limits.max_depth = static_cast<std::size_t>(o.max_archive_depth);
  limits.max_name_bytes = static_cast<std::size_t>(o.max_archive_name);
  limits.max_directories = static_cast<std::size_t>(o.max_archive_dirs);
  limits.stop = &stop;
  return limits;
}

// The first component of a release path ("app-1a2b/dist" -> "app-1a2b").
std::string ReleaseRoot(const std::string& site) { return site.substr(0, site.find('/')); }

}  // namespace

std::string SiteUrl(const Context& ctx, const std::string& app) {
  return ctx.base_url + "/sites/" + app + "/";
}

std::string ServiceUrl(const Context& ctx, const std::string& app) {
  return ctx.base_url + "/services/" + app + "/";
}

void TaskRunner::Start() {
  {
    std::lock_guard lock(ctx_.mu);
    for (auto& [id, task] : ctx_.state.tasks) {
      if (task.status == "running") {
        task.status = "pending";
        task.started_at.clear();
      }
    }
  }
  // The thread starts after the reset because Loop picks up only "pending" tasks and would pass
  // over one still marked "running".
  thread_ = std::thread([this] { Loop(); });
}

void TaskRunner::Wake() {
  std::lock_guard lock(mu_);
  // The flag outlasts the notification: if the worker is busy or has just finished its scan, its
  // next wait sees woken_ and returns at once, so a new task isn't left lying.
  woken_ = true;
  cv_.notify_all();
}

void TaskRunner::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Two flags serve two kinds of waiting. stopping_ belongs to the condition variable and is
    // read under mu_, while the atomic stop_flag_ is polled without a lock by the zip code and the
    // build command's wait.
    stop_flag_ = true;
    cv_.notify_all();
  }
  // The destructor calls Stop again; after the first join the thread is no longer joinable, so the
  // second call does nothing here.
  if (thread_.joinable()) thread_.join();
}

bool TaskRunner::Pause() {
  // The predicate leaves out woken_, so a Wake during a pause doesn't shorten the step.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(ctx_.options.task_step_ms),
               [this] { return stopping_; });
  return !stopping_;
}

void TaskRunner::Loop() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(ctx_.mu);
      const Task* next = nullptr;
      for (const auto& [id, t] : ctx_.state.tasks) {
        // Age is decided by created_seq, not by the order of the map: with pending tasks numbered
        // 7 and 4, the one numbered 4 runs first.
        if (t.status == "pending" && (next == nullptr || t.created_seq < next->created_seq)) {
          next = &t;
        }
      }
      // Copied while the lock is held, because `next` points into the shared map and other threads
      // may change that once the lock is gone.
      if (next != nullptr) task = *next;
    }
    // An empty id means the scan found nothing pending. After a wake-up the loop scans again
    // instead of assuming there is a task, so a leftover woken_ costs one extra scan.
    if (task.id.empty()) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || woken_; });
      woken_ = false;
      if (stopping_) return;
      continue;
    }
    if (!Pause()) return;
    {
      std::lock_guard lock(ctx_.mu);
      // The lock was free during the pause, so the task may have been removed meanwhile; in that
      // case the loop goes on to the next one.
      auto it = ctx_.state.tasks.find(task.id);
      if (it == ctx_.state.tasks.end()) continue;
      it->second.status = "running";
      it->second.started_at = Rfc3339Now();
      // Reaches the disk with the next change; a task found running at
      // start runs again either way.
      (void)ctx_.CommitLocked();
      task = it->second;
    }
    if (!Pause()) return;
    std::string release;
    Outcome outcome;
    if (task.task_type == "build_image") {
      outcome = RunBuild(task);
    } else if (task.task_type == "deploy_frontend") {
      outcome = RunFrontend(task, &release);
    } else if (task.task_type == "deploy_backend") {
      outcome = RunBackend(task);
    } else {
      outcome = {false, "unknown task type \"" + task.task_type + "\""};
    }
    // Only a failure is dropped here, since the stop itself may have caused it. The record stays
    // "running", which Start turns back into "pending". Work that succeeded despite the stop still
    // goes through Finish.
    if (stop_flag_ && !outcome.ok) {
      // Cut short by the shutdown: leave the task to be run again.
      if (!release.empty()) RemoveTree(ctx_.sites_dir + "/" + ReleaseRoot(release));
      return;
    }
    Finish(task, outcome, release);
  }
}

// An object that is unknown, belongs to another app or isn't uploaded yet gives the same error.
// The lock covers only the lookup; the file itself is read later without it.
Result<std::string> TaskRunner::ObjectFile(const Task& task) {
  std::lock_guard lock(ctx_.mu);
  auto it = ctx_.state.objects.find(task.object_key);
  if (it == ctx_.state.objects.end() || it->second.app != task.app || !it->second.uploaded) {
    return Fail("uploaded archive \"" + task.object_key + "\" not found");
  }
  return ctx_.objects_dir + "/" + it->second.file;
}

TaskRunner::Outcome TaskRunner::RunBuild(const Task& task) {
  auto file = ObjectFile(task);
  if (!file) return {false, file.error().message()};
  // This unpacks every file entry in memory and checks its CRC, so a damaged archive fails the
  // task even when its Dockerfile is intact.
  auto entries = VerifyZip(*file, LimitsFor(ctx_.options, stop_flag_));
  if (!entries) return {false, entries.error().message()};
  bool root_dockerfile = false;
  bool go_work = false;
  std::string module_dockerfile;
  for (const ZipEntry& e : *entries) {
    if (e.IsDirectory()) continue;
    auto parts = SplitEntryName(e.name);
    if (!parts) return {false, parts.error().message()};
    if (parts->size() == 1 && (*parts)[0] == "Dockerfile") root_dockerfile = true;
    if (parts->size() == 1 && (*parts)[0] == "go.work") go_work = true;
    // The first match in archive order wins. Entries "go.work", "api/Dockerfile" and
    // "web/Dockerfile" report "go.work and api/Dockerfile"; a Dockerfile at the root takes
    // precedence over both.
    if (parts->size() == 2 && (*parts)[1] == "Dockerfile" && module_dockerfile.empty()) {
      module_dockerfile = (*parts)[0] + "/Dockerfile";
    }
  }
  std::string where;
  if (root_dockerfile) {
    where = "Dockerfile";
  } else if (go_work && !module_dockerfile.empty()) {
    where = "go.work and " + module_dockerfile;
  } else if (go_work) {
    return {false, "archive has go.work at its root but no <module>/Dockerfile"};
  } else {
    return {false, "archive has no Dockerfile at its root"};
  }
  return {true, "archive checked (" + std::to_string(entries->size()) + " entries, " + where +
                    " found); the emulator builds no images, tag \"" + task.tag +
                    "\" was not pushed"};
}

TaskRunner::Outcome TaskRunner::RunFrontend(const Task& task, std::string* release) {
  auto file = ObjectFile(task);
  if (!file) return {false, file.error().message()};
  auto out_parts = SplitRelativePath(task.output_dir);
  if (!out_parts) return {false, "output directory: " + out_parts.error().message()};
  // The random suffix puts each release in a directory of its own, so the live site stays
  // untouched until Finish switches to the new one. If the name is already taken, mkdir fails and
  // the releases don't mix.
  std::string root_name = task.app + "-" + RandomHex(6);
  std::string root = ctx_.sites_dir + "/" + root_name;
  if (mkdir(root.c_str(), 0755) != 0) {
    return {false, base::SysError("mkdir", root, errno).message()};
  }
  // From here on the directory exists, so every failure leaves through this helper, which removes
  // the partial release first.
  auto fail = [&](std::string text) {
    RemoveTree(root);
    return Outcome{false, std::move(text)};
  };
  if (auto ok = ExtractZip(*file, root, LimitsFor(ctx_.options, stop_flag_)); !ok) {
    return fail(ok.error().message());
  }
  if (ctx_.options.run_build_commands && !task.build_cmd.empty()) {
    if (auto ok = RunBuildCommand(task.build_cmd, root); !ok) return fail(ok.error().message());
  }
  std::string shown = task.output_dir.empty() ? "." : task.output_dir;
  // Looked up only now, because the build command may be what creates the directory. A plain file
  // of that name fails the S_ISDIR test.
  auto dir = OpenBelow(root, *out_parts);
  struct stat st;
  if (!dir || fstat(dir->get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("output directory \"" + shown +
                "\" not found in the archive (the emulator runs build commands only with "
                "--run-build-commands)");
  }
  *release = root_name;
  // For root "shop-1a2b" and output directory "web/dist" the release is "shop-1a2b/web/dist".
  // ReleaseRoot later cuts it at the first slash, so that deleting a release removes the whole
  // unpacked tree.
  for (const std::string& p : *out_parts) *release += "/" + p;
  return {true, "site published at " + SiteUrl(ctx_, task.app)};
}

// Only the result text is made here; Finish stores the image, port and variable names in the app's
// record.
TaskRunner::Outcome TaskRunner::RunBackend(const Task& task) {
  return {true, "service recorded at " + ServiceUrl(ctx_, task.app) + " (image " + task.image +
                    ", port " + std::to_string(task.port) + "); the emulator runs no containers"};
}

Result<void> TaskRunner::RunBuildCommand(const std::string& cmd, const std::string& dir) {
  std::fprintf(stderr, "skyvane-emulator: running a build command in %s\n", dir.c_str());
  // The build's output goes to our standard error; its own process group
  // lets a kill reach whatever it started.
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", cmd};
  spec.dir = dir;
  spec.stdout_fd = 2;
  spec.stderr_fd = 2;
  spec.own_group = true;
  auto pid = Spawn(spec);
  if (!pid) return Fail("build command: " + pid.error().message());
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(ctx_.options.build_timeout_s);
  Waited waited = WaitUntil(*pid, deadline, &stop_flag_, true);
  if (waited.status < 0) return Fail("build command: wait failed");
  if (waited.killed) {
    // A kill has two possible causes, and the clock tells them apart. A stop that lands after the
    // deadline is therefore reported as a timeout.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("build command timed out after " + std::to_string(ctx_.options.build_timeout_s) +
                  " s");
    }
    return Fail("build command stopped by shutdown");
  }
  int status = waited.status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // The status is the shell's: a command of "exit 3" ends here with status 3, and one the shell
  // can't find gives 127.
  if (WIFEXITED(status)) {
    return Fail("build command failed with exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return Fail("build command ended by signal " + std::to_string(WTERMSIG(status)));
}

void TaskRunner::Finish(const Task& task, const Outcome& outcome, const std::string& release) {
  std::string old_release;
  std::vector<std::string> dropped;
  Outcome final_outcome = outcome;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(ctx_.mu);
    auto it = ctx_.state.tasks.find(task.id);
    if (it == ctx_.state.tasks.end()) return;
    auto app = ctx_.state.apps.find(task.app);
    // The app may have been deleted during the run, or deleted and created again by someone else,
    // hence the owner check. The result then becomes a failure, and the new release is removed
    // below.
    if (final_outcome.ok && (app == ctx_.state.apps.end() || app->second.owner != task.owner)) {
      final_outcome = {false, "app \"" + task.app + "\" was deleted while the task ran"};
    }
    if (final_outcome.ok && task.task_type == "deploy_frontend") {
      // The previous release is noted before it is overwritten, as its files can go only after the
      // new state is saved.
      old_release = app->second.site;
      app->second.site = release;
      ctx_.state.deployments.push_back(
          {task.app, "frontend", SiteUrl(ctx_, task.app), Rfc3339Now()});
    } else if (final_outcome.ok && task.task_type == "deploy_backend") {
      app->second.has_backend = true;
      app->second.image = task.image;
      app->second.port = task.port;
      app->second.env_var_names = task.env_var_names;
      ctx_.state.deployments.push_back(
          {task.app, "backend", ServiceUrl(ctx_, task.app), Rfc3339Now()});
    }
    Task& t = it->second;
    t.status = final_outcome.ok ? "success" : "failed";
    (final_outcome.ok ? t.result : t.error_message) = final_outcome.text;
    t.finished_at = Rfc3339Now();
    dropped = PruneLocked(ctx_);
    ticket = ctx_.CommitLocked();
  }
  // Asked after the lock is released. If the save isn't confirmed, the old files stay, because a
  // restart could load a state that still refers to them.
  if (!ctx_.Durable(ticket)) {
    // The state on disk may still name them: the next start's sweep removes
    // what it no longer names.
    dropped.clear();
    old_release.clear();
  }
  for (const std::string& path : dropped) unlink(path.c_str());
  if (!final_outcome.ok && !release.empty())
    RemoveTree(ctx_.sites_dir + "/" + ReleaseRoot(release));
  if (!old_release.empty()) RemoveTree(ctx_.sites_dir + "/" + ReleaseRoot(old_release));
}

}  // namespace skyvane::emulator
