// TMPDIR inside the directory being packaged, as CI setups often have it
// (TMPDIR=$PWD/.tmp): `deploy-frontend` and `build-image`, run as the user
// runs them, archive the project's files and nothing of their own making --
// neither the archive being written nor a staging directory -- and finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "packager/test_util.h"
#include "support/cli_env.h"
#include "support/fake_platform.h"
#include "support/signed_in.h"

namespace skyvane {
namespace {

using test::Ok;
using test::ReadFile;
using test::Reply;
using test::RequestsTo;
using test::WriteFile;

const std::string kPut = "/oss/a.zip?sig=1";

class TmpdirInProjectTest : public test::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    fake_.Script("POST", "/api/v1/apps/a/upload-url",
                 {Reply{.body = Ok(R"({"upload_url":")" + fake_.BaseURL() + kPut +
                                   R"(","object_key":"k"})")}});
    fake_.Script("PUT", kPut, {Reply{}});
    fake_.Script("POST", "/api/v1/apps/a/deploy/frontend", {Reply{.body = Ok(R"({"id":"t"})")}});
    fake_.Script("POST", "/api/v1/apps/a/build", {Reply{.body = Ok(R"({"id":"t"})")}});
  }
};

TEST_F(TmpdirInProjectTest, OwnArchiveAndStagingAreLeftOut) {
  static const struct {
    const char* name;
    std::vector<std::string> args;  // --dir and its value follow
    bool staged;                    // the Dockerfile asks for the workspace
    const char* tmp;                // TMPDIR, relative to the workspace
    const char* dir;                // --dir; "{svc}" stands for the project's path
    bool in_project;                // run in the project directory
    std::vector<std::string> entries;
  } kCases[] = {
      {"deploy-frontend, TMPDIR in the project",
       {"deploy-frontend", "--app-id", "a"},
       false,
       "svc/tmp",
       "{svc}",
       false,
       {"Dockerfile", "main.go", "tmp/other.txt", "tmp/skyvane-1.zip"}},
      {"deploy-frontend --dir . with TMPDIR=$PWD/.tmp",
       {"deploy-frontend", "--app-id", "a"},
       false,
       "svc/.tmp",
       ".",
       true,
       {".tmp/other.txt", ".tmp/skyvane-1.zip", "Dockerfile", "main.go"}},
      {"deploy-frontend --dir \"\"",
       {"deploy-frontend", "--app-id", "a"},
       false,
       "svc/tmp",
       "",
       true,
       {"Dockerfile", "main.go", "tmp/other.txt", "tmp/skyvane-1.zip"}},
      {"build-image, not staged",
       {"build-image", "--app-id", "a", "--tag", "1"},
       false,
       "svc/tmp",
       "{svc}",
       false,
       {"Dockerfile", "main.go", "tmp/other.txt", "tmp/skyvane-1.zip"}},
      {"build-image staged, TMPDIR in the project",
       {"build-image", "--app-id", "a", "--tag", "1"},
       true,
       "svc/tmp",
       "{svc}",
       false,
       {"go.work", "pkg/util/u.go", "svc/Dockerfile", "svc/main.go", "svc/tmp/other.txt",
        "svc/tmp/skyvane-1.zip"}},
      {"build-image staged, TMPDIR in the shared packages",
       {"build-image", "--app-id", "a", "--tag", "1"},
       true,
       "pkg/tmp",
       "{svc}",
       false,
       {"go.work", "pkg/tmp/other.txt", "pkg/tmp/skyvane-1.zip", "pkg/util/u.go", "svc/Dockerfile",
        "svc/main.go"}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string ws = env_.home() + "/ws" + std::to_string(n++);
    const std::string svc = ws + "/svc";
    const std::string tmp = ws + "/" + c.tmp;
    WriteFile(ws + "/go.work", "go 1.22\n\nuse ./svc\n");
    WriteFile(ws + "/pkg/util/u.go", "package util\n");
    WriteFile(svc + "/Dockerfile", c.staged ? "FROM scratch\nCOPY go.work .\n" : "FROM scratch\n");
    WriteFile(svc + "/main.go", "package main\n");
    // Neither is ours: both are archived like any other file.
    WriteFile(tmp + "/other.txt", "left here by another tool");
    WriteFile(tmp + "/skyvane-1.zip", "an archive of an earlier run");

    auto args = c.args;
    args.push_back("--dir");
    args.push_back(std::string(c.dir) == "{svc}" ? svc : c.dir);
    test::ProcessOptions o = env_.Options(args, {{"TMPDIR", tmp}});
    if (c.in_project) o.working_dir = svc;
    // Only a guard: an archive that swallows itself grows until the disk is
    // full; a sound run takes well under a second.
    o.time_limit = std::chrono::seconds(30);
    const std::size_t puts = RequestsTo(fake_, "PUT", kPut).size();
    auto r = test::RunProcess(o);
    ASSERT_TRUE(r.exited_ok()) << c.name << ": status " << r.exit_code << ", signal " << r.signal
                               << (r.timed_out ? ", timed out" : "") << "\n"
                               << r.err;

    auto archives = test::Archives(tmp);
    std::erase(archives, tmp + "/skyvane-1.zip");
    ASSERT_EQ(archives.size(), 1u) << c.name;
    EXPECT_LT(std::filesystem::file_size(archives[0]), 16u * 1024) << c.name;
    EXPECT_EQ(test::Names(test::CheckedEntries(archives[0])), c.entries) << c.name;
    // What went up is that archive.
    auto sent = RequestsTo(fake_, "PUT", kPut);
    ASSERT_EQ(sent.size(), puts + 1) << c.name;
    EXPECT_EQ(sent.back().body, ReadFile(archives[0])) << c.name;
    EXPECT_TRUE(test::EntriesNamed(tmp, "skyvane-stage-").empty()) << c.name;
  }
}

}  // namespace
}  // namespace skyvane
