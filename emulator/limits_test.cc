// The emulator under hostile and heavy use: stops that come at any moment,
// slow and greedy clients, large files and archives, crashes. The built
// skyvane-emulator runs as a child process on a loopback port.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "journal.h"
#include "postgres.h"
#include "state.h"
#include "test_util.h"

namespace skyvane::emulator {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using test::Connect;
using test::EmulatorProcess;
using test::J;
using test::ReadFile;
using test::ReadUntilClosed;
using test::ScratchDir;
using test::SendAll;

constexpr char kEmail[] = "dev@example.com";
constexpr char kPassword[] = "pass:word";

// A kilobyte figure of /proc/PID/status, e.g. "VmHWM".
long ProcStatusKb(pid_t pid, const std::string& field) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = text.find(field + ":");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + field.size() + 1);
}

// Clients that send a request one byte at a time, one byte every `gap`,
// each on its own connection, until stopped or cut off by the server.
class Tricklers {
 public:
  Tricklers(int port, int count, std::string request, std::chrono::milliseconds gap) {
    for (int i = 0; i < count; ++i) {
      int fd = Connect(port);
      EXPECT_GE(fd, 0);
      fds_.push_back(fd);
    }
    thread_ = std::thread([this, request, gap] {
      for (std::size_t at = 0; at < request.size() && !stop_; ++at) {
        for (int fd : fds_) send(fd, &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (auto slept = 0ms; slept < gap && !stop_; slept += 10ms)
          std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class LimitsTest : public ::testing::Test {
 protected:
  std::string data() const { return tmp_ / "data"; }
  std::string log() const { return tmp_ / "emulator.log"; }

  void StartEmulator(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--data-dir",  data(),          "--listen",
        "127.0.0.1:0", "--no-postgres", "--task-step-ms",
        "50",          "--account",     std::string(kEmail) + ":" + kPassword};
    for (auto& a : extra) args.push_back(a);
    emu_ = std::make_unique<EmulatorProcess>();
    ASSERT_TRUE(emu_->Start(SKYVANE_EMULATOR_BINARY, args, log())) << emu_->failure();
  }

  std::unique_ptr<httplib::Client> Client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", emu_->port());
    c->set_read_timeout(30s);
    c->set_url_encode(false);
    return c;
  }

  // Signs in as the --account; the API key.
  std::string SignIn() {
    auto c = Client();
    auto login = c->Post("/api/v1/auth/login",
                         json::Write(json::Object{{"email", kEmail}, {"password", kPassword}}),
                         "application/json");
    if (!login) return "";
    std::string token = J(login->body, {"data", "access_token"});
    auto key = c->Get("/api/v1/settings/openai", {{"Authorization", "Bearer " + token}});
    return key ? J(key->body, {"data", "api_key"}) : "";
  }

  // A fresh upload URL for `app`, as a path below the endpoint.
  std::string UploadPath(const std::string& key, const std::string& app) {
    auto r = Client()->Post("/api/v1/apps/" + app + "/upload-url", {{"X-API-Key", key}}, "",
                            "application/json");
    if (!r) return "";
    std::string url = J(r->body, {"data", "upload_url"});
    return url.substr(std::min(url.size(), emu_->endpoint().size()));
  }

  // Uploads the archive at `zip` for `app` and deploys it as a frontend
  // whose output is `dist`; the finished task's JSON.
  std::string DeploySite(const std::string& key, const std::string& app, const std::string& zip) {
    std::string path = UploadPath(key, app);
    auto c = Client();
    auto put = c->Put(path, ReadFile(zip), "application/zip");
    if (!put || put->status != 200) return "upload failed";
    std::string oss_key = path.substr(std::strlen("/storage/"));
    oss_key = oss_key.substr(0, oss_key.find('?'));
    auto r = c->Post("/api/v1/apps/" + app + "/deploy/frontend", {{"X-API-Key", key}},
                     json::Write(json::Object{{"oss_key", oss_key}, {"output_dir", "dist"}}),
                     "application/json");
    if (!r) return "deploy failed";
    std::string id = J(r->body, {"data", "id"});
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string last = r->body;
    while (std::chrono::steady_clock::now() < deadline) {
      auto t = c->Get("/api/v1/tasks/" + id, {{"X-API-Key", key}});
      if (t) last = t->body;
      std::string status = J(last, {"data", "status"});
      if (status == "success" || status == "failed") break;
      std::this_thread::sleep_for(20ms);
    }
    return last;
  }

  // Names in `dir` other than "." and "..".
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          out.push_back(e->d_name);
        }
      }
      closedir(d);
    }
    return out;
  }

