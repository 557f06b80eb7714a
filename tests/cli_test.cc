// The command shell end to end: the built binary's texts, streams and exit
// statuses for help, resolution, suggestions and flag errors.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace skyvane {
namespace {

using test::ReadFile;

// The help of a command as kept in tests/golden/help/NAME.txt.
std::string Golden(const std::string& name) {
  // SKYVANE_SOURCE_DIR, like SKYVANE_BINARY below, is a macro the build has to define as a string.
  std::string path = std::string(SKYVANE_SOURCE_DIR) + "/tests/golden/help/" + name + ".txt";
  std::string text = ReadFile(path);
  // An empty golden file counts as missing. This is EXPECT because ASSERT returns without a value
  // and so compiles in void functions only; the caller carries on with the empty text.
  EXPECT_FALSE(text.empty()) << "missing golden file " << path;
  return text;
}

// The usage block of a command: its help from "Usage:" on.
std::string Usage(const std::string& name) {
  std::string help = Golden(name);
  auto at = help.find("Usage:");
  // A text without "Usage:" yields an empty string and no failure here, so the mistake shows up
  // later as a mismatch in the error stream. For login the cut drops the description and the blank
  // line after it.
  return at == std::string::npos ? "" : help.substr(at);
}

// Expected on standard error when the binary runs without arguments, while the help goes to
// standard output, so a pipe receives the help alone.
const std::string kBanner =
    "\n" + std::string(80, '=') +
    "\n  Skyvane \u2014 deploy apps and managed services from your terminal.\n"
    "  Sign in, docs, and product home:\n  https://skyvane.dev\n" +
    std::string(80, '=') + "\n\n";

// A failure as the user sees it: the tree's report with the usage block of
// the command, then the message again.
std::string FailureReport(const std::string& message, const std::string& command) {
  // The usage block is expected to end in a newline of its own, so the "\n" after it makes a blank
  // line before the repeated message. Unknown commands at the root do not take this form: their
  // report has a line "Run 'skyvane --help' for usage." in place of the usage block.
  return "Error: " + message + "\n" + Usage(command) + "\n" + message + "\n";
}

// GoogleTest builds a new fixture object for each TEST_F, so a test starts with its own scratch
// directory, but the rows of a table inside one test share it.
class CliTest : public ::testing::Test {
 protected:
  test::ProcessResult Run(std::vector<std::string> args) {
    test::ProcessOptions options;
    options.args = {SKYVANE_BINARY};
    options.args.insert(options.args.end(), args.begin(), args.end());
    // HOME and TMPDIR both point into the scratch directory, which keeps the settings of the
    // person running the tests out of the results.
    options.env = {{"HOME", home_}, {"TMPDIR", home_}, {"SKYVANE_API_ENDPOINT", ""}};
    options.time_limit = std::chrono::seconds(20);
    return test::RunProcess(options);
  }

