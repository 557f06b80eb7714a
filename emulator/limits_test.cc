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
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "test_util.h"

namespace skyvane::emulator {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using testutil::EmulatorProcess;
using testutil::ReadFile;
using testutil::TempDir;

constexpr char kEmail[] = "dev@example.com";
constexpr char kPassword[] = "pass:word";

class LimitsTest : public ::testing::Test {
 protected:
  std::string data() const { return tmp_ / "data"; }
  std::string log() const { return tmp_ / "emulator.log"; }

  void StartEmulator(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--data-dir",    data(),           "--listen", "127.0.0.1:0",
                                     "--no-postgres", "--task-step-ms", "50",
                                     "--account",     std::string(kEmail) + ":" + kPassword};
    for (auto& a : extra) args.push_back(a);
    emu_ = std::make_unique<EmulatorProcess>();
    emu_->Start(args, log());
  }

  std::unique_ptr<httplib::Client> Client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", emu_->port());
    c->set_read_timeout(30s);
    c->set_url_encode(false);
    return c;
  }

  // A member of a JSON text by path, strings decoded; empty when absent.
  static std::string J(const std::string& text, std::initializer_list<const char*> path) {
    auto doc = json::Document::Parse(text);
    if (!doc) return "";
    json::Value v = doc->root();
    for (const char* name : path) {
      bool found = false;
      for (const json::Member& m : v.Members()) {
        if (m.name.String() == name) {
          v = m.value;
          found = true;
        }
      }
      if (!found) return "";
    }
    return v.kind() == json::Kind::kString ? v.String() : std::string(v.raw());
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

  TempDir tmp_;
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
        emu.Start({"--data-dir", dir, "--listen", "127.0.0.1:0", "--no-postgres"}, err);
        int status = emu.SignalWithin(SIGTERM, 10s);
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

}  // namespace
}  // namespace skyvane::emulator
