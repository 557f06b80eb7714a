// `status` and the wait for a task, against the fake platform.
#include "cmd/status.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/cli_env.h"
#include "support/fake_platform.h"
#include "support/signed_in.h"

namespace skyvane {
namespace {

using test::Err;
using test::FakePlatform;
using test::Ok;
using test::Reply;

// Checks how a task record is printed and how a wait follows a task, both through the built
// program and by calling the wait function directly. Direct calls let the tests choose pauses of
// milliseconds and read the progress text from a string stream. The fake platform plays scripted
// replies and counts the requests, so the number of dots can be held against the number of polls.
// The last test goes through the program again, to see the limit taken from the environment.
TEST(StatusTest, PrintsTheTaskRecord) {
  static const struct {
    const char* name;
    std::string reply;
    // Started, Finished and Error lines appear only when the record has them, and times are
    // printed as received, offset included. The result member is not printed. A status of 7 is no
    // string, so it prints as empty while the other members survive.
    std::string out;
  } kCases[] = {
      {"all fields",
       Ok(R"({"id":"t1","task_type":"deploy","status":"failed","started_at":"2024-05-01T10:00:00Z",)"
          R"("finished_at":"2024-05-01T10:01:00+02:00","error_message":"boom","result":"hidden"})"),
       "Task:     t1\nType:     deploy\nStatus:   failed\nStarted:  2024-05-01T10:00:00Z\n"
       "Finished: 2024-05-01T10:01:00+02:00\nError:    boom\n"},
      {"no data", Ok(), "Task:     \nType:     \nStatus:   \n"},
      {"unreadable member keeps the rest", Ok(R"({"id":"t1","status":7,"task_type":"build"})"),
       "Task:     t1\nType:     build\nStatus:   \n"},
  };
  FakePlatform fake;
  fake.EnablePlatform();
  fake.AddAccount({.email = "a@b", .password = "p", .api_key = "k", .access_token = "t"});
  test::CliEnv env;
  env.SetEndpoint(fake.BaseURL());
  // This key matches the account above, so the commands run without a prompt and standard error
  // can be expected to be empty.
  env.SetKey("k");
  for (const auto& c : kCases) {
    fake.Script("GET", "/api/v1/tasks/t1", {Reply{.body = c.reply}});
    auto r = env.Run({"status", "--task-id", "t1"});
    EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  // An empty --task-id= still counts as set: the request goes out with nothing after the last
  // slash, and the platform's answer decides.
  fake.Script("GET", "/api/v1/tasks/", {Reply{.status = 404, .body = Err("NOT_FOUND", "no task")}});
  auto r = env.Run({"status", "--task-id="});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to get status: [NOT_FOUND] no task\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nfailed to get status: [NOT_FOUND] no task\n")) << r.err;
}

TEST(StatusTest, WaitFollowsTheTaskToItsEnd) {
  static const struct {
    const char* name;
    // The replies are served in order, one for each poll. Only the exact words "success" and
    // "failed" end the wait: "Success", a reply without data and an array each cost a dot and
    // another poll.
    std::vector<Reply> polls;
    std::string out;
    std::string result;  // the result text, or the error
    bool ok;
  } kCases[] = {
      {"done at once",
       {Reply{.body = Ok(R"({"status":"success","result":"r"})")}},
       "\nCompleted successfully!\n",
       "r",
       true},
      {"pending, odd words, then success",
       {Reply{.body = Ok(R"({"status":"pending"})")}, Reply{.body = Ok(R"({"status":"Success"})")},
        Reply{.body = Ok()}, Reply{.body = Ok("[1]")},
        Reply{.body = Ok(R"({"status":"success"})")}},
       "....\nCompleted successfully!\n",
       "",
       true},
      {"failed with message",
       {Reply{.body = Ok(R"({"status":"running"})")},
        Reply{.body = Ok(R"({"status":"failed","error_message":"no Dockerfile"})")}},
       ".",
       "task failed: no Dockerfile",
       false},
      {"failed without message",
       {Reply{.body = Ok(R"({"status":"failed"})")}},
       "",
       "task failed: ",
       false},
      {"poll fails after dots",
       {Reply{.body = Ok(R"({"status":"pending"})")}, Reply{.body = Ok(R"({"status":"pending"})")},
        Reply{.status = 401, .body = Err("UNAUTHORIZED", "expired")}},
       "..",
       "failed to check status: [UNAUTHORIZED] expired",
       false},
  };
  for (const auto& c : kCases) {
    // A new platform for each row starts the request count at zero.
    FakePlatform fake;
    fake.Script("GET", "/api/v1/tasks/t9", c.polls);
    client::Client api = client::New(fake.BaseURL(), "k");
    std::ostringstream out;
    auto got = cmd::waitForTaskDetailed(api, "t9", out, std::chrono::milliseconds(1));
    EXPECT_EQ(out.str(), c.out) << c.name;
    // This has to stop the test on a mismatch, since reading the value of a failed result, or the
    // error of a good one, is undefined.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got->Status, "success") << c.name;
      EXPECT_EQ(got->Result, c.result) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), c.result) << c.name;
    }
    // The final poll prints no dot, so polls are dots plus one: "...." goes with five requests,
    // and ".." before the 401 with three. The success message has no full stop that would upset
    // the count.
    EXPECT_EQ(fake.Count("GET", "/api/v1/tasks/t9"),
              std::max<std::size_t>(1, std::count(c.out.begin(), c.out.end(), '.') + 1))
        << c.name;
  }
}

