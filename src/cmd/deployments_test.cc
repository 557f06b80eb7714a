/*
 * Checks how LatestServiceURL picks an item and shapes its address, with a table of small lists
 * and one loop over it. The lists are built in place, so neither a client nor a reply to parse is
 * involved. Each row names the rule it pins down, and that name is printed when the row fails.
 */
#include "cmd/deployments.h"

#include <gtest/gtest.h>

namespace skyvane::cmd {
namespace {

// Two rows depend on the comparison being strictly greater. 12:00 at +02:00 and 10:00Z are the
// same instant, so the first item stays. The year 1 time does not exceed the starting best, so the
// unreadable item chosen before it stays too.
TEST(DeploymentsTest, ChoosesNewestOfTheKind) {
  using Items = std::vector<deploymentItem>;
  static const struct {
    const char* name;
    Items items;
    std::string kind;
    std::string url;  // or the error text
    // Says which of its two meanings the text above has: true for an address, false for an error
    // message.
    bool ok;
  } kCases[] = {
      {"empty list", {}, "frontend", "no frontend deployment found", false},
      {"only the other kind",
       {{"backend", "b.example", "2024-01-01T00:00:00Z"}},
       "frontend",
       "no frontend deployment found",
       false},
      {"kind is case-sensitive",
       {{"Frontend", "f.example", "2024-01-01T00:00:00Z"}},
       "frontend",
       "no frontend deployment found",
       false},
      {"older newer older",
       {{"frontend", "old1", "2024-01-01T00:00:00Z"},
        {"frontend", "new", "2024-03-01T00:00:00Z"},
        {"frontend", "old2", "2024-02-01T00:00:00Z"}},
       "frontend",
       "https://new",
       true},
      {"same instant, other offsets: first wins",
       {{"backend", "first", "2024-05-01T12:00:00+02:00"},
        {"backend", "second", "2024-05-01T10:00:00Z"}},
       "backend",
       "https://first",
       true},
      {"fraction orders",
       {{"backend", "a", "2024-05-01T10:00:00.1Z"}, {"backend", "b", "2024-05-01T10:00:00.2Z"}},
       "backend",
       "https://b",
       true},
      {"unparseable first is used alone",
       {{"frontend", "x", "yesterday"}, {"frontend", "y", ""}},
       "frontend",
       "https://x",
       true},
      {"valid time beats unparseable wherever it stands",
       {{"frontend", "x", "bad"}, {"frontend", "y", "2020-01-01T00:00:00Z"}},
       "frontend",
       "https://y",
       true},
      {"unparseable never replaces a valid one",
       {{"frontend", "y", "2020-01-01T00:00:00Z"}, {"frontend", "x", "bad"}},
       "frontend",
       "https://y",
       true},
      {"zero instant does not beat a chosen unparseable one",
       {{"frontend", "x", "bad"}, {"frontend", "y", "0001-01-01T00:00:00Z"}},
       "frontend",
       "https://x",
       true},
      {"newest has blank domain",
       {{"frontend", "old", "2024-01-01T00:00:00Z"}, {"frontend", " \t\n", "2024-02-01T00:00:00Z"}},
       "frontend",
       "no frontend deployment found",
       false},
      {"scheme kept",
       {{"frontend", " http://a.example/ \n", ""}},
       "frontend",
       "http://a.example/",
       true},
      {"https kept",
       {{"frontend", "https://a.example", ""}},
       "frontend",
       "https://a.example",
       true},
      {"capital scheme gets https",
       {{"frontend", "HTTPS://a.example", ""}},
       "frontend",
       "https://HTTPS://a.example",
       true},
      {"unicode blanks trimmed",
       {{"backend", "\u00a0api.example\u3000", ""}},
       "backend",
       "https://api.example",
       true},
  };
  for (const auto& c : kCases) {
    auto got = LatestServiceURL(c.items, c.kind);
    // This has to stop the test, because the next line reads the value or the error according to
    // c.ok, and only the one that matches the outcome is there to read. Later rows do not run
    // after such a failure.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    // A wrong text is only recorded, so the remaining rows still run.
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.url) << c.name;
  }
}

}  // namespace
}  // namespace skyvane::cmd
