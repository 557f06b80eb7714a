/*
 * Checks the retry policy from the bottom up, then the transport errors it depends on. The
 * parsing, classifying and pause functions get tables of inputs, with the clock and the jitter
 * passed in so that exact results can be compared. Attempts is then driven through its budget,
 * which includes one real pause. The last test runs HttpClient against local servers, because
 * Retryable can only judge a failure by the marks that the transport puts on its errors.
 */
#include "client/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/transport.h"
#include "support/raw_server.h"

namespace skyvane::client {
namespace {

using namespace std::chrono_literals;
using base::Error;
using test::RawReply;
using test::RawRequest;
using test::RawServer;

// A leading zero does not mean octal: "010" is 10 and "03" is 3. The 20-digit entry does not fit
// an int and must be refused like 11, not wrapped into range.
TEST(RetryPolicyTest, ParsesTheNumberOfRetries) {
  static const struct {
    const char* text;
    int retries;  // -1: refused
  } kCases[] = {
      {"", 0},    {"0", 0},    {"3", 3},    {"10", 10},  {"03", 3},
      {"x", -1},  {"-1", -1},  {"11", -1},  {" 3", -1},  {"3 ", -1},
      {"+3", -1}, {"3.0", -1}, {"010", 10}, {"1e1", -1}, {"99999999999999999999", -1},
  };
  for (const auto& c : kCases) {
    auto n = ParseRetries(c.text);
    if (c.retries < 0) {
      ASSERT_FALSE(n) << c.text;
      EXPECT_EQ(n.error().message(), std::string("invalid SKYVANE_RETRIES \"") + c.text +
                                         "\": want a whole number from 0 to 10");
    } else {
      ASSERT_TRUE(n) << c.text;
      EXPECT_EQ(*n, c.retries) << c.text;
    }
  }
}

TEST(RetryPolicyTest, ClassifiesFailures) {
  // The mark sits on the cause while the outer error is kRequestFailed, so Retryable has to look
  // through the chain rather than at the outermost kind.
  const Error never_sent =
      Error::WithCause("Post \"u\": refused", Error("refused", &kNeverSent), &kRequestFailed);
  const Error lost =
      Error::WithCause("Get \"u\": reset", Error("reset", &kConnectionLost), &kRequestFailed);
  const Error wrapped_lost = Error::Wrap("upload to OSS", Error::Wrap("upload request", lost));
  const Error unmarked("Get \"u\": SSL certificate problem", &kRequestFailed);
  // Carries no mark, so in the rows that use it the status alone decides, and under kIfNeverSent
  // even a 503 is refused.
  const Error platform("[UNAVAILABLE] busy");
  static const struct {
    const char* name;
    const Error* error;
    int status;
    bool safe, if_never_sent;
  } kCases[] = {
      {"never sent", &never_sent, 0, true, true},
      {"connection lost", &lost, 0, true, false},
      {"lost beneath contexts", &wrapped_lost, 0, true, false},
      {"certificate", &unmarked, 0, false, false},
      {"408", &platform, 408, true, false},
      {"429", &platform, 429, true, false},
      {"500", &platform, 500, true, false},
      {"502", &platform, 502, true, false},
      {"503", &platform, 503, true, false},
      {"504", &platform, 504, true, false},
      {"200, no success", &platform, 200, false, false},
      {"400", &platform, 400, false, false},
      {"401", &platform, 401, false, false},
      {"404", &platform, 404, false, false},
      {"501", &platform, 501, false, false},
      {"505", &platform, 505, false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Retryable(*c.error, c.status, Repeat::kSafe), c.safe) << c.name;
    EXPECT_EQ(Retryable(*c.error, c.status, Repeat::kIfNeverSent), c.if_never_sent) << c.name;
  }
  // Both upload contexts and the "Get" message are left out: the user sees the text of the marked
  // cause.
  EXPECT_EQ(FailureText(wrapped_lost, 0), "failed: reset");
  EXPECT_EQ(FailureText(platform, 503), "got status 503");
  EXPECT_EQ(FailureText(Error("a\nb"), 0), "failed: a b");
}

TEST(RetryPolicyTest, BackoffGrowsWithJitterUpToTheCap) {
  EXPECT_EQ(Backoff(1, 0.0), 750ms);
  EXPECT_EQ(Backoff(1, 0.5), 1000ms);
  EXPECT_EQ(Backoff(1, 1.0), 1250ms);
  EXPECT_EQ(Backoff(2, 0.0), 1500ms);
  EXPECT_EQ(Backoff(3, 1.0), 5000ms);
  for (int retry = 1; retry <= kMaxRetries; ++retry) {
    for (double jitter : {0.0, 0.3, 0.999, 1.0}) {
      const auto pause = Backoff(retry, jitter);
      // The lower bound is the jitter-free minimum until the cap takes over: 24 s at retry 6, but
      // 48 s at retry 7 becomes 30 s.
      EXPECT_GE(pause, std::min<std::chrono::milliseconds>(kMaxBackoff, 750ms * (1 << (retry - 1))))
          << retry;
      EXPECT_LE(pause, kMaxBackoff) << retry;
      EXPECT_LE(pause, 1250ms * (1 << (retry - 1))) << retry;
    }
  }
  EXPECT_EQ(Backoff(kMaxRetries, 0.0), kMaxBackoff);
}

// The clock is fixed at 08:49:30, so a date of 08:49:37 is 7 s away in each of the three forms.
// Digits too large to represent saturate at 1,000,000,000 s instead of failing.
TEST(RetryPolicyTest, ReadsRetryAfter) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 30s;
  static const struct {
    const char* value;
    std::optional<std::chrono::milliseconds> pause;
  } kCases[] = {
      {"2", 2s},
      {"0", 0s},
      {"120", 120s},
      {"99999999999999999999999", std::chrono::seconds(1'000'000'000)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 7s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 7s},
      {"Sun Nov  6 08:49:37 1994", 7s},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0s},  // passed
      {"Mon, 07 Nov 1994 08:49:30 GMT", 24h},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"2s", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.pause) << c.value;
  }
}

TEST(RetryPolicyTest, RetryAfterCountsFor429And503UpToAMinute) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(PauseBefore(1, 429, "2", now, 0.0), 2s);
  EXPECT_EQ(PauseBefore(1, 503, "0", now, 0.0), 0s);
  EXPECT_EQ(PauseBefore(1, 503, "3600", now, 0.0), kMaxRetryAfter);
  EXPECT_EQ(PauseBefore(1, 500, "5", now, 0.0), Backoff(1, 0.0));
  // "soon" does not parse, so the pause falls back to the backoff, 2 s here.
  EXPECT_EQ(PauseBefore(2, 429, "soon", now, 0.5), Backoff(2, 0.5));
  EXPECT_EQ(PauseBefore(1, 0, "", now, 1.0), Backoff(1, 1.0));
  // 1250 ms lies midway between two tenths and shows as the lower one.
  EXPECT_EQ(PauseText(1250ms), "1.2s");
  EXPECT_EQ(PauseText(60s), "60.0s");
}

