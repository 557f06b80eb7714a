// `delete-app` run as the user runs it: the built binary against the fake
// platform, with the password from flags and environment when standard input
// is not a terminal, and typed at hidden prompts on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>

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

const std::string kPath = "/api/v1/apps/a1";
const std::string kSpotCheck =
    "Spot-check OSS/DNS/FC/RDS in your cloud console and platform DB if needed.\n";
const std::string kDeleted = "App \"a1\" deleted (server started cleanup).\n" + kSpotCheck;
// This refusal applies with and without a terminal; the three messages after it belong to runs
// without one. A mismatch at a prompt is worded differently, see OnTerminal.
const std::string kRefused = "refusing to delete without --yes (prevents accidental deletion)";
const std::string kNoPassword =
    "account password required: use --password or set SKYVANE_DELETE_PASSWORD";
const std::string kNoConfirm =
    "non-interactive mode: repeat password via --password-confirm or "
    "SKYVANE_DELETE_PASSWORD_CONFIRM (must match)";
const std::string kDiffer = "password and password-confirm do not match";

// The bodies of the DELETE requests received, in order.
std::vector<std::string> Deletes(const FakePlatform& fake) {
  // Covers the whole test so far, not just the last run, so the tables compare its size before and
  // after a run.
  std::vector<std::string> bodies;
  for (const auto& r : fake.Requests()) {
    if (r.method == "DELETE") bodies.push_back(r.body);
  }
  return bodies;
}

class DeleteAppTest : public test::SignedInTest {
 protected:
  void SetUp() override {
    // The override replaces the base SetUp, so that has to be called explicitly, and before fake_
    // is scripted.
    SignedInTest::SetUp();
    // The prefix ends at the slash, so it answers for whatever id follows, the empty one included.
    fake_.ScriptPrefix("DELETE", "/api/v1/apps/", {Reply{.body = Ok()}});
  }
};

