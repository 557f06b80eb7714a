// A live line of progress on standard error while the archive is made and
// sent: only at a terminal that can move the cursor, only for work that
// lasts, and gone without a trace before the next line of output.
#ifndef SKYVANE_CMD_PROGRESS_H_
#define SKYVANE_CMD_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "packager/packager.h"
#include "uploader/uploader.h"

namespace skyvane::cmd {

// Draws on standard error (file descriptor 2, written directly). Enabled
// when it is a terminal and TERM is set and not "dumb". Nothing is drawn
// before half a second has passed since construction, and then at most ten
// times a second. The line is drawn from where the cursor stands and the
// cursor is moved back there, so text already on the line (the first
// `reserved` columns) stays; it is cut to fit the terminal's width.
// Clear() (also run on destruction) erases what was drawn and leaves the
// cursor where it was before the first draw; when nothing was drawn it
// writes nothing.
class ProgressLine {
 public:
  explicit ProgressLine(std::size_t reserved);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_; }
  // Redraws with text(elapsed) when a redraw is due.
  void Update(const std::function<std::string(std::chrono::duration<double>)>& text);
  void Clear();

 private:
  bool enabled_;
  std::size_t reserved_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  bool drawn_ = false;
};

// The line the upload's progress follows, which stays on standard output.
inline constexpr std::string_view kUploadingLine = "Uploading to cloud storage... ";

// Archiving options that show the packaging on `line`.
packager::PackOptions PackagingOnLine(ProgressLine& line);
// An upload observer that shows the upload on `line`.
uploader::ProgressFn UploadOnLine(ProgressLine& line);

// "0 B", "512 B", "1.5 kB", "12.3 MB", "1.2 GB" (powers of 1000).
std::string FormatBytes(std::uint64_t n);
// "Packaging: 1234 files, 56.7 MB, 12.3 MB/s".
std::string PackagingProgress(std::uint64_t files, std::uint64_t bytes, double seconds);
// "45.2 MB / 300.0 MB  15%  10.1 MB/s  0:25 left".
std::string UploadProgress(std::uint64_t sent, std::uint64_t total, double seconds);

}  // namespace skyvane::cmd

#endif  // SKYVANE_CMD_PROGRESS_H_
