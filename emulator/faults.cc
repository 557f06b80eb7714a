/*
 * Turns the text of fault rules into FaultRule values, then decides call by call which fault, if
 * any, applies. ParseFaultRule cuts the text at its colons and hands the pieces to ParseFault and
 * Rate, whose empty results it turns into messages. FaultInjector never changes its rules and
 * seed, so its mutex guards just the call counters and the stop flag. Decide hashes the seed, rule
 * index, kind and call number instead of drawing from a shared generator, and Hold waits on a
 * condition variable that Stop signals.
 */
#include "faults.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <locale>
#include <sstream>
#include <utility>

namespace skyvane::emulator {

using base::Fail;
using base::Result;

namespace {

// Indexed by the value of CallKind in both directions: CallKindName looks a name up, and
// ParseFaultRule casts the index it finds back to a kind. The order must therefore match the enum.
constexpr std::array<std::string_view, kCallKindCount> kKindNames = {
    "auth", "upload-url", "storage", "start", "status", "deployments", "database", "delete"};

constexpr std::int64_t kMaxDelayMs = 600 * 1000;
constexpr std::int64_t kMaxRetryAfterS = 86400;

// A whole number from 0 to `max`, every character a digit.
std::optional<std::int64_t> Whole(std::string_view text, std::int64_t max) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars takes a leading minus, so "-0" would pass as 0 without the check for it, and it
  // stops quietly at the first other character, so "7x" is caught by `end`. Overflow shows in
  // `ec`.
  if (text.empty() || text[0] == '-' || ec != std::errc() || end != text.data() + text.size() ||
      v > max) {
    return std::nullopt;
  }
  return v;
}

std::optional<double> Rate(std::string_view text) {
  bool percent = text.ends_with('%');
  if (percent) text.remove_suffix(1);
  // Digits with at most one point: no sign, exponent, "inf" or "nan".
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos ||
      text == ".") {
    return std::nullopt;
  }
  // Read in the classic locale, so that the point is '.' whatever the
  // environment sets (std::from_chars for double is not in every standard
  // library yet).
  double v = 0;
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  in >> v;
  // "1.2.3" passes the character check above; the number read ends at the second point, and the
  // leftover text refuses it here.
  if (in.fail() || in.peek() != EOF) return std::nullopt;
  if (percent) v /= 100;
  // Checked after the division, so "100%" is the upper limit and "150%", now 1.5, is refused.
  if (v < 0 || v > 1) return std::nullopt;
  return v;
}

std::optional<Fault> ParseFault(std::string_view text) {
  Fault f;
  if (text == "503") {
    f.type = FaultType::k503;
  } else if (text.starts_with("503+retry-after=")) {
    auto s = Whole(text.substr(16), kMaxRetryAfterS);
    if (!s) return std::nullopt;
    f.type = FaultType::k503;
    f.retry_after_s = *s;
  } else if (text == "reset") {
    f.type = FaultType::kReset;
  } else if (text.starts_with("delay=")) {
    std::string_view d = text.substr(6);
    std::int64_t unit = 1;
    // Must come before the test for 's': "250ms" ends in 's' too and would be left as "250m".
    if (d.ends_with("ms")) {
      d.remove_suffix(2);
    } else if (d.ends_with('s')) {
      d.remove_suffix(1);
      unit = 1000;
    } else {
      return std::nullopt;
    }
    // The limit is scaled to the unit, 600 for seconds, so the product below stays within
    // kMaxDelayMs and cannot overflow.
    auto n = Whole(d, kMaxDelayMs / unit);
    if (!n) return std::nullopt;
    f.type = FaultType::kDelay;
    f.delay_ms = *n * unit;
  } else {
    return std::nullopt;
  }
  return f;
}

// SplitMix64's finaliser: every bit of the input moves every bit of the
// output.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

std::string_view CallKindName(CallKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

Result<FaultRule> ParseFaultRule(std::string_view text, std::string_view source) {
  auto fail = [&](const std::string& why) {
    return Fail(std::string(source) + " " + why + ", not \"" + std::string(text) + "\"");
  };
  std::size_t first = text.find(':');
  std::size_t last = text.rfind(':');
  // Equal positions mean a single colon. In "status:503:0.5" they are 6 and 10; further colons
  // would fall into the fault part, which ParseFault then refuses.
  if (first == std::string_view::npos || first == last) return fail("wants KIND:FAULT:RATE");
  std::string_view kind = text.substr(0, first);
  std::string_view fault = text.substr(first + 1, last - first - 1);
  std::string_view rate = text.substr(last + 1);
  FaultRule rule;
  if (kind != "all") {
    std::size_t i = 0;
    while (i < kKindNames.size() && kKindNames[i] != kind) ++i;
    if (i == kKindNames.size()) {
      std::string names;
      for (std::string_view n : kKindNames) names += std::string(n) + ", ";
      return fail("wants a KIND of " + names + "or all");
    }
    rule.kind = static_cast<CallKind>(i);
  }
  auto f = ParseFault(fault);
  if (!f) {
    return fail(
        "wants a FAULT of 503, 503+retry-after=SECONDS, reset or delay=DURATION (such as 250ms "
        "or 2s, at most 600s)");
  }
  rule.fault = *f;
  auto r = Rate(rate);
  if (!r) return fail("wants a RATE from 0 to 1 or from 0% to 100%");
  rule.rate = *r;
  return rule;
}

FaultInjector::FaultInjector(std::vector<FaultRule> rules, std::uint64_t seed)
    : rules_(std::move(rules)), seed_(seed) {}

Fault FaultInjector::Decide(CallKind kind) {
  if (rules_.empty()) return {};
  const auto k = static_cast<std::size_t>(kind);
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = calls_[k]++;
  }
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const FaultRule& rule = rules_[i];
    if (rule.kind && *rule.kind != kind) continue;
    // The rule index gives rules aimed at the same call separate draws, and the kind keeps two
    // kinds from faulting on the same call numbers. Reordering the rules thus changes the outcome
    // for a given seed.
    std::uint64_t h = Mix(Mix(Mix(Mix(seed_) ^ i) ^ k) ^ n);
    // 53 random bits as a fraction in [0, 1): a rate of 1 always fires,
    // one of 0 never.
    double u = static_cast<double>(h >> 11) * 0x1.0p-53;
    if (u < rule.rate) return rule.fault;
  }
  return {};
}

void FaultInjector::Hold(std::int64_t ms) {
  std::unique_lock lock(mu_);
  // The predicate ignores spurious wake-ups and returns at once if Stop() came earlier.
  stopped_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_; });
}

void FaultInjector::Stop() {
  {
    // Set under the lock, so that a Hold() between testing the flag and going to sleep cannot miss
    // the notification.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
}

}  // namespace skyvane::emulator
