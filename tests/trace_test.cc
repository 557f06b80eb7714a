// The trace that SKYVANE_DEBUG switches on, run as a user runs it: it tells
// what the run did on standard error, leaves standard output and every other
// line of standard error as they are, and shows no credential, also one
// that travels to a proxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_env.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/raw_server.h"

namespace skyvane {
namespace {

namespace fs = std::filesystem;
using test::CliEnv;
using test::Err;
using test::FakePlatform;
using test::Ok;
using test::ProcessResult;
using test::RawReply;
using test::RawRequest;
using test::RawServer;
using test::Reply;
using test::WriteFile;

constexpr std::string_view kPrefix = "skyvane debug: ";

// `err` without its trace lines.
std::string WithoutTrace(const std::string& err) {
  std::istringstream in(err);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.starts_with(kPrefix)) continue;
    out += line;
    if (!in.eof()) out += '\n';
  }
  return out;
}

std::size_t TraceLines(const std::string& err) {
  std::size_t n = 0;
  for (std::size_t at = err.find(kPrefix); at != std::string::npos;
       at = err.find(kPrefix, at + 1)) {
    if (at == 0 || err[at - 1] == '\n') ++n;
  }
  return n;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.EnablePlatform();
    fake_.AddAccount(
        {.email = "dev@example.test", .password = "pw", .api_key = "k", .access_token = "tok"});
    env_.SetEndpoint(fake_.BaseURL());
    env_.SetKey("k");
    project_ = (fs::path(env_.home()).parent_path() / "project").string();
    WriteFile(project_ + "/Dockerfile", "FROM scratch\n");
    WriteFile(project_ + "/dist/index.html", "<p>hi</p>\n");
    fake_.Script("POST", "/api/v1/apps/a/upload-url",
                 {Reply{.body = Ok(R"({"upload_url":")" + fake_.BaseURL() +
                                   R"(/oss/x.zip?sig=s","object_key":"x.zip","expiry":1})")}});
    fake_.Script("PUT", "/oss/x.zip?sig=s", {Reply{}});
    for (const char* start : {"/api/v1/apps/a/build", "/api/v1/apps/a/deploy/frontend",
                              "/api/v1/apps/a/deploy/backend"}) {
      fake_.Script("POST", start, {Reply{.body = Ok(R"({"id":"t"})")}});
    }
    ResetTask();
    fake_.Script("GET", "/api/v1/apps/a/deployments",
                 {Reply{.body = Ok(R"([{"deploy_type":"frontend","domain":"a.example",)"
                                   R"("created_at":"2026-01-01T00:00:00Z"}])")}});
    const std::string db = R"({"database_url":"postgresql://u:p@h:5432/d","host":"h","port":5432,)"
                           R"("db_name":"d","db_user":"u","db_password":"p"})";
    fake_.Script("POST", "/api/v1/apps/a/database", {Reply{.body = Ok(db)}});
    fake_.Script("GET", "/api/v1/apps/a/database", {Reply{.body = Ok(db)}});
    fake_.Script("DELETE", "/api/v1/apps/a", {Reply{.body = Ok()}});
    fake_.Script("GET", "/api/v1/tasks/missing",
                 {Reply{.status = 404, .body = Err("NOT_FOUND", "no such task")}});
  }

  // Task t is pending once, then done: every run sees the same polls.
  void ResetTask() {
    fake_.SetTask("t", {R"({"id":"t","status":"pending"})",
                        R"({"id":"t","status":"success","result":"ok"})"});
  }

  ProcessResult Run(const std::vector<std::string>& args, const char* level) {
    ResetTask();
    return env_.Run(args, std::nullopt, {{"SKYVANE_DEBUG", level}});
  }

  FakePlatform fake_;
  CliEnv env_;
  std::string project_;
};

