// Fault injection (--fault, --fault-seed): the built skyvane-emulator as a
// child process, driven with cpp-httplib's client and raw sockets.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "test_util.h"

namespace skyvane::emulator {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using test::EmulatorProcess;
using test::J;
using test::ReadFile;
using test::ScratchDir;

constexpr char kKey[] = "fault-test-key";
const std::string kBackend =
    json::Write(json::Object{{"env_vars", json::Object{}}, {"image", "img:1"}, {"port", 8080}});

// What a test sees of one call; `took` is filled in even when no reply came.
struct Reply {
  int status = -1;  // -1: no reply
  std::string body;
  std::string retry_after;  // the Retry-After header, empty without one
  std::chrono::milliseconds took{0};
};

// Each test starts the emulator with its own rules and may do so repeatedly. The data directory
// and log path belong to the fixture, so a later start within a test works on the state the
// earlier one saved.
class FaultsTest : public ::testing::Test {
 protected:
  std::string data() const { return tmp_ / "data"; }
  std::string log() const { return tmp_ / "emulator.log"; }

  // Port 0 lets the system pick a free port, which is why the tests ask emu_->port(). Replacing
  // emu_ destroys the former EmulatorProcess before the new one is started on the same data
  // directory.
  void StartEmulator(std::vector<std::string> faults) {
    std::vector<std::string> args = {
        "--data-dir",         data(),           "--listen", "127.0.0.1:0",
        "--no-postgres",      "--task-step-ms", "50",       "--account",
        "dev@example.com:pw", "--api-key",      kKey};
    args.insert(args.end(), faults.begin(), faults.end());
    emu_ = std::make_unique<EmulatorProcess>();
    ASSERT_TRUE(emu_->Start(SKYVANE_EMULATOR_BINARY, args, log())) << emu_->failure();
  }

  // One call with the fixed API key, on a connection of its own.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", emu_->port());
    c.set_read_timeout(30s);
    // The path goes out as given, so that an upload URL taken from a reply is sent back unaltered.
    c.set_url_encode(false);
    httplib::Headers h = {{"X-API-Key", kKey}};
    auto start = std::chrono::steady_clock::now();
    // Every method other than GET and PUT is sent as a POST.
    httplib::Result r = method == "GET"   ? c.Get(path, h)
                        : method == "PUT" ? c.Put(path, h, body, "application/zip")
                                          : c.Post(path, h, body, "application/json");
    Reply out;
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.retry_after = r->get_header_value("Retry-After");
    return out;
  }

  // The statuses of `n` task polls.
  std::vector<int> PollStatuses(int n) {
    std::vector<int> out;
    // No such task exists, so an unfaulted poll answers 404 and a faulted one 503, which lets the
    // list show exactly which calls were hit.
    for (int i = 0; i < n; ++i) out.push_back(Call("GET", "/api/v1/tasks/none").status);
    return out;
  }

  // The tasks of the saved state, as raw JSON, after a clean stop.
  std::string SavedTasks() {
    // The emulator is down after this; a test that wants further calls must start it again.
    EXPECT_EQ(emu_->Stop(SIGTERM), 0);
    return J(ReadFile(data() + "/state.json"), {"tasks"});
  }

  // Declared before emu_, hence destroyed after it: the directory outlives the process object that
  // uses it.
  ScratchDir tmp_;
  std::unique_ptr<EmulatorProcess> emu_;
};

TEST_F(FaultsTest, ServiceUnavailableWithAndWithoutRetryAfter) {
  StartEmulator({"--fault", "status:503:1", "--fault", "deployments:503+retry-after=7:1", "--fault",
                 "storage:503+retry-after=2:100%"});
  Reply poll = Call("GET", "/api/v1/tasks/t1");
  EXPECT_EQ(poll.status, 503);
  // A plain "503" leaves retry_after_s at -1, which means no header, whereas "retry-after=0" would
  // be a real value.
  EXPECT_EQ(poll.retry_after, "");
  EXPECT_EQ(poll.body,
            "{\"data\":null,\"error\":{\"code\":\"SERVICE_UNAVAILABLE\",\"message\":\"the service "
            "is unavailable (an injected fault)\"},\"success\":false}");
  Reply list = Call("GET", "/api/v1/apps/web/deployments");
  EXPECT_EQ(list.status, 503);
  EXPECT_EQ(list.retry_after, "7");

  // The upload URL is another kind, untouched; the PUT to it is refused
  // as object storage would, and stores nothing.
  Reply url = Call("POST", "/api/v1/apps/web/upload-url");
  ASSERT_EQ(url.status, 200) << url.body;
  // The reply holds an absolute URL; dropping the endpoint's length from its front leaves the path
  // and query that Call() wants.
  std::string path = J(url.body, {"data", "upload_url"}).substr(emu_->endpoint().size());
  // Four signature bytes and 18 zeros make the 22-byte end record that is by itself a valid, empty
  // zip archive.
  Reply put = Call("PUT", path, "PK\x05\x06" + std::string(18, '\0'));
  EXPECT_EQ(put.status, 503);
  EXPECT_EQ(put.retry_after, "2");
  EXPECT_NE(put.body.find("<Code>ServiceUnavailable</Code>"), std::string::npos) << put.body;
  // The build names the object key of the refused PUT, so its complaint shows that nothing was
  // stored under that key.
  Reply build = Call(
      "POST", "/api/v1/apps/web/build",
      json::Write(json::Object{{"oss_key", J(url.body, {"data", "object_key"})}, {"tag", "t"}}));
  EXPECT_NE(build.body.find("was never uploaded"), std::string::npos) << build.body;

  std::string log_text = ReadFile(log());
  EXPECT_NE(log_text.find("GET /api/v1/tasks/t1 503\n"), std::string::npos) << log_text;
}

