// SKYVANE_RETRIES end to end: the built binary against peers that fail a
// few times. What is safe to repeat is sent again after a pause, with one
// notice per retry; what may have reached the platform is sent once; with
// the variable unset or 0, everything is sent once, as always.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_env.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/raw_server.h"
#include "support/signed_in.h"

namespace skyvane {
namespace {

using namespace std::chrono_literals;
using test::Abort;
using test::CliEnv;
using test::Err;
using test::FakePlatform;
using test::Ok;
using test::ProcessResult;
using test::RawReply;
using test::RawRequest;
using test::RawServer;
using test::Reply;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr char kNoticePrefix[] = "skyvane: ";

// The notice lines of a run's standard error.
std::vector<std::string> Notices(const std::string& err) {
  std::vector<std::string> found;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kNoticePrefix)) found.push_back(line);
  }
  return found;
}

// The run with its notice lines taken out of standard error.
ProcessResult WithoutNotices(ProcessResult r) {
  std::string rest;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kNoticePrefix)) rest += line + "\n";
  }
  r.err = rest;
  return r;
}

// The message a failed run reported (its last line), or "" for a success.
std::string Message(const ProcessResult& r) {
  if (r.exit_code == 0) return "";
  std::string err = r.err;
  if (!err.empty() && err.back() == '\n') err.pop_back();
  return err.substr(err.rfind('\n') + 1);
}

// A notice as the retry writes it: "skyvane: WHAT FAILURE; trying again in
// N.Ns (attempt K of M)".
::testing::AssertionResult IsNotice(const std::string& line, const std::string& what_failed,
                                    int attempt, int of) {
  const std::string head = kNoticePrefix + what_failed;
  const std::string tail =
      " (attempt " + std::to_string(attempt) + " of " + std::to_string(of) + ")";
  const std::size_t pause = line.find("; trying again in ");
  if (!line.starts_with(head) || !line.ends_with(tail) || pause == std::string::npos ||
      line.find(".", pause) == std::string::npos) {
    return ::testing::AssertionFailure() << "notice: " << line;
  }
  return ::testing::AssertionSuccess();
}

