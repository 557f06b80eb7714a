// The built client against the built platform emulator: every command as a
// user runs it, with the emulator doing what a platform does behind each call
// (accounts and keys, signed storage URLs, tasks that take time, a site that
// is served, a backend description, databases, deletion), and the main ways
// each can fail.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/cli_env.h"
#include "support/emulator_process.h"
#include "support/signed_in.h"

namespace skyvane {
namespace {

namespace fs = std::filesystem;
using test::CliEnv;
using test::EmulatorProcess;
using test::ProcessResult;
using test::ReadFile;
using test::WriteFile;

const std::string kEmail = "e2e@example.test";
const std::string kPassword = "e2e-Pa55 word";  // inner blank: kept, only the ends are trimmed
const std::string kHead = "Packaging source code...\nUploading to cloud storage... done\n";

// A failed run: status 1, "Error: " and a message that starts with `prefix`.
bool FailedStarting(const ProcessResult& r, const std::string& prefix) {
  return r.exit_code == 1 && r.err.starts_with("Error: " + prefix);
}

// The value after "LABEL" up to the line's end in `out`, or "".
std::string LineValue(const std::string& out, const std::string& label) {
  const auto at = out.find(label);
  if (at == std::string::npos) return "";
  const auto start = at + label.size();
  return out.substr(start, out.find('\n', start) - start);
}

// GET of a whole URL on the emulator; status -1 when nothing answered.
struct Fetched {
  int status = -1;
  std::string body;
};
Fetched Fetch(const std::string& url) {
  const std::string scheme = "http://";
  const auto path = url.find('/', scheme.size());
  if (!url.starts_with(scheme) || path == std::string::npos) return {};
  httplib::Client http(url.substr(0, path));
  http.set_read_timeout(10, 0);
  auto res = http.Get(url.substr(path));
  if (!res) return {};
  return {res->status, res->body};
}

// Every regular file below `dir`, read whole, joined.
std::string AllFileContents(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) all += ReadFile(it->path().string());
  }
  return all;
}

class EmulatorE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(env_.home()).parent_path();
    data_ = (root_ / "emulator-data").string();
    Start();
    ASSERT_TRUE(emulator_->started()) << ReadFile(emulator_->log_path());
  }

  void Start(std::vector<std::string> extra = {}) {
    emulator_.reset();
    std::vector<std::string> args{"--no-postgres", "--task-step-ms", "200", "--account",
                                  kEmail + ":" + kPassword};
    args.insert(args.end(), extra.begin(), extra.end());
    emulator_ = std::make_unique<EmulatorProcess>(SKYVANE_EMULATOR_BINARY, data_, args);
  }

  ProcessResult Login() {
    return env_.Run({"login", "--endpoint", emulator_->endpoint()},
                    kEmail + "\n  " + kPassword + "  \n");
  }

  // A project directory below the test's root.
  std::string Project(const std::string& name) { return (root_ / "projects" / name).string(); }

  CliEnv env_;
  fs::path root_;
  std::string data_;
  std::unique_ptr<EmulatorProcess> emulator_;
};

