#include "base/diag.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <string_view>

namespace skyvane::base::diag {
namespace {

// "skyvane debug: +S.MMMs " + text, for any whole S.
bool IsTraceLine(std::string_view line, std::string_view text) {
  constexpr std::string_view kHead = "skyvane debug: +";
  if (!line.starts_with(kHead)) return false;
  line.remove_prefix(kHead.size());
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0 || line.size() < digits + 6 || line[digits] != '.') return false;
  for (std::size_t i = digits + 1; i < digits + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return line.substr(digits + 4, 2) == "s " && line.substr(digits + 6) == text;
}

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
  std::istringstream lines(err.str());
  std::string line;
  const char* const want[] = {"Email: ", nullptr, nullptr, "after", "skyvane: retrying"};
  const char* const traced[] = {nullptr, "one", "two", nullptr, nullptr};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << err.str();
    if (want[i] != nullptr) {
      EXPECT_EQ(line, want[i]) << err.str();
    } else {
      EXPECT_TRUE(IsTraceLine(line, traced[i])) << line;
    }
  }
  EXPECT_FALSE(std::getline(lines, line)) << err.str();
  EXPECT_TRUE(err.str().ends_with("\n"));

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
