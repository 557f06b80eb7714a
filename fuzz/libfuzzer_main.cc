// The libFuzzer entry point of one target; SKYVANE_FUZZ_TARGET names it
// (set per binary by the build).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const skyvane::fuzz::Target* target = [] {
    const skyvane::fuzz::Target* t = skyvane::fuzz::FindTarget(SKYVANE_FUZZ_TARGET);
    if (t == nullptr) {
      std::fprintf(stderr, "unknown fuzz target %s\n", SKYVANE_FUZZ_TARGET);
      std::abort();
    }
    return t;
  }();
  return target->fn(data, size);
}