TEST_F(EmulatorE2ETest, WholeCycle) {
  ProcessResult login = Login();
  ASSERT_TRUE(login.exited_ok()) << login.err;
  const std::string key = ReadFile(env_.CredentialPath());
  ASSERT_NE(key.find("\"api_key\""), std::string::npos);

  // A static site, already built.
  const std::string site = Project("site");
  WriteFile(site + "/dist/index.html", "<h1>hello from the emulator</h1>\n");
  WriteFile(site + "/dist/css/site.css", "h1 { color: teal; }\n");
  WriteFile(site + "/node_modules/left-pad/index.js", "module.exports = 1;\n");
  ProcessResult front = env_.Run({"deploy-frontend", "--app-id", "shop", "--dir", site, "--wait"});
  ASSERT_TRUE(front.exited_ok()) << front.out << front.err;
  EXPECT_TRUE(front.out.starts_with(kHead + "Deploy started (task: ")) << front.out;
  EXPECT_NE(front.out.find("\nCompleted successfully!\n"), std::string::npos) << front.out;
  const std::string site_url = LineValue(front.out, "Service URL: ");
  ASSERT_EQ(site_url, emulator_->endpoint() + "/sites/shop/") << front.out;
  Fetched page = Fetch(site_url);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>hello from the emulator</h1>\n");
  EXPECT_EQ(Fetch(site_url + "css/site.css").body, "h1 { color: teal; }\n");

  // `status` of the finished deploy.
  const std::string task = LineValue(front.out, "Deploy started (task: ");
  ASSERT_TRUE(task.ends_with(")")) << front.out;
  ProcessResult status = env_.Run({"status", "--task-id", task.substr(0, task.size() - 1)});
  ASSERT_TRUE(status.exited_ok()) << status.err;
  EXPECT_NE(status.out.find("Type:     deploy_frontend\nStatus:   success\nStarted:  "),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\nFinished: "), std::string::npos) << status.out;

  // An image build of a project with a Dockerfile, then its deployment.
  const std::string api = Project("api");
  WriteFile(api + "/Dockerfile", "FROM scratch\nCOPY server /server\n");
  WriteFile(api + "/server", "#!/bin/sh\n");
  ProcessResult build =
      env_.Run({"build-image", "--app-id", "shop", "--tag", "1.4", "--dir", api, "--wait"});
  ASSERT_TRUE(build.exited_ok()) << build.out << build.err;
  EXPECT_TRUE(build.out.starts_with(kHead + "Build started (task: ")) << build.out;
  EXPECT_NE(build.out.find("\nCompleted successfully!\nImage URL: "
                           "registry.skyvane.dev/apps/skyvane-shop:1.4\n"),
            std::string::npos)
      << build.out;

  const std::string marker = "env-value-7d1f0c";
  ProcessResult back = env_.Run({"deploy-backend", "--app-id", "shop", "--image-url",
                                 "registry.skyvane.dev/apps/skyvane-shop:1.4", "--port", "8080",
                                 "--env", "SESSION_SECRET=" + marker + ",MODE=demo", "--wait"});
  ASSERT_TRUE(back.exited_ok()) << back.out << back.err;
  const std::string service_url = LineValue(back.out, "Service URL: ");
  ASSERT_EQ(service_url, emulator_->endpoint() + "/services/shop/") << back.out;
  Fetched service = Fetch(service_url);
  EXPECT_EQ(service.status, 200);
  EXPECT_NE(service.body.find("registry.skyvane.dev/apps/skyvane-shop:1.4"), std::string::npos);
  EXPECT_NE(service.body.find("SESSION_SECRET"), std::string::npos) << service.body;
  EXPECT_NE(service.body.find("8080"), std::string::npos) << service.body;
  EXPECT_EQ(service.body.find(marker), std::string::npos) << service.body;

  // Databases: none yet for a read-only request, then created, then read.
  ProcessResult none = env_.Run({"get-database", "--app-id", "shop", "--read-only"});
  EXPECT_TRUE(FailedStarting(none, "failed to get database: [NOT_FOUND] ")) << none.err;
  ProcessResult made = env_.Run({"get-database", "--app-id", "shop", "--format", "env"});
  ASSERT_TRUE(made.exited_ok()) << made.err;
  const std::string db_password = LineValue(made.out, "DB_PASSWORD=");
  EXPECT_GE(db_password.size(), 16u) << made.out;
  EXPECT_TRUE(LineValue(made.out, "DATABASE_URL=").starts_with("postgresql://")) << made.out;
  ProcessResult read =
      env_.Run({"get-database", "--app-id", "shop", "--read-only", "--format", "json"});
  ASSERT_TRUE(read.exited_ok()) << read.err;
  EXPECT_NE(read.out.find("\"db_password\": \"" + db_password + "\""), std::string::npos)
      << read.out;

  // Neither the account password nor the environment value is kept in clear.
  const std::string stored = AllFileContents(data_);
  EXPECT_EQ(stored.find(kPassword), std::string::npos);
  EXPECT_EQ(stored.find(marker), std::string::npos);

  // Deletion: the wrong password is refused, the right one removes it all.
  ProcessResult wrong = env_.Run(
      {"delete-app", "--app-id", "shop", "--yes"}, std::nullopt,
      {{"SKYVANE_DELETE_PASSWORD", "not-it"}, {"SKYVANE_DELETE_PASSWORD_CONFIRM", "not-it"}});
  EXPECT_TRUE(FailedStarting(wrong, "delete app: [")) << wrong.err;
  EXPECT_EQ(Fetch(site_url).status, 200);
  ProcessResult gone = env_.Run({"delete-app", "--app-id", "shop", "--yes"}, std::nullopt,
                                {{"SKYVANE_DELETE_PASSWORD", " " + kPassword + "\n"},
                                 {"SKYVANE_DELETE_PASSWORD_CONFIRM", kPassword}});
  ASSERT_TRUE(gone.exited_ok()) << gone.err;
  EXPECT_EQ(gone.out,
            "App \"shop\" deleted (server started cleanup).\n"
            "Spot-check OSS/DNS/FC/RDS in your cloud console and platform DB if needed.\n");
  EXPECT_EQ(Fetch(site_url).status, 404);
  EXPECT_EQ(Fetch(service_url).status, 404);
  ProcessResult after = env_.Run({"get-database", "--app-id", "shop", "--read-only"});
  EXPECT_TRUE(FailedStarting(after, "failed to get database: [NOT_FOUND] ")) << after.err;
  ProcessResult again = env_.Run(
      {"delete-app", "--app-id", "shop", "--yes"}, std::nullopt,
      {{"SKYVANE_DELETE_PASSWORD", kPassword}, {"SKYVANE_DELETE_PASSWORD_CONFIRM", kPassword}});
  EXPECT_TRUE(FailedStarting(again, "delete app: [NOT_FOUND] ")) << again.err;
}

// A CI job: the emulator registers a fixed key, the client is given it in
// SKYVANE_API_KEY, and no sign-in or credential file is involved.
TEST_F(EmulatorE2ETest, FixedKeyForJobsWithoutSignIn) {
  Start({"--api-key", "ci-key-5a7c"});
  ASSERT_TRUE(emulator_->started()) << ReadFile(emulator_->log_path());
  env_.SetEndpoint(emulator_->endpoint());
  const std::string site = Project("ci-site");
  WriteFile(site + "/dist/index.html", "<p>from ci</p>\n");
  ProcessResult front = env_.Run({"deploy-frontend", "--app-id", "ci", "--dir", site, "--wait"},
                                 std::nullopt, {{"SKYVANE_API_KEY", "ci-key-5a7c\n"}});
  ASSERT_TRUE(front.exited_ok()) << front.out << front.err;
  EXPECT_TRUE(front.out.starts_with(kHead + "Deploy started (task: ")) << front.out;
  EXPECT_EQ(Fetch(emulator_->endpoint() + "/sites/ci/").body, "<p>from ci</p>\n");
  EXPECT_FALSE(fs::exists(env_.CredentialPath()));

  ProcessResult wrong =
      env_.Run({"status", "--task-id", "x"}, std::nullopt, {{"SKYVANE_API_KEY", "ci-key-other"}});
  EXPECT_TRUE(FailedStarting(wrong, "the key in SKYVANE_API_KEY was rejected: [UNAUTHORIZED] "))
      << wrong.err;
  EXPECT_EQ(wrong.err.find("Email:"), std::string::npos) << wrong.err;
  EXPECT_FALSE(fs::exists(env_.CredentialPath()));
}

TEST_F(EmulatorE2ETest, FailuresReachTheUser) {
  // A wrong password at sign-in: the platform's code and message.
  ProcessResult bad =
      env_.Run({"login", "--endpoint", emulator_->endpoint()}, kEmail + "\nnot-the-password\n");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("[INVALID_CREDENTIALS] "), std::string::npos) << bad.err;
  EXPECT_EQ(ReadFile(env_.CredentialPath()), "");

  ASSERT_TRUE(Login().exited_ok());

  // A stored key the platform does not know is rejected as UNAUTHORIZED, so
  // the next command signs in again before it runs.
  env_.SetKey("0000000000000000000000000000000000000000000000000000000000000000");
  ProcessResult resigned =
      env_.Run({"status", "--task-id", "nope"}, kEmail + "\n" + kPassword + "\n");
  EXPECT_NE(resigned.err.find("Email: "), std::string::npos) << resigned.err;
  EXPECT_EQ(resigned.exit_code, 1);
  EXPECT_NE(resigned.err.find("Password: Error: failed to get status: [NOT_FOUND] "),
            std::string::npos)
      << resigned.err;

  // A build whose archive has no Dockerfile fails on the platform.
  const std::string plain = Project("plain");
  WriteFile(plain + "/main.go", "package main\n");
  ProcessResult build =
      env_.Run({"build-image", "--app-id", "svc", "--tag", "v1", "--dir", plain, "--wait"});
  EXPECT_TRUE(FailedStarting(build, "task failed: ")) << build.out << build.err;
  EXPECT_NE(build.err.find("Dockerfile"), std::string::npos) << build.err;
  EXPECT_EQ(build.out.find("Image URL"), std::string::npos);

  // A frontend whose output directory is missing (build commands do not run).
  const std::string src = Project("unbuilt");
  WriteFile(src + "/src/index.html", "<p>not built</p>\n");
  ProcessResult front = env_.Run({"deploy-frontend", "--app-id", "web", "--dir", src, "--wait"});
  EXPECT_TRUE(FailedStarting(front, "task failed: ")) << front.out << front.err;
  EXPECT_NE(front.err.find("dist"), std::string::npos) << front.err;
  EXPECT_EQ(Fetch(emulator_->endpoint() + "/sites/web/").status, 404);

  // An app id the platform cannot take.
  ProcessResult odd = env_.Run({"get-database", "--app-id", "..", "--read-only"});
  EXPECT_EQ(odd.exit_code, 1);
  EXPECT_TRUE(odd.err.starts_with("Error: failed to get database: [")) << odd.err;
}