// Fixes the order of the checks: --yes must be present, then true, then a password is looked for,
// then its confirmation, and last the two are compared. The rows "--yes=0" without a password and
// "blank password everywhere" without a confirmation show which message comes first. For both
// values, a flag that is blank after trimming gives way to the environment, which is trimmed too.
TEST_F(DeleteAppTest, WithoutTerminal) {
  static const struct {
    const char* name;
    std::vector<std::string> flags;  // after --app-id a1
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;  // empty: success
    // Written as it stands inside the JSON string: the password a"b\c has 5 characters and goes
    // out as a\"b\\c with 7.
    std::string sent;   // the password sent on success
  } kCases[] = {
      {"flags",
       {"--yes", "--password", "Hunter-2", "--password-confirm", "Hunter-2"},
       {},
       "",
       "Hunter-2"},
      {"environment",
       {"--yes"},
       {{"SKYVANE_DELETE_PASSWORD", "Hunter-2"}, {"SKYVANE_DELETE_PASSWORD_CONFIRM", "Hunter-2"}},
       "",
       "Hunter-2"},
      {"flag password, environment confirmation",
       {"--yes", "--password", "Hunter-2"},
       {{"SKYVANE_DELETE_PASSWORD_CONFIRM", "Hunter-2"}},
       "",
       "Hunter-2"},
      {"environment password, flag confirmation",
       {"--yes", "--password-confirm", "Hunter-2"},
       {{"SKYVANE_DELETE_PASSWORD", "Hunter-2"}},
       "",
       "Hunter-2"},
      {"trimmed from every source",
       {"--yes=true", "--password", " \tHunter-2  "},
       {{"SKYVANE_DELETE_PASSWORD_CONFIRM", "Hunter-2\n"}},
       "",
       "Hunter-2"},
      {"blank flag falls back to the environment",
       {"--yes", "--password", "   ", "--password-confirm", " "},
       {{"SKYVANE_DELETE_PASSWORD", "Env-Pw"}, {"SKYVANE_DELETE_PASSWORD_CONFIRM", "Env-Pw"}},
       "",
       "Env-Pw"},
      {"flag wins over the environment",
       {"--yes", "--password", "Flag-Pw", "--password-confirm", "Flag-Pw"},
       {{"SKYVANE_DELETE_PASSWORD", "Env-Pw"}, {"SKYVANE_DELETE_PASSWORD_CONFIRM", "Other"}},
       "",
       "Flag-Pw"},
      {"quote and backslash sent escaped",
       {"--yes", "--password", "a\"b\\c", "--password-confirm", "a\"b\\c"},
       {},
       "",
       "a\\\"b\\\\c"},
      {"no password", {"--yes", "--password-confirm", "Hunter-2"}, {}, kNoPassword, ""},
      {"blank password everywhere",
       {"--yes", "--password", " "},
       {{"SKYVANE_DELETE_PASSWORD", " \t"}},
       kNoPassword,
       ""},
      {"no confirmation", {"--yes", "--password", "Hunter-2"}, {}, kNoConfirm, ""},
      {"blank confirmation",
       {"--yes", "--password", "Hunter-2", "--password-confirm", "  "},
       {{"SKYVANE_DELETE_PASSWORD_CONFIRM", ""}},
       kNoConfirm,
       ""},
      {"differ in letter case",
       {"--yes", "--password", "Hunter-2", "--password-confirm", "hunter-2"},
       {},
       kDiffer,
       ""},
      {"flag and environment differ",
       {"--yes", "--password", "Hunter-2"},
       {{"SKYVANE_DELETE_PASSWORD_CONFIRM", "Hunter-3"}},
       kDiffer,
       ""},
      {"--yes=false",
       {"--yes=false", "--password", "Hunter-2", "--password-confirm", "Hunter-2"},
       {},
       kRefused,
       ""},
      {"--yes=0", {"--yes=0"}, {}, kRefused, ""},
      {"--yes=F", {"--yes=F"}, {}, kRefused, ""},
      {"--yes=False", {"--yes=False"}, {}, kRefused, ""},
      {"--yes=FALSE before the password check",
       {"--yes=FALSE", "--password", "x"},
       {},
       kRefused,
       ""},
      {"no --yes",
       {"--password", "Hunter-2", "--password-confirm", "Hunter-2"},
       {},
       "required flag(s) \"yes\" not set",
       ""},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"delete-app", "--app-id", "a1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // fake_ keeps its log across rows, so success means one more DELETE than before and failure
    // means the same number.
    const std::size_t before = Deletes(fake_).size();
    // Standard input is a pipe holding lines a prompt would take.
    test::ProcessOptions options = env_.Options(args, c.env);
    // If the command read a password from the pipe, the row "no password" would succeed with
    // Hunter-2 and so fail the test.
    options.input = "Hunter-2\nHunter-2\n";
    auto r = test::RunProcess(options);
    auto sent = Deletes(fake_);
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
      EXPECT_EQ(r.out, kDeleted) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
      // Without the new request, back() would give the previous row's body, or be undefined on an
      // empty vector.
      ASSERT_EQ(sent.size(), before + 1) << c.name;
      EXPECT_EQ(sent.back(), "{\"password\":\"" + c.sent + "\"}") << c.name;
    } else {
      EXPECT_TRUE(FailedWith(r, c.error)) << c.name << "\n" << r.err;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(sent.size(), before) << c.name;
    }
    // The text "password: " is part of "Account password: " but not of errors such as "account
    // password required: use", so failing rows do not trip this check.
    EXPECT_EQ(r.err.find("password: "), std::string::npos) << c.name << ": prompted";
    EXPECT_EQ(r.err.find("Hunter-2"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("Hunter-2"), std::string::npos) << c.name;
  }
  // The prefix script would answer a DELETE for another id as well, so the target is checked
  // separately, here for the requests of all rows.
  for (const auto& r : fake_.Requests()) {
    if (r.method == "DELETE") {
      EXPECT_EQ(r.target, kPath);
    }
  }
}

// The id is printed as a quoted, escaped string: my"app appears as "my\"app". An --app-id with an
// empty value counts as given and is not refused.
TEST_F(DeleteAppTest, AppIdIsQuotedInTheSuccessLine) {
  static const struct {
    const char* name;
    std::string app_id;
    std::string line;
  } kCases[] = {
      {"plain", "a1", "App \"a1\" deleted (server started cleanup).\n"},
      {"double quote", "my\"app", "App \"my\\\"app\" deleted (server started cleanup).\n"},
      {"backslash", "a\\b", "App \"a\\\\b\" deleted (server started cleanup).\n"},
      {"empty", "", "App \"\" deleted (server started cleanup).\n"},
  };
  for (const auto& c : kCases) {
    auto r = env_.Run({"delete-app", "--app-id", c.app_id, "--yes", "--password", "pw",
                       "--password-confirm", "pw"});
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.line + kSpotCheck) << c.name;
  }
}

