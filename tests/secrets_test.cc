// Secrets stay where they belong. Every command runs, on success and on its
// failure paths, with a marker API key and marker passwords; no marker may
// show on standard output or standard error, in an archive or anything else
// left in the temporary directory, or in the configuration file, and on the
// wire the key travels only in its header and each password only in the
// body of the one call that needs it. All of it holds with the trace on at
// each of its levels as well, which must also keep the database password
// and the upload URL's signature off standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_env.h"
#include "support/fake_platform.h"
#include "support/signed_in.h"

namespace skyvane {
namespace {

namespace fs = std::filesystem;
using test::Abort;
using test::CliEnv;
using test::Err;
using test::FakePlatform;
using test::Ok;
using test::ProcessResult;
using test::ReadFile;
using test::Reply;
using test::WriteFile;

const std::string kKey = "MARKER-KEY-5f3a9c";
const std::string kPassword = "MARKER-PW-81d2e7";
const std::string kOtherPassword = "MARKER-PW2-0b44aa";
const std::string kToken = "MARKER-TOKEN-c3d9";
const std::vector<std::string> kMarkers = {kKey, kPassword, kOtherPassword, kToken, "MARKER-"};
// get-database prints the database's password on standard output, which is
// what it is for; standard error must never show it. The signature travels
// in the upload URL's query.
const std::string kDatabasePassword = "DBSECRET-4417e0";
const std::string kSignature = "SIGSECRET-90ab";

// The trace's levels: off, on, and with headers and bodies.
class SecretsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    fake_.EnablePlatform();
    fake_.AddAccount({.email = "dev@example.test",
                      .password = kPassword,
                      .api_key = kKey,
                      .access_token = kToken});
    env_.SetEndpoint(fake_.BaseURL());
    project_ = (fs::path(env_.home()).parent_path() / "project").string();
    WriteFile(project_ + "/Dockerfile", "FROM scratch\n");
    WriteFile(project_ + "/dist/index.html", "<p>hi</p>\n");
    const std::string storage = fake_.BaseURL() + "/oss/x.zip?sig=" + kSignature;
    fake_.Script("POST", "/api/v1/apps/a/upload-url",
                 {Reply{.body = Ok(R"({"upload_url":")" + storage +
                                   R"(","object_key":"x.zip","expiry":1})")}});
    fake_.Script("PUT", "/oss/x.zip?sig=" + kSignature, {Reply{}});
    for (const char* start : {"/api/v1/apps/a/build", "/api/v1/apps/a/deploy/frontend",
                              "/api/v1/apps/a/deploy/backend"}) {
      fake_.Script("POST", start, {Reply{.body = Ok(R"({"id":"t"})")}});
    }
    fake_.SetTask("t", {R"({"id":"t","status":"success","result":"ok"})"});
    fake_.Script("GET", "/api/v1/apps/a/deployments",
                 {Reply{.body = Ok(R"([{"deploy_type":"frontend","domain":"a.example",)"
                                   R"("created_at":"2026-01-01T00:00:00Z"}])")}});
    const std::string db = R"({"database_url":"postgresql://u:)" + kDatabasePassword +
                           R"(@h:5432/d","host":"h","port":5432,)"
                           R"("db_name":"d","db_user":"u","db_password":")" +
                           kDatabasePassword + R"("})";
    fake_.Script("POST", "/api/v1/apps/a/database", {Reply{.body = Ok(db)}});
    fake_.Script("GET", "/api/v1/apps/a/database", {Reply{.body = Ok(db)}});
    fake_.Script("DELETE", "/api/v1/apps/a", {Reply{.body = Ok()}});
  }

  // Runs `args` and checks that no marker shows in what it printed.
  ProcessResult Run(std::vector<std::string> args, std::optional<std::string> input = {},
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("SKYVANE_DEBUG", GetParam());
    ProcessResult r = env_.Run(args, input, env);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << " " << r.err;
    for (const auto& m : kMarkers) {
      EXPECT_EQ(r.out.find(m), std::string::npos) << args[0] << " printed " << m << ":\n" << r.out;
      EXPECT_EQ(r.err.find(m), std::string::npos) << args[0] << " reported " << m << ":\n" << r.err;
    }
    for (const auto& m : {kDatabasePassword, kSignature}) {
      EXPECT_EQ(r.err.find(m), std::string::npos) << args[0] << " reported " << m << ":\n" << r.err;
    }
    EXPECT_EQ(r.out.find(kSignature), std::string::npos) << args[0] << ":\n" << r.out;
    // The trace ran when asked for, or the checks above prove nothing of it.
    EXPECT_EQ(r.err.find("skyvane debug: ") != std::string::npos, *GetParam() != '\0')
        << args[0] << ":\n"
        << r.err;
    return r;
  }

  ProcessResult SignIn() { return Run({"login"}, "dev@example.test\n" + kPassword + "\n"); }

  FakePlatform fake_;
  CliEnv env_;
  std::string project_;
};