  ScratchDir tmp_;
  std::unique_ptr<EmulatorProcess> emu_;
};

// What a CI job does: start, read the endpoint, stop at once. Five at a
// time, so that the stop often lands before the server's threads run.
TEST_F(LimitsTest, StopRightAfterStartIsNeverLost) {
  constexpr int kParallel = 5;
  constexpr int kRounds = 10;
  std::vector<std::string> failures(kParallel);
  std::vector<std::thread> threads;
  for (int t = 0; t < kParallel; ++t) {
    threads.emplace_back([&, t] {
      std::string dir = tmp_ / ("data" + std::to_string(t));
      std::string err = tmp_ / ("emulator" + std::to_string(t) + ".log");
      for (int i = 0; i < kRounds && failures[t].empty(); ++i) {
        EmulatorProcess emu;
        if (!emu.Start(SKYVANE_EMULATOR_BINARY,
                       {"--data-dir", dir, "--listen", "127.0.0.1:0", "--no-postgres"}, err)) {
          failures[t] = "run " + std::to_string(i) + ": " + emu.failure();
          break;
        }
        int status = emu.Stop(SIGTERM, 10s);
        if (status != 0) {
          failures[t] = "run " + std::to_string(i) + " ended with " + std::to_string(status) +
                        "; log:\n" + ReadFile(err);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

TEST_F(LimitsTest, MultipartPutFreesItsSlotAndLeavesNoFile) {
  StartEmulator();
  std::string key = SignIn();
  ASSERT_FALSE(key.empty());
  std::string path = UploadPath(key, "web");
  ASSERT_FALSE(path.empty());
  httplib::MultipartFormDataItems items = {{"file", "PK-not-really", "a.zip", "application/zip"}};
  auto multipart = Client()->Put(path, items);
  ASSERT_TRUE(multipart);
  EXPECT_EQ(multipart->status, 400) << multipart->body;
  auto good = Client()->Put(path, "the archive", "application/zip");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200) << good->body;
  std::vector<std::string> left = Entries(data() + "/objects");
  EXPECT_EQ(left.size(), 1u) << "e.g. " << (left.empty() ? "" : left[0]);
  for (const std::string& name : left) EXPECT_NE(name.rfind(".upload-", 0), 0u) << name;
}

// Slow clients hold neither the others nor the stop: ten connections that
// trickle a head, one byte every 300 ms, while another client is served;
// each slow one is cut off with 408 once its head is out of time.
TEST_F(LimitsTest, SlowClientsStallNeitherOthersNorTheStop) {
  StartEmulator({"--head-timeout-s", "2"});
  std::string head =
      "GET /api/v1/settings/models HTTP/1.1\r\nHost: x\r\n" + std::string(200, 'X') + ": y\r\n\r\n";
  {
    Tricklers slow(emu_->port(), 10, head, 300ms);
    auto c = Client();
    c->set_read_timeout(10s);
    for (int i = 0; i < 5; ++i) {
      auto r = c->Get("/api/v1/settings/models");
      ASSERT_TRUE(r) << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 401);
    }
    for (int fd : slow.fds()) {
      bool closed = false;
      std::string reply = ReadUntilClosed(fd, 20s, &closed);
      EXPECT_TRUE(closed);
      EXPECT_NE(reply.find("HTTP/1.1 408 "), std::string::npos) << reply;
      EXPECT_NE(reply.find("\"REQUEST_TIMEOUT\""), std::string::npos) << reply;
    }
  }

  // A stop while slow heads and a slow body are still arriving, with time
  // limits far beyond the test's patience.
  StartEmulator({"--head-timeout-s", "600", "--body-timeout-s", "600"});
  Tricklers heads(emu_->port(), 4, head, 300ms);
  Tricklers body(emu_->port(), 4,
                 "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n" +
                     std::string(500, ' '),
                 1ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(emu_->Stop(SIGTERM, 5s), 0) << ReadFile(log());
}

// A request with neither Content-Length nor chunks has an empty body: it is
// answered at once, and the connection goes on, instead of the body being
// read until the client gives up.
TEST_F(LimitsTest, ARequestWithoutALengthHasNoBody) {
  StartEmulator({"--body-timeout-s", "600"});
  int fd = Connect(emu_->port());
  ASSERT_GE(fd, 0);
  auto exchange = [&](const std::string& request) {
    EXPECT_TRUE(SendAll(fd, request));
    std::string reply;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (reply.find("}") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      reply += ReadUntilClosed(fd, 100ms);
    }
    return reply;
  };
  std::string reply = exchange("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 400 ") << reply;
  EXPECT_NE(reply.find("\"code\":\"INVALID_JSON\""), std::string::npos) << reply;
  reply = exchange("GET /api/v1/tasks/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 401 ") << reply;
  close(fd);
}

// Requests the front refuses before any handler runs, each with the error
// envelope and the connection closed; the body of none of them is read.
TEST_F(LimitsTest, FrontRefusesWhatItWillNotServe) {
  StartEmulator({"--max-connections-per-address", "3", "--max-header-kb", "4", "--max-headers",
                 "20", "--max-body-kb", "8"});
  struct Case {
    std::string request;
    std::string status;
    std::string code;
  };
  const Case cases[] = {
      {"PRI * HTTP/2.0\r\nContent-Length: 100000000\r\n\r\nSM", "405", "METHOD_NOT_ALLOWED"},
      {"BREW /api/v1/tasks/x HTTP/1.1\r\n\r\n", "405", "METHOD_NOT_ALLOWED"},
      {"GET / HTTP/1.1\r\n" + std::string(5000, 'h') + "\r\n\r\n", "431", "HEADERS_TOO_LARGE"},
      {[] {
         std::string many = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 21; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
         return many + "\r\n";
       }(),
       "431", "HEADERS_TOO_LARGE"},
      {"POST /api/v1/auth/login HTTP/1.1\r\nContent-Length: 8193\r\n\r\n{", "413",
       "PAYLOAD_TOO_LARGE"},
      {"POST /api/v1/auth/login HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n{", "400",
       "INVALID_ARGUMENT"},
  };
  for (const Case& c : cases) {
    // A refused connection is read on for a moment after its reply and
    // still counts against the three allowed, so a quick next one may find
    // no room yet.
    std::string reply;
    bool closed = false;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      if (!reply.empty()) std::this_thread::sleep_for(100ms);
      int fd = Connect(emu_->port());
      ASSERT_GE(fd, 0);
      SendAll(fd, c.request);
      reply = ReadUntilClosed(fd, 10s, &closed);
      close(fd);
    } while (reply.starts_with("HTTP/1.1 503 ") && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(closed) << c.request.substr(0, 40);
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 " + c.status + " ") << reply;
    EXPECT_NE(reply.find("{\"data\":null,\"error\":{\"code\":\"" + c.code + "\""),
              std::string::npos)
        << reply;
  }

  // Three connections from one address are let in, a fourth is refused;
  // once one closes, there is room again.
  std::vector<int> open;
  for (int i = 0; i < 3; ++i) {
    // The last refused case's connection counts until the emulator has
    // seen it close, which may be after this one arrives: a 503 here is
    // tried again. A refused connection itself counts against nothing.
    std::string reply;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      if (!reply.empty()) {
        close(open.back());
        open.pop_back();
        std::this_thread::sleep_for(100ms);
      }
      open.push_back(Connect(emu_->port()));
      ASSERT_TRUE(SendAll(open.back(), "GET /api/v1/tasks/x HTTP/1.1\r\nHost: x\r\n\r\n"));
      // Served, and kept alive.
      reply.clear();
      auto read_deadline = std::chrono::steady_clock::now() + 10s;
      while (reply.find("}") == std::string::npos &&
             std::chrono::steady_clock::now() < read_deadline) {
        reply += ReadUntilClosed(open.back(), 100ms);
      }
    } while (reply.starts_with("HTTP/1.1 503 ") && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 401 ") << reply;
  }
  int fourth = Connect(emu_->port());
  std::string refused = ReadUntilClosed(fourth, 10s);
  close(fourth);
  EXPECT_EQ(refused.substr(0, 13), "HTTP/1.1 503 ") << refused;
  EXPECT_NE(refused.find("\"TOO_MANY_CONNECTIONS\""), std::string::npos) << refused;
  close(open.back());
  open.pop_back();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (status != 401 && std::chrono::steady_clock::now() < deadline) {
    auto r = Client()->Get("/api/v1/tasks/x");
    status = r ? r->status : 0;
    if (status != 401) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 401);
  for (int fd : open) close(fd);
}

// Neither a large body on a method nobody serves nor a flood of header
// lines makes the process grow.
TEST_F(LimitsTest, GreedyRequestsDoNotGrowTheProcess) {
  StartEmulator();
  signal(SIGPIPE, SIG_IGN);
  long before = ProcStatusKb(emu_->pid(), "VmHWM");
  ASSERT_GT(before, 0);
  const std::string mib(1 << 20, 'p');
  for (int round = 0; round < 2; ++round) {
    int fd = Connect(emu_->port());
    ASSERT_GE(fd, 0);
    bool sent = SendAll(fd, "PRI /api/v1/auth/login HTTP/1.1\r\nContent-Length: 419430400\r\n\r\n");
    for (int i = 0; i < 400 && sent; ++i) sent = SendAll(fd, mib);
    close(fd);
  }
  int fd = Connect(emu_->port());
  ASSERT_GE(fd, 0);
  bool sent = SendAll(fd, "GET / HTTP/1.1\r\n");
  std::string lines;
  for (int i = 0; i < 1000; ++i)
    lines += "X-Flood-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
  for (int i = 0; i < 1000 && sent; ++i) sent = SendAll(fd, lines);
  close(fd);
  // Still serving.
  auto r = Client()->Get("/api/v1/settings/models");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  long after = ProcStatusKb(emu_->pid(), "VmHWM");
  EXPECT_LT(after - before, 64 * 1024)
      << "VmHWM went from " << before << " kB to " << after << " kB";
  std::fprintf(stderr, "VmHWM %ld kB -> %ld kB\n", before, after);
}

// A large site file is streamed: six GETs at once and a HEAD cost the
// process next to nothing, and every GET gets the whole file.
TEST_F(LimitsTest, LargeSiteFilesAreStreamed) {
  StartEmulator();
  std::string key = SignIn();
  constexpr std::size_t kSize = 128u << 20;
  test::MakeZip(tmp_, tmp_ / "big.zip",
                "z.writestr('dist/index.html', 'hi')\n"
                "with z.open('dist/big.bin', 'w', force_zip64=True) as f:\n"
                "    for _ in range(128): f.write(bytes(1 << 20))\n");
  std::string task = DeploySite(key, "big", tmp_ / "big.zip");
  ASSERT_EQ(J(task, {"data", "status"}), "success") << task;
  long before = ProcStatusKb(emu_->pid(), "VmHWM");

  auto head = Client()->Head("/sites/big/big.bin");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(kSize));
  EXPECT_TRUE(head->body.empty());
  std::vector<std::size_t> got(6, 0);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < got.size(); ++i) {
    readers.emplace_back([&, i] {
      auto c = Client();
      auto r = c->Get("/sites/big/big.bin", [&](const char*, std::size_t len) {
        got[i] += len;
        return true;
      });
      EXPECT_TRUE(r && r->status == 200);
    });
  }
  for (auto& t : readers) t.join();
  for (std::size_t n : got) EXPECT_EQ(n, kSize);
  long after = ProcStatusKb(emu_->pid(), "VmHWM");
  EXPECT_LT(after - before, 64 * 1024)
      << "VmHWM went from " << before << " kB to " << after << " kB";
  std::fprintf(stderr, "VmHWM %ld kB -> %ld kB\n", before, after);
}

// Deep and wide archives: refused by the limits, and when the limits allow
// a tree deeper than any path the system takes, delete-app still removes
// all of it.
TEST_F(LimitsTest, DeepArchivesAreRefusedOrFullyRemoved) {
  StartEmulator({"--max-archive-dirs", "50"});
  std::string key = SignIn();
  struct Case {
    std::string body;
    std::string reason;
  } cases[] = {
      {"z.writestr('dist/' + 'a/' * 70 + 'f', 'x')", "deeper than 64 levels"},
      {"z.writestr('dist/' + 'n' * 1100, 'x')", "longer than 1024 bytes"},
      {"for i in range(60): z.writestr('dist/d%d/f' % i, 'x')", "more than 50 directories"},
  };
  for (const Case& c : cases) {
    test::MakeZip(tmp_, tmp_ / "bad.zip", "z.writestr('dist/index.html', 'hi')\n" + c.body);
    std::string task = DeploySite(key, "bad", tmp_ / "bad.zip");
    EXPECT_EQ(J(task, {"data", "status"}), "failed") << task;
    EXPECT_NE(J(task, {"data", "error_message"}).find(c.reason), std::string::npos) << task;
  }
  EXPECT_EQ(Entries(data() + "/sites"), std::vector<std::string>{});

  // 1,000 levels of ten-letter names: a path of 11,000 bytes, beyond what
  // the system takes in one call.
  ASSERT_EQ(emu_->Stop(SIGTERM, 10s), 0);
  StartEmulator({"--max-archive-depth", "2000", "--max-archive-name", "65535"});
  key = SignIn();
  test::MakeZip(tmp_, tmp_ / "deep.zip",
                "z.writestr('dist/index.html', 'hi')\n"
                "z.writestr('dist/' + 'dddddddddd/' * 1000 + 'f', 'x')\n");
  std::string task = DeploySite(key, "deep", tmp_ / "deep.zip");
  ASSERT_EQ(J(task, {"data", "status"}), "success") << task;
  EXPECT_EQ(Entries(data() + "/sites").size(), 1u);
  auto del =
      Client()->Delete("/api/v1/apps/deep", {{"X-API-Key", key}},
                       json::Write(json::Object{{"password", kPassword}}), "application/json");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200) << del->body;
  EXPECT_EQ(Entries(data() + "/sites"), std::vector<std::string>{});
}

// kill -9 while an upload is arriving and while a release is unpacking:
// the next start sweeps both leftovers, and the deploy runs again.
TEST_F(LimitsTest, KilledUploadsAndUnpackingLeaveNothingAfterRestart) {
  StartEmulator();
  std::string key = SignIn();
  test::MakeZip(tmp_, tmp_ / "big.zip",
                "z.writestr('dist/index.html', 'hi')\n"
                "with z.open('dist/big.bin', 'w', force_zip64=True) as f:\n"
                "    for _ in range(96): f.write(bytes(1 << 20))\n");
  std::string path = UploadPath(key, "web");
  ASSERT_TRUE(Client()->Put(path, ReadFile(tmp_ / "big.zip"), "application/zip"));
  std::string oss_key = path.substr(std::strlen("/storage/"));
  oss_key = oss_key.substr(0, oss_key.find('?'));

  // An upload cut off halfway: its temporary file is there when the kill comes.
  int fd = Connect(emu_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "PUT " + UploadPath(key, "web") +
                              " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                              std::string(5000, 'u')));
  auto has_temp = [&] {
    for (const std::string& n : Entries(data() + "/objects")) {
      if (n.starts_with(".upload-")) return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!has_temp() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(has_temp());

  auto r = Client()->Post("/api/v1/apps/web/deploy/frontend", {{"X-API-Key", key}},
                          json::Write(json::Object{{"oss_key", oss_key}, {"output_dir", "dist"}}),
                          "application/json");
  ASSERT_TRUE(r);
  std::string id = J(r->body, {"data", "id"});
  deadline = std::chrono::steady_clock::now() + 30s;
  while (Entries(data() + "/sites").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  emu_->Kill();
  close(fd);
  ASSERT_EQ(Entries(data() + "/sites").size(), 1u);

  StartEmulator();
  std::vector<std::string> objects = Entries(data() + "/objects");
  EXPECT_EQ(objects.size(), 1u);
  EXPECT_FALSE(has_temp());
  auto c = Client();
  std::string status;
  deadline = std::chrono::steady_clock::now() + 60s;
  while (status != "success" && status != "failed" && std::chrono::steady_clock::now() < deadline) {
    auto t = c->Get("/api/v1/tasks/" + id, {{"X-API-Key", key}});
    status = t ? J(t->body, {"data", "status"}) : "";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, "success");
  EXPECT_EQ(Entries(data() + "/sites").size(), 1u);
}

// kill -9 once a deletion is recorded (the database may or may not be
// dropped yet): the next start finishes it, so the app is gone rather than
// pointing at a dropped database, and a new database for the same id
// connects.
TEST_F(LimitsTest, KilledDeletionIsFinishedAtTheNextStart) {
  if (!PostgresCluster::Available()) GTEST_SKIP() << "PostgreSQL server programs not installed";
  if (geteuid() == 0) chmod(tmp_.path().c_str(), 0711);
  auto start = [&] {
    emu_ = std::make_unique<EmulatorProcess>();
    ASSERT_TRUE(emu_->Start(SKYVANE_EMULATOR_BINARY,
                            {"--data-dir", data(), "--listen", "127.0.0.1:0", "--account",
                             std::string(kEmail) + ":" + kPassword},
                            log()))
        << emu_->failure();
  };
  start();
  std::string key = SignIn();
  auto c = Client();
  c->set_read_timeout(60s);
  auto made = c->Post("/api/v1/apps/pg/database", {{"X-API-Key", key}}, "", "application/json");
  ASSERT_TRUE(made && made->status == 200);
  std::thread deleting([&] {
    Client()->Delete("/api/v1/apps/pg", {{"X-API-Key", key}},
                     json::Write(json::Object{{"password", kPassword}}), "application/json");
  });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool recorded = false;
  while (!recorded && std::chrono::steady_clock::now() < deadline) {
    auto state = ReadStateFiles(data());
    recorded = state && state->apps.count("pg") != 0 && state->apps.at("pg").deleting;
    if (!recorded) std::this_thread::sleep_for(1ms);
  }
  emu_->Kill();
  deleting.join();
  ASSERT_TRUE(recorded) << "the deletion was never recorded before the drop";

  start();
  c = Client();
  c->set_read_timeout(60s);
  auto gone = c->Get("/api/v1/apps/pg/database", {{"X-API-Key", key}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404) << gone->body;
  auto again = c->Post("/api/v1/apps/pg/database", {{"X-API-Key", key}}, "", "application/json");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  std::string out = tmp_ / "psql.out";
  std::string cmd = "psql '" + J(again->body, {"data", "database_url"}) +
                    "' -tAc 'select current_database()' >" + out + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(out);
  EXPECT_EQ(emu_->Stop(SIGTERM, 30s), 0);
}

// A sign-in from the loopback address `from` (127.0.0.x); the status line
// and body of the reply.
std::string SignInFrom(int port, const std::string& from, const std::string& email,
                       const std::string& password) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "no connection";
  }
  std::string body = json::Write(json::Object{{"email", email}, {"password", password}});
  SendAll(fd,
          "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
          "Content-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string reply = ReadUntilClosed(fd, 30s);
  close(fd);
  return reply;
}

// Failed sign-ins are limited per account and per client address, with the
// error envelope and a Retry-After; the limit passes with its window.
TEST_F(LimitsTest, FailedSignInsAreRateLimited) {
  StartEmulator({"--signin-failures", "3", "--signin-window-s", "3"});
  int port = emu_->port();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SignInFrom(port, "127.0.0.2", kEmail, "wrong").substr(0, 13), "HTTP/1.1 401 ");
  }
  // The account is held, even with the right password and from elsewhere.
  std::string held = SignInFrom(port, "127.0.0.3", kEmail, kPassword);
  EXPECT_EQ(held.substr(0, 13), "HTTP/1.1 429 ") << held;
  EXPECT_NE(held.find("\r\nRetry-After: "), std::string::npos) << held;
  EXPECT_NE(held.find("{\"data\":null,\"error\":{\"code\":\"TOO_MANY_ATTEMPTS\""),
            std::string::npos)
      << held;
  // The address too, whatever account it tries next; another address
  // trying another account is not held.
  EXPECT_EQ(SignInFrom(port, "127.0.0.2", "other@example.com", "x").substr(0, 13), "HTTP/1.1 429 ");
  EXPECT_EQ(SignInFrom(port, "127.0.0.4", "other@example.com", "x").substr(0, 13), "HTTP/1.1 401 ");
  // Once the window has passed, the right password works again.
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (reply.substr(0, 13) != "HTTP/1.1 200 " && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    reply = SignInFrom(port, "127.0.0.3", kEmail, kPassword);
  }
  EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 200 ") << reply;
}

// The same load run twice costs the same: sign-ins, upload URLs, uploads,
// deploys and task polls on two apps leave, after the second round, as
// many tasks, upload slots, archives, deployments and keys, and as large a
// state file, as after the first. The fixed key outlives every pruning;
// a key unused longest is dropped.
TEST_F(LimitsTest, SameLoadTwiceCostsTheSame) {
  constexpr char kFixedKey[] = "fixed-key-for-ci";
  StartEmulator({"--keep-per-app", "3", "--max-keys", "4", "--api-key", kFixedKey});
  test::MakeZip(tmp_, tmp_ / "site.zip", "z.writestr('dist/index.html', 'hi')\n");
  std::string first_key;
  struct Cost {
    std::size_t state_bytes, tasks, objects, files, deployments, keys;
  };
  auto round = [&]() -> Cost {
    for (int i = 0; i < 6; ++i) {
      std::string key = SignIn();
      if (first_key.empty()) first_key = key;
      for (const char* app : {"web", "docs"}) {
        std::string use = i % 2 == 0 ? key : std::string(kFixedKey);
        std::string task = DeploySite(use, app, tmp_ / "site.zip");
        EXPECT_EQ(J(task, {"data", "status"}), "success") << task;
      }
    }
    // A task's end is shown a moment before it is on disk.
    auto finished = [](const State& s) {
      for (const auto& [id, t] : s.tasks) {
        if (t.status != "success" && t.status != "failed") return false;
      }
      return true;
    };
    auto state = ReadStateFiles(data());
    auto written = std::chrono::steady_clock::now() + 10s;
    while (state && !finished(*state) && std::chrono::steady_clock::now() < written) {
      std::this_thread::sleep_for(5ms);
      state = ReadStateFiles(data());
    }
    EXPECT_TRUE(state);
    if (!state) return {};
    std::string text = EncodeState(*state, 0);
    std::size_t keys = 0;
    for (const auto& [email, a] : state->accounts) keys += a.key_hashes.size();
    // Dropped archives are removed just after the save that drops them.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Entries(data() + "/objects").size() > state->objects.size() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return {text.size(),
            state->tasks.size(),
            state->objects.size(),
            Entries(data() + "/objects").size(),
            state->deployments.size(),
            keys};
  };
  Cost one = round();
  Cost two = round();
  std::printf(
      "state after round 1: %zu bytes, %zu tasks, %zu slots, %zu keys; "
      "round 2: %zu bytes\n",
      one.state_bytes, one.tasks, one.objects, one.keys, two.state_bytes);
  EXPECT_EQ(one.tasks, 6u);  // 3 per app
  EXPECT_EQ(one.objects, 6u);
  EXPECT_EQ(one.files, 6u);
  EXPECT_EQ(one.deployments, 6u);
  EXPECT_EQ(one.keys, 5u);  // 4 issued and the fixed one
  EXPECT_EQ(two.tasks, one.tasks);
  EXPECT_EQ(two.objects, one.objects);
  EXPECT_EQ(two.files, one.files);
  EXPECT_EQ(two.deployments, one.deployments);
  EXPECT_EQ(two.keys, one.keys);
  EXPECT_EQ(two.state_bytes, one.state_bytes);

  auto models = [&](const std::string& key) {
    auto r = Client()->Get("/api/v1/settings/models", {{"X-API-Key", key}});
    return r ? r->status : -1;
  };
  EXPECT_EQ(models(kFixedKey), 200);
  EXPECT_EQ(models(first_key), 401);
  EXPECT_EQ(models(SignIn()), 200);
}

// Bytes the process has handed to write(2) and send(2) so far.
long BytesWritten(pid_t pid) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/io");
  auto at = text.find("wchar: ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 7);
}

// A change costs the disk what it changes: with a state of a few hundred
// kilobytes, twenty upload slots write less than one copy of it (a rewrite
// of the whole state per change wrote twenty).
TEST_F(LimitsTest, AChangeWritesWhatChangedNotTheWholeState) {
  StartEmulator();
  std::string key = SignIn();
  auto c = Client();
  for (int i = 0; i < 800; ++i) {
    auto r = c->Post("/api/v1/apps/app-" + std::to_string(i) + "/upload-url", {{"X-API-Key", key}},
                     "", "application/json");
    ASSERT_TRUE(r && r->status == 200) << i;
  }
  auto state = ReadStateFiles(data());
  ASSERT_TRUE(state);
  const std::size_t state_bytes = EncodeState(*state, 0).size();
  ASSERT_GT(state_bytes, 150000u);
  long before = BytesWritten(emu_->pid());
  ASSERT_GE(before, 0);
  for (int i = 0; i < 20; ++i) {
    auto r = c->Post("/api/v1/apps/app-1/upload-url", {{"X-API-Key", key}}, "", "application/json");
    ASSERT_TRUE(r && r->status == 200) << i;
  }
  long written = BytesWritten(emu_->pid()) - before;
  std::printf("state %zu bytes; 20 changes wrote %ld bytes\n", state_bytes, written);
  EXPECT_LT(static_cast<std::size_t>(written), state_bytes);
  // And every one of them is in the files.
  state = ReadStateFiles(data());
  ASSERT_TRUE(state);
  std::size_t slots = 0;
  for (const auto& [k, o] : state->objects) slots += o.app == "app-1" ? 1 : 0;
  EXPECT_EQ(slots, 21u);
}

}  // namespace
}  // namespace skyvane::emulator
