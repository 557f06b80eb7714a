// A signal that ends `build-image` while it stages a workspace: the staging
// directory (a copy of the user's source) is removed before the process
// ends, and the process still ends by that signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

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

class StagingSignalTest : public test::SignedInTest, public ::testing::WithParamInterface<int> {
 protected:
  fs::path Workspace() const { return fs::path(env_.home()).parent_path() / "workspace"; }

  // Runs `build-image` of the workspace's svc and sends the signal under
  // test once `ready` holds (checked every millisecond); false when the run
  // ended first or `ready` never held within a minute.
  bool RunAndSignalWhen(const std::function<bool()>& ready, ProcessResult& result) {
    const std::string pid_file = env_.tmp() + "/../skyvane.pid";
    test::ProcessOptions o = env_.Options(
        {"build-image", "--app-id", "a", "--tag", "1", "--dir", (Workspace() / "svc").string()},
        {});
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
};

TEST_P(StagingSignalTest, StageDirIsRemovedBeforeTheSignalEndsTheRun) {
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
  ASSERT_TRUE(RunAndSignalWhen([&] { return !StageDirs(env_.tmp()).empty(); }, r))
      << "the run never staged";
  EXPECT_EQ(r.signal, sig) << "status " << r.exit_code << "\n" << r.err;
  EXPECT_TRUE(StageDirs(env_.tmp()).empty());
  EXPECT_EQ(fake_.Count("POST", "/api/v1/apps/a/upload-url"), 0u);
}

// The same once the staged copy is being archived: the archive, another
// copy of the source, goes too, and the run does not finish archiving first.
TEST_P(StagingSignalTest, ArchiveOfTheStageIsRemovedToo) {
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
  ASSERT_TRUE(RunAndSignalWhen(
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

INSTANTIATE_TEST_SUITE_P(Signals, StagingSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace skyvane
