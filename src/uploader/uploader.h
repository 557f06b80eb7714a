// Putting a source archive into the platform's object storage: a pre-signed
// upload URL from the API, then one streamed PUT of the file to it.
#ifndef SKYVANE_UPLOADER_UPLOADER_H_
#define SKYVANE_UPLOADER_UPLOADER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json_records.h"
#include "client/client.h"
#include "client/transport.h"

namespace skyvane::uploader {

// The data of the upload URL reply.
struct uploadURLResponse {
  std::string UploadURL;
  std::string ObjectKey;
  std::int64_t Expiry = 0;  // read, not used
  void DeclareFields(base::json::Fields& f) {
    f.Text("upload_url", &UploadURL).Text("object_key", &ObjectKey).Int("expiry", &Expiry);
  }
};

// Asks for an upload URL for `app_id` through `client` (with its key and its
// time limit), sends the archive there and returns the object key the
// platform will find it under (empty when the reply names none). Errors:
// "get upload URL: %w", "parse upload URL response: %w", "upload to OSS: %w",
// and the error of UploadStallLimit() unchanged, before the URL is asked for;
// the limit it reads is the one the upload keeps to.
// The archive is neither changed nor removed.
// With the client's retries() (retry.h), a failed upload, the URL request
// included, is made again as a whole (Repeat::kSafe): a fresh URL, then the
// whole archive from the file; the error is then the last attempt's.
// `on_progress`, when given, is called with the bytes handed to the
// connection so far and the archive's size, as the upload goes on (from
// the start again should the body be sent anew).
using ProgressFn = std::function<void(std::uint64_t sent, std::uint64_t total)>;
base::Result<std::string> Upload(client::Client& client, const std::string& app_id,
                                 const std::string& archive_path,
                                 const ProgressFn& on_progress = {});

// An upload fails once no byte has been sent or received for this long.
inline constexpr std::chrono::milliseconds kDefaultStallLimit = std::chrono::seconds(60);
inline constexpr const char* kStallLimitVariable = "SKYVANE_UPLOAD_STALL_TIMEOUT";

// The stall limit of uploads: SKYVANE_UPLOAD_STALL_TIMEOUT when it is set and
// not empty (a duration such as "90s", "5m" or "1m30s", base/duration.h),
// else kDefaultStallLimit. Any other value fails with
//   invalid SKYVANE_UPLOAD_STALL_TIMEOUT "VALUE": REASON
// The commands that upload read it before they package or send anything.
base::Result<std::chrono::milliseconds> UploadStallLimit();

// The most the storage's reply to the upload may hold, after decoding.
inline constexpr std::size_t kMaxStorageReplyBody = std::size_t{1} << 20;

// One PUT of the file at `path` to `url`, streamed from disk with its
// Content-Length and no header of ours (the URL carries the authorization),
// through SharedHTTPClient(). A 2xx status is success, its body read but not
// kept; any other fails with "OSS upload failed (status N): BODY", the body
// as received. A reply body of either kind past kMaxStorageReplyBody ends
// the upload with "upload request: reply larger than 1 MiB". Other errors:
// "open file: %w", "stat file: %w", "create request: %w", "upload request: %w"
// (also when nothing moves for `stall_limit`, the caller's UploadStallLimit():
// "upload request: Put \"URL\": stalled: nothing sent or received for 1m").
base::Result<void> uploadToOSS(const std::string& url, const std::string& path,
                               std::chrono::milliseconds stall_limit,
                               const ProgressFn& on_progress = {});

// The process-wide client of uploads: no overall time limit, so a large
// archive on a slow link is never cut off. Made on first use.
client::HttpClient& SharedHTTPClient();

}  // namespace skyvane::uploader

#endif  // SKYVANE_UPLOADER_UPLOADER_H_