// `status`, the command whose one call is a GET: what is retried and what
// is not, with the budget and without the variable.
TEST(RetriesTest, TaskStatusCall) {
  const std::string task = "/api/v1/tasks/t";
  const Reply running{.body = Ok(R"({"id":"t","status":"running"})")};
  const Reply busy{.status = 503, .body = Err("UNAVAILABLE", "busy")};
  static const struct {
    const char* name;
    const char* retries;  // nullptr: unset
    std::vector<Reply> replies;
    std::size_t requests;
    std::string error;                 // the whole message, or its start when it ends in ": "
    std::vector<std::string> notices;  // what failed, per notice
  } kCases[] = {
      {"503, then an answer", "2", {busy, running}, 2, "", {"GET " + task + " got status 503"}},
      {"reset, then an answer",
       "2",
       {Reply{.abort = Abort::kReset}, running},
       2,
       "",
       {"GET " + task + " failed: "}},
      {"proxy's HTML 502, then an answer",
       "1",
       {Reply{.status = 502,
              .body = "<html>bad gateway</html>",
              .headers = {{"Content-Type", "text/html"}}},
        running},
       2,
       "",
       {"GET " + task + " got status 502"}},
      {"500 with success true is a success",
       "2",
       {Reply{.status = 500, .body = running.body}},
       1,
       "",
       {}},
      {"404 is never retried",
       "2",
       {Reply{.status = 404, .body = Err("NOT_FOUND", "no task")}},
       1,
       "failed to get status: [NOT_FOUND] no task",
       {}},
      {"the budget runs out",
       "1",
       {busy},
       2,
       "failed to get status: [UNAVAILABLE] busy",
       {"GET " + task + " got status 503"}},
      {"the budget runs out on resets",
       "1",
       {Reply{.abort = Abort::kReset}},
       2,
       "failed to get status: request failed: Get \"{base}" + task + "\": ",
       {"GET " + task + " failed: "}},
      {"unset: once", nullptr, {busy, running}, 1, "failed to get status: [UNAVAILABLE] busy", {}},
      {"empty: once", "", {busy, running}, 1, "failed to get status: [UNAVAILABLE] busy", {}},
      {"0: once",
       "0",
       {Reply{.abort = Abort::kReset}, running},
       1,
       "failed to get status: request failed: Get \"{base}" + task + "\": ",
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    CliEnv env;
    test::SignIn(fake, env);
    fake.Script("GET", task, c.replies);
    Env vars;
    if (c.retries != nullptr) vars.emplace_back("SKYVANE_RETRIES", c.retries);
    ProcessResult r = env.Run({"status", "--task-id", "t"}, std::nullopt, vars);
    EXPECT_EQ(fake.Count("GET", task), c.requests);
    const auto notices = Notices(r.err);
    ASSERT_EQ(notices.size(), c.notices.size()) << r.err;
    const int of = c.retries == nullptr ? 1 : std::atoi(c.retries) + 1;
    for (std::size_t i = 0; i < notices.size(); ++i) {
      EXPECT_TRUE(IsNotice(notices[i], c.notices[i], static_cast<int>(i) + 2, of));
    }
    if (c.error.empty()) {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "Task:     t\nType:     \nStatus:   running\n");
      continue;
    }
    std::string error = c.error;
    if (auto at = error.find("{base}"); at != std::string::npos) {
      error.replace(at, 6, fake.BaseURL());
    }
    const ProcessResult bare = WithoutNotices(r);
    if (error.ends_with(": ")) {
      EXPECT_EQ(bare.exit_code, 1);
      EXPECT_TRUE(Message(bare).starts_with(error)) << r.err;
      EXPECT_TRUE(test::FailedWith(bare, Message(bare))) << r.err;
    } else {
      EXPECT_TRUE(test::FailedWith(bare, error)) << r.err;
    }
  }
}

// A poll of the wait is reset once: the wait goes on and succeeds; without
// the variable the same reset ends the wait.
TEST(RetriesTest, WaitSurvivesAResetPoll) {
  for (const char* retries : {"2", ""}) {
    SCOPED_TRACE(retries);
    FakePlatform fake;
    CliEnv env;
    test::SignIn(fake, env);
    fake.Script("POST", "/api/v1/apps/a/deploy/backend", {Reply{.body = Ok(R"({"id":"t"})")}});
    fake.Script("GET", "/api/v1/tasks/t",
                {Reply{.body = Ok(R"({"status":"running"})")}, Reply{.abort = Abort::kReset},
                 Reply{.body = Ok(R"({"status":"success","result":"up"})")}});
    ProcessResult r = env.Run({"deploy-backend", "--app-id", "a", "--image-url", "i", "--wait"},
                              std::nullopt, {{"SKYVANE_RETRIES", retries}});
    if (*retries != '\0') {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(fake.Count("GET", "/api/v1/tasks/t"), 3u);
      EXPECT_TRUE(r.out.starts_with("Deploy started (task: t)\n.\nCompleted successfully!\n"))
          << r.out;
      EXPECT_TRUE(r.out.ends_with("up\n")) << r.out;
      const auto notices = Notices(r.err);
      ASSERT_EQ(notices.size(), 1u) << r.err;
      EXPECT_TRUE(IsNotice(notices[0], "GET /api/v1/tasks/t failed: ", 2, 3));
    } else {
      EXPECT_EQ(fake.Count("GET", "/api/v1/tasks/t"), 2u);
      EXPECT_TRUE(Message(r).starts_with("failed to check status: request failed: Get \"" +
                                         fake.BaseURL() + "/api/v1/tasks/t\": "))
          << r.err;
      EXPECT_TRUE(Notices(r.err).empty()) << r.err;
    }
    EXPECT_EQ(fake.Count("POST", "/api/v1/apps/a/deploy/backend"), 1u);
  }
}

