// The strict JSON reader: a parsed Document keeps the exact bytes of every
// value and hands out Values that point into the source text.
//
// Every reading entry point (here, in json_records.h and json_indent.h)
// accepts arbitrary bytes: input that is not exactly one JSON value (RFC 8259)
// is an error, never a crash. Reading is iterative and linear in the size of
// the input; containers nested deeper than kMaxDepth are an error.
#ifndef SKYVANE_BASE_JSON_READER_H_
#define SKYVANE_BASE_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skyvane::base::json {

// Input that is not exactly one JSON value: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value",
// "invalid character 'x' after top-level value", ...
inline const ErrorKind kSyntaxError{"JSON syntax error"};

// The deepest nesting of arrays and objects that is accepted: 10000 nested
// `[` are fine, 10001 are an error.
inline constexpr std::size_t kMaxDepth = 10000;

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(Kind kind);

class Document;
struct Member;

namespace internal {
// One value of a Document. Nodes are stored in source order; the children
// of a container follow it (for objects: name, value, name, value, ...).
struct Node {
  std::uint32_t begin;  // the raw bytes are text[begin, end)
  std::uint32_t end;
  std::uint32_t span;   // nodes in this subtree, itself included
  std::uint32_t count;  // elements or members of a container
  Kind kind;
};
}  // namespace internal

// A handle to one value of a Document. Cheap to copy. Valid while the
// Document (or what it was moved into) and its source text both live.
class Value {
 public:
  Kind kind() const;

  // The exact source bytes of the value: a string or number token as it was
  // written, an array or object from its bracket to the matching one with
  // the white space inside kept. Never includes surrounding white space.
  std::string_view raw() const;

  // The decoded text of a string: escapes decoded, unpaired surrogate
  // escapes and bytes that are not valid UTF-8 turned into U+FFFD.
  // Empty for values that are not strings.
  std::string String() const;

  // True only for `true`.
  bool Bool() const;

  // The number, when it is written as an integer (no fraction, no exponent)
  // that fits in 64 bits; "-0" is 0. Empty for anything else.
  std::optional<std::int64_t> Int() const;

  // The number of elements of an array or members of an object; 0 for
  // other kinds.
  std::size_t size() const;

  // The elements of an array in order; empty for other kinds.
  std::vector<Value> Elements() const;

  // The members of an object in source order, repeated names included;
  // empty for other kinds.
  std::vector<Member> Members() const;

 private:
  friend struct ValueAccess;
  Value(const internal::Node* node, const char* text) : node_(node), text_(text) {}

  const internal::Node* node_;
  const char* text_;
};

struct Member {
  Value name;  // always a string: name.String() is the decoded name
  Value value;
};

// A parsed JSON text. The document does not copy its source: it refers to
// `text` by offsets, so the text must outlive the document and every Value
// taken from it. Moving a document keeps its Values valid.
class Document {
 public:
  // Parses `text`, which must be exactly one JSON value with optional white
  // space (space, tab, CR, LF) around it. Errors are of kind kSyntaxError.
  // Texts of 4 GiB or more are refused. The document takes about 20 bytes
  // per value.
  static Result<Document> Parse(std::string_view text);

  Value root() const;

 private:
  Document() = default;

  std::string_view text_;
  std::vector<internal::Node> nodes_;  // the values in source order
};

// Success when `text` is exactly one JSON value; the error Parse() would
// give otherwise. Builds nothing.
Result<void> Validate(std::string_view text);

// The decoded text when `raw` is exactly one JSON value and that value is a
// string (white space around it allowed); empty otherwise.
std::optional<std::string> AsString(std::string_view raw);

}  // namespace skyvane::base::json

#endif  // SKYVANE_BASE_JSON_READER_H_