TEST_F(DeleteAppTest, PlatformRefusal) {
  // An exact path, which has to take precedence over the prefix reply from SetUp; otherwise the
  // delete would succeed.
  fake_.Script("DELETE", kPath,
               {Reply{.status = 403, .body = Err("FORBIDDEN", "invalid password")}});
  auto r = env_.Run(
      {"delete-app", "--app-id", "a1", "--yes", "--password", "pw", "--password-confirm", "pw"});
  // The command puts "delete app: " before the client's own text, which has the form [CODE]
  // message.
  EXPECT_TRUE(FailedWith(r, "delete app: [FORBIDDEN] invalid password")) << r.err;
  EXPECT_EQ(r.out, "");
  // Exactly one request: a refusal is not tried again.
  ASSERT_EQ(Deletes(fake_).size(), 1u);
  EXPECT_EQ(Deletes(fake_)[0], "{\"password\":\"pw\"}");
}

// What is known beforehand decides the number of prompts. A password from flag or environment
// needs one re-entry; with none, it is asked for twice. A confirmation from flag or environment
// has no effect here, as the rows with "other" and with --password-confirm alone show. Blanks
// around a typed entry are trimmed before comparing.
TEST_F(DeleteAppTest, OnTerminal) {
  static const std::string kOnce = "Re-enter password to confirm deletion: ";
  static const std::string kFirst = "Account password: ";
  // Not a beginning of kOnce, which goes on with "deletion", so a step waiting for one prompt is
  // not satisfied by the other.
  static const std::string kSecond = "Re-enter password to confirm: ";
  static const struct {
    const char* name;
    std::vector<std::string> flags;  // after --app-id a1 --yes
    std::vector<std::pair<std::string, std::string>> env;
    // A step waits for its expect text before it types, so input does not run ahead of the prompt.
    // In the last row \x04 is the terminal's end-of-file character, which on an empty line gives
    // "EOF".
    std::vector<test::TerminalStep> steps;
    // A newline follows each prompt because, with echo off, the typed Enter is not shown and the
    // next text would continue on the same line.
    std::string prompts;  // standard error before any error report
    std::string error;    // empty: success
    // Can be empty on success too: two empty entries are equal and an empty password is sent,
    // whereas a run without a terminal refuses a blank one.
    std::string sent;
  } kCases[] = {
      {"one prompt with --password",
       {"--password", "Tr0ub4dor"},
       {},
       {{.expect = kOnce, .type = "Tr0ub4dor\n"}},
       kOnce + "\n",
       "",
       "Tr0ub4dor"},
      {"one prompt even with a confirmation set",
       {"--password", "Tr0ub4dor", "--password-confirm", "other"},
       {{"SKYVANE_DELETE_PASSWORD_CONFIRM", "another"}},
       {{.expect = kOnce, .type = "Tr0ub4dor\n"}},
       kOnce + "\n",
       "",
       "Tr0ub4dor"},
      {"one prompt with the environment",
       {},
       {{"SKYVANE_DELETE_PASSWORD", "Tr0ub4dor"}},
       {{.expect = kOnce, .type = "Tr0ub4dor\n"}},
       kOnce + "\n",
       "",
       "Tr0ub4dor"},
      {"entry with blanks matches the trimmed flag",
       {"--password", " Tr0ub4dor "},
       {},
       {{.expect = kOnce, .type = "  Tr0ub4dor\t\n"}},
       kOnce + "\n",
       "",
       "Tr0ub4dor"},
      {"backspace removes a byte",
       {"--password", "Tr0ub4dor"},
       {},
       {{.expect = kOnce, .type = "Tr0ub4dorX\b\n"}},
       kOnce + "\n",
       "",
       "Tr0ub4dor"},
      {"one prompt, mismatch",
       {"--password", "Tr0ub4dor"},
       {},
       {{.expect = kOnce, .type = "Tr0ub4dox\n"}},
       kOnce + "\n",
       "password confirmation does not match",
       ""},
      {"two prompts",
       {},
       {},
       {{.expect = kFirst, .type = "Tr0ub4dor\n"}, {.expect = kSecond, .type = "Tr0ub4dor\n"}},
       kFirst + "\n" + kSecond + "\n",
       "",
       "Tr0ub4dor"},
      {"two prompts despite a confirmation",
       {"--password-confirm", "Tr0ub4dor"},
       {},
       {{.expect = kFirst, .type = "Tr0ub4dor\n"}, {.expect = kSecond, .type = "Tr0ub4dor\n"}},
       kFirst + "\n" + kSecond + "\n",
       "",
       "Tr0ub4dor"},
      {"two empty entries are equal",
       {},
       {},
       {{.expect = kFirst, .type = "\n"}, {.expect = kSecond, .type = "\n"}},
       kFirst + "\n" + kSecond + "\n",
       "",
       ""},
      {"two prompts, mismatch",
       {},
       {},
       {{.expect = kFirst, .type = "Tr0ub4dor\n"}, {.expect = kSecond, .type = "Tr0ub4dox\n"}},
       kFirst + "\n" + kSecond + "\n",
       "passwords do not match",
       ""},
      {"end of input at the first prompt",
       {},
       {},
       {{.expect = kFirst, .type = "\x04"}},
       kFirst + "\n",
       "read password: EOF",
       ""},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"delete-app", "--app-id", "a1", "--yes"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const std::size_t before = Deletes(fake_).size();
    test::ProcessOptions options = env_.Options(args, c.env);
    options.stdin_terminal = true;
    options.steps = c.steps;
    auto r = test::RunProcess(options);
    // Fewer steps done than listed means that an awaited prompt did not appear, for instance
    // because the program ended early.
    EXPECT_EQ(r.steps_done, c.steps.size()) << c.name;
    auto sent = Deletes(fake_);
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
      EXPECT_EQ(r.out, kDeleted) << c.name;
      EXPECT_EQ(r.err, c.prompts) << c.name;
      ASSERT_EQ(sent.size(), before + 1) << c.name;
      EXPECT_EQ(sent.back(), "{\"password\":\"" + c.sent + "\"}") << c.name;
    } else {
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_TRUE(r.err.starts_with(c.prompts)) << c.name << "\n" << r.err;
      // The min keeps substr from throwing std::out_of_range when the output is shorter than the
      // prompts. With 19 characters expected and 5 received it starts at 5, rest is empty and the
      // next check fails in the normal way.
      const std::string rest = r.err.substr(std::min(c.prompts.size(), r.err.size()));
      EXPECT_TRUE(rest.starts_with("Error: " + c.error + "\n")) << c.name << "\n" << r.err;
      EXPECT_EQ(r.exit_code, 1) << c.name;
      EXPECT_EQ(sent.size(), before) << c.name;
    }
    // Tr0ub4do is the common beginning of the right entry Tr0ub4dor and the mistyped Tr0ub4dox, so
    // a leak of either is caught.
    EXPECT_EQ(r.terminal.find("Tr0ub4do"), std::string::npos) << c.name << "\n" << r.terminal;
    EXPECT_EQ(r.err.find("Tr0ub4do"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("Tr0ub4do"), std::string::npos) << c.name;
    // Echo must be back on after a mismatch or end of input as well, or the user's shell would go
    // on hiding what is typed.
    EXPECT_TRUE(r.terminal_echo) << c.name;
  }
}

