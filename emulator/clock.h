// The emulator's clock: the time in seconds and as the platform's timestamps.
#ifndef SKYVANE_EMULATOR_CLOCK_H_
#define SKYVANE_EMULATOR_CLOCK_H_

#include <cstdint>
#include <string>

namespace skyvane::emulator {

// Seconds since the Unix epoch.
std::int64_t UnixNow();
// The current UTC time, e.g. "2026-01-02T03:04:05.123456Z".
std::string Rfc3339Now();

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_CLOCK_H_
