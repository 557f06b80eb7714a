/*
 * Runs ParseDuration over two tables: texts that must give an exact length, and texts that must
 * give nothing. A failed check prints its text, so a new case needs only a new entry.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace skyvane::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ParsesNumbersWithUnits) {
  static const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } kCases[] = {
      {"0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"10m", 10min},
      {"1h30m", 90min},
      {"1h30m15s", 5415s},
      {"250ms", 250ms},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2m0.5s", 120500ms},
      {"1s1s", 2s},  // repeated units add up
      {"0.001ms", 1000ns},
      {"1.0000000001s", 1000000000ns},  // below a nanosecond: dropped
      {"2562047h", 2562047h},           // the largest whole number of hours that fits
  };
  for (const auto& c : kCases) {
    auto got = ParseDuration(c.text);
    // Ends the test on an empty result, since the next line dereferences it.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DurationTest, RefusesOtherForms) {
  // A unit runs up to the next digit or point, so "1hm" fails on the unit "hm" and "1h 30m" on "h
  // ". "2562048h" is one hour past the limit, and the twenty nines overflow while the digits are
  // read.
  for (const char* text : {"", "10", "s", ".", ".s", "1.5", "-1s", "+1s", " 1s", "1s ", "1 s",
                           "1d", "1us", "1S", "1H", "1hm", "1h 30m", "1..5s", "2562048h",
                           "99999999999999999999s", "1e3s", "0x10s"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace skyvane::base
