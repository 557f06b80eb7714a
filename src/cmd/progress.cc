/*
 * Draws a short-lived progress text on standard error and builds the texts shown there.
 * PackagingOnLine and UploadOnLine wrap a ProgressLine in callbacks; each callback hands Update a
 * function, which is run only when a redraw is due, so frequent reports cost little. Update leaves
 * the cursor where the text began, and both the next redraw and Clear rely on that to erase the
 * old text.
 */
#include "cmd/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/files.h"

namespace skyvane::cmd {
namespace {

constexpr int kStderr = STDERR_FILENO;
constexpr auto kQuietStart = std::chrono::milliseconds(500);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

void WriteAll(std::string_view bytes) {
  base::WriteAll(kStderr, bytes);  // a progress line is not worth failing for
}

// Asked again at each draw, so a resized window is followed. The fallback of 80 also covers a
// terminal that reports zero columns.
std::size_t TerminalWidth() {
  winsize ws{};
  if (::ioctl(kStderr, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool ProgressWanted() {
  if (::isatty(kStderr) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

std::string Rate(std::uint64_t bytes, double seconds) {
  // Avoids a division by zero when no time has passed.
  if (seconds <= 0) return "-";
  return FormatBytes(static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds)) + "/s";
}

}  // namespace

ProgressLine::ProgressLine(std::size_t reserved)
    : enabled_(ProgressWanted()), reserved_(reserved), start_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Update(const std::function<std::string(std::chrono::duration<double>)>& text) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < kQuietStart) return;
  if (drawn_ && now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  std::string line = text(now - start_);
  // One column stays free, so that the cursor never waits at the margin to
  // wrap.
  const std::size_t width = TerminalWidth();
  // The comparison keeps the unsigned subtraction from wrapping. With 80 columns and 30 reserved,
  // 49 are left; with 20 columns the room is 0 and no text is drawn.
  const std::size_t room = width > reserved_ + 1 ? width - reserved_ - 1 : 0;
  // Cuts by bytes, which equals columns as long as the text is plain ASCII, as the texts built
  // below are.
  if (line.size() > room) line.resize(room);
  // The cursor already stands at the start of the old text, so erasing to the end of the line
  // removes all of it, even when the new text is shorter.
  std::string out = drawn_ ? "\033[K" : "";
  drawn_ = drawn_ || !line.empty();
  // An empty text must skip the move back, since terminals take a count of 0 as 1 and would step
  // into the reserved columns.
  if (!line.empty()) out += line + "\033[" + std::to_string(line.size()) + "D";
  WriteAll(out);
}

void ProgressLine::Clear() {
  if (!drawn_) return;
  // Reset so that a second Clear, such as the destructor's, writes nothing.
  drawn_ = false;
  WriteAll("\033[K");
}

packager::PackOptions PackagingOnLine(ProgressLine& line) {
  packager::PackOptions options;
  if (line.enabled()) {
    // The callback holds a reference, so the line must outlive the options. A disabled line leaves
    // the callback unset.
    options.on_progress = [&line](std::uint64_t files, std::uint64_t bytes) {
      line.Update([&](std::chrono::duration<double> t) {
        return PackagingProgress(files, bytes, t.count());
      });
    };
  }
  return options;
}

uploader::ProgressFn UploadOnLine(ProgressLine& line) {
  if (!line.enabled()) return {};
  return [&line](std::uint64_t sent, std::uint64_t total) {
    line.Update(
        [&](std::chrono::duration<double> t) { return UploadProgress(sent, total, t.count()); });
  };
}

std::string FormatBytes(std::uint64_t n) {
  if (n < 1000) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(n) / 1000;
  std::size_t unit = 0;
  // From 999.95 on, one decimal would round to 1000.0, so the next unit is taken: 999949 bytes
  // give "999.9 kB" and 999950 give "1.0 MB". The second condition keeps the index inside the
  // table.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

std::string PackagingProgress(std::uint64_t files, std::uint64_t bytes, double seconds) {
  return "Packaging: " + std::to_string(files) + (files == 1 ? " file, " : " files, ") +
         FormatBytes(bytes) + ", " + Rate(bytes, seconds);
}

std::string UploadProgress(std::uint64_t sent, std::uint64_t total, double seconds) {
  // The fraction is dropped, not rounded: 299 of 300 bytes show 99%. An empty upload counts as
  // complete, which also avoids dividing by zero.
  const unsigned percent =
      total == 0 ? 100 : static_cast<unsigned>(static_cast<double>(sent) * 100 / total);
  std::string line = FormatBytes(sent) + " / " + FormatBytes(total) + "  " +
                     std::to_string(percent) + "%  " + Rate(sent, seconds);
  // These conditions guard the division by sent and keep total - sent from wrapping below zero.
  if (sent > 0 && seconds > 0 && sent < total) {
    // Assumes the average speed so far holds: 45 MB of 300 MB in 9 s leaves 255 * 9 / 45 = 51 s,
    // shown as "0:51 left". An estimate of 3725 s is shown as "1:02:05 left".
    const double left = static_cast<double>(total - sent) * seconds / static_cast<double>(sent);
    const auto s = static_cast<std::uint64_t>(left + 0.5);
    char buf[48];
    if (s >= 3600) {
      std::snprintf(
          buf, sizeof buf, "  %llu:%02llu:%02llu left", static_cast<unsigned long long>(s / 3600),
          static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    } else {
      std::snprintf(buf, sizeof buf, "  %llu:%02llu left", static_cast<unsigned long long>(s / 60),
                    static_cast<unsigned long long>(s % 60));
    }
    line += buf;
  }
  return line;
}

}  // namespace skyvane::cmd
