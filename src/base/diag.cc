/*
 * Keeps one process-wide record of the open session, its level and its start time, guarded by a
 * mutex. A Session enters itself there when built and clears the entry when destroyed; Trace and
 * Notice look it up and write through its stream. That stream passes bytes on while noting whether
 * the last one ended a line, which tells both when to break an open line first.
 */
#include "base/diag.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace skyvane::base::diag {
namespace {

struct State {
  std::mutex mu;
  // The open session, whose stream the lines go to; null outside one.
  Session* session = nullptr;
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

// LineBuf has no buffer of its own, so single characters arrive here one by one. End-of-file
// carries no character and leaves the flag alone.
Session::LineBuf::int_type Session::LineBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  at_line_start_ = traits_type::to_char_type(c) == '\n';
  return inner_->sputc(traits_type::to_char_type(c));
}

std::streamsize Session::LineBuf::xsputn(const char* s, std::streamsize n) {
  if (n > 0) at_line_start_ = s[n - 1] == '\n';
  return inner_->sputn(s, n);
}

Session::Session(std::ostream& err, Level level) : buf_(err.rdbuf()), stream_(&buf_) {
  // Written as `err` would be: flushed after each output when it is, and
  // flushing the stream it is tied to first (standard output for std::cerr).
  stream_.flags(err.flags());
  stream_.tie(err.tie());
  State& s = Get();
  std::lock_guard lock(s.mu);
  s.session = this;
  s.level = level;
  s.start = std::chrono::steady_clock::now();
}

Session::~Session() {
  // Flushed while the session is still registered and before the lock is taken.
  stream_.flush();
  State& s = Get();
  std::lock_guard lock(s.mu);
  s.session = nullptr;
  s.level = Level::kOff;
}

bool Tracing() {
  State& s = Get();
  std::lock_guard lock(s.mu);
  return s.session != nullptr && s.level != Level::kOff;
}

bool TracingAPI() {
  State& s = Get();
  std::lock_guard lock(s.mu);
  return s.session != nullptr && s.level == Level::kAPI;
}

std::string Seconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fs", seconds);
  return buf;
}

void Trace(std::string_view text) {
  State& s = Get();
  // Held until the line is written, so lines from several threads do not mix. The mutex is not
  // recursive: calling Tracing() from here would deadlock.
  std::lock_guard lock(s.mu);
  if (s.session == nullptr || s.level == Level::kOff) return;
  const double since =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
  const std::string head = std::string(kTracePrefix) + "+" + Seconds(since) + " ";
  std::string out;
  if (!s.session->at_line_start()) out += '\n';
  for (;;) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += head;
    out += line;
    out += '\n';
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
    // A final line break adds no empty line: "a\n" gives one line, "a\n\nb" three. An empty text
    // still gives one line with just the head.
    if (text.empty()) break;
  }
  s.session->stream() << out << std::flush;
}

void Notice(std::string_view text) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  if (s.session == nullptr) return;
  std::ostream& err = s.session->stream();
  if (!s.session->at_line_start()) err << '\n';
  err << "skyvane: " << text << '\n' << std::flush;
}

}  // namespace skyvane::base::diag
