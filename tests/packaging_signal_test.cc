// A signal that ends a run while it packages the user's source (Ctrl-C, a
// CI job cancelled): the partial archive, and for a staged `build-image` the
// staging directory (a copy of the source), are removed before the process
// ends, and the process still ends by that signal. An archive that was
// finished stays.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "packager/test_util.h"
#include "support/cli_env.h"
#include "support/fake_platform.h"
#include "support/signed_in.h"

namespace skyvane {
namespace {

namespace fs = std::filesystem;
using test::Archives;
using test::ProcessResult;
using test::WriteFile;

std::vector<std::string> StageDirs(const std::string& dir) {
  return test::EntriesNamed(dir, "skyvane-stage-");
}

class PackagingSignalTest : public test::SignedInTest, public ::testing::WithParamInterface<int> {
 protected:
  fs::path Workspace() const { return fs::path(env_.home()).parent_path() / "workspace"; }

  // Runs `skyvane ARGS` and sends the signal under test once `ready` holds
  // (checked every millisecond); false when the run ended first or `ready`
  // never held within a minute.
  bool RunAndSignalWhen(const std::vector<std::string>& args, const std::function<bool()>& ready,
                        ProcessResult& result) {
    const std::string pid_file = env_.tmp() + "/../skyvane.pid";
    std::remove(pid_file.c_str());
    test::ProcessOptions o = env_.Options(args, {});
    // The shell records the pid it then hands over to skyvane.
    o.args.insert(o.args.begin(), {"/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", pid_file});
    auto run = std::async(std::launch::async, [&o] { return test::RunProcess(o); });

    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < deadline &&
           run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      seen = ready();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    if (seen && pid > 0) kill(pid, GetParam());
    result = run.get();
    return seen && pid > 0;
  }

  // `build-image` of the workspace's svc.
  bool BuildAndSignalWhen(const std::function<bool()>& ready, ProcessResult& result) {
    return RunAndSignalWhen(
        {"build-image", "--app-id", "a", "--tag", "1", "--dir", (Workspace() / "svc").string()},
        ready, result);
  }
};

// The project holds a large sparse file: reading and compressing its zeros
// keeps the run packaging for minutes, so the signal, sent as soon as the
// archive exists, always finds the archive incomplete.
TEST_P(PackagingSignalTest, PartialArchiveIsRemovedBeforeTheSignalEndsTheRun) {
  const int sig = GetParam();
  const fs::path proj = Workspace() / "svc";
  WriteFile((proj / "a.txt").string(), "a");
  WriteFile((proj / "big.bin").string(), "");
  fs::resize_file(proj / "big.bin", std::uintmax_t{64} << 30);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"deploy-frontend", "--app-id", "a", "--dir", proj.string()},
        std::vector<std::string>{"build-image", "--app-id", "a", "--tag", "1", "--dir",
                                 proj.string()}}) {
    ProcessResult r;
    ASSERT_TRUE(RunAndSignalWhen(
        args, [&] { return !Archives(env_.tmp()).empty(); }, r))
        << args[0] << ": the run never began an archive\n"
        << r.err;
    EXPECT_EQ(r.signal, sig) << args[0] << ": status " << r.exit_code << "\n" << r.err;
    EXPECT_TRUE(Archives(env_.tmp()).empty()) << args[0];
    for (const auto& left : Archives(env_.tmp())) fs::remove(left);  // a fresh start
  }
  EXPECT_EQ(fake_.Count("POST", "/api/v1/apps/a/upload-url"), 0u);
}

