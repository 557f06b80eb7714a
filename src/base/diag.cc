#include "base/diag.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace skyvane::base::diag {
namespace {

struct State {
  std::mutex mu;
  std::ostream* err = nullptr;
  Level level = Level::kOff;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

State& Get() {
  static State state;
  return state;
}

}  // namespace

Level LevelFromEnv() {
  const char* v = std::getenv("SKYVANE_DEBUG");
  if (v == nullptr) return Level::kOff;
  std::string_view value(v);
  if (value.empty() || value == "0") return Level::kOff;
  if (value == "api") return Level::kAPI;
  return Level::kTrace;
}

void Start(std::ostream* err, Level level) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  s.err = err;
  s.level = level;
  s.start = std::chrono::steady_clock::now();
}

void Stop() {
  State& s = Get();
  std::lock_guard lock(s.mu);
  s.err = nullptr;
  s.level = Level::kOff;
}

bool Tracing() {
  State& s = Get();
  std::lock_guard lock(s.mu);
  return s.err != nullptr && s.level != Level::kOff;
}

bool TracingAPI() {
  State& s = Get();
  std::lock_guard lock(s.mu);
  return s.err != nullptr && s.level == Level::kAPI;
}

std::string Seconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fs", seconds);
  return buf;
}

void Trace(std::string_view text) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  if (s.err == nullptr || s.level == Level::kOff) return;
  const double since =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
  const std::string head = std::string(kTracePrefix) + "+" + Seconds(since) + " ";
  std::string out;
  for (;;) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += head;
    out += line;
    out += '\n';
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
    if (text.empty()) break;
  }
  *s.err << out;
  s.err->flush();
}

void Notice(std::string_view text) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  if (s.err == nullptr) return;
  *s.err << "skyvane: " << text << '\n';
  s.err->flush();
}

}  // namespace skyvane::base::diag
