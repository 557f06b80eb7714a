#include "client/masking.h"

#include <array>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "client/transport_errors.h"

namespace skyvane::client {

bool IsSecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "password",  "passwd",        "secret",     "token",       "api_key",
      "api-key",   "apikey",        "access_key", "private_key", "credential",
      "signature", "authorization", "cookie",     "session"};
  const std::string lower = base::AsciiLower(name);
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string MaskURL(std::string_view url) {
  std::string out = RedactQueryValues(url);
  // The user name as well as the password: RedactQueryValues has masked the
  // password already, so the user-info is "user:xxxxx" or "user".
  std::size_t start = out.find("://");
  if (start == std::string::npos) return out;
  start += 3;
  std::size_t end = out.find_first_of("/?#", start);
  if (end == std::string::npos) end = out.size();
  std::size_t at = out.rfind('@', end);
  if (at == std::string::npos || at < start) return out;
  std::string_view info = std::string_view(out).substr(start, at - start);
  std::string masked = kRedacted;
  if (info.find(':') != std::string_view::npos) masked += std::string(":") + kRedacted;
  return out.substr(0, start) + masked + out.substr(at);
}

std::string MaskText(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t blank = text.find_first_of(" \t\"'<>", i);
    if (blank == std::string_view::npos) blank = text.size();
    std::string_view word = text.substr(i, blank - i);
    if (word.find("://") != std::string_view::npos) {
      out += MaskURL(word);
    } else if (word.starts_with('/') && word.find('?') != std::string_view::npos) {
      out += RedactQueryValues(word);
    } else {
      out += word;
    }
    if (blank < text.size()) out += text[blank];
    i = blank + 1;
  }
  return out;
}

std::string MaskHeaderLine(std::string_view line) {
  std::size_t colon = line.find(':');
  // A request or status line: "GET /p?q HTTP/1.1", "HTTP/1.1 200 OK".
  if (colon == std::string_view::npos || line.find(' ') < colon) return MaskText(line);
  std::string_view name = line.substr(0, colon);
  if (IsSecretName(name)) return std::string(name) + ": " + kRedacted;
  return std::string(name) + ":" + MaskText(line.substr(colon + 1));
}

namespace {

void AppendMasked(const base::json::Value& v, std::string& out) {
  switch (v.kind()) {
    case base::json::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const base::json::Member& m : v.Members()) {
        if (!first) out += ',';
        first = false;
        const std::string name = m.name.String();
        out += base::json::Quote(name);
        out += ':';
        if (IsSecretName(name)) {
          out += std::string("\"") + kRedacted + "\"";
        } else {
          AppendMasked(m.value, out);
        }
      }
      out += '}';
      return;
    }
    case base::json::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const base::json::Value& e : v.Elements()) {
        if (!first) out += ',';
        first = false;
        AppendMasked(e, out);
      }
      out += ']';
      return;
    }
    case base::json::Kind::kString: {
      const std::string text = v.String();
      // A string that is a URL is masked as one, whatever it holds after
      // its scheme; one that only holds URLs, URL by URL.
      const std::size_t sep = text.find("://");
      const bool url = sep != std::string::npos && sep > 0 &&
                       text.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                           "0123456789+-.") == sep;
      out += base::json::Quote(url                        ? MaskURL(text)
                               : sep == std::string::npos ? text
                                                          : MaskText(text));
      return;
    }
    default:
      out += v.raw();
  }
}

}  // namespace

std::optional<std::string> MaskJSON(std::string_view json) {
  base::Result<base::json::Document> doc = base::json::Document::Parse(json);
  if (!doc) return std::nullopt;
  std::string out;
  out.reserve(json.size());
  AppendMasked(doc->root(), out);
  return out;
}

}  // namespace skyvane::client
