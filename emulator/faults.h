// Faults injected into the emulator's replies (--fault, --fault-seed), so
// that a client's retries can be rehearsed against a failing platform.
//
// A rule "KIND:FAULT:RATE" aims at one kind of call (or all of them) and
// fires for a fraction RATE of its calls. The decision for the n-th call of
// a kind depends only on the seed, the rules and n: the same seed and the
// same calls of that kind give the same faults, however many calls of
// other kinds come between. Where several rules aim at a call, the first
// that fires, in the order given, decides; one fault per call.
#ifndef SKYVANE_EMULATOR_FAULTS_H_
#define SKYVANE_EMULATOR_FAULTS_H_

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skyvane::emulator {

// What a route or the storage does, as --fault names it. Sites and
// services are none of them and never faulted.
enum class CallKind {
  kAuth,         // sign-in, key fetch, key check
  kUploadUrl,    // upload-url
  kStorage,      // the PUT of an archive to its signed URL
  kStart,        // build and deploy starts
  kStatus,       // task polls
  kDeployments,  // the deployment list
  kDatabase,     // database get-or-create and read
  kDelete,       // app deletion
};
inline constexpr std::size_t kCallKindCount = 8;

// "auth", "upload-url", "storage", "start", "status", "deployments",
// "database", "delete", in the order of CallKind.
std::string_view CallKindName(CallKind kind);

enum class FaultType {
  kNone,
  k503,    // a 503 reply, with Retry-After when retry_after_s >= 0
  kReset,  // the connection reset before any byte of the reply
  kDelay,  // the call acts, and its reply is held back for delay_ms
};

struct Fault {
  FaultType type = FaultType::kNone;
  std::int64_t retry_after_s = -1;
  std::int64_t delay_ms = 0;
};

struct FaultRule {
  std::optional<CallKind> kind;  // none: every kind ("all")
  Fault fault;
  double rate = 0;  // 0..1
};

// Parses "KIND:FAULT:RATE": KIND one of the names above or "all"; FAULT
// "503", "503+retry-after=SECONDS" (0 to 86400), "reset" or
// "delay=DURATION" (a whole number of milliseconds with "ms" or of seconds
// with "s", at most 600 s); RATE a fraction from 0 to 1 ("0.25") or a
// percentage ("25%"). Errors are one-line texts that start with `source`.
base::Result<FaultRule> ParseFaultRule(std::string_view text, std::string_view source);

// The fault, if any, of each call, by the rules and a seed.
class FaultInjector {
 public:
  FaultInjector(std::vector<FaultRule> rules, std::uint64_t seed);

  bool empty() const { return rules_.empty(); }

  // The fault of the next call of `kind`. Thread-safe.
  Fault Decide(CallKind kind);

  // Waits `ms`, or less when Stop() comes first.
  void Hold(std::int64_t ms);
  // Ends every Hold() at once, now and later.
  void Stop();

 private:
  const std::vector<FaultRule> rules_;
  const std::uint64_t seed_;
  std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  std::array<std::uint64_t, kCallKindCount> calls_{};  // calls seen per kind
};

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_FAULTS_H_
