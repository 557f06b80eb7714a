// Decoding and encoding UTF-8 one character at a time.
#ifndef SKYVANE_BASE_UTF8_H_
#define SKYVANE_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace skyvane::base {

// One decoded UTF-8 sequence. `size` is 0 when the bytes at the position do
// not start a valid sequence (bad lead byte, missing or bad continuation,
// overlong form, surrogate, or beyond U+10FFFF); `cp` is then 0.
struct Decoded {
  char32_t cp;
  std::size_t size;
};

// The character starting at s[i]. REQUIRES: i < s.size().
Decoded DecodeAt(std::string_view s, std::size_t i);

// Appends the UTF-8 form of `cp`. REQUIRES: cp <= 0x10FFFF.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_UTF8_H_
