#include "commandline/completion.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_platform.h"
#include "support/files.h"
#include "support/process.h"

namespace skyvane::commandline {
namespace {

namespace fs = std::filesystem;
using test::ProcessOptions;
using test::ProcessResult;
using test::RunProcess;

// The built program as the shells find it: `skyvane` on PATH, with a home of
// its own holding a key that the fake platform accepts (`completion SHELL`
// goes through the sign-in check like every other command), and a working
// directory holding known entries.
class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work" / "nodir");
    std::ofstream(root_ / "work" / "notes.txt") << "n\n";
    std::ofstream(root_ / "work" / "nothing.md") << "m\n";
    fs::create_symlink(SKYVANE_BINARY, root_ / "bin" / "skyvane");
    platform_.EnablePlatform();
    platform_.AddAccount(
        {.email = "a@b", .password = "p", .api_key = "key-c", .access_token = "t"});
    fs::create_directories(root_ / "home" / ".skyvane");
    std::ofstream(root_ / "home" / ".skyvane" / "config.yaml")
        << "api_endpoint: " << platform_.BaseURL() << "\n";
    std::ofstream(root_ / "home" / ".skyvane" / "credential.json") << "{\"api_key\":\"key-c\"}";
  }

  ProcessResult Run(std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {},
                    std::chrono::seconds time_limit = std::chrono::seconds(60)) {
    ProcessOptions options;
    options.args = std::move(args);
    const char* path = std::getenv("PATH");
    std::string home = (root_ / "home").string();
    options.env = {{"PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                   {"HOME", home},
                   {"XDG_CONFIG_HOME", home + "/.config"},
                   {"XDG_DATA_HOME", home + "/.local/share"},
                   {"XDG_CACHE_HOME", home + "/.cache"},
                   {"LC_ALL", "C"}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.working_dir = (root_ / "work").string();
    options.time_limit = time_limit;
    return RunProcess(options);
  }

  // The script `skyvane completion SHELL` prints, saved to a file.
  std::string SaveScript(const std::string& shell, bool descriptions) {
    std::vector<std::string> args = {"skyvane", "completion", shell};
    if (!descriptions) args.push_back("--no-descriptions");
    ProcessResult r = Run(args);
    EXPECT_TRUE(r.exited_ok()) << shell << ": " << r.start_error << r.err;
    fs::path file = root_ / (shell + (descriptions ? ".desc" : ".nodesc"));
    std::ofstream(file) << r.out;
    return file.string();
  }

  test::FakePlatform platform_;
  test::ScratchDir scratch_;
  fs::path root_ = scratch_.path();
};

const char kRootNames[] =
    "build-image\ncompletion\ndelete-app\ndeploy-backend\ndeploy-frontend\nget-database\n"
    "help\nlogin\nstatus\nversion\n:nofiles\n";

TEST_F(CompletionTest, RequestCommandPrintsCandidatesAndDirective) {
  static const struct {
    const char* name;
    std::vector<std::string> words;  // after the program name
    const char* out;
  } kCases[] = {
      {"commands by prefix, with descriptions",
       {"__complete", "dep"},
       "deploy-backend\tDeploy a backend service\ndeploy-frontend\tDeploy a frontend app\n"
       ":nofiles\n"},
      {"help is offered", {"__complete", "he"}, "help\tHelp about any command\n:nofiles\n"},
      {"every available command, hidden ones never", {"__completeNoDesc", ""}, kRootNames},
      {"no words at all", {"__completeNoDesc"}, kRootNames},
      {"hidden command not offered", {"__complete", "__"}, ":nofiles\n"},
      {"nothing after a hidden command", {"__complete", "__complete", ""}, ":nofiles\n"},
      {"flags by prefix",
       {"__complete", "deploy-backend", "--p"},
       "--port\tApplication port\n:nofiles\n"},
      {"children of a nested command", {"__completeNoDesc", "completion", "b"}, "bash\n:nofiles\n"},
      {"help flag of a nested command",
       {"__completeNoDesc", "completion", "bash", "--"},
       "--help\n--no-descriptions\n:nofiles\n"},
      {"flags given are left out, list flags are not; a bool flag takes no value",
       {"__completeNoDesc", "deploy-backend", "--port", "80", "--env", "A=1", "--wait", "--"},
       "--app-id\n--env\n--help\n--image-url\n:nofiles\n"},
      {"after a flag that takes a value: file names",
       {"__complete", "status", "--task-id", ""},
       ":files\n"},
      {"after a flag that takes a value, even a dash word",
       {"__complete", "status", "--task-id", "--"},
       ":files\n"},
      {"value written with =: file names",
       {"__complete", "deploy-frontend", "--dir=sr"},
       ":files\n"},
      {"bool flag written with =: nothing",
       {"__complete", "deploy-frontend", "--wait="},
       ":nofiles\n"},
      {"command without children: file names", {"__complete", "version", ""}, ":files\n"},
      {"after --, no flags", {"__complete", "deploy-backend", "--", "--p"}, ":files\n"},
      {"unknown command", {"__complete", "nope", ""}, ":nofiles\n"},
      {"no command after another positional word",
       {"__complete", "completion", "zz", "b"},
       ":nofiles\n"},
      {"tabs and newlines in the word", {"__complete", "de\tp\nx"}, ":nofiles\n"},
      {"empty words and --", {"__complete", "", "--", "\t\n", ""}, ":nofiles\n"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"skyvane"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.start_error << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(CompletionTest, ScriptsPassTheirShellsSyntaxCheck) {
  static const struct {
    const char* shell;
    std::vector<std::string> check;  // the script's path is appended; empty: no checker
  } kCases[] = {
      {"bash", {"bash", "-n"}},
      {"zsh", {"zsh", "-n"}},
      {"fish", {"fish", "--no-execute"}},
      {"powershell", {}},
  };
  for (const auto& c : kCases) {
    for (bool descriptions : {true, false}) {
      std::string file = SaveScript(c.shell, descriptions);
      std::ifstream in(file);
      std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_FALSE(script.empty()) << c.shell;
      // The flag picks the request command the script calls.
      EXPECT_EQ(script.find("__completeNoDesc") != std::string::npos, !descriptions)
          << c.shell << " descriptions=" << descriptions;
      EXPECT_NE(script.find("__complete"), std::string::npos) << c.shell;
      if (c.check.empty()) continue;
      std::vector<std::string> args = c.check;
      args.push_back(file);
      ProcessResult r = Run(args);
      EXPECT_EQ(r.exit_code, 0) << c.shell << " descriptions=" << descriptions << ": "
                                << r.start_error << r.err;
      EXPECT_EQ(r.err, "") << c.shell << " descriptions=" << descriptions;
    }
  }
}

// Sources the script in bash, sets the completion variables as bash does
// for LINE (COMP_WORDS split at the word-break characters, the cursor at
// the end), calls the function `complete -p skyvane` names, prints
// COMPREPLY sorted.
const char kBashDriver[] = R"sh(
source "$1" || exit 1
spec=$(complete -p skyvane) || exit 1
func=${spec##*-F }
func=${func%% *}
COMP_LINE=$LINE
COMP_POINT=${#COMP_LINE}
eval "COMP_WORDS=($WORDS)"
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
"$func" skyvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
if ((${#COMPREPLY[@]})); then printf '%s\n' "${COMPREPLY[@]}" | sort; fi
)sh";

TEST_F(CompletionTest, BashCompletesThroughTheRequestCommand) {
  static const struct {
    const char* name;
    bool descriptions;
    const char* line;
    const char* words;  // COMP_WORDS as bash splits the line
    const char* reply;
  } kCases[] = {
      {"commands, listed with descriptions", true, "skyvane dep", "skyvane dep",
       "deploy-backend   (Deploy a backend service)\n"
       "deploy-frontend  (Deploy a frontend app)\n"},
      {"commands without descriptions", false, "skyvane dep", "skyvane dep",
       "deploy-backend\ndeploy-frontend\n"},
      {"a single match is the bare word", true, "skyvane deploy-backend --p",
       "skyvane deploy-backend --p", "--port\n"},
      {"file names after a value flag", true, "skyvane status --task-id no",
       "skyvane status --task-id no", "nodir\nnotes.txt\nnothing.md\n"},
      {"a bool flag written with = takes no file name", true,
       "skyvane deploy-frontend --wait=", "skyvane deploy-frontend --wait =", ""},
      {"file names right after --flag=", true, "skyvane deploy-frontend --dir=",
       "skyvane deploy-frontend --dir =", "nodir\nnotes.txt\nnothing.md\n"},
      {"nothing for an unknown command", true, "skyvane nope ", "skyvane nope ''", ""},
  };
  for (const auto& c : kCases) {
    std::string script = SaveScript("bash", c.descriptions);
    ProcessResult r = Run({"bash", "--norc", "--noprofile", "-c", kBashDriver, "bash", script},
                          {{"LINE", c.line}, {"WORDS", c.words}});
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.start_error << r.err;
    EXPECT_EQ(r.out, c.reply) << c.name;
  }
}

TEST_F(CompletionTest, FishCompletesThroughTheRequestCommand) {
  static const struct {
    const char* name;
    bool descriptions;
    const char* line;
    const char* out;
  } kCases[] = {
      {"commands with descriptions", true, "skyvane dep",
       "deploy-backend\tDeploy a backend service\ndeploy-frontend\tDeploy a frontend app\n"},
      {"commands without descriptions", false, "skyvane dep", "deploy-backend\ndeploy-frontend\n"},
      {"flags", true, "skyvane deploy-backend --p", "--port\tApplication port\n"},
      {"file names for the value of --flag=", true, "skyvane deploy-frontend --dir=no",
       "--dir=nodir/\n--dir=notes.txt\n--dir=nothing.md\n"},
      {"nothing for an unknown command", true, "skyvane nope ", ""},
  };
  for (const auto& c : kCases) {
    std::string script = SaveScript("fish", c.descriptions);
    ProcessResult r = Run(
        {"fish", "--no-config", "-c", "source $argv[1]; and complete -C $argv[2]", script, c.line});
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.start_error << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// A loopback socket that listens and never accepts: a connection to it
// completes in the kernel and then waits for ever. Whether anybody connected
// shows in its queue, which keeps every connection made until accepted.
class SilentEndpoint {
 public:
  SilentEndpoint() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentEndpoint() { ::close(fd_); }
  SilentEndpoint(const SilentEndpoint&) = delete;
  SilentEndpoint& operator=(const SilentEndpoint&) = delete;

  const std::string& url() const { return url_; }
  // True when some client has connected so far.
  bool Reached() {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    ::close(conn);
    return true;
  }

 private:
  int fd_;
  std::string url_;
};

// Drives an interactive zsh on a pseudo-terminal (zsh/zpty), with the
// completion system on and the script loaded: types LINE and a tab, and
// prints what the terminal shows once every word of the pattern EXPECT has
// been listed (or waits until the test's hang guard ends it).
const char kZshDriver[] = R"sh(
zmodload zsh/zpty || exit 1
zpty z zsh -f -i || exit 1
zpty -w z "PS1='%% '; unsetopt list_ambiguous; autoload -U compinit && compinit -u -D; source ${(q)1}"
zpty -w -n z "$LINE"$'\t'
zpty -r -m z out "$EXPECT" || exit 2
print -r -- "$out"
zpty -d z
)sh";

// Completion needs neither a key nor the network: with no stored key and an
// endpoint that never answers, bash, zsh and fish complete command names,
// flags and the completion shells at once, and nothing reaches the endpoint.
// A request made at a terminal shows no prompt and reads nothing.
TEST_F(CompletionTest, CompletesWithNoKeyAndNoNetwork) {
  // The scripts come from `completion SHELL`, which signs in like any other
  // command; what they call later must not.
  const std::string bash = SaveScript("bash", true);
  const std::string zsh = SaveScript("zsh", true);
  const std::string fish = SaveScript("fish", true);
  SilentEndpoint endpoint;
  fs::remove(root_ / "home" / ".skyvane" / "credential.json");
  std::ofstream(root_ / "home" / ".skyvane" / "config.yaml")
      << "api_endpoint: " << endpoint.url() << "\n";
  const std::vector<std::pair<std::string, std::string>> env = {
      {"SKYVANE_API_ENDPOINT", endpoint.url()}};
  // Only against a hang: a sign-in check would wait here for its 30 s limit
  // and then complete nothing.
  constexpr std::chrono::seconds kHangGuard(120);

  static const struct {
    const char* line;
    const char* bash_words;          // COMP_WORDS as bash splits the line
    std::vector<std::string> words;  // what must be offered, in sorted order
  } kCases[] = {
      {"skyvane dep", "skyvane dep", {"deploy-backend", "deploy-frontend"}},
      {"skyvane deploy-backend --",
       "skyvane deploy-backend --",
       {"--app-id", "--env", "--help", "--image-url", "--port", "--wait"}},
      {"skyvane completion ", "skyvane completion ''", {"bash", "fish", "powershell", "zsh"}},
  };
  for (const auto& c : kCases) {
    std::string pattern = "*";
    for (const std::string& w : c.words) pattern += w + "*";
    auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
      more.insert(more.end(), env.begin(), env.end());
      return more;
    };
    const struct {
      const char* shell;
      ProcessResult r;
    } kRuns[] = {
        {"bash", Run({"bash", "--norc", "--noprofile", "-c", kBashDriver, "bash", bash},
                     with({{"LINE", c.line}, {"WORDS", c.bash_words}}), kHangGuard)},
        {"zsh", Run({"zsh", "-f", "-c", kZshDriver, "zsh", zsh},
                    with({{"LINE", c.line}, {"EXPECT", pattern}}), kHangGuard)},
        {"fish", Run({"fish", "--no-config", "-c", "source $argv[1]; and complete -C $argv[2]",
                      fish, c.line},
                     env, kHangGuard)},
    };
    for (const auto& run : kRuns) {
      EXPECT_FALSE(run.r.timed_out) << run.shell << " '" << c.line << "'";
      EXPECT_EQ(run.r.exit_code, 0)
          << run.shell << " '" << c.line << "': " << run.r.start_error << run.r.err;
      for (const std::string& w : c.words) {
        EXPECT_NE(run.r.out.find(w), std::string::npos)
            << run.shell << " '" << c.line << "' lacks " << w << ":\n"
            << run.r.out;
      }
    }
  }

  // At a terminal: the same candidates, no prompt, nothing read (nothing is
  // typed, so a read would wait for the hang guard).
  ProcessOptions options;
  options.args = {SKYVANE_BINARY, "__complete", "dep"};
  options.env = {{"HOME", (root_ / "home").string()}, env[0]};
  options.stdin_terminal = true;
  options.time_limit = kHangGuard;
  ProcessResult r = RunProcess(options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "deploy-backend\tDeploy a backend service\ndeploy-frontend\tDeploy a frontend app\n"
            ":nofiles\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.terminal, "");

  EXPECT_FALSE(endpoint.Reached());
  EXPECT_FALSE(fs::exists(root_ / "home" / ".skyvane" / "credential.json"));
}

}  // namespace
}  // namespace skyvane::commandline