  // scratch_ has to stay above home_: members are initialized in the order of declaration, and
  // home_ calls scratch_.path().
  test::ScratchDir scratch_;
  const std::string home_ = scratch_.path();
};

// The flag, its shorthand and the help command must give identical text for root. The row with
// --help before --wait checks that a further flag does not keep the help from being shown.
TEST_F(CliTest, HelpGoldenTexts) {
  // The help of every command, asked for in each of the ways that exist.
  static const struct {
    const char* golden;
    // At least one word is needed, because the loop reads c.args[0] for the row's label.
    std::vector<std::string> args;
  } kCases[] = {
      {"root", {"--help"}},
      {"root", {"-h"}},
      {"root", {"help"}},
      {"build-image", {"build-image", "--help"}},
      {"delete-app", {"help", "delete-app"}},
      {"deploy-backend", {"deploy-backend", "-h"}},
      {"deploy-frontend", {"deploy-frontend", "--help", "--wait"}},
      {"get-database", {"get-database", "--help"}},
      {"login", {"login", "--help"}},
      {"status", {"status", "--help"}},
      {"version", {"version", "--help"}},
      {"help", {"help", "help"}},
      {"completion", {"completion"}},
      {"completion", {"completion", "--help"}},
      {"completion-bash", {"completion", "bash", "--help"}},
      {"completion-zsh", {"help", "completion", "zsh"}},
      {"completion-fish", {"completion", "fish", "-h"}},
      {"completion-powershell", {"completion", "powershell", "--help"}},
  };
  for (const auto& c : kCases) {
    auto r = Run(c.args);
    std::string name = c.golden + std::string(" via ") + c.args[0];
    EXPECT_EQ(r.exit_code, 0) << name;
    EXPECT_EQ(r.out, Golden(c.golden)) << name;
    EXPECT_EQ(r.err, "") << name;
  }
}

// Does not run the binary. HelpGoldenTexts would still pass if the program and its golden files
// changed together, so these literals pin the wording separately. Command names are padded to the
// longest, deploy-frontend with 15 characters, plus one blank.
TEST_F(CliTest, AnchorTexts) {
  // The root help and the login help, line for line.
  EXPECT_EQ(Golden("root"),
            "Skyvane CLI tool for managing deployments, databases, and builds on Skyvane "
            "platform.\n\nUsage:\n  skyvane [flags]\n  skyvane [command]\n\n"
            "Available Commands:\n"
            "  build-image     Build a Docker image from your project\n"
            "  completion      Generate the autocompletion script for the specified shell\n"
            "  delete-app      Delete an app and trigger server-side cloud cleanup\n"
            "  deploy-backend  Deploy a backend service\n"
            "  deploy-frontend Deploy a frontend app\n"
            "  get-database    Get or create a PostgreSQL database for the app and print "
            "connection info\n"
            "  help            Help about any command\n"
            "  login           Authenticate with Skyvane using email and password\n"
            "  status          Check the status of a task\n"
            "  version         Print the Skyvane CLI version\n\n"
            "Flags:\n  -h, --help   help for skyvane\n\n"
            "Use \"skyvane [command] --help\" for more information about a command.\n");
  EXPECT_EQ(Golden("login"),
            "Authenticate with Skyvane using email and password\n\nUsage:\n"
            "  skyvane login [flags]\n\nFlags:\n"
            "      --endpoint string   Custom API endpoint (optional)\n"
            "  -h, --help              help for login\n");
}

TEST_F(CliTest, CommandLinesWithoutSignIn) {
  // Ends in a newline itself, so the newline that follows it in the expected error text leaves a
  // blank line in both places.
  const std::string deploy_message =
      "unknown command \"deploy\" for \"skyvane\"\n\nDid you mean this?\n"
      "\tdeploy-backend\n\tdeploy-frontend\n";
  // Two rows rest on exact numbers. 9223372036854775808 is 2^63, one above the largest signed
  // 64-bit integer, hence out of range and not a syntax error. In A="x" the first quote is the
  // third character, hence column 3.
  static const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    // Not implied by the error text: an unknown help topic writes to standard error and still ends
    // with 0.
    int status;
  } kCases[] = {
      {"bare root shows banner and help", {}, Golden("root"), kBanner, 0},
      {"version", {"version"}, "1.0.0\n", "", 0},
      {"version ignores words", {"version", "extra", "words"}, "1.0.0\n", "", 0},
      {"unknown with suggestions",
       {"deploy"},
       "",
       "Error: " + deploy_message + "\nRun 'skyvane --help' for usage.\n" + deploy_message + "\n",
       1},
      {"unknown without suggestions",
       {"foo"},
       "",
       "Error: unknown command \"foo\" for \"skyvane\"\nRun 'skyvane --help' for usage.\n"
       "unknown command \"foo\" for \"skyvane\"\n",
       1},
      {"suggestion ignores case",
       {"STATUS"},
       "",
       "Error: unknown command \"STATUS\" for \"skyvane\"\n\nDid you mean this?\n\tstatus\n\n"
       "Run 'skyvane --help' for usage.\n"
       "unknown command \"STATUS\" for \"skyvane\"\n\nDid you mean this?\n\tstatus\n\n",
       1},
      {"unknown help topic",
       {"help", "nosuch"},
       "",
       "Unknown help topic [`nosuch`]\n" + Usage("root"),
       0},
      {"value missing",
       {"status", "--task-id"},
       "",
       FailureReport("flag needs an argument: --task-id", "status"),
       1},
      {"unknown flag",
       {"status", "--nope=1"},
       "",
       FailureReport("unknown flag: --nope", "status"),
       1},
      {"unknown flag at root",
       {"--verbose"},
       "",
       FailureReport("unknown flag: --verbose", "root"),
       1},
      {"unknown shorthand",
       {"version", "-v"},
       "",
       FailureReport("unknown shorthand flag: 'v' in -v", "version"),
       1},
      {"bad flag syntax",
       {"login", "---endpoint"},
       "",
       FailureReport("bad flag syntax: ---endpoint", "login"),
       1},
      {"bad integer",
       {"deploy-backend", "--port", "80x"},
       "",
       FailureReport(
           "invalid argument \"80x\" for \"--port\" flag: parsing \"80x\": invalid syntax",
           "deploy-backend"),
       1},
      {"integer out of range",
       {"deploy-backend", "--port=9223372036854775808"},
       "",
       FailureReport("invalid argument \"9223372036854775808\" for \"--port\" flag: parsing "
                     "\"9223372036854775808\": value out of range",
                     "deploy-backend"),
       1},
      {"bad boolean",
       {"delete-app", "--yes=yes"},
       "",
       FailureReport("invalid argument \"yes\" for \"--yes\" flag: parsing \"yes\": invalid syntax",
                     "delete-app"),
       1},
      {"bad list",
       {"deploy-backend", "--env", "A=\"x\""},
       "",
       FailureReport("invalid argument \"A=\\\"x\\\"\" for \"--env\" flag: parse error on line 1, "
                     "column 3: bare \" in non-quoted field",
                     "deploy-backend"),
       1},
      {"bash takes no words",
       {"completion", "bash", "extra"},
       "",
       FailureReport("unknown command \"extra\" for \"skyvane completion bash\"",
                     "completion-bash"),
       1},
  };
  // Both streams are compared in full, which also catches text sent to the wrong one. The checks
  // are EXPECTs, so a bad row does not hide those after it.
  for (const auto& c : kCases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace skyvane
