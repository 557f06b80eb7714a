#include "sites.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "api.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "fs_util.h"
#include "server.h"

namespace skyvane::emulator {

namespace json = base::json;

namespace {

void NotFound(httplib::Response& res) {
  namespace json = base::json;
  res.status = 404;
  res.set_content(json::Write(json::Object{
                      {"data", nullptr},
                      {"error", json::Object{{"code", "NOT_FOUND"}, {"message", "file not found"}}},
                      {"success", false}}),
                  "application/json");
}

}  // namespace

std::string ContentTypeFor(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : kTypes) {
    // A name must be longer than the extension, so a file called just ".html" gets the fallback
    // type. The match is case-sensitive: "a.PNG" falls through too. "app.js.map" ends in ".map"
    // and is sent as JSON.
    if (name.size() > ext.size() && name.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

void ServeSiteFile(const std::string& root, const std::string& rest, const std::string& url_path,
                   httplib::Response& res) {
  auto parts = SplitRelativePath(rest);
  if (!parts) return NotFound(res);
  auto fd = OpenBelow(root, *parts);
  if (!fd) return NotFound(res);
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return NotFound(res);
  std::string name = parts->empty() ? std::string() : parts->back();
  if (S_ISDIR(st.st_mode)) {
    // Without the slash a browser resolves relative links one level too high: from /sites/a,
    // "x.css" would become /sites/x.css instead of /sites/a/x.css.
    if (!url_path.ends_with("/")) {
      res.status = 301;
      res.set_header("Location", url_path + "/");
      return;
    }
    // O_NONBLOCK keeps the open from waiting when index.html is a FIFO; the check for a regular
    // file below then refuses it.
    int index = openat(fd->get(), "index.html", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (index < 0) return NotFound(res);
    *fd = base::UniqueFd(index);
    // `st` still describes the directory here; the size and type used below must be those of the
    // index file.
    if (fstat(fd->get(), &st) != 0) return NotFound(res);
    name = "index.html";
  }
  if (!S_ISREG(st.st_mode)) return NotFound(res);
  // The file is sent in chunks as the connection takes them, so that a
  // large one costs no more memory than a small one; HEAD sends none.
  auto file = std::make_shared<base::UniqueFd>(std::move(*fd));
  res.status = 200;
  // The provider is stored in a copyable std::function, which cannot hold a move-only descriptor,
  // hence the shared pointer.
  res.set_content_provider(static_cast<std::size_t>(st.st_size), ContentTypeFor(name),
                           [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             char buf[64 * 1024];
                             // Each call sends at most 64 KiB from `offset`, and the library calls
                             // again for the rest: 150000 bytes go out as 65536, 65536 and 18928.
                             ssize_t n = base::PreadRetrying(file->get(), buf,
                                                             std::min(length, sizeof buf), offset);
                             // A file that shrank since it was measured ends the connection.
                             return n > 0 && sink.write(buf, static_cast<std::size_t>(n));
                           });
}

void Api::Site(Call& c, const std::vector<std::string>& seg) {
  if (seg.size() < 2 || !ValidAppId(seg[1])) {
    return ReplyError(c.res, 404, "NOT_FOUND", "no such site");
  }
  if (seg.size() == 2) {
    c.res.status = 301;
    c.res.set_header("Location", "/sites/" + seg[1] + "/");
    return;
  }
  std::string site;
  {
    std::lock_guard lock(ctx_.mu);
    auto it = ctx_.state.apps.find(seg[1]);
    if (it != ctx_.state.apps.end()) site = it->second.site;
  }
  if (site.empty()) return ReplyError(c.res, 404, "NOT_FOUND", "no site is published for this app");
  std::string rest = c.req.path.substr(std::strlen("/sites/") + seg[1].size() + 1);
  ServeSiteFile(ctx_.sites_dir + "/" + site, rest, c.req.path, c.res);
}

void Api::Service(Call& c, const std::vector<std::string>& seg) {
  if (seg.size() < 2 || !ValidAppId(seg[1]) || seg.size() > 3 ||
      (seg.size() == 3 && !seg[2].empty())) {
    return ReplyError(c.res, 404, "NOT_FOUND", "no such service");
  }
  std::lock_guard lock(ctx_.mu);
  auto it = ctx_.state.apps.find(seg[1]);
  if (it == ctx_.state.apps.end() || !it->second.has_backend) {
    return ReplyError(c.res, 404, "NOT_FOUND", "no service is deployed for this app");
  }
  json::Array names;
  for (const std::string& n : it->second.env_var_names) names.emplace_back(n);
  c.res.status = 200;
  c.res.set_content(json::Write(json::Object{{"app", seg[1]},
                                             {"image", it->second.image},
                                             {"port", it->second.port},
                                             {"env_var_names", std::move(names)}}),
                    "application/json");
}

}  // namespace skyvane::emulator
