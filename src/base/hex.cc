/*
 * Converts between numbers and hex characters, keeping no state.
 */
#include "base/hex.h"

namespace skyvane::base {

void AppendHex(std::string& out, std::uint32_t value, int digits, HexLetters letters) {
  const char* set = letters == HexLetters::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  // For 0x2a and 2 digits the shifts are 4 and 0, giving "2", then "a".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += set[(value >> shift) & 0xF];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace skyvane::base