TEST_F(DeleteAppTest, InterruptAtPromptRestoresEcho) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // No password is given, so the program stops at its first prompt with echo off, which is when
    // the signal arrives.
    test::ProcessOptions options = env_.Options({"delete-app", "--app-id", "a1", "--yes"}, {});
    options.stdin_terminal = true;
    // Nothing is typed first: the pseudo-terminal processes typed bytes
    // asynchronously, so bytes still queued when the handler turns echo back
    // on would be echoed then, whatever the program does.
    options.steps = {{.expect = "Account password: ", .signal = sig}};
    auto r = test::RunProcess(options);
    // The process must die of the signal itself and not exit with a status, so that a parent such
    // as a shell sees the interruption.
    EXPECT_EQ(r.signal, sig) << r.err;
    EXPECT_TRUE(r.terminal_echo) << sig;
  }
  EXPECT_TRUE(Deletes(fake_).empty());
}

// With a terminal and no password the command would go on to a prompt, so this shows that
// --yes=false ends it before the user has to type anything.
TEST_F(DeleteAppTest, RefusalComesBeforeAnyPrompt) {
  auto r = env_.RunOnTerminal({"delete-app", "--app-id", "a1", "--yes=false"}, {});
  EXPECT_TRUE(FailedWith(r, kRefused)) << r.err;
  EXPECT_EQ(r.err.find("Account password: "), std::string::npos) << r.err;
  // "Re-enter" begins both confirmation prompts listed in OnTerminal.
  EXPECT_EQ(r.err.find("Re-enter"), std::string::npos) << r.err;
  EXPECT_TRUE(Deletes(fake_).empty());
}

}  // namespace
}  // namespace skyvane
