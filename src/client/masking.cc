#include "client/masking.h"

#include <array>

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

namespace {

std::string Replace(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t i = 0;;) {
    std::size_t at = text.find(from, i);
    if (at == std::string_view::npos) {
      out += text.substr(i);
      return out;
    }
    out += text.substr(i, at - i);
    out += to;
    i = at + from.size();
  }
}

}  // namespace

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

std::string MaskJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  // The last string that was a member name, and whether its value is masked.
  bool secret_value = false;
  std::size_t i = 0;
  auto skip_blanks = [&](std::size_t j) {
    while (j < json.size() &&
           (json[j] == ' ' || json[j] == '\t' || json[j] == '\n' || json[j] == '\r')) {
      ++j;
    }
    return j;
  };
  while (i < json.size()) {
    char c = json[i];
    if (c == '"') {
      // The string's end, past escapes.
      std::size_t j = i + 1;
      while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
      std::size_t end = std::min(j + 1, json.size());
      std::string_view raw = json.substr(i, end - i);
      std::string_view inner = raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : raw.substr(1);
      std::size_t next = skip_blanks(end);
      if (next < json.size() && json[next] == ':') {
        out += raw;
        secret_value = IsSecretName(inner);
      } else if (secret_value) {
        out += std::string("\"") + kRedacted + "\"";
        secret_value = false;
      } else if (inner.find("://") != std::string_view::npos) {
        // The JSON writer escapes "&" as \u0026: a query's pairs are told
        // apart by the character itself.
        std::string text = Replace(inner, "\\u0026", "&");
        out += '"' + Replace(MaskText(text), "&", "\\u0026") + '"';
      } else {
        out += raw;
      }
      i = end;
      continue;
    }
    if (secret_value && c != ':' && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      // A value other than a string (a number, an object, a list): masked
      // whole, up to the next member or the end of its container.
      if (c == '{' || c == '[') {
        int depth = 0;
        std::size_t j = i;
        bool in_string = false;
        for (; j < json.size(); ++j) {
          char d = json[j];
          if (in_string) {
            if (d == '\\')
              ++j;
            else if (d == '"')
              in_string = false;
          } else if (d == '"') {
            in_string = true;
          } else if (d == '{' || d == '[') {
            ++depth;
          } else if ((d == '}' || d == ']') && --depth == 0) {
            ++j;
            break;
          }
        }
        i = j;
      } else {
        while (i < json.size() && json[i] != ',' && json[i] != '}' && json[i] != ']') ++i;
      }
      out += std::string("\"") + kRedacted + "\"";
      secret_value = false;
      continue;
    }
    if (c == ',' || c == '{' || c == '[' || c == '}' || c == ']') secret_value = false;
    out += c;
    ++i;
  }
  return out;
}

}  // namespace skyvane::client
