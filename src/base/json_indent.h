// Laying JSON text out again with line breaks and indentation, changing
// nothing but white space.
#ifndef SKYVANE_BASE_JSON_INDENT_H_
#define SKYVANE_BASE_JSON_INDENT_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace skyvane::base::json {

// `text` laid out again: each member and element on its own line, starting
// with `prefix` and then `indent` once per nesting level; one blank after
// each colon; empty objects and arrays as `{}` and `[]`; no line break at
// the end. Every token is kept byte for byte; white space around the value
// is dropped. Errors as Validate() (json_reader.h). The result grows with
// lines × depth × indent size.
Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent);

}  // namespace skyvane::base::json

#endif  // SKYVANE_BASE_JSON_INDENT_H_
