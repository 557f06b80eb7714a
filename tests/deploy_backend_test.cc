// `deploy-backend` run as the user runs it: the built binary against the fake
// platform, checking the start request it sent and every line it printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_env.h"
#include "support/fake_platform.h"
#include "support/signed_in.h"

namespace skyvane {
namespace {

using test::Bodies;
using test::CliEnv;
using test::Err;
using test::FailedWith;
using test::FakePlatform;
using test::Ok;
using test::Reply;
using test::RequestsTo;
using test::WriteFile;

// Drives the client through scripted HTTP exchanges, then compares its exit code, both output
// streams and the requests that arrived. Tables hold the flags, replies and expected text, and a
// loop turns a row into one run. StartAndWait builds a fresh platform and environment per row, so
// its request counts are absolute; the other tests use the fixture's `fake_` and `env_`, where
// requests pile up across runs and the tables with accepted flags compare against a count taken
// beforehand. Replies must be scripted before the run that needs them. The app id is part of these
// paths, so they match runs given `--app-id api`.
const std::string kStart = "/api/v1/apps/api/deploy/backend";
const std::string kList = "/api/v1/apps/api/deployments";

// A failed run reports "Error: MSG", the usage, and MSG again at the end.
class DeployBackendTest : public test::SignedInTest {};

// The body is compared as exact text, so member order counts: `env_vars`, `image`, `port`, with
// the variables sorted by key. That is why `A=1, B=2` expects `" B"` first, as a blank sorts
// before `A`. An `--env` argument is read as one comma-separated record with double-quote quoting,
// and repeated flags merge into one map.
TEST_F(DeployBackendTest, EnvAndPortReachTheBody) {
  static const struct {
    const char* name;
    std::vector<std::string> flags;
    // Spliced unchanged into the expected body, so it must be the compact JSON the client writes,
    // without blanks between members. No variables means `{}`, not a missing member.
    std::string env_vars;  // the "env_vars" member sent
    // Decimal text without quotes, since the port is sent as a JSON number whatever base the flag
    // used: `0x1F90` is 4096 + 3840 + 144 = 8080, and `010` is octal 8. The rows with -1 and 70000
    // pin that the client applies no range check and passes the number on.
    std::string port;      // the "port" member sent
  } kCases[] = {
      {"no --env", {}, "{}", "8080"},
      {"two occurrences",
       {"--env", "A=1", "--env", "B=2,C=3"},
       R"({"A":"1","B":"2","C":"3"})",
       "8080"},
      {"one record, two fields", {"--env", "A=1,B=2"}, R"({"A":"1","B":"2"})", "8080"},
      {"split at the first =", {"--env", "OPTS=a=b"}, R"({"OPTS":"a=b"})", "8080"},
      {"bare name dropped, empty key kept", {"--env", "FOO", "--env", "=x"}, R"({"":"x"})", "8080"},
      {"only a bare name", {"--env", "FOO"}, "{}", "8080"},
      {"repeated key keeps the last", {"--env", "A=1", "--env", "A=2"}, R"({"A":"2"})", "8080"},
      {"blank after the comma stays", {"--env", "A=1, B=2"}, R"({" B":"2","A":"1"})", "8080"},
      {"empty value", {"--env", "A="}, R"({"A":""})", "8080"},
      {"empty argument", {"--env", ""}, "{}", "8080"},
      {"quoted field keeps its comma", {"--env", "\"V=a,b\""}, R"({"V":"a,b"})", "8080"},
      {"unquoted comma cuts the value", {"--env", "V=a,b"}, R"({"V":"a"})", "8080"},
      {"doubled quote", {"--env", "\"Q=say \"\"hi\"\"\""}, R"({"Q":"say \"hi\""})", "8080"},
      {"hex port", {"--port", "0x1F90"}, "{}", "8080"},
      {"octal port", {"--port", "010"}, "{}", "8"},
      {"0o port", {"--port", "0o17"}, "{}", "15"},
      {"binary port", {"--port", "0b101"}, "{}", "5"},
      {"negative port", {"--port", "-1"}, "{}", "-1"},
      {"zero port", {"--port=0"}, "{}", "0"},
      {"port beyond 65535", {"--port", "70000"}, "{}", "70000"},
  };
  // Scripted once, yet it answers the run of every row in the loop.
  fake_.Script("POST", kStart, {Reply{.body = Ok(R"({"id":"d1","status":"pending"})")}});
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"deploy-backend", "--app-id", "api", "--image-url",
                                     "registry.example/x:1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // Earlier rows have left their requests in the shared fake, so this row is judged by the
    // increase of one, not by the total.
    const std::size_t before = Bodies(fake_, "POST", kStart).size();
    auto r = env_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "Deploy started (task: d1)\n") << c.name;
    auto bodies = Bodies(fake_, "POST", kStart);
    // Has to stop the test rather than just record a failure: with no new request, `back()` would
    // read an earlier row's body, or an empty vector on the first row.
    ASSERT_EQ(bodies.size(), before + 1) << c.name;
    EXPECT_EQ(bodies.back(), R"({"env_vars":)" + c.env_vars +
                                 R"(,"image":"registry.example/x:1","port":)" + c.port + "}")
        << c.name;
  }
}

