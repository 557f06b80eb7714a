#include "uploader/uploader.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/json_records.h"

namespace skyvane::uploader {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;

client::HttpClient& SharedHTTPClient() {
  static client::HttpClient shared(std::chrono::milliseconds(0));
  return shared;
}

Result<void> uploadToOSS(const std::string& url, const std::string& path) {
  auto file = client::FileBody::Open(path);
  if (!file) {
    const char* step = file.error().Is(client::kStatFailed) ? "stat file" : "open file";
    return Fail(Error::Wrap(step, std::move(file.error())));
  }
  if (auto checked = client::CheckURLText(url); !checked) {
    return Fail(Error::Wrap("create request", std::move(checked.error())));
  }
  client::Request request;
  request.method = "PUT";
  request.url = url;
  request.body = file->get();
  auto response = SharedHTTPClient().Do(request);
  if (!response) return Fail(Error::Wrap("upload request", std::move(response.error())));
  if (response->status >= 200 && response->status <= 299) return {};
  return Fail("OSS upload failed (status " + std::to_string(response->status) +
              "): " + response->body);
}

Result<std::string> Upload(client::Client& client, const std::string& app_id,
                           const std::string& archive_path) {
  auto reply = client.Post("/api/v1/apps/" + app_id + "/upload-url", std::nullopt);
  if (!reply) return Fail(Error::Wrap("get upload URL", std::move(reply.error())));
  uploadURLResponse target;
  if (auto read = json::Read(reply->Data, target); !read) {
    return Fail(Error::Wrap("parse upload URL response", std::move(read.error())));
  }
  if (auto sent = uploadToOSS(target.UploadURL, archive_path); !sent) {
    return Fail(Error::Wrap("upload to OSS", std::move(sent.error())));
  }
  return target.ObjectKey;
}

}  // namespace skyvane::uploader
