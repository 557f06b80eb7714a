// What the fuzz target bodies share: the check that ends a run on a broken
// property, and the table of targets that the libFuzzer mains and the
// regression test look bodies up in.
#ifndef SKYVANE_FUZZ_FUZZ_CHECK_H_
#define SKYVANE_FUZZ_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace skyvane::fuzz {

// Reports the failed condition with the current input's name (when the
// regression test set one) on standard error and aborts, which libFuzzer
// records as a crash and the regression test as a failure.
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

// Set by the regression test to the file it is feeding; shown by CheckFailed.
void SetCurrentInput(std::string_view name);

// True when all of `s` is valid UTF-8 as the JSON reader and writer take it.
bool ValidUtf8(std::string_view s);

#define FUZZ_CHECK(cond)                                                  \
  do {                                                                    \
    if (!(cond)) ::skyvane::fuzz::CheckFailed(#cond, __FILE__, __LINE__); \
  } while (false)

// A target body: takes any bytes, returns 0, aborts through FUZZ_CHECK when
// a property does not hold.
using TargetFn = int (*)(const std::uint8_t* data, std::size_t size);

int FuzzJson(const std::uint8_t* data, std::size_t size);
int FuzzEnvelope(const std::uint8_t* data, std::size_t size);
int FuzzCredential(const std::uint8_t* data, std::size_t size);
int FuzzConfig(const std::uint8_t* data, std::size_t size);
int FuzzValues(const std::uint8_t* data, std::size_t size);
int FuzzRfc3339(const std::uint8_t* data, std::size_t size);
int FuzzProxy(const std::uint8_t* data, std::size_t size);
int FuzzQuote(const std::uint8_t* data, std::size_t size);
int FuzzZip(const std::uint8_t* data, std::size_t size);
int FuzzGzip(const std::uint8_t* data, std::size_t size);
int FuzzMask(const std::uint8_t* data, std::size_t size);

struct Target {
  const char* name;  // also the name of its corpus and regressions folders
  TargetFn fn;
};

// Every target (fuzz/run.sh keeps the same list, with each one's -max_len).
inline constexpr Target kTargets[] = {
    {"fuzz_json", &FuzzJson},
    {"fuzz_envelope", &FuzzEnvelope},
    {"fuzz_credential", &FuzzCredential},
    {"fuzz_config", &FuzzConfig},
    {"fuzz_values", &FuzzValues},
    {"fuzz_rfc3339", &FuzzRfc3339},
    {"fuzz_proxy", &FuzzProxy},
    {"fuzz_quote", &FuzzQuote},
    {"fuzz_zip", &FuzzZip},
    {"fuzz_gzip", &FuzzGzip},
    {"fuzz_mask", &FuzzMask},
};

// The target called `name`, or nullptr.
const Target* FindTarget(std::string_view name);

}  // namespace skyvane::fuzz

#endif  // SKYVANE_FUZZ_FUZZ_CHECK_H_