// A raw socket is needed to tell the cases apart: recv gives -1 with ECONNRESET for a reset, 0 for
// an orderly close and a positive count for reply bytes. The HTTP client would report just a
// missing reply.
TEST_F(FaultsTest, ResetClosesTheConnectionWithoutAStatusLine) {
  StartEmulator({"--fault", "start:reset:1"});
  int fd = test::Connect(emu_->port());
  ASSERT_GE(fd, 0);
  std::string request =
      "POST /api/v1/apps/web/deploy/backend HTTP/1.1\r\nHost: x\r\nX-API-Key: " +
      std::string(kKey) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBackend.size()) +
      "\r\n\r\n" + kBackend;
  ASSERT_TRUE(test::SendAll(fd, request));
  pollfd p{fd, POLLIN, 0};
  // Bounds the wait to 10 seconds, so that a server that neither replies nor closes fails the test
  // instead of blocking recv.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char buf[256];
  errno = 0;
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  close(fd);
  // A count of -1 must not reach the string's length, where the cast would make it enormous.
  EXPECT_EQ(n, -1) << std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(err, ECONNRESET) << std::strerror(err);

  // cpp-httplib's client gets no reply either; the poll, another kind, is
  // answered.
  EXPECT_EQ(Call("POST", "/api/v1/apps/web/deploy/backend", kBackend).status, -1);
  EXPECT_EQ(Call("GET", "/api/v1/tasks/none").status, 404);
  std::string log_text = ReadFile(log());
  EXPECT_NE(log_text.find("POST /api/v1/apps/web/deploy/backend reset\n"), std::string::npos)
      << log_text;
  EXPECT_EQ(log_text.find("POST /api/v1/apps/web/deploy/backend 200"), std::string::npos)
      << log_text;
  // Neither of the two reset starts left a task behind, so the fault took the place of the action
  // and not just of its reply.
  EXPECT_EQ(SavedTasks(), "{}");
}

TEST_F(FaultsTest, AResetUploadStoresNothing) {
  StartEmulator({"--fault", "storage:reset:1"});
  Reply url = Call("POST", "/api/v1/apps/web/upload-url");
  ASSERT_EQ(url.status, 200) << url.body;
  std::string path = J(url.body, {"data", "upload_url"}).substr(emu_->endpoint().size());
  EXPECT_EQ(Call("PUT", path, std::string(1 << 20, 'x')).status, -1);
  Reply build = Call(
      "POST", "/api/v1/apps/web/build",
      json::Write(json::Object{{"oss_key", J(url.body, {"data", "object_key"})}, {"tag", "t"}}));
  EXPECT_NE(build.body.find("was never uploaded"), std::string::npos) << build.body;
  std::string log_text = ReadFile(log());
  auto at = log_text.find("PUT /storage/apps/web/sources/");
  ASSERT_NE(at, std::string::npos) << log_text;
  // Takes the log line from the match up to its newline. The test fixes just the start of the path
  // and the ending, leaving the generated part between them open.
  std::string line = log_text.substr(at, log_text.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with(".zip reset")) << line;
}

TEST_F(FaultsTest, AFaultedStartStartsNoTaskAndAnUnfaultedOneDoes) {
  StartEmulator({"--fault", "start:503:1"});
  EXPECT_EQ(Call("POST", "/api/v1/apps/web/deploy/backend", kBackend).status, 503);
  // SavedTasks() stops the emulator first, so the state file read again on the next line is final
  // as well.
  EXPECT_EQ(SavedTasks(), "{}");
  EXPECT_EQ(J(ReadFile(data() + "/state.json"), {"apps"}), "{}");

  // The same data directory without rules: the task found below can come only from this second
  // start.
  StartEmulator({});
  Reply started = Call("POST", "/api/v1/apps/web/deploy/backend", kBackend);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_NE(SavedTasks().find(J(started.body, {"data", "id"})), std::string::npos);
}

