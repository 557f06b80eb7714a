/*
 * Tests loading and saving of the endpoint configuration against real files. A fixture points HOME
 * at a scratch directory and clears the variables that would change the result, since environment
 * and umask belong to the whole process and are put back after the test. Loading is checked by
 * planting a file, directory or pipe, calling Load and comparing the endpoint. Saving is checked
 * by reading the raw text, by loading it again and, for the quoting table, by a PyYAML run that
 * serves as a second opinion. The helpers below come first because both the fixture and the tests
 * lean on them.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "support/files.h"

// Handed to posix_spawn so that the child runs with the environment of the moment, including the
// HOME a test has set.
extern char** environ;

namespace skyvane::config {
namespace {

using namespace std::string_view_literals;
namespace fs = std::filesystem;

// Copies the value, because the pointer from getenv may go stale at the next setenv. An unset
// variable gives nullopt and an empty one gives "", a difference RestoreEnv needs.
std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

// Puts back what GetEnv returned: an empty string becomes an empty variable again, while nullopt
// removes the variable.
void RestoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

using test::ReadFile;
using test::WriteFile;

// Gives the permission bits without the file type. A failed stat gives 0, so a missing path fails
// a comparison with 0600 or 0700 instead of passing unnoticed. Links are followed.
mode_t ModeOf(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Two lowercase digits per byte, the form bytes.fromhex takes in the Python check. A program
// argument ends at its first NUL, so the value "a\0b" could not be passed as it is; here it
// becomes 610062.
std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: with a signed char, 0xC3 would be negative and the shift would
  // index before the start of kHex. As it stands it gives 'c' and '3'.
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Runs `argv` without a shell and returns its exit status and its standard
// output and error together.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams go into the same pipe, so a Python traceback ends up in the output shown when the
  // check fails.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  // posix_spawn wants char* elements. The pointers refer to the strings in `argv`, which outlive
  // the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The null pointer marks the end of the argument list.
  args.push_back(nullptr);
  pid_t pid;
  // There is no PATH search here, so the first argument has to be a path to the program. On
  // failure `pid` holds nothing usable.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The pipe is drained before waitpid: a child with more output than the pipe holds would block
  // while writing, and waiting for it first would never end. The read loop ends only because the
  // parent has closed its own write end.
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) output.append(buf, n);
  ::close(pipe_fds[0]);
  // Checked after both pipe ends are closed, so this return leaks no descriptor, and before
  // waitpid, which needs a valid `pid`.
  if (rc != 0) return {-1, "spawn failed"};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as -1, which cannot be mistaken
  // for success.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Reads each (name, file, hex of the expected value) with PyYAML's safe_load
// and prints the cases whose file is not {"api_endpoint": value}.
constexpr const char* kPythonCheck = R"(
import sys, yaml
args = sys.argv[1:]
for i in range(0, len(args), 3):
    name, path, want = args[i], args[i + 1], bytes.fromhex(args[i + 2]).decode('utf-8')
    try:
        with open(path, 'rb') as f:
            got = yaml.safe_load(f)
    except yaml.YAMLError as e:
        got = e
    if got != {'api_endpoint': want}:
        print('%s: got %r, want %r' % (name, got, want))
)";

// Gives a test its own HOME and a known environment and umask. These are process-wide, so tests of
// this fixture must not run at the same time within one process.
class ConfigTest : public ::testing::Test {
 protected:
  // The old values are saved before anything is changed, since NewHome overwrites HOME. The umask
  // is fixed at 022 because the mode checks depend on it: under 077, a directory made with 0755
  // would come out as 0700.
  void SetUp() override {
    saved_home_ = GetEnv("HOME");
    saved_endpoint_ = GetEnv(kEndpointEnvVar);
    saved_umask_ = ::umask(022);
    saved_dir_ = GetEnv(base::kConfigDirEnvVar);
    unsetenv(kEndpointEnvVar);
    // Cleared so that a setting in the developer's shell cannot affect where the tests expect the
    // files, which is under HOME.
    unsetenv(base::kConfigDirEnvVar);
    home_ = NewHome("home");
  }

  // Undoes SetUp and whatever the test did to these variables itself, such as unsetting HOME.
  void TearDown() override {
    RestoreEnv("HOME", saved_home_);
    RestoreEnv(kEndpointEnvVar, saved_endpoint_);
    RestoreEnv(base::kConfigDirEnvVar, saved_dir_);
    ::umask(saved_umask_);
  }

  // Load() with SKYVANE_API_ENDPOINT set to `env`, or unset for nullptr.
  static base::Result<Config> LoadWithEnv(const char* env) {
    // The variable stays as set here after the call. Rows of a table do not affect one another
    // because the next call sets or removes it again.
    if (env != nullptr) {
      setenv(kEndpointEnvVar, env, 1);
    } else {
      unsetenv(kEndpointEnvVar);
    }
    return Load();
  }

  // A fresh, existing home directory under the test's temporary directory,
  // made the current HOME.
  fs::path NewHome(const std::string& name) {
    // `name` becomes a directory name, and an existing directory is accepted as it is. A home is
    // therefore empty only if the name was not used before in the same test, so the names in the
    // tables must differ and contain no slash.
    fs::path home = root_ / name;
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    return home;
  }

  // Must stay declared before `root_`, whose initialiser calls it: members are initialised in the
  // order of their declaration.
  test::ScratchDir scratch_;
  fs::path root_ = scratch_.path();
  // The home made by SetUp. Later calls of NewHome move HOME but leave this member alone, so tests
  // that call it use the returned path.
  fs::path home_;

 private:
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_endpoint_;
  std::optional<std::string> saved_dir_;
  mode_t saved_umask_ = 022;
};

TEST_F(ConfigTest, ConfigPathJoinsHome) {
  auto path = ConfigPath();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, home_.string() + "/.skyvane/config.yaml");
  // The second half checks the identity of the error, not its text. TearDown brings HOME back.
  unsetenv("HOME");
  path = ConfigPath();
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().Is(base::kNoHomeDir));
}

TEST_F(ConfigTest, LoadPrecedence) {
  enum class Setup { kFile, kNoFile, kDirectory, kFifo, kNoHome };
  static const struct {
    const char* name;
    Setup setup;
    const char* file;  // content when setup is kFile
    const char* env;   // nullptr: unset
    const char* want;
  } kCases[] = {
      {"no file ignores env", Setup::kNoFile, nullptr, "http://env", kDefaultAPIEndpoint},
      {"no file, no env", Setup::kNoFile, nullptr, nullptr, kDefaultAPIEndpoint},
      {"directory at the path", Setup::kDirectory, nullptr, "http://env", kDefaultAPIEndpoint},
      {"named pipe at the path", Setup::kFifo, nullptr, "http://env", kDefaultAPIEndpoint},
      {"home unset", Setup::kNoHome, nullptr, "http://env", kDefaultAPIEndpoint},
      {"env beats file", Setup::kFile, "api_endpoint: http://file\n", "http://env", "http://env"},
      {"empty env keeps file", Setup::kFile, "api_endpoint: http://file\n", "", "http://file"},
      {"unset env keeps file", Setup::kFile, "api_endpoint: http://file\n", nullptr, "http://file"},
      {"empty file takes env", Setup::kFile, "", "http://env", "http://env"},
      {"empty file, no env", Setup::kFile, "", nullptr, kDefaultAPIEndpoint},
      {"comment-only file takes env", Setup::kFile, "# nothing\n", "http://env", "http://env"},
      {"null root takes env", Setup::kFile, "~\n", "http://env", "http://env"},
      {"other keys only take env", Setup::kFile, "other: 1\n", "http://env", "http://env"},
      {"empty value", Setup::kFile, "api_endpoint:\n", nullptr, kDefaultAPIEndpoint},
      {"empty value takes env", Setup::kFile, "api_endpoint:\n", "http://env", "http://env"},
      {"tilde value", Setup::kFile, "api_endpoint: ~\n", nullptr, kDefaultAPIEndpoint},
      {"null value", Setup::kFile, "api_endpoint: null\n", nullptr, kDefaultAPIEndpoint},
      {"quoted null is text", Setup::kFile, "api_endpoint: \"null\"\n", nullptr, "null"},
      {"empty string", Setup::kFile, "api_endpoint: \"\"\n", nullptr, ""},
      {"number as written", Setup::kFile, "api_endpoint: 0x1F\n", nullptr, "0x1F"},
      {"boolean as written", Setup::kFile, "api_endpoint: true\n", nullptr, "true"},
      {"quoted key", Setup::kFile, "\"api_endpoint\": http://q\n", nullptr, "http://q"},
      {"extra keys ignored", Setup::kFile, "a: 1\napi_endpoint: http://file\nb: [1, 2]\n", nullptr,
       "http://file"},
      {"first document counts", Setup::kFile,
       "api_endpoint: http://one\n---\napi_endpoint: http://two\n", nullptr, "http://one"},
      {"syntax error", Setup::kFile, "api_endpoint: [unclosed\n", "http://env",
       kDefaultAPIEndpoint},
      {"syntax error in a later document", Setup::kFile, "api_endpoint: http://one\n---\n[\n",
       "http://env", kDefaultAPIEndpoint},
      {"top-level list", Setup::kFile, "- api_endpoint: http://file\n", "http://env",
       kDefaultAPIEndpoint},
      {"top-level scalar", Setup::kFile, "http://file\n", "http://env", kDefaultAPIEndpoint},
      {"duplicate key", Setup::kFile, "api_endpoint: http://a\napi_endpoint: http://b\n",
       "http://env", kDefaultAPIEndpoint},
      {"duplicate key, one quoted", Setup::kFile,
       "api_endpoint: http://a\n'api_endpoint': http://b\n", "http://env", kDefaultAPIEndpoint},
      {"sequence value", Setup::kFile, "api_endpoint: [http://a]\n", "http://env",
       kDefaultAPIEndpoint},
      {"mapping value", Setup::kFile, "api_endpoint:\n  url: http://a\n", "http://env",
       kDefaultAPIEndpoint},
      {"undefined alias", Setup::kFile, "api_endpoint: *nowhere\n", "http://env",
       kDefaultAPIEndpoint},
  };
  for (const auto& c : kCases) {
    fs::path home = NewHome(c.name);
    fs::path dir = home / ".skyvane";
    // kNoFile has no branch: the new home is empty, so there is nothing to prepare.
    if (c.setup == Setup::kFile) {
      fs::create_directories(dir);
      WriteFile(dir / "config.yaml", c.file);
    } else if (c.setup == Setup::kDirectory) {
      fs::create_directories(dir / "config.yaml");
    } else if (c.setup == Setup::kNoHome) {
      // Has to follow NewHome, which sets HOME; the next row's NewHome sets it again.
      unsetenv("HOME");
    }
    // Nothing ever writes to the pipe: opening it for reading must not wait.
    std::optional<test::NamedPipe> fifo;
    // The optional lives outside the condition so that the pipe is still there during Load and for
    // the check of waited() at the end of the row.
    if (c.setup == Setup::kFifo) fifo.emplace(dir / "config.yaml");
    auto config = LoadWithEnv(c.env);
    ASSERT_TRUE(config.has_value()) << c.name;
    EXPECT_EQ(config->APIEndpoint, c.want) << c.name;
    EXPECT_FALSE(fifo && fifo->waited()) << c.name;
  }
}

// Only the first kMaxConfigSize bytes are ever read: a longer file counts as
// one that cannot be decoded, however valid it is, so the environment is not
// consulted either.
TEST_F(ConfigTest, LoadCapsTheFileSize) {
  // 26 bytes long. The endpoint stands at the very front, so it lies within the cap in every row
  // below.
  const std::string head = "api_endpoint: http://file\n";
  // `head` and a comment filling the file up to `size` bytes.
  auto padded = [&](std::size_t size) {
    std::string text = head + "# ";
    // Leaves room for the final newline. For a size of 1048576 the text has 28 bytes so far, so
    // 1048547 x's and the newline make up the rest. A size below 29 would wrap around, as the
    // subtraction is unsigned.
    text.append(size - text.size() - 1, 'x');
    return text + "\n";
  };
  // The current length numbers the keys: the first is key26, and since the text grows with each
  // line no key repeats. A duplicate key therefore cannot be the reason for the default.
  std::string many_keys = head;
  while (many_keys.size() < 6'000'000) {
    many_keys += "key" + std::to_string(many_keys.size()) + ": [1, 2, {a: b}]\n";
  }
  const struct {
    const char* name;
    std::string text;
    const char* env;  // nullptr: unset
    const char* want;
  } kCases[] = {
      {"exactly the cap", padded(kMaxConfigSize), nullptr, "http://file"},
      {"exactly the cap takes env", padded(kMaxConfigSize), "http://env", "http://env"},
      {"one byte over", padded(kMaxConfigSize + 1), nullptr, kDefaultAPIEndpoint},
      {"one byte over ignores env", padded(kMaxConfigSize + 1), "http://env", kDefaultAPIEndpoint},
      {"6 MB of keys ignores env", many_keys, "http://env", kDefaultAPIEndpoint},
  };
  for (const auto& c : kCases) {
    NewHome(c.name);
    // ConfigPath follows the HOME that NewHome has just set, so its result can be dereferenced.
    WriteFile(*ConfigPath(), c.text);
    auto config = LoadWithEnv(c.env);
    ASSERT_TRUE(config.has_value()) << c.name;
    EXPECT_EQ(config->APIEndpoint, c.want) << c.name;
  }
}

// Checks each value in three ways: the written line has the expected form, Load gives the value
// back, and PyYAML reads the same string. The last guards against a writer and reader that agree
// with each other but not with YAML. Most rows are strings that, left bare, could be read as
// another type, as syntax or with characters lost.
TEST_F(ConfigTest, SaveRoundTrip) {
  static const struct {
    const char* name;
    // A view carries its length, which the "nul" row needs: a plain C string would end after the
    // "a".
    std::string_view value;
    // Whether the value is expected to stand without quotes.
    bool bare;
  } kCases[] = {
      {"url", "https://api.example.com:8443/x?y=1#frag", true},
      {"empty", "", false},
      {"null", "null", false},
      {"Null", "Null", false},
      {"tilde", "~", false},
      {"true", "true", false},
      {"yes", "yes", false},
      {"No", "No", false},
      {"y", "y", false},
      {"OFF", "OFF", false},
      {"int", "8080", false},
      {"signed int", "+1", false},
      {"float", "1.5", false},
      {"leading-dot float", ".5", false},
      {"signed leading-dot float", "-.5", false},
      {"exponent", "1e3", false},
      {"infinity", "-.INF", false},
      {"nan", ".NaN", false},
      {"hex", "0x1F", false},
      {"octal 0o", "0o17", false},
      {"octal 0", "017", false},
      {"underscores", "1_000", false},
      {"base 60", "190:20:30", false},
      {"date", "2024-01-01", false},
      {"timestamp", "2001-12-14 21:59:43.10 -5", false},
      {"merge key", "<<", false},
      {"value key", "=", false},
      {"leading blank", " x", false},
      {"trailing blank", "x ", false},
      {"trailing no-break space", "x\u00a0", false},
      {"hash first", "#x", false},
      {"comment", "a #b", false},
      {"mapping", "a: b", false},
      {"trailing colon", "a:", false},
      {"sequence entry", "- x", false},
      {"dash alone", "-", false},
      {"question mark entry", "? x", false},
      {"colon entry", ": x", false},
      {"double quotes", "\"quoted\"", false},
      {"single quotes", "'single'", false},
      {"flow sequence", "[x]", false},
      {"flow mapping", "{x}", false},
      {"comma first", ",x", false},
      {"alias", "*x", false},
      {"anchor", "&x", false},
      {"tag", "!x", false},
      {"directive", "%x", false},
      {"at sign", "@x", false},
      {"back quote", "`x", false},
      {"literal", "|", false},
      {"folded", ">", false},
      {"newline", "a\nb", false},
      {"tab", "a\tb", false},
      {"carriage return", "a\rb", false},
      {"nul", "a\0b"sv, false},
      {"escape", "\x1b[0m", false},
      {"delete", "a\x7f", false},
      {"C1 control", "a\u0080b", false},
      {"next line", "a\u0085b", false},
      {"line separator", "a\u2028b", false},
      {"paragraph separator", "a\u2029b", false},
      {"byte order mark", "\ufeffx", false},
      {"backslash", "C:\\dir\\x", true},
      {"non-ASCII", "héllo ✓", true},
      {"astral", "🚀 go", true},
      {"inner quotes", "a'b\"c", true},
      {"inner flow characters", "x[1],{y}", true},
      {"inner hash", "a#b", true},
      {"inner colon", "a:b", true},
      {"dash word", "-x", true},
      {"colon word", ":x", true},
      {"question word", "?x", true},
      {"three dashes", "---", true},
      {"inner blanks", "a  b", true},
      {"null in odd case", "nUll", true},
  };
  // Collects three arguments per row after the script, the step its loop takes through sys.argv.
  std::vector<std::string> python = {"/usr/bin/python3", "-c", kPythonCheck};
  for (const auto& c : kCases) {
    fs::path home = NewHome(c.name);
    fs::path file = home / ".skyvane" / "config.yaml";
    auto saved = Save(Config{.APIEndpoint = std::string(c.value)});
    ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().message();

    std::string text = ReadFile(file);
    EXPECT_TRUE(text.starts_with("api_endpoint: ")) << c.name << ": " << text;
    EXPECT_TRUE(text.ends_with("\n")) << c.name << ": " << text;
    // The first newline must be the last byte, so a newline inside a value has to be escaped:
    // "a\nb" may not spread over two lines.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << c.name << ": " << text;
    if (c.bare) {
      EXPECT_EQ(text, "api_endpoint: " + std::string(c.value) + "\n") << c.name;
    } else {
      EXPECT_TRUE(text.starts_with("api_endpoint: \"") && text.ends_with("\"\n"))
          << c.name << ": " << text;
    }

    // SetUp removed the endpoint variable, so the result comes from the file. The "empty" row
    // depends on the quotes: a bare empty value would be null and load as the default endpoint.
    auto loaded = Load();
    ASSERT_TRUE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded->APIEndpoint, c.value) << c.name << ": " << text;

    // The files stay in the scratch directory, each under its own home, so a single Python run
    // after the loop can check them all.
    python.insert(python.end(), {c.name, file.string(), Hex(c.value)});
  }
  auto [status, output] = RunProgram(python);
  // Catches a Python that did not start or stopped early, for instance because the yaml module is
  // missing.
  EXPECT_EQ(status, 0) << output;
  // The script reports a mismatch by printing it and still exits with 0, so the status alone would
  // not show one.
  EXPECT_EQ(output, "");
}

TEST_F(ConfigTest, SaveWritesOrdinaryURLBare) {
  ASSERT_TRUE(Save(DefaultConfig()).has_value());
  EXPECT_EQ(ReadFile(home_ / ".skyvane" / "config.yaml"),
            "api_endpoint: https://api.skyvane.dev\n");
}

// No YAML escape stands for a byte of invalid UTF-8; such bytes go into the
// quoted value as they are and come back through Load.
TEST_F(ConfigTest, SaveKeepsInvalidUTF8) {
  // Three kinds of bad input: 0xFF, which never occurs in UTF-8; 0xC3, whose continuation byte is
  // missing before "("; and a three-byte sequence cut off after two. Such a value cannot join the
  // table above, because the Python check decodes the expected bytes strictly as UTF-8.
  const std::string value = "http://a\xff\xc3(b\xe2\x82";
  ASSERT_TRUE(Save(Config{.APIEndpoint = value}).has_value());
  EXPECT_EQ(ReadFile(home_ / ".skyvane" / "config.yaml"), "api_endpoint: \"" + value + "\"\n");
  auto loaded = Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->APIEndpoint, value);
}

TEST_F(ConfigTest, SaveCreatesPrivateDirectoryAndFile) {
  // HOME itself is missing too: it is created like any other parent.
  fs::path home = root_ / "new" / "home";
  // Set directly, because NewHome would create the directory.
  setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(Save(Config{.APIEndpoint = "http://x"}).has_value());
  // The umask of 022 takes no bits away from 0700 or 0600, so the modes can be compared exactly.
  EXPECT_EQ(ModeOf(home), 0700u);
  EXPECT_EQ(ModeOf(home / ".skyvane"), 0700u);
  EXPECT_EQ(ModeOf(home / ".skyvane" / "config.yaml"), 0600u);
  EXPECT_EQ(ReadFile(home / ".skyvane" / "config.yaml"), "api_endpoint: http://x\n");
}

TEST_F(ConfigTest, SaveRewritesExistingFileInPlace) {
  fs::path dir = home_ / ".skyvane";
  fs::path file = dir / "config.yaml";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // Longer than the line that replaces it, so a save that did not truncate would leave a tail
  // behind. The comment and the extra key are gone afterwards: saving does not merge with the old
  // content.
  WriteFile(file, "# mine\napi_endpoint: http://old\nextra: [1, 2, 3, 4, 5, 6, 7, 8, 9]\n");
  // Set explicitly, so the mode differs from the 0600 of a new file whatever the umask or the
  // helper does.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  ASSERT_TRUE(Save(Config{.APIEndpoint = "http://new"}).has_value());
  EXPECT_EQ(ReadFile(file), "api_endpoint: http://new\n");
  EXPECT_EQ(ModeOf(dir), 0755u);
  EXPECT_EQ(ModeOf(file), 0644u);
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The same inode shows that the file was rewritten and not replaced by renaming a new one over
  // it.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Runs saving at once (two `login --endpoint`) leave the whole line of one
// of them, never the start of one value and the end of another.
TEST_F(ConfigTest, SavesAtOnceLeaveOneWholeLine) {
  // The lengths are 8, 47, 507 and 4007 bytes and the letters differ, so a short line written over
  // a long one, or a mix of two, matches none of the four.
  const std::vector<std::string> endpoints = {"http://a", "http://" + std::string(40, 'b'),
                                              "http://" + std::string(500, 'c'),
                                              "http://" + std::string(4000, 'd')};
  for (int round = 0; round < 300; ++round) {
    // Holds the threads until all four have arrived, so that their saves overlap as much as
    // possible. A latch works once, hence a new one per round.
    std::latch start(static_cast<std::ptrdiff_t>(endpoints.size()));
    // Elements of char are separate objects that threads may write side by side. A vector<bool>
    // packs its elements into shared words, which would make these writes a data race.
    std::vector<char> saved(endpoints.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      // `i` is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        saved[i] = Save(Config{.APIEndpoint = endpoints[i]}).has_value();
      });
    }
    // Must come before the assertions: they read what the threads wrote, and a failing one returns
    // from the test, where destroying an unjoined thread would end the process.
    for (auto& t : threads) t.join();
    // All four saves must succeed: one that has to wait for another may not fail because of it.
    ASSERT_EQ(std::count(saved.begin(), saved.end(), 1), std::ssize(endpoints)) << round;
    const std::string text = ReadFile(*ConfigPath());
    ASSERT_NE(
        std::find_if(endpoints.begin(), endpoints.end(),
                     [&](const std::string& e) { return text == "api_endpoint: " + e + "\n"; }),
        endpoints.end())
        << "round " << round << ": " << text.size() << " bytes";
  }
}

TEST_F(ConfigTest, SaveErrors) {
  enum class Setup { kHomeUnset, kHomeEmpty, kDirIsFile, kFileIsDir, kFileIsFifo };
  static const struct {
    const char* name;
    Setup setup;
    const char* want;  // "%" stands for the home directory
  } kCases[] = {
      {"home unset", Setup::kHomeUnset, "$HOME is not defined"},
      {"home empty", Setup::kHomeEmpty, "$HOME is not defined"},
      {"directory is a file", Setup::kDirIsFile, "mkdir %/.skyvane: Not a directory"},
      {"file is a directory", Setup::kFileIsDir, "open %/.skyvane/config.yaml: Is a directory"},
      {"file is a named pipe", Setup::kFileIsFifo,
       "open %/.skyvane/config.yaml: not a regular file"},
  };
  for (const auto& c : kCases) {
    fs::path home = NewHome(c.name);
    std::optional<test::NamedPipe> fifo;
    switch (c.setup) {
      case Setup::kHomeUnset:
        unsetenv("HOME");
        break;
      case Setup::kHomeEmpty:
        setenv("HOME", "", 1);
        break;
      case Setup::kDirIsFile:
        // Takes the place of the directory, so creating it fails. The content is compared
        // afterwards to show that the failed save left the file alone.
        WriteFile(home / ".skyvane", "keep");
        break;
      case Setup::kFileIsDir:
        fs::create_directories(home / ".skyvane" / "config.yaml");
        break;
      case Setup::kFileIsFifo:
        // Nothing reads from it: opening it for writing must not wait.
        fifo.emplace(home / ".skyvane" / "config.yaml");
        break;
    }
    auto saved = Save(DefaultConfig());
    // Stops the test here if the save succeeded, since the lines below use the error.
    ASSERT_FALSE(saved.has_value()) << c.name;
    std::string want = c.want;
    // The home differs from row to row and run to run, so it is filled in here. Rows without "%"
    // are compared as they stand.
    if (auto at = want.find('%'); at != std::string::npos) want.replace(at, 1, home.string());
    EXPECT_EQ(saved.error().message(), want) << c.name;
    if (c.setup == Setup::kDirIsFile) {
      EXPECT_EQ(ReadFile(home / ".skyvane"), "keep") << c.name;
    }
    if (fifo) {
      EXPECT_FALSE(fifo->waited()) << c.name;
      // The refused save must not have removed the pipe or put a regular file in its place.
      EXPECT_TRUE(fs::is_fifo(fifo->path())) << c.name;
    }
  }
}

}  // namespace
}  // namespace skyvane::config
