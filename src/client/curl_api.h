// libcurl, loaded when the first request needs it rather than when the
// program starts. Linking it would make the dynamic loader map and relocate
// it and its thirty-odd dependencies (TLS, HTTP/2, Kerberos, LDAP, ...) on
// every run, including `version`, `help` and usage errors that never touch
// the network.
//
// curl's headers still give the types and constants; only the functions
// below are called, through this table.
#ifndef SKYVANE_CLIENT_CURL_API_H_
#define SKYVANE_CLIENT_CURL_API_H_

#include <curl/curl.h>

#include "base/error.h"

namespace skyvane::client {

// The libcurl functions this program calls. Every member is set.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
};

// The name the library is loaded by: "libcurl.so.4", on macOS
// "libcurl.4.dylib", found by the system's usual search.
extern const char* const kCurlLibrary;

// The table for the process. The first call loads the library and resolves
// every function, once, whichever thread gets there first; later calls
// return the same outcome. The library stays loaded until the process ends.
// Fails with "load libcurl: " + the loader's reason when the library cannot
// be loaded or lacks one of the functions. Does not initialise libcurl
// (curl_global_init is the transport's).
base::Result<const CurlApi*> Curl();

}  // namespace skyvane::client

#endif  // SKYVANE_CLIENT_CURL_API_H_