// The storage refuses twice with 503: each attempt asks for a fresh upload
// URL and sends the whole archive to it from the file.
TEST(RetriesTest, UploadStartsAfreshFromANewURL) {
  for (const char* retries : {static_cast<const char*>("2"), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(retries == nullptr ? "unset" : retries);
    FakePlatform fake;
    CliEnv env;
    test::SignIn(fake, env);
    std::vector<Reply> urls;
    for (int i = 1; i <= 3; ++i) {
      const std::string put = "/oss/o" + std::to_string(i) + ".zip?sig=secret" + std::to_string(i);
      urls.push_back(
          Reply{.body = Ok(R"({"upload_url":")" + fake.BaseURL() + put + R"(","object_key":"o)" +
                           std::to_string(i) + R"(.zip","expiry":1})")});
      fake.Script("PUT", put,
                  {i < 3 ? Reply{.status = 503, .body = "<Error>SlowDown</Error>"} : Reply{}});
    }
    fake.Script("POST", "/api/v1/apps/a/upload-url", urls);
    fake.Script("POST", "/api/v1/apps/a/deploy/frontend", {Reply{.body = Ok(R"({"id":"f"})")}});
    const std::string project = env.tmp() + "/../project";
    test::WriteFile(project + "/index.html", std::string(200000, 'h'));
    Env vars;
    if (retries != nullptr) vars.emplace_back("SKYVANE_RETRIES", retries);
    ProcessResult r =
        env.Run({"deploy-frontend", "--app-id", "a", "--dir", project}, std::nullopt, vars);
    const auto archives = test::Archives(env.tmp());
    ASSERT_EQ(archives.size(), 1u);
    const std::string archive = test::ReadFile(archives[0]);
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    if (retries != nullptr) {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(fake.Count("POST", "/api/v1/apps/a/upload-url"), 3u);
      for (int i = 1; i <= 3; ++i) {
        const auto puts = test::Bodies(
            fake, "PUT", "/oss/o" + std::to_string(i) + ".zip?sig=secret" + std::to_string(i));
        ASSERT_EQ(puts.size(), 1u) << i;
        EXPECT_TRUE(puts[0] == archive) << i << ": " << puts[0].size() << " bytes";
      }
      EXPECT_EQ(test::Bodies(fake, "POST", "/api/v1/apps/a/deploy/frontend"),
                std::vector<std::string>{
                    R"({"build_cmd":"npm run build","oss_key":"o3.zip","output_dir":"dist"})"});
      const auto notices = Notices(r.err);
      ASSERT_EQ(notices.size(), 2u) << r.err;
      EXPECT_TRUE(IsNotice(notices[0], "upload to OSS got status 503", 2, 3));
      EXPECT_TRUE(IsNotice(notices[1], "upload to OSS got status 503", 3, 3));
    } else {
      EXPECT_TRUE(test::FailedWith(r,
                                   "failed to upload: upload to OSS: OSS upload failed (status "
                                   "503): <Error>SlowDown</Error>"))
          << r.err;
      EXPECT_EQ(fake.Count("POST", "/api/v1/apps/a/upload-url"), 1u);
      EXPECT_EQ(fake.Count("POST", "/api/v1/apps/a/deploy/frontend"), 0u);
    }
  }
}

// A 429 asking for two seconds: the next request comes no sooner, as the
// peer measures it.
TEST(RetriesTest, RetryAfterIsHonoured) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> polls;
  RawServer peer([&](const RawRequest& r) {
    auto reply = [](const std::string& status, const std::string& extra, const std::string& body) {
      return RawReply{"HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" + extra +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
    };
    if (r.request_line.starts_with("GET /api/v1/settings/models ")) {
      return reply("200 OK", "", Ok("[]"));
    }
    std::lock_guard lock(mu);
    polls.push_back(std::chrono::steady_clock::now());
    if (polls.size() == 1) {
      return reply("429 Too Many Requests", "Retry-After: 2\r\n", Err("RATE_LIMITED", "slow down"));
    }
    return reply("200 OK", "", Ok(R"({"id":"t","status":"running"})"));
  });
  CliEnv env;
  env.SetEndpoint(peer.URL(""));
  env.SetKey("k");
  ProcessResult r = env.Run({"status", "--task-id", "t"}, std::nullopt, {{"SKYVANE_RETRIES", "3"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::lock_guard lock(mu);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_GE(polls[1] - polls[0], 2s);
  const auto notices = Notices(r.err);
  ASSERT_EQ(notices.size(), 1u) << r.err;
  EXPECT_EQ(notices[0],
            "skyvane: GET /api/v1/tasks/t got status 429; trying again in 2.0s (attempt 2 of 4)");
}

// Starting a deploy changes something: once the request may have reached
// the platform, it is never sent again, whatever came back.
TEST(RetriesTest, DeployStartThatReachedThePlatformIsSentOnce) {
  const std::string start = "/api/v1/apps/a/deploy/backend";
  static const struct {
    const char* name;
    Reply reply;
    std::string error;  // the whole message, or its start when it ends in ": "
  } kCases[] = {
      {"502", Reply{.status = 502, .body = Err("BAD_GATEWAY", "upstream")},
       "failed to start deploy: [BAD_GATEWAY] upstream"},
      {"503 with Retry-After",
       Reply{.status = 503, .body = Err("UNAVAILABLE", "busy"), .headers = {{"Retry-After", "1"}}},
       "failed to start deploy: [UNAVAILABLE] busy"},
      {"reset after the request", Reply{.abort = Abort::kReset},
       "failed to start deploy: request failed: Post \"{base}" + start + "\": "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    CliEnv env;
    test::SignIn(fake, env);
    fake.Script("POST", start, {c.reply, Reply{.body = Ok(R"({"id":"t"})")}});
    ProcessResult r = env.Run({"deploy-backend", "--app-id", "a", "--image-url", "i"}, std::nullopt,
                              {{"SKYVANE_RETRIES", "3"}});
    EXPECT_EQ(fake.Count("POST", start), 1u);
    EXPECT_TRUE(Notices(r.err).empty()) << r.err;
    std::string error = c.error;
    if (auto at = error.find("{base}"); at != std::string::npos)
      error.replace(at, 6, fake.BaseURL());
    if (error.ends_with(": ")) {
      EXPECT_TRUE(Message(r).starts_with(error)) << r.err;
      EXPECT_TRUE(test::FailedWith(r, Message(r))) << r.err;
    } else {
      EXPECT_TRUE(test::FailedWith(r, error)) << r.err;
    }
  }
}

// An API peer that answers the key check on a connection of its own, stops
// listening before it replies, and, when `reopen_after` is given, listens on
// the same port again that long after the reply, to answer one deploy start:
// a start made in between is refused.
class ReopeningPeer {
 public:
  explicit ReopeningPeer(std::optional<std::chrono::milliseconds> reopen_after) {
    int fd = Listen(0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, fd, reopen_after] {
      const int key_check = Accept(fd);
      close(fd);
      if (key_check < 0) return;
      Answer(key_check, Ok("[]"));
      if (!reopen_after) return;
      std::this_thread::sleep_for(*reopen_after);
      const int again = Listen(port_);
      if (again < 0) return;
      const int start = Accept(again);
      close(again);
      if (start >= 0) Answer(start, Ok(R"({"id":"t"})"));
    });
  }
  ~ReopeningPeer() {
    stop_ = true;
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static int Listen(int port) {
    // Close-on-exec: a listener the child inherited would keep the port open.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // The next connection, or -1 once the peer is stopping.
  int Accept(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
  }
  // Reads one request (head and Content-Length body), records its request
  // line, answers with `body` and closes.
  void Answer(int fd, const std::string& body) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    while (!stop_ && (head_end == std::string::npos || in.size() < want)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        want = head_end + 4;
        const std::size_t cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) want += std::stoul(in.substr(cl + 16));
      }
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(in.substr(0, in.find("\r\n")));
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!write(fd, reply.data(), reply.size());
    close(fd);
  }

  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A deploy start whose connection is refused never reached the platform:
// it is sent again, and goes through once the platform listens again; when
// it never does, every attempt is refused and the last refusal is the error.
TEST(RetriesTest, RefusedDeployStartIsSentAgain) {
  const std::string start = "/api/v1/apps/a/deploy/backend";
  {
    ReopeningPeer peer(500ms);  // the first retry comes 750 ms or more later
    CliEnv env;
    env.SetEndpoint(peer.URL());
    env.SetKey("k");
    ProcessResult r = env.Run({"deploy-backend", "--app-id", "a", "--image-url", "i"}, std::nullopt,
                              {{"SKYVANE_RETRIES", "2"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Deploy started (task: t)\n");
    const auto notices = Notices(r.err);
    ASSERT_EQ(notices.size(), 1u) << r.err;
    EXPECT_TRUE(IsNotice(notices[0], "POST " + start + " failed: Failed to connect", 2, 3));
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"GET /api/v1/settings/models HTTP/1.1",
                                                         "POST " + start + " HTTP/1.1"}));
  }
  for (const char* retries : {"2", "0"}) {
    SCOPED_TRACE(retries);
    ReopeningPeer peer(std::nullopt);
    CliEnv env;
    env.SetEndpoint(peer.URL());
    env.SetKey("k");
    ProcessResult r = env.Run({"deploy-backend", "--app-id", "a", "--image-url", "i"}, std::nullopt,
                              {{"SKYVANE_RETRIES", retries}});
    const int attempts = std::atoi(retries) + 1;
    const auto notices = Notices(r.err);
    ASSERT_EQ(notices.size(), static_cast<std::size_t>(attempts - 1)) << r.err;
    for (int i = 0; i + 1 < attempts; ++i) {
      EXPECT_TRUE(
          IsNotice(notices[i], "POST " + start + " failed: Failed to connect", i + 2, attempts));
    }
    const ProcessResult bare = WithoutNotices(r);
    const std::string refused = "failed to start deploy: request failed: Post \"" + peer.URL() +
                                start + "\": Failed to connect to 127.0.0.1 port " +
                                peer.URL().substr(peer.URL().rfind(':') + 1) + " ";
    EXPECT_TRUE(Message(bare).starts_with(refused)) << r.err;
    EXPECT_TRUE(test::FailedWith(bare, Message(bare))) << r.err;
    EXPECT_EQ(peer.requests(), std::vector<std::string>{"GET /api/v1/settings/models HTTP/1.1"});
  }
}

// A malformed value stops every command that talks to the platform before
// any request, naming the variable; the others never look at it.
TEST(RetriesTest, MalformedValue) {
  FakePlatform fake;
  CliEnv env;
  test::SignIn(fake, env);
  for (const char* value : {"x", "-1", "11", " 3", "3 "}) {
    SCOPED_TRACE(value);
    const std::string message =
        std::string("invalid SKYVANE_RETRIES \"") + value + "\": want a whole number from 0 to 10";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"status", "--task-id", "t"},
          {"deploy-backend", "--app-id", "a", "--image-url", "i", "--wait"},
          {"login"}}) {
      ProcessResult r = env.Run(args, std::nullopt, {{"SKYVANE_RETRIES", value}});
      EXPECT_TRUE(test::FailedWith(r, message)) << args[0] << ": " << r.err;
    }
  }
  EXPECT_TRUE(fake.Requests().empty());
  for (std::vector<std::string> args : {std::vector<std::string>{"version"},
                                        {"help"},
                                        {"completion", "bash"},
                                        {},
                                        {"status", "--help"}}) {
    ProcessResult r = env.Run(args, std::nullopt, {{"SKYVANE_RETRIES", "x"}});
    EXPECT_EQ(r.exit_code, 0) << (args.empty() ? "root" : args[0]) << ": " << r.err;
  }
}

}  // namespace
}  // namespace skyvane
