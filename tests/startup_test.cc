// Start-up of the built program: libcurl is not among what the dynamic
// loader maps at start, commands that make no request never load it, and a
// libcurl that cannot be loaded fails the first request with the loader's
// reason instead of crashing the program.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "support/cli_env.h"
#include "support/fake_platform.h"
#include "support/process.h"

namespace skyvane {
namespace {

namespace fs = std::filesystem;
using test::CliEnv;
using test::ProcessOptions;
using test::ProcessResult;
using test::RunProcess;

// The DT_NEEDED entries of an ELF file, as readelf shows them.
std::vector<std::string> NeededLibraries(const std::string& path) {
  ProcessOptions o;
  o.args = {"readelf", "-d", "-W", path};
  o.env = {{"LC_ALL", "C"}};
  ProcessResult r = RunProcess(o);
  EXPECT_TRUE(r.exited_ok()) << r.start_error << r.err;
  std::vector<std::string> needed;
  std::size_t pos = 0;
  while ((pos = r.out.find("(NEEDED)", pos)) != std::string::npos) {
    std::size_t open = r.out.find('[', pos);
    std::size_t close = r.out.find(']', open);
    if (open == std::string::npos || close == std::string::npos) break;
    needed.push_back(r.out.substr(open + 1, close - open - 1));
    pos = close;
  }
  return needed;
}

TEST(StartupTest, ProgramDoesNotLinkLibcurl) {
  std::vector<std::string> needed = NeededLibraries(SKYVANE_BINARY);
  std::string all;
  for (const auto& lib : needed) all += lib + " ";
  // The C library is always there: a parse that found nothing proves nothing.
  ASSERT_NE(all.find("libc.so"), std::string::npos) << all;
  // Nor what libcurl itself brings in.
  for (const char* lib : {"libcurl", "libssl", "libcrypto", "libnghttp2", "libssh", "libldap",
                          "libgssapi", "libbrotli"}) {
    EXPECT_EQ(all.find(lib), std::string::npos) << lib << " in: " << all;
  }
}

// A directory searched before the system's (LD_LIBRARY_PATH), holding a
// libcurl.so.4 that the dynamic loader cannot use.
class BrokenLibcurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.tmp() + "/lib";
    fs::create_directories(dir_);
    fake_.EnablePlatform();
    env_.SetEndpoint(fake_.BaseURL());
    env_.SetKey("k");
  }
  std::string Library() const { return dir_ + "/libcurl.so.4"; }
  ProcessResult Run(std::vector<std::string> args) const {
    return env_.Run(std::move(args), std::nullopt, {{"LD_LIBRARY_PATH", dir_}});
  }

  test::FakePlatform fake_;
  CliEnv env_;
  std::string dir_;
};

TEST_F(BrokenLibcurlTest, CommandsWithoutRequestsNeverLoadIt) {
  std::ofstream(Library()).flush();  // empty: "file too short" if ever loaded
  ProcessResult v = Run({"version"});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(v.out, std::string(cmd::kBuildVersion) + "\n");
  EXPECT_EQ(v.err, "");

  ProcessResult h = Run({"--help"});
  EXPECT_EQ(h.exit_code, 0) << h.err;
  EXPECT_NE(h.out.find("version"), std::string::npos) << h.out;

  ProcessResult bad = Run({"no-such-command"});
  EXPECT_EQ(bad.exit_code, 1) << bad.err;
  EXPECT_EQ(bad.signal, 0);
  EXPECT_NE(bad.err.find("no-such-command"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("libcurl"), std::string::npos) << bad.err;
}

TEST(StartupTest, VersionWithEmptyLibraryPath) {
  CliEnv env;
  ProcessResult r = env.Run({"version"}, std::nullopt, {{"LD_LIBRARY_PATH", ""}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(cmd::kBuildVersion) + "\n");
}

// The first request of a run that cannot load libcurl fails through the
// normal error path, naming the library and the loader's reason.
TEST_F(BrokenLibcurlTest, FailedLoadIsAnErrorNotACrash) {
  // A shared object that loads but is not libcurl: zlib's, which this test
  // program uses.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &info), 0);
  std::string zlib = info.dli_fname != nullptr ? info.dli_fname : "";
  if (zlib.find(".so") == std::string::npos) GTEST_SKIP() << "zlib is not a shared library here";

  static const struct {
    const char* name;
    bool copy_zlib;  // else an empty file
    const char* reason;
  } kCases[] = {
      {"not a shared object", false, "file too short"},
      {"lacks the functions", true, "undefined symbol: curl_global_init"},
  };
  for (const auto& c : kCases) {
    fs::remove(Library());
    if (c.copy_zlib) {
      fs::copy_file(zlib, Library());
    } else {
      std::ofstream(Library()).flush();
    }
    ProcessResult r = Run({"login"});
    EXPECT_EQ(r.signal, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.err;
    const std::string want = "load libcurl: " + Library() + ": " + c.reason;
    EXPECT_NE(r.err.find("request failed: Get \"" + fake_.BaseURL()), std::string::npos)
        << c.name << "\n"
        << r.err;
    EXPECT_NE(r.err.find(want), std::string::npos) << c.name << "\n" << r.err;
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace skyvane