// Each command, on success and on failure: standard output is byte for
// byte the same with the trace at each level as without it, and standard
// error is the same but for the trace's own lines.
TEST_F(TraceTest, OutputUnchangedByTheTrace) {
  const std::vector<std::vector<std::string>> commands = {
      {"version"},
      {"status", "--task-id", "t"},
      {"status", "--task-id", "missing"},
      {"build-image", "--app-id", "a", "--tag", "1", "--dir", project_},
      {"deploy-frontend", "--app-id", "a", "--dir", project_, "--wait"},
      {"deploy-backend", "--app-id", "a", "--image-url", "img", "--env", "K=v"},
      {"get-database", "--app-id", "a", "--format", "env"},
      {"get-database", "--app-id", "a", "--read-only", "--format", "json"},
      {"delete-app", "--app-id", "a", "--yes", "--password", "pw", "--password-confirm", "pw"},
      {"deploy-frontend", "--app-id", "a", "--dir", project_ + "/none"},
  };
  for (const auto& args : commands) {
    const ProcessResult off = Run(args, "");
    EXPECT_EQ(TraceLines(off.err), 0u) << args[0] << "\n" << off.err;
    for (const char* level : {"1", "api"}) {
      const ProcessResult on = Run(args, level);
      EXPECT_EQ(on.exit_code, off.exit_code) << args[0] << " " << level;
      EXPECT_EQ(on.out, off.out) << args[0] << " " << level;
      EXPECT_EQ(WithoutTrace(on.err), off.err) << args[0] << " " << level << "\n" << on.err;
      if (args[0] != "version") {
        EXPECT_GT(TraceLines(on.err), 0u) << args[0] << " " << level << "\n" << on.err;
      }
    }
  }
}

