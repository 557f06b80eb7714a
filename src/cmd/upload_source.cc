#include "cmd/upload_source.h"

#include <utility>

#include "cmd/progress.h"
#include "cmd/root.h"
#include "uploader/uploader.h"

namespace skyvane::cmd {

using base::Error;
using base::Fail;
using base::Result;

Result<UploadedSource> PackageAndUpload(const std::string& app_id, std::ostream& out,
                                        const PackageFunc& package) {
  // A malformed stall limit is refused before anything is packaged or sent.
  if (auto limit = uploader::UploadStallLimit(); !limit) return Fail(std::move(limit.error()));

  auto made = NewCommandClient();
  if (!made) return Fail(std::move(made.error()));
  client::Client& client = *made;

  out << "Packaging source code...\n" << std::flush;
  auto archive = [&] {
    ProgressLine progress(0);  // on the line after the one above
    return package(PackagingOnLine(progress));
  }();
  if (!archive) return Fail(Error::Wrap("failed to package", std::move(archive.error())));
  out << kUploadingLine << std::flush;
  auto key = [&] {
    ProgressLine progress(kUploadingLine.size());  // after the text above
    return uploader::Upload(client, app_id, *archive, UploadOnLine(progress));
  }();
  if (!key) return Fail(Error::Wrap("failed to upload", std::move(key.error())));
  out << "done\n";
  return UploadedSource{std::move(client), std::move(*key)};
}

}  // namespace skyvane::cmd