TEST(WaitTest, LimitEndsAWaitThatGoesOn) {
  FakePlatform fake;
  fake.Script("GET", "/api/v1/tasks/t9", {Reply{.body = Ok(R"({"status":"pending"})")}});
  client::Client api = client::New(fake.BaseURL(), "k");
  std::ostringstream out;
  // The pause is 5 ms and the limit 60 ms; the last argument is the limit's wording in the error
  // message.
  auto got = cmd::waitForTaskDetailed(api, "t9", out, std::chrono::milliseconds(5),
                                      std::chrono::milliseconds(60), "60ms");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "task t9 has not ended within 60ms; see how it goes with: skyvane status --task-id t9");
  // One dot for each poll but the last, which found the time up.
  const std::size_t polls = fake.Count("GET", "/api/v1/tasks/t9");
  // How many polls fit in the limit depends on the machine, so only a lower bound is fixed.
  EXPECT_GE(polls, 2u);
  EXPECT_EQ(out.str(), std::string(polls - 1, '.'));
}

// SKYVANE_WAIT_TIMEOUT as a command sees it: the limit with --wait, a
// malformed value refused before any request, ignored without --wait.
class WaitTimeoutTest : public test::SignedInTest {};

TEST_F(WaitTimeoutTest, FromTheEnvironment) {
  const std::string start = "/api/v1/apps/api/deploy/backend";
  fake_.Script("POST", start, {Reply{.body = Ok(R"({"id":"d1"})")}});
  // The task never ends, so only the limit can stop the wait.
  fake_.SetTask("d1", {R"({"id":"d1","status":"running"})"});
  const std::vector<std::string> args = {"deploy-backend", "--app-id", "api", "--image-url", "i"};
  auto with_wait = args;
  with_wait.push_back("--wait");

  // Polls at once and at the limit (the pause is 3 s), then gives up.
  auto r = env_.Run(with_wait, std::nullopt, {{"SKYVANE_WAIT_TIMEOUT", " 1s "}});
  // The one dot comes from the first poll; the second finds the time up and adds none. The spaces
  // around 1s are dropped, as the message shows.
  EXPECT_EQ(r.out, "Deploy started (task: d1)\n.");
  EXPECT_TRUE(test::FailedWith(
      r, "task d1 has not ended within 1s; see how it goes with: skyvane status --task-id d1"))
      << r.err;
  EXPECT_EQ(fake_.Count("GET", "/api/v1/tasks/d1"), 2u);

  // These lack a unit ("10", and the 30 in "1h30"), are no length of time at all, or are not above
  // zero.
  for (const char* bad : {"10", "abc", "0s", "-5m", "1h30"}) {
    const std::size_t seen = fake_.Requests().size();
    auto refused = env_.Run(with_wait, std::nullopt, {{"SKYVANE_WAIT_TIMEOUT", bad}});
    EXPECT_TRUE(test::FailedWith(refused, std::string("invalid SKYVANE_WAIT_TIMEOUT \"") + bad +
                                              "\": want a length of time above zero such as "
                                              "90s, 10m or 1h30m"))
        << bad << "\n"
        << refused.err;
    EXPECT_EQ(refused.out, "") << bad;
    // An unchanged count means that no deploy was started that the user would then be unable to
    // wait for.
    EXPECT_EQ(fake_.Requests().size(), seen) << bad;
  }
  auto no_wait = env_.Run(args, std::nullopt, {{"SKYVANE_WAIT_TIMEOUT", "abc"}});
  EXPECT_EQ(no_wait.exit_code, 0) << no_wait.err;
  EXPECT_EQ(no_wait.out, "Deploy started (task: d1)\n");
}

}  // namespace
}  // namespace skyvane
