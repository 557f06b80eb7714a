/*
 * Reads the system's real-time clock, as whole Unix seconds or as UTC text.
 */
#include "clock.h"

#include <time.h>

#include <cstdio>

namespace skyvane::emulator {

std::int64_t UnixNow() { return static_cast<std::int64_t>(time(nullptr)); }

std::string Rfc3339Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  // Nanoseconds divided by 1000 give six padded digits: 1234567 becomes .001234.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
  return buf;
}

}  // namespace skyvane::emulator
