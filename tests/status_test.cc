// `status` and the wait for a task, against the fake platform.
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/status.h"
#include "support/cli_env.h"
#include "support/fake_platform.h"

namespace skyvane {
namespace {

using testing::Err;
using testing::FakePlatform;
using testing::Ok;
using testing::Reply;

TEST(StatusTest, PrintsTheTaskRecord) {
  static const struct {
    const char* name;
    std::string reply;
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
  env.SetKey("k");
  for (const auto& c : kCases) {
    fake.Script("GET", "/api/v1/tasks/t1", {Reply{.body = c.reply}});
    auto r = env.Run({"status", "--task-id", "t1"});
    EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  fake.Script("GET", "/api/v1/tasks/", {Reply{.status = 404, .body = Err("NOT_FOUND", "no task")}});
  auto r = env.Run({"status", "--task-id="});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to get status: [NOT_FOUND] no task\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nfailed to get status: [NOT_FOUND] no task\n")) << r.err;
}

TEST(StatusTest, WaitFollowsTheTaskToItsEnd) {
  static const struct {
    const char* name;
    std::vector<Reply> polls;
    std::string out;
    std::string result;  // the result text, or the error
    bool ok;
  } kCases[] = {
      {"done at once", {Reply{.body = Ok(R"({"status":"success","result":"r"})")}},
       "\nCompleted successfully!\n", "r", true},
      {"pending, odd words, then success",
       {Reply{.body = Ok(R"({"status":"pending"})")}, Reply{.body = Ok(R"({"status":"Success"})")},
        Reply{.body = Ok()}, Reply{.body = Ok("[1]")}, Reply{.body = Ok(R"({"status":"success"})")}},
       "....\nCompleted successfully!\n", "", true},
      {"failed with message",
       {Reply{.body = Ok(R"({"status":"running"})")},
        Reply{.body = Ok(R"({"status":"failed","error_message":"no Dockerfile"})")}},
       ".", "task failed: no Dockerfile", false},
      {"failed without message", {Reply{.body = Ok(R"({"status":"failed"})")}}, "",
       "task failed: ", false},
      {"poll fails after dots",
       {Reply{.body = Ok(R"({"status":"pending"})")}, Reply{.body = Ok(R"({"status":"pending"})")},
        Reply{.status = 401, .body = Err("UNAUTHORIZED", "expired")}},
       "..", "failed to check status: [UNAUTHORIZED] expired", false},
  };
  for (const auto& c : kCases) {
    FakePlatform fake;
    fake.Script("GET", "/api/v1/tasks/t9", c.polls);
    client::Client api = client::New(fake.BaseURL(), "k");
    std::ostringstream out;
    auto got = cmd::waitForTaskDetailed(api, "t9", out, std::chrono::milliseconds(1));
    EXPECT_EQ(out.str(), c.out) << c.name;
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got->Status, "success") << c.name;
      EXPECT_EQ(got->Result, c.result) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), c.result) << c.name;
    }
    EXPECT_EQ(fake.Count("GET", "/api/v1/tasks/t9"),
              std::max<std::size_t>(1, std::count(c.out.begin(), c.out.end(), '.') + 1))
        << c.name;
  }
}

}  // namespace
}  // namespace skyvane
