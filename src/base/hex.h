// Hexadecimal digits in text: a number written with a fixed count of digits,
// and the value of one digit.
#ifndef SKYVANE_BASE_HEX_H_
#define SKYVANE_BASE_HEX_H_

#include <cstdint>
#include <string>

namespace skyvane::base {

enum class HexLetters : std::uint8_t { kLower, kUpper };

// Appends the low `digits` hex digits of `value`, most significant first:
// AppendHex(out, 0x2a, 4) appends "002a". REQUIRES: 1 <= digits <= 8.
void AppendHex(std::string& out, std::uint32_t value, int digits,
               HexLetters letters = HexLetters::kLower);

// The value of the hex digit `c` (0-9, a-f, A-F), or -1 for any other byte.
int HexValue(char c);

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_HEX_H_
