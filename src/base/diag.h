// What a run tells about itself on standard error beyond its specified texts:
// the trace that SKYVANE_DEBUG switches on, and notices (a call being tried
// again) that are written whatever the trace's level.
//
// Nothing here reaches standard output. Callers mask secrets before they hand
// a text over; this layer writes what it is given.
#ifndef SKYVANE_BASE_DIAG_H_
#define SKYVANE_BASE_DIAG_H_

#include <memory>
#include <ostream>
#include <streambuf>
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

// A run's diagnostics, from construction to destruction: trace lines and
// notices go to `err` (the run's standard error) at `level`, and the clock
// that trace lines show starts. Everything else the run writes to standard
// error goes through stream(), which passes it on unchanged and remembers
// whether it ended a line: a trace line that comes while a line is open (a
// prompt waiting on piped input) starts on a line of its own. Without a
// session nothing is written. One at a time.
class Session {
 public:
  Session(std::ostream& err, Level level);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::ostream& stream() { return stream_; }
  // Whether what went through stream() so far ended a line.
  bool at_line_start() const { return buf_.at_line_start(); }

 private:
  class LineBuf : public std::streambuf {
   public:
    explicit LineBuf(std::streambuf* inner) : inner_(inner) {}
    bool at_line_start() const { return at_line_start_; }

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override { return inner_->pubsync(); }

   private:
    std::streambuf* inner_;
    bool at_line_start_ = true;
  };

  LineBuf buf_;
  std::ostream stream_;
};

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
