#include "client/retry.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/diag.h"
#include "base/text.h"
#include "client/transport.h"

namespace skyvane::client {

using base::Fail;
using base::Result;

Result<int> ParseRetries(std::string_view text) {
  if (text.empty()) return 0;
  int n = 0;
  bool ok = true;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = std::min(n * 10 + (c - '0'), kMaxRetries + 1);
  }
  if (!ok || n > kMaxRetries) {
    return Fail(std::string("invalid ") + kRetriesVariable + " " + base::Quote(text) +
                ": want a whole number from 0 to " + std::to_string(kMaxRetries));
  }
  return n;
}

Result<int> RetriesFromEnvironment() {
  const char* value = std::getenv(kRetriesVariable);
  return value == nullptr ? 0 : ParseRetries(value);
}

bool RetryableStatus(int status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

bool Retryable(const base::Error& error, int status, Repeat repeat) {
  if (error.Is(kNeverSent)) return true;
  if (repeat != Repeat::kSafe) return false;
  return error.Is(kConnectionLost) || RetryableStatus(status);
}

std::chrono::milliseconds Backoff(int retry, double jitter) {
  jitter = std::clamp(jitter, 0.0, 1.0);
  const int doublings = std::clamp(retry - 1, 0, 16);
  const double ms =
      static_cast<double>(kFirstBackoff.count()) * std::ldexp(1.0, doublings) * (0.75 + jitter / 2);
  return std::min(kMaxBackoff, std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

namespace {

// Reads an HTTP date piece by piece.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}
  bool Literal(std::string_view text) {
    if (!s_.starts_with(text)) return false;
    s_.remove_prefix(text.size());
    return true;
  }
  // Exactly `n` digits.
  bool Digits(std::size_t n, int* out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    *out = v;
    return true;
  }
  // One of `names`; its index.
  template <std::size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int* index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool AtEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool TimeOfDay(DateScanner& in, DateParts& d) {
  return in.Digits(2, &d.hour) && in.Literal(":") && in.Digits(2, &d.minute) && in.Literal(":") &&
         in.Digits(2, &d.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool IMFFixdate(std::string_view s, DateParts& d) {
  DateScanner in(s);
  int ignored = 0;
  return in.OneOf(kDays, &ignored) && in.Literal(", ") && in.Digits(2, &d.day) && in.Literal(" ") &&
         in.OneOf(kMonths, &d.month) && in.Literal(" ") && in.Digits(4, &d.year) &&
         in.Literal(" ") && TimeOfDay(in, d) && in.Literal(" GMT") && in.AtEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool RFC850Date(std::string_view s, DateParts& d) {
  DateScanner in(s);
  int ignored = 0;
  if (!(in.OneOf(kLongDays, &ignored) && in.Literal(", ") && in.Digits(2, &d.day) &&
        in.Literal("-") && in.OneOf(kMonths, &d.month) && in.Literal("-") &&
        in.Digits(2, &d.year) && in.Literal(" ") && TimeOfDay(in, d) && in.Literal(" GMT") &&
        in.AtEnd())) {
    return false;
  }
  d.year += d.year < 70 ? 2000 : 1900;
  return true;
}

// "Sun Nov  6 08:49:37 1994"
bool AsctimeDate(std::string_view s, DateParts& d) {
  DateScanner in(s);
  int ignored = 0;
  if (!(in.OneOf(kDays, &ignored) && in.Literal(" ") && in.OneOf(kMonths, &d.month) &&
        in.Literal(" "))) {
    return false;
  }
  if (!(in.Literal(" ") ? in.Digits(1, &d.day) : in.Digits(2, &d.day))) return false;
  return in.Literal(" ") && TimeOfDay(in, d) && in.Literal(" ") && in.Digits(4, &d.year) &&
         in.AtEnd();
}

std::optional<std::chrono::system_clock::time_point> HTTPDate(std::string_view s) {
  DateParts d;
  if (!IMFFixdate(s, d) && !RFC850Date(s, d) && !AsctimeDate(s, d)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(d.year),
                                        std::chrono::month(static_cast<unsigned>(d.month + 1)),
                                        std::chrono::day(static_cast<unsigned>(d.day))};
  if (!ymd.ok() || d.hour > 23 || d.minute > 59 || d.second > 60) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(d.hour) + std::chrono::minutes(d.minute) +
         std::chrono::seconds(d.second);
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now) {
  value = base::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    constexpr std::int64_t kHuge = 1'000'000'000;  // seconds; about 31 years
    std::int64_t seconds = 0;
    for (char c : value) seconds = std::min(kHuge, seconds * 10 + (c - '0'));
    return std::chrono::seconds(seconds);
  }
  auto at = HTTPDate(value);
  if (!at) return std::nullopt;
  if (*at <= now) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(*at - now);
}

std::chrono::milliseconds PauseBefore(int retry, int status, std::string_view retry_after,
                                      std::chrono::system_clock::time_point now, double jitter) {
  if (status == 429 || status == 503) {
    if (auto asked = ParseRetryAfter(retry_after, now)) return std::min(*asked, kMaxRetryAfter);
  }
  return Backoff(retry, jitter);
}

std::string PauseText(std::chrono::milliseconds pause) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(pause.count()) / 1000.0);
  return buf;
}

std::string FailureText(const base::Error& error, int status) {
  if (status != 0) return "got status " + std::to_string(status);
  const base::Error* shown = &error;
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == &kNeverSent || e->kind() == &kConnectionLost) {
      shown = e;
      break;
    }
  }
  std::string text = "failed: " + shown->message();
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

bool Attempts::Again(std::string_view what, const base::Error& error, int status,
                     std::string_view retry_after) {
  if (made_ > retries_ || !Retryable(error, status, repeat_)) return false;
  // Seeded from the clock and the process, not std::random_device: the
  // static C++ runtime's one needs a C library newer than the oldest this
  // program runs on, and a jitter needs only to differ between clients.
  static std::mt19937 random{[] {
    std::seed_seq seed{
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(getpid())};
    return std::mt19937(seed);
  }()};
  const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(random);
  const std::chrono::milliseconds pause =
      PauseBefore(made_, status, retry_after, std::chrono::system_clock::now(), jitter);
  const std::string failure = FailureText(error, status);
  const std::string attempt =
      "attempt " + std::to_string(made_ + 1) + " of " + std::to_string(retries_ + 1);
  base::diag::Notice(std::string(what) + " " + failure + "; trying again in " + PauseText(pause) +
                     " (" + attempt + ")");
  base::diag::Trace("retry: " + std::string(what) + " " + failure + "; pausing " +
                    base::diag::Seconds(static_cast<double>(pause.count()) / 1000.0) + " before " +
                    attempt);
  std::this_thread::sleep_for(pause);
  ++made_;
  return true;
}

}  // namespace skyvane::client