TEST_F(FaultsTest, ADelayedReplyComesLateAfterTheCallActed) {
  StartEmulator({"--fault", "start:delay=400ms:1", "--fault", "status:delay=200ms:1"});
  Reply started = Call("POST", "/api/v1/apps/web/deploy/backend", kBackend);
  ASSERT_EQ(started.status, 200) << started.body;
  // Only lower bounds are checked on the times, since a busy machine may add any amount on top.
  EXPECT_GE(started.took, 400ms);
  // Polling the id from the delayed reply shows that the start really created the task, and the
  // status rule delays this call separately.
  Reply poll = Call("GET", "/api/v1/tasks/" + J(started.body, {"data", "id"}));
  EXPECT_EQ(poll.status, 200) << poll.body;
  EXPECT_EQ(J(poll.body, {"data", "task_type"}), "deploy_backend");
  EXPECT_GE(poll.took, 200ms);
  // A stop does not wait for a held reply to run out.
  StartEmulator({"--fault", "status:delay=30s:1"});
  // Runs in a thread of its own because the call blocks while its reply is held; what it returns
  // does not matter.
  std::thread held([&] { Call("GET", "/api/v1/tasks/none"); });
  // Gives the call time to arrive and be held before the stop is sent.
  std::this_thread::sleep_for(200ms);
  auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(emu_->Stop(SIGTERM, 20s), 0);
  // The limit lies below the 30-second delay, so meeting it shows that the hold was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 20s);
  // Joined before the fixture goes away, because the thread uses emu_, and destroying a joinable
  // std::thread ends the program.
  held.join();
}

// Decide compares a fraction in [0, 1) with the rate: even the largest is below 1, and none is
// below 0. The trailing "all" rule aims at every kind but must never fire.
TEST_F(FaultsTest, RatesZeroAndOneAreExactAndOtherKindsAreUntouched) {
  StartEmulator(
      {"--fault", "status:503:1", "--fault", "deployments:reset:0", "--fault", "all:503:0%"});
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Call("GET", "/api/v1/tasks/none").status, 503) << i;
    ASSERT_EQ(Call("GET", "/api/v1/apps/web/deployments").status, 200) << i;
    ASSERT_EQ(Call("GET", "/api/v1/settings/models").status, 200) << i;
  }
  EXPECT_EQ(Call("POST", "/api/v1/apps/web/upload-url").status, 200);
  // Sites are never faulted, even by "all".
  StartEmulator({"--fault", "all:503:1"});
  EXPECT_EQ(Call("GET", "/sites/web/").status, 404);
  // The same path answered 200 in the loop above, so those replies came from the zero rate and not
  // from an exemption.
  EXPECT_EQ(Call("GET", "/api/v1/settings/models").status, 503);
}

TEST_F(FaultsTest, TheSeedRepeatsTheFaultsOfEachKind) {
  const std::vector<std::string> rules = {"--fault", "status:503:0.5", "--fault",
                                          "deployments:503:0.5"};
  // Puts the seed option ahead of the rules and keeps the rules in one order, since a rule's
  // position enters the hash along with the seed.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), rules.begin(), rules.end());
    return extra;
  };
  StartEmulator(with({"--fault-seed", "7"}));
  std::vector<int> first = PollStatuses(50);
  // Both outcomes must occur among the 50 polls; a run of one status would make the comparisons
  // below prove nothing.
  EXPECT_NE(std::count(first.begin(), first.end(), 503), 0);
  EXPECT_NE(std::count(first.begin(), first.end(), 404), 0);

  // Calls of another kind in between change nothing.
  StartEmulator(with({"--fault-seed", "7"}));
  std::vector<int> again;
  for (int i = 0; i < 50; ++i) {
    again.push_back(Call("GET", "/api/v1/tasks/none").status);
    Call("GET", "/api/v1/apps/web/deployments");
  }
  EXPECT_EQ(again, first);

  StartEmulator(with({"--fault-seed", "8"}));
  // At a rate of one half, two seeds would agree on all 50 polls about once in 2^50; with both
  // seeds fixed the result does not vary between runs.
  EXPECT_NE(PollStatuses(50), first);

  // Without a seed the one picked is in the log, and repeats the run.
  StartEmulator(with({}));
  std::vector<int> picked = PollStatuses(50);
  std::string log_text = ReadFile(log());
  const std::string mark = "skyvane-emulator: injecting faults; --fault-seed ";
  // Searches from the end, so that the latest start's seed is taken even if the log holds several
  // such lines.
  auto at = log_text.rfind(mark);
  ASSERT_NE(at, std::string::npos) << log_text;
  std::string seed = log_text.substr(at + mark.size());
  // The seed ends at the next space, where the message goes on.
  seed = seed.substr(0, seed.find(' '));
  StartEmulator(with({"--fault-seed", seed}));
  EXPECT_EQ(PollStatuses(50), picked) << seed;
}

// A seed alone makes no rules, so calls are answered normally. The search for "fault" covers the
// whole log and would also match the API key, whose text contains that word.
TEST_F(FaultsTest, WithoutFaultsNothingIsSaidOfThem) {
  StartEmulator({"--fault-seed", "3"});
  EXPECT_EQ(Call("GET", "/api/v1/tasks/none").status, 404);
  ASSERT_EQ(emu_->Stop(SIGTERM), 0);
  EXPECT_EQ(ReadFile(log()).find("fault"), std::string::npos) << ReadFile(log());
}

}  // namespace
}  // namespace skyvane::emulator