TEST(RetryPolicyTest, AttemptsStopAtTheBudgetAndAtWhatIsNotRetried) {
  const Error never_sent("refused", &kNeverSent);
  Attempts none(0, Repeat::kSafe);
  EXPECT_FALSE(none.Again("GET /x", never_sent));

  Attempts one(1, Repeat::kIfNeverSent);
  // A refusal for the kind of failure leaves the budget untouched, which is why the next call may
  // still return true.
  EXPECT_FALSE(one.Again("POST /x", Error("[UNAVAILABLE] busy"), 503));
  // With status 0 there was no reply, so the Retry-After text is not consulted. This uses up the
  // single retry, and the same error is refused next time.
  EXPECT_TRUE(one.Again("POST /x", never_sent, 0, "ignored"));  // pauses about 1 s
  EXPECT_FALSE(one.Again("POST /x", never_sent));
}

// The transport tells a request that never left from one whose connection
// broke after it may have reached the peer.
TEST(RetryPolicyTest, TransportMarksHowFarACallGot) {
  RawServer peer([](const RawRequest& r) {
    if (r.request_line.starts_with("POST /reset")) return RawReply{"", RawReply::Then::kReset};
    return RawReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
  });
  int free_port = 0;
  {
    RawServer gone([](const RawRequest&) { return RawReply{}; });
    free_port = gone.port();
  }
  static const struct {
    const char* name;
    bool refused;  // to a port where nothing listens
    const char* path;
    bool never_sent, lost, ok;
  } kCases[] = {
      {"refused", true, "/x", true, false, false},
      {"reset after the request", false, "/reset", false, true, false},
      {"a reply", false, "/x", false, false, true},
  };
  for (const auto& c : kCases) {
    // A new client for each case starts with no open connections, so a failure cannot come from
    // one reused from an earlier case.
    HttpClient http(5s);
    Request request;
    request.method = "POST";
    request.url =
        c.refused ? "http://127.0.0.1:" + std::to_string(free_port) + c.path : peer.URL(c.path);
    request.body = std::string("{}");
    auto res = http.Do(request);
    // Must stop the test on a mismatch, since the lines below read the error of a result that has
    // to be a failure. The 404 counts as success here: Do returns any complete reply, whatever its
    // status.
    ASSERT_EQ(res.has_value(), c.ok) << c.name;
    if (res) continue;
    // Neither failure got as far as a reply's headers, so Do reports kRequestFailed and not
    // kReadFailed, with the mark found beside it.
    EXPECT_TRUE(res.error().Is(kRequestFailed)) << c.name;
    EXPECT_EQ(res.error().Is(kNeverSent), c.never_sent) << c.name << res.error().message();
    EXPECT_EQ(res.error().Is(kConnectionLost), c.lost) << c.name << res.error().message();
  }
}

}  // namespace
}  // namespace skyvane::client
