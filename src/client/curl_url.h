// One URL parsed by libcurl's URL interface, with the handle released when
// the object goes.
#ifndef SKYVANE_CLIENT_CURL_URL_H_
#define SKYVANE_CLIENT_CURL_URL_H_

#include <optional>
#include <string>

#include "client/curl_api.h"

namespace skyvane::client {

class CurlUrl {
 public:
  explicit CurlUrl(const CurlApi& api) : api_(api), handle_(api.url()) {}
  ~CurlUrl() {
    if (handle_ != nullptr) api_.url_cleanup(handle_);
  }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // False when curl could not allocate the handle.
  explicit operator bool() const { return handle_ != nullptr; }

  // Parses `url` as the whole URL. REQUIRES: the handle exists.
  CURLUcode Set(const std::string& url) {
    return api_.url_set(handle_, CURLUPART_URL, url.c_str(), 0);
  }

  // One part of the parsed URL (`flags` as for curl_url_get), or nothing
  // when curl has none to give.
  std::optional<std::string> Part(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (api_.url_get(handle_, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    api_.free(out);
    return s;
  }

 private:
  const CurlApi& api_;
  CURLU* handle_;
};

}  // namespace skyvane::client

#endif  // SKYVANE_CLIENT_CURL_URL_H_
