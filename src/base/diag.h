// What a run tells about itself on standard error beyond its specified texts:
// the trace that SKYVANE_DEBUG switches on, and notices (a call being tried
// again) that are written whatever the trace's level.
//
// Nothing here reaches standard output. Callers mask secrets before they hand
// a text over; this layer writes what it is given.
#ifndef SKYVANE_BASE_DIAG_H_
#define SKYVANE_BASE_DIAG_H_

#include <ostream>
#include <string>
#include <string_view>

namespace skyvane::base::diag {

enum class Level {
  kOff,
  // One line per event: files, endpoint, requests, archive, upload, retries.
  kTrace,
  // Also the request and reply headers and the JSON bodies of platform calls.
  kAPI,
};

// Every trace line starts with this, so that a log can be filtered.
inline constexpr std::string_view kTracePrefix = "skyvane debug: ";

// The level SKYVANE_DEBUG asks for: unset, empty or "0" is kOff, "api" is
// kAPI, any other value kTrace.
Level LevelFromEnv();

// Starts a run's diagnostics on `err` (the run's standard error) at `level`,
// and the clock that trace lines show. Until Start, and after Stop, nothing
// is written.
void Start(std::ostream* err, Level level);
void Stop();

bool Tracing();     // the level is kTrace or kAPI
bool TracingAPI();  // the level is kAPI

// When tracing, one line: kTracePrefix, the time since Start as "+1.234s",
// a blank and `text`. A line break inside `text` starts a new line with the
// same prefix, so that no line escapes a filter.
void Trace(std::string_view text);

// One line "skyvane: TEXT" on the run's standard error, at every level.
void Notice(std::string_view text);

// `seconds` as the trace shows durations: "0.250s", "12.000s".
std::string Seconds(double seconds);

}  // namespace skyvane::base::diag

#endif  // SKYVANE_BASE_DIAG_H_
