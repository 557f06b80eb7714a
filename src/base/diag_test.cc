#include "base/diag.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <sstream>

namespace skyvane::base::diag {
namespace {

TEST(DiagTest, LevelFromTheEnvironment) {
  static const struct {
    const char* value;  // nullptr: unset
    Level want;
  } kCases[] = {{nullptr, Level::kOff}, {"", Level::kOff},    {"0", Level::kOff},
                {"1", Level::kTrace},   {"api", Level::kAPI}, {"yes", Level::kTrace},
                {"API", Level::kTrace}};
  for (const auto& c : kCases) {
    if (c.value == nullptr) {
      unsetenv("SKYVANE_DEBUG");
    } else {
      setenv("SKYVANE_DEBUG", c.value, 1);
    }
    EXPECT_EQ(LevelFromEnv(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("SKYVANE_DEBUG");
}

// Trace lines start lines of their own with the prefix and the time, also
// after a prompt that left its line open and for every line of a text;
// notices come at every level; nothing comes outside a session.
TEST(DiagTest, LinesOfTheirOwn) {
  std::ostringstream err;
  {
    Session session(err, Level::kTrace);
    EXPECT_TRUE(Tracing());
    EXPECT_FALSE(TracingAPI());
    session.stream() << "Email: " << std::flush;
    Trace("one\ntwo");
    session.stream() << "after\n";
    Notice("retrying");
  }
  Trace("gone");
  Notice("gone");
  EXPECT_FALSE(Tracing());
  const std::regex want(
      "Email: \n"
      "skyvane debug: \\+[0-9]+\\.[0-9]{3}s one\n"
      "skyvane debug: \\+[0-9]+\\.[0-9]{3}s two\n"
      "after\n"
      "skyvane: retrying\n");
  EXPECT_TRUE(std::regex_match(err.str(), want)) << err.str();

  std::ostringstream quiet;
  {
    Session session(quiet, Level::kOff);
    Trace("hidden");
    Notice("shown");
    session.stream() << "text\n";
  }
  EXPECT_EQ(quiet.str(), "skyvane: shown\ntext\n");
}

}  // namespace
}  // namespace skyvane::base::diag
