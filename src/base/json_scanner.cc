#include "base/json_scanner.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/json_writer.h"
#include "base/utf8.h"

namespace skyvane::base::json::internal {

// The character at text[i] in single quotes for an error message, escaped
// when it would not show: '\n', '\x01', '\xff' (a byte that is not UTF-8),
// '\u2028'.
std::string ShowChar(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::string out = "'";
  if (c == '\'') {
    out += "\\'";
  } else if (!AppendShortEscape(c, out)) {
    const Decoded d = c < 0x80 ? Decoded{c, 1} : DecodeAt(text, i);
    if (c < 0x20 || c == 0x7F || d.size == 0) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (d.cp < 0xA0 || d.cp == 0x2028 || d.cp == 0x2029 || d.cp == 0xFEFF) {
      // The invisible ones: C1 controls, line and paragraph separators, the
      // byte order mark.
      out += "\\u";
      AppendHex(out, d.cp, 4);
    } else {
      out.append(text.substr(i, d.size));
    }
  }
  out += '\'';
  return out;
}

}  // namespace skyvane::base::json::internal