// An --env argument that holds a second record (a line break outside quotes)
// is refused rather than having the rest of it silently dropped; a line
// break inside quotes, or a final one, is part of a single record.
TEST_F(DeployBackendTest, EnvHoldingASecondRecordIsRefused) {
  static const struct {
    const char* name;
    const char* arg;
    // Empty works as the refusal mark because an accepted value yields at least `{}`. In the row
    // with a quoted line break the raw string holds a backslash and an `n`, the JSON escape for
    // the real line break in `arg`.
    std::string env_vars;  // what is sent, or empty when the value is refused
  } kCases[] = {
      {"second line refused", "A=1\nB=2", ""},
      {"second line after quotes refused", "\"A=1\n2\",B=3\nC=4", ""},
      {"line break inside quotes stays", "\"A=1\n2\",B=3", R"({"A":"1\n2","B":"3"})"},
      {"final line break ends the record", "A=1\n", R"({"A":"1"})"},
  };
  fake_.Script("POST", kStart, {Reply{.body = Ok(R"({"id":"d1"})")}});
  for (const auto& c : kCases) {
    const std::size_t before = Bodies(fake_, "POST", kStart).size();
    auto r = env_.Run({"deploy-backend", "--app-id", "api", "--image-url", "i", "--env", c.arg});
    auto bodies = Bodies(fake_, "POST", kStart);
    if (c.env_vars.empty()) {
      EXPECT_EQ(r.exit_code, 1) << c.name;
      EXPECT_NE(r.err.find("for \"--env\" flag: parse error on line "), std::string::npos)
          << c.name << "\n"
          << r.err;
      EXPECT_NE(r.err.find("more than one record in the value"), std::string::npos) << c.name;
      // An unchanged count shows that the value was refused before the deploy request went out,
      // not after it.
      EXPECT_EQ(bodies.size(), before) << c.name;
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    ASSERT_EQ(bodies.size(), before + 1) << c.name;
    EXPECT_EQ(bodies.back(), R"({"env_vars":)" + c.env_vars + R"(,"image":"i","port":8080})")
        << c.name;
  }
}

// No reply is scripted for the deploy path, since no run here may get that far. The rows cover
// values that fail to parse; the two runs after the loop each leave out one required flag.
TEST_F(DeployBackendTest, BadFlagsAreRefusedBeforeAnyRequest) {
  static const struct {
    const char* name;
    std::vector<std::string> flags;
    // Ends at the flag name, so the parser's own reason stays unpinned. The message shows the
    // argument quoted and escaped: `A=x"y` appears as `"A=x\"y"`, hence the layers of backslashes
    // in the rows.
    std::string error_start;
  } kCases[] = {
      {"port not a number", {"--port", "80a"}, "invalid argument \"80a\" for \"--port\" flag: "},
      {"port with a fraction",
       {"--port", "80.5"},
       "invalid argument \"80.5\" for \"--port\" flag: "},
      {"quote inside an unquoted field",
       {"--env", "A=x\"y"},
       "invalid argument \"A=x\\\"y\" for \"--env\" flag: "},
      {"quoted field left open",
       {"--env", "\"A=1"},
       "invalid argument \"\\\"A=1\" for \"--env\" flag: "},
      {"text after a closing quote",
       {"--env", "\"A=1\"x"},
       "invalid argument \"\\\"A=1\\\"x\" for \"--env\" flag: "},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"deploy-backend", "--app-id", "api", "--image-url", "i"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = env_.Run(args);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error_start)) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
  auto r = env_.Run({"deploy-backend", "--app-id", "api"});
  EXPECT_TRUE(FailedWith(r, "required flag(s) \"image-url\" not set")) << r.err;
  r = env_.Run({"deploy-backend", "--image-url", "i"});
  EXPECT_TRUE(FailedWith(r, "required flag(s) \"app-id\" not set")) << r.err;
  // Checked once at the end, so it covers the table's runs and both runs with a missing flag.
  EXPECT_EQ(fake_.Count("POST", kStart), 0u);
  // The authentication hook did run before the required-flag check.
  EXPECT_GE(fake_.Count("GET", "/api/v1/settings/models"), 1u);
}

