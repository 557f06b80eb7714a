// Serving the files of a published frontend site. The routes of sites and
// services (GET /sites/{app}/..., /services/{app}/) are handlers of the Api
// (api.h), defined in sites.cc beside this.
#ifndef SKYVANE_EMULATOR_SITES_H_
#define SKYVANE_EMULATOR_SITES_H_

#include <httplib.h>

#include <string>
#include <string_view>

namespace skyvane::emulator {

// Answers a GET or HEAD for `rest` (the URL path below the site, already
// decoded; "" for the site root) from the directory `root`. Directories are
// answered with their index.html, or redirected to the path with a slash
// when `url_path` lacks it. Every component is opened without following
// links, `..` is refused, and only regular files are sent, so nothing
// outside `root` can be reached. Missing files give a 404 envelope. The
// file is streamed from disk in chunks, never held whole.
void ServeSiteFile(const std::string& root, const std::string& rest, const std::string& url_path,
                   httplib::Response& res);

// The Content-Type for a file name, by its extension.
std::string ContentTypeFor(std::string_view name);

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_SITES_H_
