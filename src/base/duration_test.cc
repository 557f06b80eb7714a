#include "base/duration.h"

#include <gtest/gtest.h>

namespace skyvane::base {
namespace {

using std::chrono::milliseconds;

TEST(DurationTest, Parses) {
  static const struct {
    const char* text;
    std::int64_t ms;  // -1: refused
  } kCases[] = {
      {"90s", 90000},
      {"5m", 300000},
      {"1m30s", 90000},
      {"2h", 7200000},
      {"500ms", 500},
      {"1h1m1s1ms", 3661001},
      {"1s1s", 2000},
      {"007s", 7000},
      {"9223372036854775807ms", 9223372036854775807},
      {"", -1},
      {"60", -1},
      {"s", -1},
      {"-5s", -1},
      {"+5s", -1},
      {"1.5s", -1},
      {" 5s", -1},
      {"5s ", -1},
      {"5 s", -1},
      {"5S", -1},
      {"5sec", -1},
      {"5d", -1},
      {"5us", -1},
      {"0s", -1},
      {"0m0s", -1},
      {"9223372036854775808ms", -1},
      {"9999999999999h", -1},
      {"9223372036854775807ms1ms", -1},
  };
  for (const auto& c : kCases) {
    auto got = ParseDuration(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(got.has_value()) << '"' << c.text << "\" read as " << got->count();
    } else {
      ASSERT_TRUE(got.has_value()) << '"' << c.text << "\": " << got.error().message();
      EXPECT_EQ(got->count(), c.ms) << c.text;
    }
  }
}

TEST(DurationTest, FormatsInTheLargestWholeUnit) {
  static const struct {
    std::int64_t ms;
    const char* text;
  } kCases[] = {
      {60000, "1m"}, {90000, "90s"}, {3600000, "1h"}, {1500, "1500ms"}, {2000, "2s"}, {7, "7ms"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatDuration(milliseconds(c.ms)), c.text);
    EXPECT_EQ(ParseDuration(c.text).value_or(milliseconds(-1)).count(), c.ms) << c.text;
  }
}

}  // namespace
}  // namespace skyvane::base