TEST_P(SecretsTest, NoMarkerLeavesItsPlace) {
  // Sign-in failures first: a wrong password, a platform error, a bad key.
  EXPECT_EQ(Run({"login"}, "dev@example.test\n" + kOtherPassword + "\n").exit_code, 1);
  ASSERT_TRUE(SignIn().exited_ok());
  EXPECT_NE(ReadFile(env_.CredentialPath()).find(kKey), std::string::npos);

  // Every command on its way to success.
  const std::vector<std::vector<std::string>> ok = {
      {"status", "--task-id", "t"},
      {"build-image", "--app-id", "a", "--tag", "1", "--dir", project_, "--wait"},
      {"deploy-frontend", "--app-id", "a", "--dir", project_, "--wait"},
      {"deploy-backend", "--app-id", "a", "--image-url", "img", "--env", "K=v", "--wait"},
      {"get-database", "--app-id", "a", "--format", "env"},
      {"get-database", "--app-id", "a", "--read-only", "--format", "json"},
      {"get-database", "--app-id", "a", "--format", "text"},
      {"delete-app", "--app-id", "a", "--yes", "--password", kPassword, "--password-confirm",
       kPassword},
  };
  for (const auto& args : ok) {
    ProcessResult r = Run(args);
    EXPECT_TRUE(r.exited_ok()) << args[0] << ": " << r.err;
  }
  EXPECT_TRUE(
      Run({"delete-app", "--app-id", "a", "--yes"}, std::nullopt,
          {{"SKYVANE_DELETE_PASSWORD", kPassword}, {"SKYVANE_DELETE_PASSWORD_CONFIRM", kPassword}})
          .exited_ok());

  // Failure paths that carry a key or a password.
  EXPECT_EQ(Run({"delete-app", "--app-id", "a", "--yes", "--password", kPassword,
                 "--password-confirm", kOtherPassword})
                .exit_code,
            1);
  fake_.Script("DELETE", "/api/v1/apps/a",
               {Reply{.status = 403, .body = Err("INVALID_PASSWORD", "password is incorrect")}});
  EXPECT_EQ(Run({"delete-app", "--app-id", "a", "--yes"}, std::nullopt,
                {{"SKYVANE_DELETE_PASSWORD", kOtherPassword},
                 {"SKYVANE_DELETE_PASSWORD_CONFIRM", kOtherPassword}})
                .exit_code,
            1);
  fake_.Script("PUT", "/oss/x.zip?sig=" + kSignature,
               {Reply{.status = 403, .body = "<Error><Code>AccessDenied</Code></Error>"}});
  EXPECT_EQ(Run({"deploy-frontend", "--app-id", "a", "--dir", project_}).exit_code, 1);
  fake_.SetTask("t", {R"({"id":"t","status":"failed","error_message":"boom"})"});
  EXPECT_EQ(
      Run({"build-image", "--app-id", "a", "--tag", "1", "--dir", project_, "--wait"}).exit_code,
      1);
  fake_.Script("GET", "/api/v1/tasks/t", {Reply{.abort = Abort::kReset}});
  EXPECT_EQ(Run({"status", "--task-id", "t"}).exit_code, 1);
  fake_.Script("GET", "/api/v1/tasks/t", {Reply{.status = 500, .body = "<html>oops</html>"}});
  EXPECT_EQ(Run({"status", "--task-id", "t"}).exit_code, 1);
  // A stored key the platform rejects: the user signs in again.
  env_.SetKey(kKey + "-revoked");
  EXPECT_TRUE(Run({"status", "--task-id", "t"}, "dev@example.test\n" + kPassword + "\n")
                  .err.find("Email: ") != std::string::npos);

  // Nothing on disk but the credential file holds a marker.
  const std::string config = ReadFile(env_.ConfigPath());
  for (const auto& m : kMarkers) EXPECT_EQ(config.find(m), std::string::npos) << config;
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(env_.tmp())) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string bytes = ReadFile(e.path().string());
    for (const auto& m : kMarkers) EXPECT_EQ(bytes.find(m), std::string::npos) << e.path();
  }
  EXPECT_GT(files, 0u);  // the archives are there, and were read

  // On the wire: the key only in X-Api-Key, the passwords only in the
  // sign-in and delete bodies, the token only in Authorization.
  for (const auto& req : fake_.Requests()) {
    for (const auto& m : kMarkers) EXPECT_EQ(req.target.find(m), std::string::npos) << req.target;
    const bool password_call = req.target == "/api/v1/auth/login" || req.method == "DELETE";
    if (!password_call) {
      for (const auto& m : kMarkers) {
        EXPECT_EQ(req.body.find(m), std::string::npos) << req.method << " " << req.target;
      }
    }
    for (const auto& [name, value] : req.headers) {
      if (value.find(kKey) != std::string::npos) {
        EXPECT_EQ(name, "X-Api-Key") << req.target;
      }
      if (value.find(kToken) != std::string::npos) {
        EXPECT_EQ(name, "Authorization") << req.target;
      }
      EXPECT_EQ(value.find("MARKER-PW"), std::string::npos) << name << " " << req.target;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    TraceLevels, SecretsTest, ::testing::Values("", "1", "api"), [](const auto& info) {
      return std::string(*info.param == '\0' ? "Off" : *info.param == '1' ? "On" : "Api");
    });

}  // namespace
}  // namespace skyvane
