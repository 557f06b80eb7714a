#include "options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace skyvane::emulator {
namespace {

Environment EnvOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(OptionsTest, ParsesBothSyntaxesAndFallsBackToTheEnvironment) {
  auto o = ParseOptions(
      {"--data-dir=d", "--listen", "[::1]:0", "--max-headers=7", "--no-postgres", "--account",
       "a@b.c:pw"},
      EnvOf({{"SKYVANE_EMULATOR_ACCOUNT", "x@y.z:other"}, {"SKYVANE_EMULATOR_API_KEY", "key1"}}));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->data_dir, "d");
  EXPECT_EQ(o->host, "::1");
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->max_headers, 7);
  EXPECT_TRUE(o->no_postgres);
  EXPECT_EQ(o->account_email, "a@b.c");  // the flag wins over the variable
  EXPECT_EQ(o->api_key, "key1");         // the variable stands in for the flag

  auto e = ParseOptions({"--data-dir", "d"}, EnvOf({{"SKYVANE_EMULATOR_ACCOUNT", ""}}));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_FALSE(e->account_email);  // an empty variable counts as unset

  auto h = ParseOptions({"--help"});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->help);
}

TEST(OptionsTest, EveryNumberHonoursItsRangeAndEveryOptionIsDocumented) {
  const Options defaults;
  std::string help = Help();
  for (const Option& opt : Declared()) {
    std::string name(opt.name);
    EXPECT_NE(help.find("  " + name + (opt.value.empty() ? "\n" : " " + std::string(opt.value))),
              std::string::npos)
        << name;
    EXPECT_EQ(Usage().find(name) != std::string::npos, opt.section == Section::kOptions) << name;
    if (opt.number == nullptr) continue;
    EXPECT_GE(defaults.*opt.number, opt.min) << name;
    EXPECT_LE(defaults.*opt.number, opt.max) << name;
    for (std::int64_t n : {opt.min, opt.max}) {
      auto o = ParseOptions({"--data-dir", "d", name, std::to_string(n)});
      ASSERT_TRUE(o) << name << " " << n << ": " << o.error().message();
      EXPECT_EQ((*o).*opt.number, n) << name;
    }
    for (const std::string& bad : std::vector<std::string>{std::to_string(opt.min - 1),
                                                           std::to_string(opt.max + 1), "1x", ""}) {
      auto o = ParseOptions({"--data-dir", "d", name + "=" + bad});
      ASSERT_FALSE(o) << name << " " << bad;
      EXPECT_EQ(o.error().message(), name + " wants an integer from " + std::to_string(opt.min) +
                                         " to " + std::to_string(opt.max) + ", not \"" + bad +
                                         "\"");
    }
  }
}

TEST(OptionsTest, RefusesMalformedCommandLines) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"--listen", "127.0.0.1:1"}, "--data-dir is required"},
      {{"--data-dir="}, "--data-dir must not be empty"},
      {{"--data-dir", "d", "--listen"}, "--listen needs a value"},
      {{"--data-dir", "d", "--listen", "8787"}, "--listen wants HOST:PORT"},
      {{"--data-dir", "d", "--run-build-commands=yes"}, "--run-build-commands takes no value"},
      {{"--data-dir", "d", "extra"}, "unknown argument \"extra\""},
      {{"--data-dir", "d", "--account", ":pw"},
       "--account wants EMAIL:PASSWORD with both parts non-empty"},
      {{"--data-dir", "d", "--account", "a:b", "--api-key", "k 1"},
       "--api-key wants a key without blanks"},
  };
  for (const auto& c : kCases) {
    auto o = ParseOptions(c.args);
    ASSERT_FALSE(o) << c.message;
    EXPECT_EQ(o.error().message(), c.message);
  }
}

}  // namespace
}  // namespace skyvane::emulator
