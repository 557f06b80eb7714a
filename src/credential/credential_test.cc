#include "credential/credential.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace skyvane::credential {
namespace {

TEST(CredentialTest, DecodesWhatUsersHaveOnDisk) {
  static const struct {
    const char* name;
    const char* text;
    const char* key;
    bool ok;
  } kCases[] = {
      {"written form", "{\n  \"api_key\": \"k1\"\n}", "k1", true},
      {"api_key wins over apiKey", R"({"apiKey":"b","api_key":"a"})", "a", true},
      {"apiKey when api_key is a number", R"({"api_key":5,"apiKey":"b"})", "b", true},
      {"apiKey when api_key is null", R"({"api_key":null,"apiKey":"b"})", "b", true},
      {"apiKey when api_key is an object", R"({"api_key":{"x":"y"},"apiKey":"b"})", "b", true},
      {"last duplicate wins", R"({"api_key":"a","api_key":"c"})", "c", true},
      {"names are case-sensitive", R"({"API_KEY":"a"})", "", true},
      {"extra members ignored", R"({"user":"u","api_key":" k "})", " k ", true},
      {"escapes decoded", R"({"api_key":"\u003c\u0026\u003e"})", "<&>", true},
      {"top-level null", "null", "", true},
      {"array", R"(["api_key"])", "", false},
      {"bare string", R"("k")", "", false},
      {"not json", "api_key = k", "", false},
      {"trailing bytes", R"({"api_key":"k"} x)", "", false},
  };
  for (const auto& c : kCases) {
    Credential cred;
    auto got = cred.UnmarshalJSON(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(cred.APIKey, c.key) << c.name;
    }
  }
}

TEST(CredentialTest, EncodesWithEscapes) {
  EXPECT_EQ((Credential{"a<b>&c"}).MarshalJSON(), R"({"api_key":"a\u003cb\u003e\u0026c"})");
  EXPECT_EQ((Credential{"q\"\\\n\x01\u2028"}).MarshalJSON(),
            R"({"api_key":"q\"\\\n\u0001\u2028"})");
  EXPECT_EQ((Credential{"bad\xff"}).MarshalJSON(), R"({"api_key":"bad\ufffd"})");
}

class CredentialFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("HOME");
    old_home_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
    // The files live under HOME here, whatever the developer's shell says.
    unsetenv("SKYVANE_CONFIG_DIR");
    old_mask_ = umask(022);
  }
  void TearDown() override {
    umask(old_mask_);
    setenv("HOME", old_home_.c_str(), 1);
  }
  static int Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  test::ScratchDir scratch_;
  std::string home_ = scratch_.path(), old_home_;
  mode_t old_mask_ = 022;
};

TEST_F(CredentialFileTest, SaveThenLoad) {
  const std::string path = home_ + "/.skyvane/credential.json";
  EXPECT_EQ(Load()->APIKey, "");  // no file
  ASSERT_TRUE(Save(Credential{""}));
  EXPECT_EQ(test::ReadFile(path), "{\n  \"api_key\": \"\"\n}");
  EXPECT_EQ(Mode(home_ + "/.skyvane"), 0700);
  EXPECT_EQ(Mode(path), 0600);

  chmod(path.c_str(), 0700);
  ASSERT_TRUE(Save(Credential{"  <key>&  "}));
  EXPECT_EQ(test::ReadFile(path), "{\n  \"api_key\": \"  \\u003ckey\\u003e\\u0026  \"\n}");
  EXPECT_EQ(Mode(path), 0700);  // an existing private file keeps its mode
  EXPECT_EQ(Load()->APIKey, "  <key>&  ");

  std::ofstream(path) << "{broken";
  EXPECT_EQ(Load()->APIKey, "");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(Load()->APIKey, "");
}

