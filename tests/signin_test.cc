// Sign-in, the authentication hook and `login`, run as the user runs them:
// the built binary against the fake platform, with piped input or a real
// pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "support/cli_env.h"
#include "support/fake_platform.h"

namespace skyvane {
namespace {

using test::CliEnv;
using test::Err;
using test::FakePlatform;
using test::Ok;
using test::ReadFile;
using test::Reply;

// Runs the built program against a fake platform and compares its output, exit status and settings
// files with exact text. The fixture gives each test one account and a configuration file that
// points at the fake; a test then stores a key or none, scripts replies where it needs a failure,
// runs a command and reads back what the run left on disk. A stored key is first tried with a
// request, and only a rejected, blank or missing one leads to the e-mail and password prompts.
// Several tests run the program repeatedly in one environment, so they clear or reset files and
// scripted replies between runs.
const std::string kBanner =
    "\n" + std::string(80, '=') +
    "\n  Skyvane \u2014 deploy apps and managed services from your terminal.\n"
    "  Sign in, docs, and product home:\n  https://skyvane.dev\n" +
    std::string(80, '=') + "\n\n";
// This is the whole of standard output after a login that works. It is compared for equality, so a
// prompt or banner that strayed from standard error to standard output would fail the test.
const std::string kLoginOk = "Login successful! API key saved to ~/.skyvane/credential.json.\n";
// The indented form is what the program writes itself. A key stored through SetKey sits on one
// line, as {"api_key": "key-1"}, so comparing the file's text also shows whether a run rewrote it.
const std::string kSavedKey = "{\n  \"api_key\": \"key-1\"\n}";

class SigninTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.EnablePlatform();
    fake_.AddAccount({.email = "me@example.com",
                      .password = "pw 1",
                      .api_key = "key-1",
                      .access_token = "tok-1"});
    env_.SetEndpoint(fake_.BaseURL());
  }
  FakePlatform fake_;
  CliEnv env_;
};