// One deploy tells where its settings and key came from, each request with
// its proxy rule, status and times, the archive, the upload and the polls;
// headers and bodies only at the api level.
TEST_F(TraceTest, TellsWhatTheRunDid) {
  const ProcessResult r =
      Run({"deploy-frontend", "--app-id", "a", "--dir", project_, "--wait"}, "1");
  ASSERT_TRUE(r.exited_ok()) << r.err;
  const std::string base = fake_.BaseURL();
  for (const std::string& want : std::vector<std::string>{
           "config: read " + env_.ConfigPath() + "; the endpoint from the file",
           "endpoint: " + base + "\n",
           "key: from " + env_.CredentialPath() + "; checking it with the platform",
           "GET " + base + "/api/v1/settings/models direct (HTTP_PROXY and http_proxy unset)",
           "GET " + base + "/api/v1/settings/models: HTTP/1.1 200; body sent 0 B",
           std::string("archive: "),
           "PUT " + base + "/oss/x.zip?sig=xxxxx direct (HTTP_PROXY and http_proxy unset)",
           std::string("upload: stored, "),
           "POST " + base + "/api/v1/apps/a/deploy/frontend: HTTP/1.1 200; body sent ",
           "GET " + base + "/api/v1/tasks/t: HTTP/1.1 200",
           std::string("wait: poll 1 of task t: status \"pending\"\n"),
           std::string("wait: poll 2 of task t: status \"success\"\n"),
       }) {
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  }
  EXPECT_NE(r.err.find(", first byte "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("> X-Api-Key"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("< body"), std::string::npos) << r.err;

  const ProcessResult api = Run({"status", "--task-id", "t"}, "api");
  ASSERT_TRUE(api.exited_ok()) << api.err;
  EXPECT_NE(api.err.find("> X-Api-Key: xxxxx\n"), std::string::npos) << api.err;
  EXPECT_NE(api.err.find("> GET /api/v1/tasks/t HTTP/1.1\n"), std::string::npos) << api.err;
  EXPECT_NE(api.err.find("< HTTP/1.1 200"), std::string::npos) << api.err;
  EXPECT_NE(api.err.find(R"(< body {"success":true,"data":{"id":"t")"), std::string::npos)
      << api.err;
}

// A redirect to another origin is followed without the key, and the trace
// says so; one on the same origin keeps it.
TEST_F(TraceTest, RedirectsTellWhereTheKeyWent) {
  FakePlatform other;
  other.Script("GET", "/elsewhere", {Reply{.body = Ok(R"({"id":"t","status":"pending"})")}});
  fake_.Script("GET", "/api/v1/tasks/moved",
               {test::Redirect(307, fake_.BaseURL() + "/api/v1/tasks/t")});
  fake_.Script("GET", "/api/v1/tasks/away", {test::Redirect(302, other.BaseURL() + "/elsewhere")});
  ProcessResult r = Run({"status", "--task-id", "moved"}, "1");
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_NE(r.err.find("redirect 307 to " + fake_.BaseURL() +
                       "/api/v1/tasks/t, next GET, credentials go along (same origin)\n"),
            std::string::npos)
      << r.err;
  r = Run({"status", "--task-id", "away"}, "1");
  ASSERT_TRUE(r.exited_ok()) << r.err;
  EXPECT_NE(r.err.find("redirect 302 to " + other.BaseURL() +
                       "/elsewhere, next GET, credentials dropped (another origin)\n"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].Header("X-Api-Key").has_value());
}

// A proxy's user and password reach it (as Proxy-Authorization) and nothing
// the user sees, in the URL or encoded in the header, at either level, also
// when the proxy refuses a tunnel; the same for a password in the endpoint.
TEST(TraceProxyTest, ProxyCredentialsNeverShown) {
  const std::string user = "PXUSER-71c0";
  const std::string password = "PXPASS-9e42";
  const std::string basic = "UFhVU0VSLTcxYzA6UFhQQVNTLTllNDI=";  // base64 of user:password
  RawServer proxy([](const RawRequest& req) {
    if (req.request_line.starts_with("CONNECT")) {
      return RawReply{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
                      RawReply::Then::kClose};
    }
    const std::string body = R"({"success":true,"data":{"id":"t","status":"pending"}})";
    return RawReply{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    RawReply::Then::kKeepOpen};
  });
  const std::string proxy_url =
      "http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(proxy.port());
  CliEnv env;
  // The endpoint's own password goes to the platform as Basic authentication.
  const std::string endpoint_password = "EPPASS-51";
  const std::string endpoint_basic = "ZXB1c2VyOkVQUEFTUy01MQ==";  // base64 of epuser:EPPASS-51
  for (const char* endpoint : {"http://epuser:EPPASS-51@platform.test", "https://platform.test"}) {
    env.SetEndpoint(endpoint);
    for (const char* level : {"1", "api"}) {
      const std::size_t before = proxy.requests().size();
      ProcessResult r = env.Run({"status", "--task-id", "t"}, std::nullopt,
                                {{"SKYVANE_DEBUG", level},
                                 {"SKYVANE_API_KEY", "KEYMARK-33"},
                                 {"HTTP_PROXY", proxy_url},
                                 {"HTTPS_PROXY", proxy_url}});
      ASSERT_GT(proxy.requests().size(), before) << endpoint;
      EXPECT_EQ(proxy.requests().back().Header("Proxy-Authorization").value_or(""),
                "Basic " + basic)
          << endpoint;
      const bool tunnel = std::string(endpoint).starts_with("https");
      EXPECT_EQ(r.exit_code, tunnel ? 1 : 0) << r.err;
      if (!tunnel) {
        EXPECT_EQ(proxy.requests().back().Header("Authorization").value_or(""),
                  "Basic " + endpoint_basic);
      }
      for (const std::string& secret :
           {user, password, basic, std::string("KEYMARK-33"), endpoint_password, endpoint_basic}) {
        EXPECT_EQ(r.out.find(secret), std::string::npos) << endpoint << " " << level;
        EXPECT_EQ(r.err.find(secret), std::string::npos)
            << endpoint << " " << level << " " << secret << "\n"
            << r.err;
      }
      EXPECT_NE(r.err.find(" via proxy http://xxxxx:xxxxx@127.0.0.1:" +
                           std::to_string(proxy.port()) + " (HTTP"),
                std::string::npos)
          << r.err;
    }
  }
}

}  // namespace
}  // namespace skyvane
