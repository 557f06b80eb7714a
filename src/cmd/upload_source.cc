/*
 * Runs packaging and then upload as one sequence in which the first failure ends it, so a caller
 * gets a client and key only when both stages succeeded. The client made at the start serves the
 * upload and is then moved into the result. With tracing on, the progress callbacks are wrapped to
 * record counts as well, and each stage is timed from its own reset of the shared start time.
 */
#include "cmd/upload_source.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "base/diag.h"
#include "cmd/progress.h"
#include "cmd/root.h"
#include "uploader/uploader.h"

namespace skyvane::cmd {

using base::Error;
using base::Fail;
using base::Result;

namespace {

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

Result<UploadedSource> PackageAndUpload(const std::string& app_id, std::ostream& out,
                                        const PackageFunc& package) {
  // A malformed stall limit is refused before anything is packaged or sent.
  if (auto limit = uploader::UploadStallLimit(); !limit) return Fail(std::move(limit.error()));

  auto made = NewCommandClient();
  if (!made) return Fail(std::move(made.error()));
  client::Client& client = *made;

  using Clock = std::chrono::steady_clock;
  const bool tracing = base::diag::Tracing();
  out << "Packaging source code...\n" << std::flush;
  std::uint64_t files = 0, bytes_in = 0;
  Clock::time_point started = Clock::now();
  // The lambda is called on the spot, so its progress line is destroyed before the error return,
  // the trace or the next text.
  auto archive = [&] {
    ProgressLine progress(0);  // on the line after the one above
    packager::PackOptions options = PackagingOnLine(progress);
    if (tracing) {
      // The init capture moves the display callback out before the assignment replaces it, so the
      // wrapper can still call it.
      options.on_progress = [&files, &bytes_in, shown = std::move(options.on_progress)](
                                std::uint64_t f, std::uint64_t b) {
        files = f;
        bytes_in = b;
        if (shown) shown(f, b);
      };
    }
    return package(options);
  }();
  if (!archive) return Fail(Error::Wrap("failed to package", std::move(archive.error())));
  if (tracing) {
    struct stat st;
    // A failed stat is traced as 0 bytes out and does not stop the upload.
    const std::uint64_t bytes_out = ::stat(archive->c_str(), &st) == 0 ? st.st_size : 0;
    base::diag::Trace("archive: " + *archive + ": " + std::to_string(files) + " files, " +
                      std::to_string(bytes_in) + " B in, " + std::to_string(bytes_out) +
                      " B out, " + base::diag::Seconds(Seconds(Clock::now() - started)));
  }
  out << kUploadingLine << std::flush;
  std::uint64_t sent = 0;
  started = Clock::now();
  auto key = [&] {
    ProgressLine progress(kUploadingLine.size());  // after the text above
    uploader::ProgressFn shown = UploadOnLine(progress);
    if (!tracing) return uploader::Upload(client, app_id, *archive, shown);
    return uploader::Upload(client, app_id, *archive,
                            [&sent, &shown](std::uint64_t done, std::uint64_t total) {
                              sent = done;
                              if (shown) shown(done, total);
                            });
  }();
  // Traced before the error check, so a failed upload also reports the bytes last seen by the
  // callback.
  if (tracing) {
    const double seconds = Seconds(Clock::now() - started);
    base::diag::Trace(
        "upload: " + std::string(key ? "stored" : "failed") + ", " + std::to_string(sent) +
        " B of the archive sent in " + base::diag::Seconds(seconds) + " (" +
        FormatBytes(seconds > 0 ? static_cast<std::uint64_t>(sent / seconds) : sent) + "/s)");
  }
  if (!key) return Fail(Error::Wrap("failed to upload", std::move(key.error())));
  out << "done\n";
  return UploadedSource{std::move(client), std::move(*key)};
}

}  // namespace skyvane::cmd