TEST_F(EmulatorE2ETest, NothingAcknowledgedIsLostAcrossAKill) {
  ASSERT_TRUE(Login().exited_ok());
  const std::string site = Project("site");
  WriteFile(site + "/dist/index.html", "kept\n");
  ProcessResult front = env_.Run({"deploy-frontend", "--app-id", "keep", "--dir", site, "--wait"});
  ASSERT_TRUE(front.exited_ok()) << front.err;
  ProcessResult db = env_.Run({"get-database", "--app-id", "keep", "--format", "env"});
  ASSERT_TRUE(db.exited_ok()) << db.err;
  std::string task = LineValue(front.out, "Deploy started (task: ");
  task.pop_back();

  ASSERT_EQ(emulator_->Stop(SIGKILL), 128 + SIGKILL);
  Start();
  ASSERT_TRUE(emulator_->started()) << ReadFile(emulator_->log_path());
  env_.SetEndpoint(emulator_->endpoint());  // a new port after the restart

  // The stored key is still valid: no sign-in (standard input is empty).
  ProcessResult status = env_.Run({"status", "--task-id", task});
  ASSERT_TRUE(status.exited_ok()) << status.err;
  EXPECT_NE(status.out.find("Status:   success\n"), std::string::npos) << status.out;
  ProcessResult again =
      env_.Run({"get-database", "--app-id", "keep", "--read-only", "--format", "env"});
  ASSERT_TRUE(again.exited_ok()) << again.err;
  EXPECT_EQ(LineValue(again.out, "DB_PASSWORD="), LineValue(db.out, "DB_PASSWORD="));
  EXPECT_EQ(Fetch(emulator_->endpoint() + "/sites/keep/").body, "kept\n");
  // The deployment now names the address the emulator listens on.
  const std::string credential = ReadFile(env_.CredentialPath());
  const auto name = credential.find("\"api_key\"");
  ASSERT_NE(name, std::string::npos) << credential;
  const auto open = credential.find('"', credential.find(':', name));
  const auto close = credential.find('"', open + 1);
  ASSERT_NE(close, std::string::npos) << credential;
  const std::string key = credential.substr(open + 1, close - open - 1);
  httplib::Client api(emulator_->endpoint());
  auto list = api.Get("/api/v1/apps/keep/deployments", {{"X-API-Key", key}});
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("\"domain\":\"" + emulator_->endpoint() + "/sites/keep/\""),
            std::string::npos)
      << list->body;
  EXPECT_EQ(emulator_->Stop(SIGTERM), 0);
}