// A signal once packaging is over (here while the upload URL is being asked
// for) ends the run as it always did, and the finished archive stays.
TEST_P(PackagingSignalTest, FinishedArchiveStays) {
  const int sig = GetParam();
  const fs::path proj = Workspace() / "svc";
  WriteFile((proj / "a.txt").string(), "a");
  WriteFile((proj / "src/b.txt").string(), "b");
  fake_.Script("POST", "/api/v1/apps/a/upload-url",
               {test::Reply{.body = test::Ok("{}"), .delay = std::chrono::seconds(30)}});
  ProcessResult r;
  ASSERT_TRUE(RunAndSignalWhen(
      {"deploy-frontend", "--app-id", "a", "--dir", proj.string()},
      [&] { return fake_.Count("POST", "/api/v1/apps/a/upload-url") > 0; }, r))
      << "the run never asked for an upload URL\n"
      << r.err;
  EXPECT_EQ(r.signal, sig) << "status " << r.exit_code << "\n" << r.err;
  auto archives = Archives(env_.tmp());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(test::Names(test::CheckedEntries(archives[0])),
            (std::vector<std::string>{"a.txt", "src/b.txt"}));
}

TEST_P(PackagingSignalTest, StageDirIsRemovedBeforeTheSignalEndsTheRun) {
  const int sig = GetParam();
  WriteFile((Workspace() / "go.work").string(), "go 1.22\n\nuse ./svc\n");
  // Enough to copy that the signal comes while the copy is being made.
  const std::string chunk(16384, 'p');
  for (int i = 0; i < 3000; ++i) {
    WriteFile(
        (Workspace() / "pkg" / ("m" + std::to_string(i % 30)) / ("f" + std::to_string(i))).string(),
        chunk);
  }
  WriteFile((Workspace() / "svc" / "Dockerfile").string(), "FROM scratch\nCOPY go.work .\n");
  WriteFile((Workspace() / "svc" / "main.go").string(), "package main\n");

  ProcessResult r;
  ASSERT_TRUE(BuildAndSignalWhen([&] { return !StageDirs(env_.tmp()).empty(); }, r))
      << "the run never staged";
  EXPECT_EQ(r.signal, sig) << "status " << r.exit_code << "\n" << r.err;
  EXPECT_TRUE(StageDirs(env_.tmp()).empty());
  EXPECT_EQ(fake_.Count("POST", "/api/v1/apps/a/upload-url"), 0u);
}

// The same once the staged copy is being archived: the archive, another
// copy of the source, goes too, and the run does not finish archiving first.
TEST_P(PackagingSignalTest, ArchiveOfTheStageIsRemovedToo) {
  const int sig = GetParam();
  WriteFile((Workspace() / "go.work").string(), "go 1.22\n\nuse ./svc\n");
  // Data that does not compress, so that archiving takes a while.
  std::mt19937_64 noise(sig);
  std::string chunk(16384, '\0');
  for (int i = 0; i < 4000; ++i) {
    for (std::size_t j = 0; j < chunk.size(); j += 8) {
      const std::uint64_t v = noise();
      std::memcpy(chunk.data() + j, &v, 8);
    }
    WriteFile(
        (Workspace() / "pkg" / ("m" + std::to_string(i % 40)) / ("f" + std::to_string(i))).string(),
        chunk);
  }
  WriteFile((Workspace() / "svc" / "Dockerfile").string(), "FROM scratch\nCOPY go.work .\n");

  // The archive appears once the copy is complete.
  bool staged_then = false;
  ProcessResult r;
  ASSERT_TRUE(BuildAndSignalWhen(
      [&] {
        if (Archives(env_.tmp()).empty()) return false;
        staged_then = !StageDirs(env_.tmp()).empty();
        return true;
      },
      r))
      << "the run never archived";
  ASSERT_TRUE(staged_then) << "archiving ended before the signal";
  EXPECT_EQ(r.signal, sig) << "status " << r.exit_code << "\n" << r.err;
  EXPECT_TRUE(StageDirs(env_.tmp()).empty());
  EXPECT_TRUE(Archives(env_.tmp()).empty());
  EXPECT_EQ(fake_.Count("POST", "/api/v1/apps/a/upload-url"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, PackagingSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace skyvane
