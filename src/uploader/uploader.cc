#include "uploader/uploader.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/duration.h"
#include "base/json_records.h"
#include "base/text.h"
#include "client/retry.h"

namespace skyvane::uploader {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;

client::HttpClient& SharedHTTPClient() {
  // C++ initialises a local static once even when threads race to the first call. With no overall
  // limit here, it is the stall limit set on the request that ends a dead upload.
  static client::HttpClient shared(std::chrono::milliseconds(0));
  return shared;
}

Result<std::chrono::milliseconds> UploadStallLimit() {
  const char* value = std::getenv(kStallLimitVariable);
  if (value == nullptr || *value == '\0') return kDefaultStallLimit;
  auto limit = base::ParseDuration(value);
  if (!limit) {
    return Fail(std::string("invalid ") + kStallLimitVariable + " " + base::Quote(value) + ": " +
                limit.error().message());
  }
  return *limit;
}

namespace {

// A body that tells how much of it has been read.
class CountingBody : public client::BodySource {
 public:
  CountingBody(client::BodySource& inner, const ProgressFn& on_progress)
      : inner_(inner), on_progress_(on_progress) {}
  std::uint64_t Size() const override { return inner_.Size(); }
  Result<std::size_t> Read(char* buf, std::size_t len) override {
    auto got = inner_.Read(buf, len);
    // A failed read leaves the count as it was and reports nothing.
    if (got) {
      read_ += *got;
      on_progress_(read_, inner_.Size());
    }
    return got;
  }
  Result<void> Rewind() override {
    read_ = 0;
    return inner_.Rewind();
  }

 private:
  // Both are references, so the file body and the callback must outlive this object. In
  // uploadToOSS the file is declared before the wrapper and so destroyed after it.
  client::BodySource& inner_;
  const ProgressFn& on_progress_;
  std::uint64_t read_ = 0;
};

}  // namespace

namespace {

// uploadToOSS, leaving the storage's status and Retry-After in `failed` when
// it refused the upload.
Result<void> PutArchive(const std::string& url, const std::string& path,
                        std::chrono::milliseconds stall_limit, const ProgressFn& on_progress,
                        client::FailedReply* failed) {
  auto file = client::FileBody::Open(path);
  if (!file) {
    const char* step = file.error().Is(client::kStatFailed) ? "stat file" : "open file";
    return Fail(Error::Wrap(step, std::move(file.error())));
  }
  // The URL's query holds the storage's signature: errors mask its values.
  if (auto checked = client::CheckURLText(url, true); !checked) {
    return Fail(Error::Wrap("create request", std::move(checked.error())));
  }
  client::Request request;
  request.method = "PUT";
  request.url = url;
  std::optional<CountingBody> counted;
  if (on_progress) {
    request.body = &counted.emplace(**file, on_progress);
  } else {
    request.body = file->get();
  }
  request.stall_limit = stall_limit;
  // A redirect that would drop the archive (301, 302, 303) is the storage's
  // answer, not a way to success.
  request.keep_method = true;
  request.secret_query = true;
  // The storage answers with a short XML document at most; a 2xx body is
  // not looked at, but one that never ends must still end the upload.
  request.max_body = kMaxStorageReplyBody;
  request.drop_success_body = true;
  auto response = SharedHTTPClient().Do(request);
  if (!response) return Fail(Error::Wrap("upload request", std::move(response.error())));
  if (response->status >= 200 && response->status <= 299) return {};
  if (failed != nullptr) *failed = client::FailedReplyOf(*response);
  return Fail("OSS upload failed (status " + std::to_string(response->status) +
              "): " + response->body);
}

// One attempt of Upload: a fresh upload URL, then the whole archive. On
// failure `what` names the step that failed, for the retry notice.
Result<std::string> UploadOnce(client::Client& client, const std::string& app_id,
                               const std::string& archive_path,
                               std::chrono::milliseconds stall_limit, const ProgressFn& on_progress,
                               client::FailedReply* failed, std::string* what) {
  *what = "get upload URL";
  auto reply = client.RequestUploadURL(app_id, failed);
  if (!reply) return Fail(Error::Wrap("get upload URL", std::move(reply.error())));
  uploadURLResponse target;
  if (auto read = json::Read(*reply, target); !read) {
    return Fail(Error::Wrap("parse upload URL response", std::move(read.error())));
  }
  *what = "upload to OSS";
  if (auto sent = PutArchive(target.UploadURL, archive_path, stall_limit, on_progress, failed);
      !sent) {
    return Fail(Error::Wrap("upload to OSS", std::move(sent.error())));
  }
  return target.ObjectKey;
}

}  // namespace

Result<void> uploadToOSS(const std::string& url, const std::string& path,
                         std::chrono::milliseconds stall_limit, const ProgressFn& on_progress) {
  return PutArchive(url, path, stall_limit, on_progress, nullptr);
}

Result<std::string> Upload(client::Client& client, const std::string& app_id,
                           const std::string& archive_path, const ProgressFn& on_progress) {
  // Refused before the platform hands out a URL for an upload that would
  // not be made.
  auto stall_limit = UploadStallLimit();
  if (!stall_limit) return Fail(std::move(stall_limit.error()));
  // Each attempt asks for a URL of its own: one may be good for one PUT
  // only, or have expired during the pause.
  client::Attempts attempts(client.retries(), client::Repeat::kSafe);
  while (true) {
    client::FailedReply failed;
    std::string what;
    auto key = UploadOnce(client, app_id, archive_path, *stall_limit, on_progress, &failed, &what);
    if (key || !attempts.Again(what, key.error(), failed.status, failed.retry_after)) return key;
  }
}

}  // namespace skyvane::uploader