TEST_F(DeployBackendTest, StartAndWait) {
  // The leading line break ends the line of progress dots. After one pending poll the output is
  // `.` and then this text; with no pending poll it leaves a blank line.
  static const std::string kDone = "\nCompleted successfully!\n";
  static const struct {
    const char* name;
    bool wait;
    // Empty stands for a refused start: the loop then scripts a 503 with an error body instead.
    std::string start_reply;
    // One record per poll, in order, and the last must be a final state, because the loop expects
    // exactly as many polls as there are records.
    std::vector<std::string> task;  // records of task d1
    std::vector<Reply> list;        // replies to the deployments list; empty: not scripted
    int status;
    std::string out;
    std::string error;  // when status is 1
    // Zero unless the run waits and its task succeeds. The failed-task row scripts a usable list
    // all the same, so a needless lookup would show up here.
    std::size_t list_requests;
  } kCases[] = {
      {"no wait", false, Ok(R"({"id":"d1"})"), {}, {}, 0, "Deploy started (task: d1)\n", "", 0},
      {"no wait, task id missing",
       false,
       Ok(R"({"status":"pending"})"),
       {},
       {},
       0,
       "Deploy started (task: )\n",
       "",
       0},
      {"no wait, data not an object",
       false,
       Ok("[1]"),
       {},
       {},
       0,
       "Deploy started (task: )\n",
       "",
       0},
      {"start refused",
       false,
       "",
       {},
       {},
       1,
       "",
       "failed to start deploy: [INTERNAL] no capacity",
       0},
      {"wait: url and result",
       true,
       Ok(R"({"id":"d1"})"),
       {R"({"id":"d1","status":"success","result":"3 replicas up"})"},
       {Reply{
           .body = Ok(
               R"([{"deploy_type":"frontend","domain":"web.example.com","created_at":"2030-01-01T00:00:00Z"},)"
               R"({"deploy_type":"backend","domain":" api.example.com\n","created_at":"2024-05-01T10:00:00Z"}])")}},
       0,
       "Deploy started (task: d1)\n" + kDone +
           "Service URL: https://api.example.com\n3 replicas up\n",
       "",
       1},
      {"wait: one pending poll, no result",
       true,
       Ok(R"({"id":"d1"})"),
       {R"({"status":"running"})", R"({"status":"success"})"},
       {Reply{
           .body = Ok(
               R"([{"deploy_type":"backend","domain":"http://api.example.com","created_at":"2024-05-01T10:00:00Z"}])")}},
       0,
       "Deploy started (task: d1)\n." + kDone + "Service URL: http://api.example.com\n",
       "",
       1},
      {"wait: no backend deployment",
       true,
       Ok(R"({"id":"d1"})"),
       {R"({"status":"success","result":"ok"})"},
       {Reply{
           .body = Ok(
               R"([{"deploy_type":"frontend","domain":"web.example.com","created_at":"2024-05-01T10:00:00Z"}])")}},
       0,
       "Deploy started (task: d1)\n" + kDone + "ok\n",
       "",
       1},
      {"wait: list cannot be read",
       true,
       Ok(R"({"id":"d1"})"),
       {R"({"status":"success"})"},
       {Reply{.status = 500, .body = Err("INTERNAL", "db down")}},
       0,
       "Deploy started (task: d1)\n" + kDone,
       "",
       1},
      {"wait: task failed",
       true,
       Ok(R"({"id":"d1"})"),
       {R"({"status":"failed","error_message":"image not found","result":"r"})"},
       {Reply{.body = Ok(R"([{"deploy_type":"backend","domain":"api.example.com"}])")}},
       1,
       "Deploy started (task: d1)\n",
       "task failed: image not found",
       0},
  };
  for (const auto& c : kCases) {
    FakePlatform fake;
    fake.EnablePlatform();
    // The key registered here must equal the one given to `env` below, so that the run starts out
    // signed in.
    fake.AddAccount({.email = "a@b", .password = "p", .api_key = "k", .access_token = "t"});
    CliEnv env;
    env.SetEndpoint(fake.BaseURL());
    env.SetKey("k");
    fake.Script(
        "POST", kStart,
        {c.start_reply.empty() ? Reply{.status = 503, .body = Err("INTERNAL", "no capacity")}
                               : Reply{.body = c.start_reply}});
    if (!c.task.empty()) fake.SetTask("d1", c.task);
    if (!c.list.empty()) fake.Script("GET", kList, c.list);
    std::vector<std::string> args = {"deploy-backend", "--app-id", "api", "--image-url", "img"};
    if (c.wait) args.push_back("--wait");
    auto r = env.Run(args);
    EXPECT_EQ(r.out, c.out) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
      // Also holds for the row whose list request gets a 500: the failed lookup leaves no warning
      // on standard error.
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_TRUE(FailedWith(r, c.error)) << c.name << "\n" << r.err;
    }
    // Exactly one even when the start is answered with 503, so a refused start is not sent again.
    EXPECT_EQ(fake.Count("POST", kStart), 1u) << c.name;
    EXPECT_EQ(fake.Count("GET", kList), c.list_requests) << c.name;
    EXPECT_EQ(fake.Count("GET", "/api/v1/tasks/d1"), c.wait ? c.task.size() : 0u) << c.name;
  }
}

// A start reply without an id is not treated as an error. The empty id goes into the task path as
// it is, leaving a trailing slash.
TEST_F(DeployBackendTest, WaitWithoutTaskIdPollsAnEmptyId) {
  fake_.Script("POST", kStart, {Reply{.body = Ok("{}")}});
  // A final state on the first poll ends the wait at once. The record has no `error_message`, so
  // the expected error stops right after `task failed: `.
  fake_.Script("GET", "/api/v1/tasks/", {Reply{.body = Ok(R"({"status":"failed"})")}});
  auto r = env_.Run({"deploy-backend", "--app-id", "api", "--image-url", "img", "--wait"});
  EXPECT_EQ(r.out, "Deploy started (task: )\n");
  EXPECT_TRUE(FailedWith(r, "task failed: ")) << r.err;
  EXPECT_EQ(fake_.Count("GET", "/api/v1/tasks/"), 1u);
}

// `--app-id=` counts as set, so the required-flag check passes, unlike when the flag is left out.
// The empty value then gives a path with two slashes in a row, which must reach the server without
// being collapsed into one.
TEST_F(DeployBackendTest, EmptyAppIdLeavesAnEmptySegment) {
  fake_.Script("POST", "/api/v1/apps//deploy/backend", {Reply{.body = Ok(R"({"id":"e"})")}});
  auto r = env_.Run({"deploy-backend", "--app-id=", "--image-url", "img"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Deploy started (task: e)\n");
  EXPECT_EQ(fake_.Count("POST", "/api/v1/apps//deploy/backend"), 1u);
}

}  // namespace
}  // namespace skyvane
