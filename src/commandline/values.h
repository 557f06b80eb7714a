// Parsers for flag values given on the command line. Each returns the value
// or an error whose text is the reason shown after "invalid argument ...: ".
#ifndef SKYVANE_COMMANDLINE_VALUES_H_
#define SKYVANE_COMMANDLINE_VALUES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skyvane::commandline {

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False"; anything else fails with `parsing "VALUE": invalid syntax` (VALUE
// as base::Quote writes it, without its outer quotes doubled).
base::Result<bool> ParseBool(std::string_view value);

// A signed 64-bit integer: optional sign, then decimal digits, or a base
// prefix 0x/0X, 0o/0O, 0b/0B, or a leading 0 for octal; underscores only
// between digits or right after a base prefix. Errors:
// `parsing "VALUE": invalid syntax` and `parsing "VALUE": value out of range`.
base::Result<std::int64_t> ParseInt64(std::string_view value);

// One record of comma-separated values after RFC 4180: an item in double
// quotes may hold commas and line breaks, "" inside it is one quote; blanks
// around items stay part of them; a quote inside an unquoted item fails. An
// empty value gives no items. The record ends at the first line break
// outside quotes (CR LF or LF); anything after it is refused rather than
// dropped. Line breaks before the record and after it are ignored; a lone CR
// is an ordinary character, and bytes inside quotes are kept as they are.
// Errors read `parse error on line L, column C: REASON`, with L and C
// (counted in bytes) 1-based and naming the offending character; for a
// quoted item that is never closed, that is its opening quote.
base::Result<std::vector<std::string>> ParseCSVRecord(std::string_view value);

}  // namespace skyvane::commandline

#endif  // SKYVANE_COMMANDLINE_VALUES_H_