// A key file others may read (a restored backup, a copied home) is made
// private when a key is written into it, also through a link, which stays a
// link; the directory is left as it is.
TEST_F(CredentialFileTest, SaveTakesGroupAndOtherPermissionsOff) {
  static const struct {
    const char* name;
    int mode;      // the file's mode before
    bool linked;   // credential.json is a link to the file
    int expected;  // the file's mode after
  } kCases[] = {
      {"world-readable", 0644, false, 0600},
      {"group-readable", 0640, false, 0600},
      {"other-writable only", 0602, false, 0600},
      {"everything", 0777, false, 0600},
      {"owner only, kept", 0400, false, 0400},
      {"world-readable through a link", 0644, true, 0600},
  };
  const std::string dir = home_ + "/.skyvane";
  const std::string path = dir + "/credential.json";
  const std::string target = home_ + "/keys/skyvane.json";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(home_ + "/keys");
  chmod(dir.c_str(), 0755);
  for (const auto& c : kCases) {
    std::filesystem::remove(path);
    std::filesystem::remove(target);
    const std::string& file = c.linked ? target : path;
    std::ofstream(file) << "{\"api_key\": \"old key, rather long\"}";
    chmod(file.c_str(), static_cast<mode_t>(c.mode));
    if (c.linked) std::filesystem::create_symlink(target, path);

    ASSERT_TRUE(Save(Credential{"new"})) << c.name;
    EXPECT_EQ(test::ReadFile(file), "{\n  \"api_key\": \"new\"\n}") << c.name;
    EXPECT_EQ(Mode(file), c.expected) << c.name;
    EXPECT_EQ(std::filesystem::is_symlink(path), c.linked) << c.name;
    EXPECT_EQ(Mode(dir), 0755) << c.name;
  }
}

// Only a regular file of at most kMaxCredentialSize bytes is read; anything
// else holds no key, and reading it never waits (a named pipe has no writer).
TEST_F(CredentialFileTest, LoadReadsOnlyASmallRegularFile) {
  const std::string path = home_ + "/.skyvane/credential.json";
  // {"api_key":"k","pad":"xx..."}, `size` bytes long.
  auto padded = [](std::size_t size) {
    std::string text = R"({"api_key":"k","pad":")";
    text.append(size - text.size() - 2, 'x');
    return text + "\"}";
  };
  static const struct {
    const char* name;
    std::optional<std::size_t> size;  // a file of this size, or a named pipe
    const char* key;
  } kCases[] = {
      {"exactly the cap", kMaxCredentialSize, "k"},
      {"one byte over the cap", kMaxCredentialSize + 1, ""},
      {"named pipe", std::nullopt, ""},
  };
  for (const auto& c : kCases) {
    std::filesystem::remove(path);
    std::optional<test::NamedPipe> fifo;
    if (c.size) {
      test::WriteFile(path, padded(*c.size), 0600);
    } else {
      fifo.emplace(path);
    }
    EXPECT_EQ(Load()->APIKey, c.key) << c.name;
    EXPECT_FALSE(fifo && fifo->waited()) << c.name;
  }
}

// A named pipe in place of the file is refused at once, whether or not
// something reads from it, and stays a pipe.
TEST_F(CredentialFileTest, SaveRefusesANamedPipe) {
  const std::string path = home_ + "/.skyvane/credential.json";
  test::NamedPipe fifo(path);
  auto saved = Save(Credential{"k"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "open " + path + ": not a regular file");
  EXPECT_FALSE(fifo.waited());
  EXPECT_TRUE(std::filesystem::is_fifo(path));
}

// Sign-ins running at once each rewrite the key file. Afterwards it holds
// the whole key of one of them, never the start of one key and the end of
// another.
TEST_F(CredentialFileTest, SavesAtOnceLeaveOneWholeKey) {
  const std::vector<std::string> keys = {"a", std::string(10, 'K'), std::string(200, 'b'),
                                         std::string(3000, 'c')};
  const std::string path = home_ + "/.skyvane/credential.json";
  for (int round = 0; round < 300; ++round) {
    std::latch start(static_cast<std::ptrdiff_t>(keys.size()));
    std::vector<char> saved(keys.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        saved[i] = Save(Credential{keys[i]}).has_value();
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(std::count(saved.begin(), saved.end(), 1), std::ssize(keys)) << "round " << round;
    const std::string text = test::ReadFile(path);
    Credential loaded;
    const bool whole = loaded.UnmarshalJSON(text).has_value() &&
                       std::find(keys.begin(), keys.end(), loaded.APIKey) != keys.end();
    // The sizes only: the file holds a key.
    ASSERT_TRUE(whole) << "round " << round << ": " << text.size() << " bytes, not one whole key";
  }
}

TEST_F(CredentialFileTest, NoHome) {
  unsetenv("HOME");
  EXPECT_EQ(Load()->APIKey, "");
  auto saved = Save(Credential{"k"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "$HOME is not defined");
  setenv("HOME", "", 1);
  EXPECT_EQ(Save(Credential{"k"}).error().message(), "$HOME is not defined");
}

}  // namespace
}  // namespace skyvane::credential
