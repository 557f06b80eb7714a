// Sending a failed call again, when SKYVANE_RETRIES asks for it: which
// failures are worth another attempt, how long to pause before it, and the
// loop's bookkeeping with its notice on standard error.
//
// Unset, empty or 0, every call is made once, as without this file.
#ifndef SKYVANE_CLIENT_RETRY_H_
#define SKYVANE_CLIENT_RETRY_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skyvane::client {

inline constexpr char kRetriesVariable[] = "SKYVANE_RETRIES";
inline constexpr int kMaxRetries = 10;

// The number of retries `text` asks for (attempts = retries + 1): "" is 0;
// otherwise decimal digits only, from 0 to 10. Anything else fails with
//   invalid SKYVANE_RETRIES "TEXT": want a whole number from 0 to 10
base::Result<int> ParseRetries(std::string_view text);
// ParseRetries of the variable; unset is 0.
base::Result<int> RetriesFromEnvironment();

// How far a call may be repeated.
enum class Repeat {
  // Reads, and an upload that starts again from a fresh URL: every failure
  // of the connection and the statuses of RetryableStatus.
  kSafe,
  // A call that starts or changes something: only when it never left
  // (kNeverSent), since the platform may have acted on it.
  kIfNeverSent,
};

// 408, 429, 500, 502, 503 and 504.
bool RetryableStatus(int status);

// Whether a failed attempt is worth another: `error` is its error, `status`
// the status of the reply that came back with it (0 when none did). A
// reply's status counts only for kSafe calls.
bool Retryable(const base::Error& error, int status, Repeat repeat);

inline constexpr std::chrono::milliseconds kFirstBackoff = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kMaxBackoff = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kMaxRetryAfter = std::chrono::seconds(60);

// The pause before retry number `retry` (1 for the first): 1 s doubled for
// each retry before it, times 0.75 + `jitter` / 2 (`jitter` from 0 to 1, so
// 0.75 s to 1.25 s for the first), and never above kMaxBackoff.
std::chrono::milliseconds Backoff(int retry, double jitter);

// A Retry-After value as a pause from `now`: delta-seconds ("120"), or an
// HTTP date in the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT") or
// one of the obsolete RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime
// ("Sun Nov  6 08:49:37 1994") forms. A date that has passed is zero. Not
// capped (a huge number saturates); nullopt for anything else.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// The pause before retry `retry` after a reply of `status`: for 429 and 503
// the reply's Retry-After when it parses, at most kMaxRetryAfter; otherwise
// Backoff(retry, jitter).
std::chrono::milliseconds PauseBefore(int retry, int status, std::string_view retry_after,
                                      std::chrono::system_clock::time_point now, double jitter);

// `pause` as the notice shows it, in tenths of a second: "1.3s", "60.0s".
std::string PauseText(std::chrono::milliseconds pause);

// What a failed attempt tells the user: "got status 503" or "failed:
// REASON", the reason being the connection's (the kNeverSent or
// kConnectionLost mark's text), or else the error's own, on one line.
std::string FailureText(const base::Error& error, int status);

// The attempts of one call: at most `retries` after the first.
//
//   Attempts attempts(retries, Repeat::kSafe);
//   while (true) {
//     auto r = TryOnce(&status);
//     if (r || !attempts.Again("GET /api/v1/tasks/t", r.error(), status)) return r;
//   }
class Attempts {
 public:
  Attempts(int retries, Repeat repeat) : retries_(retries), repeat_(repeat) {}

  // After a failed attempt of the call named `what` ("GET /api/v1/tasks/t",
  // "upload to OSS": no URL query, no secret): when the budget allows
  // another and the failure is Retryable, writes the notice
  //   skyvane: WHAT got status 503; trying again in 1.3s (attempt 2 of 3)
  // and a trace line, pauses, and returns true. Otherwise returns false and
  // the caller hands the failure on.
  bool Again(std::string_view what, const base::Error& error, int status = 0,
             std::string_view retry_after = {});

 private:
  int retries_;
  Repeat repeat_;
  int made_ = 1;  // attempts made so far
};

}  // namespace skyvane::client

#endif  // SKYVANE_CLIENT_RETRY_H_
