/*
 * Checks ParseRFC3339 with two tables, one of texts it must accept and one of texts it must
 * refuse. Accepted rows carry the exact seconds and nanoseconds expected, while refused rows only
 * need to give no value. Failure messages show the row's name or its text, so a new case needs
 * just a new row.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace skyvane::base {
namespace {

TEST(Rfc3339Test, ParsesConformantStampsAsAbsoluteInstants) {
  // The two offset rows and the utc row name one instant: 12:00 at +02:00 and 05:30 at -04:30 are
  // both 10:00 UTC. The leap second row expects the same value as midnight on 2017-01-01.
  static const struct {
    const char* name;
    const char* text;
    std::int64_t seconds;
    std::int32_t nanos;
  } kCases[] = {
      {"epoch", "1970-01-01T00:00:00Z", 0, 0},
      {"lower-case t and z", "1970-01-01t00:00:01z", 1, 0},
      {"positive offset", "2024-05-01T12:00:00+02:00", 1714557600, 0},
      {"negative offset", "2024-05-01T05:30:00-04:30", 1714557600, 0},
      {"utc", "2024-05-01T10:00:00Z", 1714557600, 0},
      {"fraction", "2024-05-01T10:00:00.5Z", 1714557600, 500000000},
      {"long fraction truncated", "2024-05-01T10:00:00.1234567891Z", 1714557600, 123456789},
      {"leap day", "2024-02-29T00:00:00Z", 1709164800, 0},
      {"leap second", "2016-12-31T23:59:60Z", 1483228800, 0},
      {"before epoch", "1969-12-31T23:59:59Z", -1, 0},
  };
  for (const auto& c : kCases) {
    auto t = ParseRFC3339(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference `t`.
    ASSERT_TRUE(t.has_value()) << c.name;
    EXPECT_EQ(t->seconds, c.seconds) << c.name;
    EXPECT_EQ(t->nanos, c.nanos) << c.name;
  }
  // An empty optional never equals an Instant, so this also fails when the text is refused.
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z"), MinInstant());
  // Both stamps share the same second, so the nanoseconds alone decide the order.
  EXPECT_LT(*ParseRFC3339("2024-05-01T10:00:00.1Z"), *ParseRFC3339("2024-05-01T10:00:00.2Z"));
}

TEST(Rfc3339Test, RefusesEverythingElse) {
  static const char* const kCases[] = {
      "",
      "2024-05-01",
      "2024-05-01T10:00:00",        // no zone
      "2024-05-01 10:00:00Z",       // blank instead of T
      "2024-5-01T10:00:00Z",        // one-digit month
      "2024-05-01T1:00:00Z",        // one-digit hour
      "2024-13-01T10:00:00Z",       // month 13
      "2023-02-29T10:00:00Z",       // not a leap year
      "2024-04-31T10:00:00Z",       // April 31st
      "2024-05-01T24:00:00Z",       // hour 24
      "2024-05-01T10:60:00Z",       // minute 60
      "2024-05-01T10:00:61Z",       // second 61
      "2024-05-01T10:00:00.Z",      // empty fraction
      "2024-05-01T10:00:00+0200",   // offset without colon
      "2024-05-01T10:00:00+02:60",  // offset minutes 60
      "2024-05-01T10:00:00+24:00",  // offset hours 24
      "2024-05-01T10:00:00Z ",      // trailing blank
      " 2024-05-01T10:00:00Z",      // leading blank
      "2024-05-01T10:00:00ZZ",
      "2024-05-01T10:00:00+02:00x",
      "2024-05-01T10:00:00+02",
  };
  for (const char* text : kCases) EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
}

}  // namespace
}  // namespace skyvane::base
