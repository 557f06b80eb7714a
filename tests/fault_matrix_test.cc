// The built client against peers and trees that misbehave. Each cell runs a
// real command end to end and shows the error the user gets (or the outcome
// when the fault is survivable), that the run ends within its bound, that it
// does not crash, and that it leaves behind only what it is meant to leave:
// a partial archive when packaging fails, nothing when it never started.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_env.h"
#include "support/fake_platform.h"
#include "support/raw_server.h"
#include "support/signed_in.h"
#include "support/tls_fixtures.h"

namespace skyvane {
namespace {

namespace fs = std::filesystem;
using test::Abort;
using test::Archives;
using test::CliEnv;
using test::FakePlatform;
using test::Ok;
using test::ProcessOptions;
using test::ProcessResult;
using test::RawReply;
using test::RawRequest;
using test::RawServer;
using test::Redirect;
using test::Reply;
using test::RunProcess;
using test::WriteFile;

// The run failed with status 1 and its report begins with `prefix`; the
// report's last line repeats the message.
::testing::AssertionResult FailedStarting(const ProcessResult& r, const std::string& prefix) {
  if (r.timed_out) return ::testing::AssertionFailure() << "timed out";
  if (r.signal != 0) return ::testing::AssertionFailure() << "ended by signal " << r.signal;
  if (r.exit_code != 1 || !r.err.starts_with("Error: " + prefix)) {
    return ::testing::AssertionFailure() << "status " << r.exit_code << ", stderr:\n" << r.err;
  }
  const std::string first = r.err.substr(7, r.err.find('\n') - 7);
  if (!r.err.ends_with("\n" + first + "\n")) {
    return ::testing::AssertionFailure() << "message not repeated at the end:\n" << r.err;
  }
  return ::testing::AssertionSuccess();
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Whether Python's zipfile reads `archive` with every CRC right.
bool ArchiveChecksOut(const std::string& archive) {
  ProcessOptions o;
  o.args = {"/usr/bin/python3", "-c",
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "sys.exit(1 if z.testzip() is not None else 0)\n",
            archive};
  return RunProcess(o).exited_ok();
}

// ---------------------------------------------------------------------------
// The network: the API peer misbehaves on the task request of `status`.

TEST(FaultMatrixTest, ApiPeerFaults) {
  // A task record just within the 16 MiB a reply may hold, and one past it.
  const std::string big((16u << 20) - 64, 'x');
  const std::string too_big(16u << 20, 'x');
  static const struct {
    const char* name;
    Reply reply;
    std::string error;  // expected report prefix; empty: the run succeeds
    std::string also;   // a text the report also holds
  } kCases[] = {
      {"slow headers, within the limit",
       Reply{.body = Ok(R"({"id":"t","status":"running"})"),
             .delay = std::chrono::milliseconds(2500)},
       "", ""},
      {"connection reset", Reply{.abort = Abort::kReset},
       "failed to get status: request failed: Get \"", "reset"},
      {"empty reply", Reply{.abort = Abort::kClose}, "failed to get status: request failed: Get \"",
       "Empty reply from server"},
      {"HTML error page",
       Reply{.status = 502,
             .body = "<html><body>Bad gateway</body></html>",
             .headers = {{"Content-Type", "text/html"}}},
       "failed to get status: parse response: ",
       "(status: 502, body: <html><body>Bad gateway</body></html>)"},
      {"garbage", Reply{.body = "\x01\x02garbage"},
       "failed to get status: parse response: ", "(status: 200, body: \x01\x02garbage)"},
      {"redirect loop", Redirect(302, "/api/v1/tasks/t"),
       "failed to get status: request failed: Get \"", "stopped after 10 redirects"},
      {"huge body", Reply{.body = Ok(R"({"id":"t","status":")" + big + "\"}")}, "", ""},
      {"body past the limit", Reply{.body = Ok(R"({"id":"t","status":")" + too_big + "\"}")},
       "failed to get status: read response: reply larger than 16 MiB", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    CliEnv env;
    test::SignIn(fake, env);
    fake.Script("GET", "/api/v1/tasks/t", {c.reply});
    ProcessResult r = env.Run({"status", "--task-id", "t"});
    if (c.error.empty()) {
      ASSERT_TRUE(r.exited_ok()) << r.err;
      EXPECT_TRUE(r.out.starts_with("Task:     t\nType:     \nStatus:   ")) << r.out.substr(0, 80);
    } else {
      EXPECT_TRUE(FailedStarting(r, c.error));
      EXPECT_NE(r.err.find(c.also), std::string::npos) << r.err;
    }
  }
}

TEST(FaultMatrixTest, StalledBodyEndsAtTheTimeLimit) {
  FakePlatform fake;
  CliEnv env;
  test::SignIn(fake, env);
  fake.Script(
      "GET", "/api/v1/tasks/t",
      {Reply{.body = Ok(R"({"id":"t"})"), .stall_at = 10, .stall = std::chrono::seconds(120)}});
  ProcessResult r = env.Run({"status", "--task-id", "t"});
  EXPECT_TRUE(FailedStarting(r, "failed to get status: read response: "));
}

// A proxy that refuses to open tunnels, and a TLS peer whose CA nobody
// trusts: the key check made before the command fails, and says why.
TEST(FaultMatrixTest, ProxyAndTlsRefusals) {
  RawServer proxy([](const RawRequest&) {
    return RawReply{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", RawReply::Then::kClose};
  });
  {
    CliEnv env;
    env.SetEndpoint("https://platform.invalid");
    env.SetKey("k");
    ProcessResult r =
        env.Run({"status", "--task-id", "t"}, std::nullopt, {{"HTTPS_PROXY", proxy.URL("")}});
    EXPECT_TRUE(FailedStarting(r, "request failed: Get \"https://platform.invalid/api/v1/"));
    EXPECT_NE(r.err.find("CONNECT"), std::string::npos) << r.err;
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(proxy.requests()[0].request_line, "CONNECT platform.invalid:443 HTTP/1.1");
  }

  const std::string nghttpd = test::FindProgram("nghttpd");
  ASSERT_FALSE(nghttpd.empty()) << "nghttpd (nghttp2-server) is installed by install-deps";
  std::string error;
  auto pki = test::TestPKI::Create(&error);
  ASSERT_TRUE(pki) << error;
  CliEnv env;
  const std::string htdocs = env.tmp() + "/htdocs";
  fs::create_directories(htdocs);
  auto server = test::H2Server::Start(nghttpd, *pki, htdocs, &error);
  ASSERT_TRUE(server) << error;
  env.SetEndpoint("https://127.0.0.1:" + std::to_string(server->port()));
  env.SetKey("k");
  ProcessResult r = env.Run({"status", "--task-id", "t"}, std::nullopt,
                            {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}});
  EXPECT_TRUE(FailedStarting(r, "request failed: Get \"https://127.0.0.1:"));
  EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
}

// The platform goes away while a deploy is being waited for: the wait ends
// with the poll's error, its dots left on the line.
TEST(FaultMatrixTest, PlatformDisappearsDuringTheWait) {
  auto fake = std::make_unique<FakePlatform>();
  CliEnv env;
  test::SignIn(*fake, env);
  fake->Script("POST", "/api/v1/apps/a/deploy/backend", {Reply{.body = Ok(R"({"id":"t"})")}});
  fake->SetTask("t", {R"({"id":"t","status":"running"})"});
  auto run = std::async(std::launch::async, [&env] {
    return env.Run({"deploy-backend", "--app-id", "a", "--image-url", "img", "--wait"});
  });
  // The sign-in check, the start, the first poll.
  ASSERT_TRUE(fake->WaitForRequests(3, std::chrono::seconds(30)));
  ASSERT_EQ(fake->Count("GET", "/api/v1/tasks/t"), 1u);
  // Let the first reply go out; the next poll comes 3 s after it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  fake.reset();
  ProcessResult r = run.get();
  EXPECT_TRUE(FailedStarting(r, "failed to check status: request failed: Get \""));
  EXPECT_TRUE(r.out.ends_with("Deploy started (task: t)\n.")) << r.out;
}

// A storage peer that reads part of the upload, then resets the connection.
class CutOffStorage {
 public:
  CutOffStorage() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[16384];
      std::size_t got = 0;
      while (got < (1u << 20)) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      received_ = got;
      linger l{1, 0};  // close with a reset
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(c);
    });
  }
  ~CutOffStorage() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bucket/o.zip"; }
  std::size_t received() const { return received_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

TEST(FaultMatrixTest, UploadCutOffHalfway) {
  FakePlatform fake;
  CliEnv env;
  test::SignIn(fake, env);
  CutOffStorage storage;
  fake.Script("POST", "/api/v1/apps/a/upload-url",
              {Reply{.body = Ok(R"({"upload_url":")" + storage.URL() +
                                R"(","object_key":"o.zip","expiry":1})")}});
  const std::string project = env.tmp() + "/../project";
  WriteFile(project + "/blob.bin", RandomBytes(24u << 20, 7));
  ProcessResult r = env.Run({"deploy-frontend", "--app-id", "a", "--dir", project});
  EXPECT_TRUE(FailedStarting(r, "failed to upload: upload to OSS: upload request: Put \""));
  EXPECT_TRUE(r.out.ends_with("Uploading to cloud storage... ")) << r.out;
  EXPECT_GT(storage.received(), 0u);
  EXPECT_EQ(fake.Count("POST", "/api/v1/apps/a/deploy/frontend"), 0u);
  // The archive stays, whole, as it does after every upload.
  auto archives = Archives(env.tmp());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(ArchiveChecksOut(archives[0]));
}

// ---------------------------------------------------------------------------
// The tree and the temporary directory.

class TreeFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SignIn(fake_, env_);
    // Storage and the deploy start answer, for the runs that get so far.
    fake_.Script("POST", "/api/v1/apps/a/upload-url",
                 {Reply{.body = Ok(R"({"upload_url":")" + fake_.BaseURL() +
                                   R"(/oss/a.zip","object_key":"a.zip","expiry":1})")}});
    fake_.Script("PUT", "/oss/a.zip", {Reply{}});
    fake_.Script("POST", "/api/v1/apps/a/deploy/frontend", {Reply{.body = Ok(R"({"id":"t"})")}});
    project_ = (fs::path(env_.home()).parent_path() / "project").string();
    WriteFile(project_ + "/a.txt", "first\n");
  }
  ProcessResult Deploy(std::vector<std::pair<std::string, std::string>> env = {}) {
    return env_.Run({"deploy-frontend", "--app-id", "a", "--dir", project_}, std::nullopt,
                    std::move(env));
  }
  // Runs the same as the unprivileged user `nobody`, for the cells that
  // need permissions to matter (they do not for root).
  ProcessResult DeployAsNobody() {
    ProcessOptions o = env_.Options({"deploy-frontend", "--app-id", "a", "--dir", project_}, {});
    if (geteuid() == 0) {
      const fs::path root = fs::path(env_.home()).parent_path();
      for (auto& e : fs::recursive_directory_iterator(root)) {
        if (lchown(e.path().c_str(), 65534, 65534) != 0) ADD_FAILURE() << e.path();
      }
      if (chown(root.c_str(), 65534, 65534) != 0) ADD_FAILURE() << root;
      o.args.insert(o.args.begin(),
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    return RunProcess(o);
  }
  FakePlatform fake_;
  CliEnv env_;
  std::string project_;
};

TEST_F(TreeFaultTest, SymlinkLoopStopsPackaging) {
  fs::create_symlink("loop-b", project_ + "/loop-a");
  fs::create_symlink("loop-a", project_ + "/loop-b");
  ProcessResult r = Deploy();
  EXPECT_TRUE(FailedStarting(r, "failed to package: zip directory: "));
  EXPECT_NE(r.err.find("loop-a"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "Packaging source code...\n");
  // The partial archive stays, finished, with the entries before the fault.
  auto archives = Archives(env_.tmp());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(ArchiveChecksOut(archives[0]));
  EXPECT_EQ(fake_.Count("POST", "/api/v1/apps/a/upload-url"), 0u);
}

TEST_F(TreeFaultTest, UnreadableDirectoryStopsPackaging) {
  WriteFile(project_ + "/locked/inside.txt", "x\n");
  fs::permissions(project_ + "/locked", fs::perms::none);
  ProcessResult r = DeployAsNobody();
  fs::permissions(project_ + "/locked", fs::perms::owner_all);
  EXPECT_TRUE(FailedStarting(r, "failed to package: zip directory: "));
  EXPECT_NE(r.err.find("locked"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(Archives(env_.tmp()).size(), 1u);
}

TEST_F(TreeFaultTest, TemporaryDirectoryMissingOrUnwritable) {
  ProcessResult missing = Deploy({{"TMPDIR", env_.tmp() + "/gone"}});
  EXPECT_TRUE(FailedStarting(missing, "failed to package: create temp file: "));
  EXPECT_FALSE(fs::exists(env_.tmp() + "/gone"));

  fs::permissions(env_.tmp(), fs::perms::owner_read | fs::perms::owner_exec);
  ProcessResult unwritable = DeployAsNobody();
  fs::permissions(env_.tmp(), fs::perms::owner_all);
  EXPECT_TRUE(FailedStarting(unwritable, "failed to package: create temp file: "));
  EXPECT_TRUE(Archives(env_.tmp()).empty());
}

// Files that vanish or grow while the tree is being packaged: every run
// either succeeds with an archive whose CRCs hold, or reports the file that
// went away; none hangs or crashes.
TEST_F(TreeFaultTest, FilesChangingDuringPackaging) {
  for (int i = 0; i < 200; ++i) {
    WriteFile(project_ + "/churn/f" + std::to_string(i), std::string(2000, 'c'));
  }
  WriteFile(project_ + "/grow.log", RandomBytes(4u << 20, 3));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    int round = 0;
    while (!stop) {
      const std::string f = project_ + "/churn/f" + std::to_string(round++ % 200);
      fs::remove(f);
      WriteFile(f, std::string(2000, 'd'));
      std::ofstream(project_ + "/grow.log", std::ios::app) << std::string(4096, 'g');
    }
  });
  int ok = 0;
  int vanished = 0;
  for (int run = 0; run < 8; ++run) {
    ProcessResult r = Deploy();
    if (r.exited_ok()) {
      ++ok;
    } else {
      EXPECT_TRUE(FailedStarting(r, "failed to package: zip directory: ")) << r.err;
      ++vanished;
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(ok + vanished, 8);
  for (const auto& archive : Archives(env_.tmp())) {
    EXPECT_TRUE(ArchiveChecksOut(archive)) << archive;
  }
}

// A full disk where the machine lets a test mount a small file system.
TEST_F(TreeFaultTest, DiskFullStopsPackaging) {
  struct SmallDisk {
    std::string dir;
    bool mounted = false;
    ~SmallDisk() {
      if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
  } small{(fs::path(env_.home()).parent_path() / "small").string()};
  fs::create_directories(small.dir);
  small.mounted = mount("tmpfs", small.dir.c_str(), "tmpfs", 0, "size=1m") == 0;
  if (!small.mounted) GTEST_SKIP() << "cannot mount a small file system here";
  WriteFile(project_ + "/blob.bin", RandomBytes(3u << 20, 5));
  ProcessResult r = Deploy({{"TMPDIR", small.dir}});
  EXPECT_TRUE(FailedStarting(r, "failed to package: zip directory: "));
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(Archives(small.dir).size(), 1u);
}

}  // namespace
}  // namespace skyvane
