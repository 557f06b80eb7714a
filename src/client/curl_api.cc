#include "client/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <type_traits>

namespace skyvane::client {

#ifdef __APPLE__
const char* const kCurlLibrary = "libcurl.4.dylib";
#else
const char* const kCurlLibrary = "libcurl.so.4";
#endif

namespace {

std::string LoaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

// Fills `api` from the library, or returns why it could not.
base::Result<void> Load(CurlApi& api) {
  // Clear any earlier message so that the one read below is ours.
  (void)dlerror();
  // Never closed: handles and memory of the library stay in use until exit.
  void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return base::Fail("load libcurl: " + LoaderError());
  bool ok = true;
  std::string missing;
  auto resolve = [&](auto& fn, const char* name) {
    if (!ok) return;
    void* sym = dlsym(lib, name);
    if (sym == nullptr) {
      ok = false;
      missing = LoaderError();
      return;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  resolve(api.global_init, "curl_global_init");
  resolve(api.easy_init, "curl_easy_init");
  resolve(api.easy_cleanup, "curl_easy_cleanup");
  resolve(api.easy_reset, "curl_easy_reset");
  resolve(api.easy_setopt, "curl_easy_setopt");
  resolve(api.easy_getinfo, "curl_easy_getinfo");
  resolve(api.easy_perform, "curl_easy_perform");
  resolve(api.easy_strerror, "curl_easy_strerror");
  resolve(api.slist_append, "curl_slist_append");
  resolve(api.slist_free_all, "curl_slist_free_all");
  resolve(api.free, "curl_free");
  resolve(api.url, "curl_url");
  resolve(api.url_cleanup, "curl_url_cleanup");
  resolve(api.url_get, "curl_url_get");
  resolve(api.url_set, "curl_url_set");
  resolve(api.url_strerror, "curl_url_strerror");
  if (!ok) return base::Fail("load libcurl: " + missing);
  return {};
}

}  // namespace

base::Result<const CurlApi*> Curl() {
  static std::once_flag once;
  static CurlApi api{};
  static base::Result<void> loaded;
  std::call_once(once, [] { loaded = Load(api); });
  if (!loaded) return base::Fail(loaded.error());
  return &api;
}

}  // namespace skyvane::client