// Each row starts from a removed credential file, then sets its own, so the rows do not depend on
// one another. The rows cover the prompts, a stored key that is good, blank or rejected, and the
// hook that signs in ahead of another command.
TEST_F(SigninTest, PipedFlows) {
  static const struct {
    const char* name;
    const char* stored;  // the stored key, or nullptr for no file
    std::vector<std::string> args;
    // Both nullopt and an empty string end in "read email: EOF" when the program prompts, so a row
    // with no input and status 0 proves that no prompt was needed.
    std::optional<std::string> input;
    std::string out;
    // Only the end is compared, so rows can leave out the banner. An empty tail matches anything:
    // the row with the valid stored key rests on its status and its unchanged file instead.
    std::string err_tail;  // what standard error ends with
    int status;
    // Empty means that no key file came to be. The rejected key is different: its file stays, with
    // an empty api_key, even though the sign-in that follows fails.
    std::string file;  // the credential file afterwards
  } kCases[] = {
      {"sign in and save",
       nullptr,
       {"login"},
       "me@example.com\npw 1\n",
       kLoginOk,
       kBanner + "Email: Password: ",
       0,
       kSavedKey},
      {"blanks trimmed",
       nullptr,
       {"login"},
       "  me@example.com \t\n\tpw 1  \n",
       kLoginOk,
       "Password: ",
       0,
       kSavedKey},
      {"valid stored key: no prompt",
       "key-1",
       {"login"},
       std::nullopt,
       kLoginOk,
       "",
       0,
       "{\"api_key\": \"key-1\"}"},
      {"blank stored key prompts",
       "   ",
       {"login"},
       "me@example.com\npw 1\n",
       kLoginOk,
       "Password: ",
       0,
       kSavedKey},
      {"rejected key is cleared first",
       "stale",
       {"login"},
       "",
       "",
       kBanner + "Email: Error: read email: EOF\n",
       1,
       "{\n  \"api_key\": \"\"\n}"},
      {"no input", nullptr, {"login"}, std::nullopt, "", "Email: Error: read email: EOF\n", 1, ""},
      {"email without newline",
       nullptr,
       {"login"},
       "me@example.com",
       "",
       "Email: Error: read email: EOF\n",
       1,
       ""},
      {"password without newline",
       nullptr,
       {"login"},
       "me@example.com\npw 1",
       "",
       "Password: Error: read password: EOF\n",
       1,
       ""},
      {"blank email", nullptr, {"login"}, " \t\n", "", "Email: Error: email is required\n", 1, ""},
      {"blank password",
       nullptr,
       {"login"},
       "me@example.com\n \n",
       "",
       "Password: Error: password is required\n",
       1,
       ""},
      {"refused",
       nullptr,
       {"login"},
       "me@example.com\nwrong\n",
       "",
       "Error: login failed: [INVALID_CREDENTIALS] invalid email or password\n",
       1,
       ""},
      {"hook signs in before the command",
       nullptr,
       {"status", "--task-id", "t1"},
       "me@example.com\npw 1\n",
       "Task:     t1\nType:     build\nStatus:   pending\n",
       "Password: ",
       0,
       kSavedKey},
      {"hook runs before the required-flag check",
       nullptr,
       {"status"},
       "me@example.com\npw 1\n",
       "",
       "Error: required flag(s) \"task-id\" not set\n",
       1,
       kSavedKey},
  };
  // Needed by the hook row that goes on to run status; the three lines it expects on standard
  // output come from these three members.
  fake_.SetTask("t1", {R"({"id":"t1","task_type":"build","status":"pending"})"});
  for (const auto& c : kCases) {
    // The result is ignored because the file may well be missing, as after a row whose sign-in
    // failed.
    std::remove(env_.CredentialPath().c_str());
    // A null pointer means no file at all, while the blank key is a file whose key is only spaces.
    // Both must lead to the prompt.
    if (c.stored != nullptr) env_.SetKey(c.stored);
    auto r = env_.Run(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    // A failure's report ends with the usage block and the message again;
    // look at what comes before the usage.
    std::string err = r.err.substr(0, r.err.find("Usage:"));
    // When a run prints no usage block, find returns npos and substr keeps the whole text, so this
    // one check serves successes and failures alike.
    EXPECT_TRUE(err.ends_with(c.err_tail)) << c.name << "\n" << r.err;
    EXPECT_EQ(ReadFile(env_.CredentialPath()), c.file) << c.name;
    // The password goes in by pipe and must not come back in any message. The next check does the
    // same for the fetched key on standard output.
    EXPECT_EQ(r.err.find("pw 1"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("key-1"), std::string::npos) << c.name;
  }
  // The last row saves a key, so the file exists here. Mode 0600 lets only its owner read and
  // write it.
  EXPECT_EQ(test::FileMode(env_.CredentialPath()), 0600);
}

// Only a rejection may clear the stored key. A server error says nothing about the key, so the run
// must stop with that error and leave the file alone.
TEST_F(SigninTest, ValidationFailureKeepsKeyAndNeverPrompts) {
  // This is the request that tries the stored key, so its scripted 500 reaches the user before the
  // command itself does anything.
  fake_.Script("GET", "/api/v1/settings/models",
               {Reply{.status = 500, .body = Err("INTERNAL", "database down")}});
  env_.SetKey("key-1");
  // The input holds a good e-mail and password on purpose: if the program did prompt, the sign-in
  // would succeed and the checks below would notice.
  auto r = env_.Run({"status", "--task-id", "t"}, "me@example.com\npw 1\n");
  EXPECT_EQ(r.exit_code, 1);
  // Matching from the first character also rules out a banner printed ahead of the error.
  EXPECT_TRUE(r.err.starts_with("Error: [INTERNAL] database down\nUsage:")) << r.err;
  EXPECT_EQ(r.err.find("Email:"), std::string::npos);
  EXPECT_EQ(ReadFile(env_.CredentialPath()), "{\"api_key\": \"key-1\"}");
}

// The three failures share one environment and build on each other's state, so their order
// matters: the first saves no key file, which leaves the path free for the directory the second
// puts there.
TEST_F(SigninTest, FailuresAfterThePassword) {
  // The key fetch refused.
  fake_.Script("GET", "/api/v1/settings/openai",
               {Reply{.status = 403, .body = Err("FORBIDDEN", "no key for you")}});
  auto r = env_.Run({"login"}, "me@example.com\npw 1\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with("\nfailed to fetch api-key: [FORBIDDEN] no key for you\n")) << r.err;
  // An empty list takes the scripted refusal away again; the next run has to obtain the key to
  // reach the failure to save it.
  fake_.Script("GET", "/api/v1/settings/openai", {});

  // The key obtained but not saved: the run fails.
  std::filesystem::create_directories(env_.CredentialPath());
  // A directory at the file's path makes opening it for writing fail for every user, whereas
  // permission bits would not stop a test run as root.
  r = env_.Run({"login"}, "me@example.com\npw 1\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with("\nfailed to save credential: open " + env_.CredentialPath() +
                              ": Is a directory\n"))
      << r.err;
  // The key was fetched but could not be stored, and the error must not print it as a substitute.
  EXPECT_EQ(r.err.find("key-1"), std::string::npos);

  // --endpoint cannot be saved.
  std::filesystem::remove(env_.ConfigPath());
  // The fixture's SetEndpoint had written a regular file here, which has to go first because a
  // directory cannot be created over it.
  std::filesystem::create_directories(env_.ConfigPath());
  r = env_.Run({"login", "--endpoint", "https://x.example"}, "");
  EXPECT_EQ(r.exit_code, 1);
  // The error opens standard error, with no banner before it, so saving the endpoint comes before
  // any prompt.
  EXPECT_TRUE(r.err.starts_with("Error: failed to save config: open " + env_.ConfigPath() +
                                ": Is a directory\n"))
      << r.err;
}

// A key that no header can carry is never saved: saved, it would fail every
// later run with no way back to the prompt.
TEST_F(SigninTest, KeyWithALineBreakIsNotSaved) {
  for (const char* key : {"MARK-key\\nX-Evil: 1", "MARK-key\\r", "MARK\\u0000key"}) {
    fake_.Script("GET", "/api/v1/settings/openai",
                 {Reply{.body = Ok("{\"api_key\":\"" + std::string(key) + "\"}")}});
    std::filesystem::remove(env_.CredentialPath());
    auto r = env_.Run({"login"}, "me@example.com\npw 1\n");
    EXPECT_EQ(r.exit_code, 1) << key;
    EXPECT_TRUE(
        r.err.ends_with("\nfailed to fetch api-key: API key from the platform holds a "
                        "line break or NUL and cannot be used\n"))
        << r.err;
    EXPECT_EQ(r.out, "") << key;
    // Looking for the shared beginning finds a leaked key however the characters after it were
    // printed or cut off.
    EXPECT_EQ(r.err.find("MARK"), std::string::npos) << key;
    EXPECT_FALSE(std::filesystem::exists(env_.CredentialPath())) << key;
  }
}

// A second platform with its own key shows which address a run really used. The first run must
// save the new endpoint even though its sign-in then fails.
TEST_F(SigninTest, LoginEndpointIsSavedBeforeSigningIn) {
  FakePlatform other;
  other.EnablePlatform();
  other.AddAccount(
      {.email = "me@example.com", .password = "pw 1", .api_key = "key-2", .access_token = "tok-2"});
  // The wrong password makes the run fail after the endpoint was given, so the file checked next
  // cannot be the result of a successful login.
  auto r = env_.Run({"login", "--endpoint", other.BaseURL()}, "me@example.com\nwrong\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(env_.ConfigPath()), "api_endpoint: " + other.BaseURL() + "\n");
  // One login request at the new address and none at the old one show that the flag already
  // applies to the run that sets it.
  EXPECT_EQ(other.Count("POST", "/api/v1/auth/login"), 1u);
  EXPECT_EQ(fake_.Count("POST", "/api/v1/auth/login"), 0u);

  env_.SetEndpoint(fake_.BaseURL());
  const std::string before = ReadFile(env_.ConfigPath());
  // An empty value counts as no endpoint given: the sign-in goes to the configured platform and
  // the file stays the same to the byte.
  r = env_.Run({"login", "--endpoint", ""}, "me@example.com\npw 1\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(env_.ConfigPath()), before);
}

// A key file that others can read before the sign-in holds the new key
// privately after it; the configuration file and the directory, which hold
// no secret, keep their modes.
TEST_F(SigninTest, SignInMakesAReadableKeyFilePrivate) {
  const std::string dir = env_.home() + "/.skyvane";
  // The platform rejects this key, so the run prompts and then writes into a file that already
  // exists, which is the case under test.
  env_.SetKey("stale");
  chmod(env_.CredentialPath().c_str(), 0644);
  chmod(env_.ConfigPath().c_str(), 0644);
  chmod(dir.c_str(), 0755);
  auto r = env_.Run({"login"}, "me@example.com\npw 1\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(env_.CredentialPath()), kSavedKey);
  // The mode passed to open applies only to a file it creates, so an existing 0644 file would stay
  // readable by others if the program relied on that alone.
  EXPECT_EQ(test::FileMode(env_.CredentialPath()), 0600);
  EXPECT_EQ(test::FileMode(env_.ConfigPath()), 0644);
  EXPECT_EQ(test::FileMode(dir), 0755);
}

// A named pipe in place of a settings file is taken for a file that cannot
// be read (no key stored; the default endpoint) and cannot be written:
// nothing ever waits on it for a writer or a reader.
TEST_F(SigninTest, NamedPipesInPlaceOfTheSettingsFiles) {
  static const struct {
    const char* name;
    bool config_pipe;  // config.yaml is a pipe (else credential.json is)
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string err_tail;  // how the report before the usage ends, "%" the pipe's path
  } kCases[] = {
      {"key file: login signs in, the key is not saved",
       false,
       {"login"},
       "me@example.com\npw 1\n",
       "Password: Error: failed to save credential: open %: not a regular file\n"},
      {"key file: status asks to sign in",
       false,
       {"status", "--task-id", "t1"},
       std::nullopt,
       "Email: Error: read email: EOF\n"},
      {"configuration: status asks to sign in",
       true,
       {"status", "--task-id", "t1"},
       std::nullopt,
       "Email: Error: read email: EOF\n"},
      {"configuration: login --endpoint cannot save it",
       true,
       {"login", "--endpoint", "http://127.0.0.1:9"},
       std::nullopt,
       "Error: failed to save config: open %: not a regular file\n"},
  };
  fake_.SetTask("t1", {R"({"id":"t1","task_type":"build","status":"pending"})"});
  for (const auto& c : kCases) {
    // The row's pipe goes here; the other settings file keeps its usual role.
    const std::string path = c.config_pipe ? env_.ConfigPath() : env_.CredentialPath();
    std::filesystem::remove(env_.CredentialPath());
    std::filesystem::remove(env_.ConfigPath());
    // With a pipe for the key, this file stays and leads the run to the fake platform. With a pipe
    // for the configuration, the next line removes it again to make room.
    env_.SetEndpoint(fake_.BaseURL());
    std::filesystem::remove(path);
    test::NamedPipe fifo(path);
    test::ProcessOptions options = env_.Options(c.args, {});
    options.input = c.input;
    // Well before the pipe's own deadline, which would let a waiting run go.
    options.time_limit = std::chrono::seconds(5);
    auto r = test::RunProcess(options);
    // Opening a pipe normally blocks until the other end is opened too, so a program that did so
    // would run into the limit.
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.err;
    std::string tail = c.err_tail;
    // Rows that end at a prompt have no "%" and stay as they are.
    if (auto at = tail.find('%'); at != std::string::npos) tail.replace(at, 1, path);
    std::string err = r.err.substr(0, r.err.find("Usage:"));
    EXPECT_TRUE(err.ends_with(tail)) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find("key-1"), std::string::npos) << c.name;
    // The pipe must still be there: a program that wrote a new file and renamed it over the path
    // would have replaced it.
    EXPECT_TRUE(std::filesystem::is_fifo(path)) << c.name;
  }
}

TEST_F(SigninTest, TerminalPasswordIsNotEchoed) {
  // Each answer is tied to its prompt, so the password is typed only after the program has asked
  // for it.
  auto r = env_.RunOnTerminal({"login"}, {{.expect = "Email: ", .type = "me@example.com\n"},
                                          {.expect = "Password: ", .type = "pw 1\n"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kLoginOk);
  // The user's Enter is not echoed either, so a line break follows the password prompt here,
  // unlike in the piped runs, which end right after "Password: ".
  EXPECT_TRUE(r.err.ends_with("Email: Password: \n")) << r.err;
  EXPECT_NE(r.terminal.find("me@example.com"), std::string::npos);  // the e-mail is echoed
  EXPECT_EQ(r.terminal.find("pw 1"), std::string::npos) << r.terminal;
  EXPECT_TRUE(r.terminal_echo);
  EXPECT_EQ(ReadFile(env_.CredentialPath()), kSavedKey);
}

TEST_F(SigninTest, InterruptAtPasswordPromptRestoresEcho) {
  // Checking r.signal as well as the echo means that the program must restore the terminal and
  // still die by the signal, not exit with a status of its own.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    auto r = env_.RunOnTerminal({"login"}, {{.expect = "Email: ", .type = "me@example.com\n"},
                                            {.expect = "Password: ", .signal = sig}});
    EXPECT_EQ(r.signal, sig) << r.err;
    EXPECT_TRUE(r.terminal_echo) << sig;
  }
  // ^C typed on the terminal itself.
  auto r = env_.RunOnTerminal({"login"}, {{.expect = "Email: ", .type = "me@example.com\n"},
                                          {.expect = "Password: ", .type = "pw\x03"}});
  // The \x03 byte is Ctrl-C, which the terminal turns into SIGINT, so switching echo off must
  // leave signal keys working.
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_TRUE(r.terminal_echo);
  EXPECT_EQ(ReadFile(env_.CredentialPath()), "");
}

// SKYVANE_API_KEY replaces the stored key for the hook, and never touches
// the credential file; `login` does not look at it.
TEST_F(SigninTest, KeyFromTheEnvironment) {
  fake_.SetTask("t1", {R"({"id":"t1","task_type":"build","status":"pending"})"});
  static const struct {
    const char* name;
    const char* stored;  // the stored key, or nullptr for no file
    std::string env_key;
    std::vector<std::string> args;
    int status;
    // Empty matches anything; those rows rely on the status, the output and the keys sent.
    std::string err_head;  // what standard error starts with
    std::string sent_key;  // the key every request carried ("" when not checked)
  } kCases[] = {
      {"trimmed and used", nullptr, " \tkey-1\n", {"status", "--task-id", "t1"}, 0, "", "key-1"},
      {"wins over a stale stored key",
       "stale",
       "key-1",
       {"status", "--task-id", "t1"},
       0,
       "",
       "key-1"},
      {"rejected: no banner, no prompt",
       "key-1",
       "wrong",
       {"status", "--task-id", "t1"},
       1,
       "Error: the key in SKYVANE_API_KEY was rejected: [UNAUTHORIZED]",
       "wrong"},
      {"blank: the stored key", "key-1", "  ", {"status", "--task-id", "t1"}, 0, "", "key-1"},
      {"login ignores it", nullptr, "key-1", {"login"}, 1, "\n" + std::string(80, '='), ""},
  };
  for (const auto& c : kCases) {
    std::remove(env_.CredentialPath().c_str());
    if (c.stored != nullptr) env_.SetKey(c.stored);
    const std::string before = ReadFile(env_.CredentialPath());
    // The fake's request list grows over all rows, so this row's requests are those from this
    // index on.
    const std::size_t seen = fake_.Requests().size();
    auto r = env_.Run(c.args, std::nullopt, {{"SKYVANE_API_KEY", c.env_key}});
    EXPECT_EQ(r.exit_code, c.status) << c.name << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_head)) << c.name << "\n" << r.err;
    if (c.args[0] == "login") {
      // Reaching the prompt although the variable holds a valid key shows that login ignored it.
      // The run then fails for want of input, and the checks below apply only to the hook.
      EXPECT_NE(r.err.find("Email: "), std::string::npos) << c.name << "\n" << r.err;
      continue;
    }
    EXPECT_EQ(r.err.find("Email:"), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(ReadFile(env_.CredentialPath()), before) << c.name;
    auto requests = fake_.Requests();
    // Without a new request the loop below would have nothing to check and would pass.
    ASSERT_GT(requests.size(), seen) << c.name;
    for (std::size_t i = seen; i < requests.size(); ++i) {
      // This covers the trial of the key as well as the command's own request; a missing header
      // reads as empty and fails too.
      EXPECT_EQ(requests[i].Header("X-API-Key").value_or(""), c.sent_key)
          << c.name << " " << requests[i].target;
    }
    if (c.status == 0) {
      EXPECT_EQ(r.out, "Task:     t1\nType:     build\nStatus:   pending\n") << c.name;
    }
  }
  // Any other failure of the check is reported as for a stored key.
  fake_.Script("GET", "/api/v1/settings/models",
               {Reply{.status = 500, .body = Err("INTERNAL", "database down")}});
  auto r = env_.Run({"status", "--task-id", "t1"}, std::nullopt, {{"SKYVANE_API_KEY", "key-1"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: [INTERNAL] database down\nUsage:")) << r.err;
}

// SKYVANE_CONFIG_DIR holds both settings files in place of ~/.skyvane: the
// directory is made private when missing, the sign-in's key is reused by
// the next run, HOME is not needed, and the home directory is never touched.
TEST_F(SigninTest, SettingsDirectoryFromTheEnvironment) {
  const std::string home = env_.tmp() + "/read-only-home";
  std::filesystem::create_directories(home);
  chmod(home.c_str(), 0555);
  const std::string dir = env_.tmp() + "/settings/skyvane/";
  const std::string place = env_.tmp() + "/settings/skyvane";
  fake_.SetTask("t1", {R"({"id":"t1","task_type":"build","status":"pending"})"});

  auto r = env_.Run({"login", "--endpoint", fake_.BaseURL()}, "me@example.com\npw 1\n",
                    {{"HOME", home}, {"SKYVANE_CONFIG_DIR", dir}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kLoginOk);
  EXPECT_EQ(ReadFile(place + "/credential.json"), kSavedKey);
  EXPECT_EQ(ReadFile(place + "/config.yaml"), "api_endpoint: " + fake_.BaseURL() + "\n");
  EXPECT_EQ(test::FileMode(place), 0700);
  EXPECT_EQ(test::FileMode(place + "/credential.json"), 0600);

  const std::size_t logins = fake_.Count("POST", "/api/v1/auth/login");
  r = env_.Run({"status", "--task-id", "t1"}, std::nullopt,
               {{"HOME", ""}, {"SKYVANE_CONFIG_DIR", place}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Task:     t1\nType:     build\nStatus:   pending\n");
  EXPECT_EQ(fake_.Count("POST", "/api/v1/auth/login"), logins);
  EXPECT_EQ(fake_.Requests().back().Header("X-API-Key").value_or(""), "key-1");

  EXPECT_TRUE(std::filesystem::is_empty(home));
  EXPECT_FALSE(std::filesystem::exists(env_.CredentialPath()));

  // Empty counts as unset: the sign-in saves under HOME again.
  r = env_.Run({"login"}, "me@example.com\npw 1\n", {{"SKYVANE_CONFIG_DIR", ""}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(env_.CredentialPath()), kSavedKey);
}

}  // namespace
}  // namespace skyvane
