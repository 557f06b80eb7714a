// The first half of the commands that send a project: package it, then
// upload the archive, showing both on the terminal.
#ifndef SKYVANE_CMD_UPLOAD_SOURCE_H_
#define SKYVANE_CMD_UPLOAD_SOURCE_H_

#include <functional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "client/client.h"
#include "packager/packager.h"

namespace skyvane::cmd {

// Makes the archive with the given options and returns its path.
using PackageFunc = std::function<base::Result<std::string>(const packager::PackOptions&)>;

// A client for the command and the object key of the uploaded archive.
struct UploadedSource {
  client::Client client;
  std::string object_key;
};

// Refuses a malformed upload stall limit before anything is packaged or
// sent, makes the command's client, then prints "Packaging source code...",
// packages (progress on the next line), prints the uploading line, uploads
// the archive for `app_id` (progress after that text) and ends the line with
// "done". Errors: the stall limit's and the client's unchanged, "failed to
// package: %w", "failed to upload: %w".
base::Result<UploadedSource> PackageAndUpload(const std::string& app_id, std::ostream& out,
                                              const PackageFunc& package);

}  // namespace skyvane::cmd

#endif  // SKYVANE_CMD_UPLOAD_SOURCE_H_
