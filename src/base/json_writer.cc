// The compact JSON writer and its string escaping.
#include "base/json_writer.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/hex.h"
#include "base/utf8.h"

namespace skyvane::base::json {

namespace internal {

// On false, `out` is untouched, so the caller can go on to another form of escape.
bool AppendShortEscape(unsigned char c, std::string& out) {
  const char* escape = nullptr;
  switch (c) {
    case '\\':
      escape = "\\\\";
      break;
    case '\b':
      escape = "\\b";
      break;
    case '\f':
      escape = "\\f";
      break;
    case '\n':
      escape = "\\n";
      break;
    case '\r':
      escape = "\\r";
      break;
    case '\t':
      escape = "\\t";
      break;
    default:
      return false;
  }
  out += escape;
  return true;
}

}  // namespace internal

namespace {

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escape in one go.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      // Bytes from 0x80 up also end the run, because they must be checked as UTF-8 before they are
      // copied.
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80) {
        break;
      }
      ++run;
    }
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"') {
        out += "\\\"";
      } else if (!internal::AppendShortEscape(c, out)) {  // other controls, '<', '>', '&'
        out += "\\u00";
        AppendHex(out, c, 2);
      }
      ++i;
      continue;
    }
    const std::size_t len = DecodeAt(s, i).size;
    if (len == 0) {
      out += "\\ufffd";
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. Testing len first ensures that both following
      // bytes exist. They are compared as char with char literals, so the result does not depend
      // on whether char is signed.
      ++i;
    } else if (len == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

// The visitor has one overload for each alternative of the variant, so a new alternative needs a
// new overload to compile. Arrays and objects call back into this function for their contents, all
// appending to the same string.
void AppendItem(std::string& out, const Item& item) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(std::int64_t n) {
      // The longest value, -9223372036854775808, takes 20 characters, so to_chars() cannot run out
      // of room and ec needs no check.
      char buf[24];
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
      out.append(buf, end);
    }
    void operator()(const std::string& s) { AppendQuoted(out, s); }
    void operator()(const Array& a) {
      out += '[';
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (k > 0) out += ',';
        AppendItem(out, a[k]);
      }
      out += ']';
    }
    void operator()(const Object& o) {
      out += '{';
      bool first = true;
      for (const auto& [name, value] : o) {
        if (!first) out += ',';
        first = false;
        // Names go through the same escaping as text values.
        AppendQuoted(out, name);
        out += ':';
        AppendItem(out, value);
      }
      out += '}';
    }
  };
  std::visit(Visitor{out}, item.variant());
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  // The least the result can take, as no byte gets shorter; escapes make it grow, up to six
  // characters for one byte.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string Write(const Item& item) {
  std::string out;
  AppendItem(out, item);
  return out;
}

}  // namespace skyvane::base::json