// A pipeline rehearsed against the emulator's injected faults: with
// SKYVANE_RETRIES the deploy rides out a storage refusal and a poll cut
// short, without it the first fault fails the run with its usual error, and
// a start that meets a fault is sent once whatever the budget. The seed
// fixes which calls of each kind meet a fault.
TEST_F(EmulatorE2ETest, RetriesRideOutInjectedFaults) {
  const std::vector<std::string> faults = {"--fault",      "storage:503:0.5",
                                           "--fault",      "status:reset:0.5",
                                           "--fault",      "upload-url:503+retry-after=1:0.5",
                                           "--fault-seed", "12"};
  Start(faults);
  ASSERT_TRUE(emulator_->started());
  ASSERT_TRUE(Login().exited_ok());
  const std::string site = Project("site");
  WriteFile(site + "/dist/index.html", "<p>rehearsed</p>\n");
  const std::vector<std::string> deploy = {"deploy-frontend", "--app-id", "shop",
                                           "--dir",           site,       "--wait"};

  ProcessResult r = env_.Run(deploy, std::nullopt, {{"SKYVANE_RETRIES", "4"}});
  ASSERT_TRUE(r.exited_ok()) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(kHead + "Deploy started (task: ")) << r.out;
  EXPECT_EQ(Fetch(emulator_->endpoint() + "/sites/shop/").body, "<p>rehearsed</p>\n");
  EXPECT_NE(r.err.find("skyvane: upload to OSS got status 503; trying again in "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" failed: Recv failure: Connection reset by peer; trying again in "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(attempt 2 of 5)\n"), std::string::npos) << r.err;

  // The same faults, from the start of their sequence, without retries.
  Start(faults);
  ASSERT_TRUE(emulator_->started());
  env_.SetEndpoint(emulator_->endpoint());
  r = env_.Run(deploy);
  EXPECT_TRUE(
      FailedStarting(r, "failed to upload: upload to OSS: OSS upload failed (status 503): "))
      << r.err;
  EXPECT_EQ(r.err.find("trying again"), std::string::npos) << r.err;

  static const struct {
    const char* fault;
    const char* error;
  } kStarts[] = {
      {"start:503:1", "failed to start deploy: [SERVICE_UNAVAILABLE] "},
      {"start:reset:1", "failed to start deploy: request failed: Post \""},
  };
  for (const auto& c : kStarts) {
    Start({"--fault", c.fault});
    ASSERT_TRUE(emulator_->started());
    env_.SetEndpoint(emulator_->endpoint());
    const std::string log_before = ReadFile(emulator_->log_path());
    r = env_.Run({"deploy-backend", "--app-id", "api", "--image-url", "img", "--port", "8080"},
                 std::nullopt, {{"SKYVANE_RETRIES", "3"}});
    EXPECT_TRUE(FailedStarting(r, c.error)) << c.fault << "\n" << r.err;
    EXPECT_EQ(r.err.find("trying again"), std::string::npos) << c.fault << "\n" << r.err;
    const std::string log = ReadFile(emulator_->log_path()).substr(log_before.size());
    std::size_t starts = 0;
    for (auto at = log.find("POST /api/v1/apps/api/deploy/backend"); at != std::string::npos;
         at = log.find("POST /api/v1/apps/api/deploy/backend", at + 1)) {
      ++starts;
    }
    EXPECT_EQ(starts, 1u) << c.fault << "\n" << log;
  }
}

}  // namespace
}  // namespace skyvane
