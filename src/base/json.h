// JSON as this program needs it: a strict reader that keeps the exact bytes
// of every value, record reading with field matching by name, a compact
// writer with fixed escaping, and a re-indenter that only changes white space.
//
// Every reading entry point accepts arbitrary bytes: input that is not
// exactly one JSON value (RFC 8259) is an error, never a crash. Reading is
// iterative and linear in the size of the input; containers nested deeper
// than kMaxDepth are an error.
#ifndef SKYVANE_BASE_JSON_H_
#define SKYVANE_BASE_JSON_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace skyvane::base::json {

// Input that is not exactly one JSON value: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value",
// "invalid character 'x' after top-level value", ...
inline const ErrorKind kSyntaxError{"JSON syntax error"};

// A valid value that does not suit what it is read into:
// "cannot read array into record",
// "cannot read string into integer field \"port\"".
inline const ErrorKind kTypeMismatch{"JSON type mismatch"};

// The deepest nesting of arrays and objects that is accepted: 10000 nested
// `[` are fine, 10001 are an error.
inline constexpr std::size_t kMaxDepth = 10000;

// ---------------------------------------------------------------------------
// Parsing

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

// ---------------------------------------------------------------------------
// Reading records
//
// A record is a struct that declares its fields:
//
//   struct Endpoint {
//     std::string host;
//     std::int64_t port = 0;
//     std::optional<Owner> owner;    // Owner is a record too
//     void DeclareFields(json::Fields& f) {
//       f.Text("host", &host).Int("port", &port).Record("owner", &owner);
//     }
//   };
//   Result<void> read = json::Read(reply_body, endpoint);
//
// Rules:
//  - The text must be exactly one JSON value; otherwise the parse error is
//    returned and no field is touched.
//  - A top-level `null` leaves the record untouched and is no error; a
//    top-level value that is not an object is a type mismatch.
//  - Members are matched to fields by name: exactly first, otherwise ignoring
//    ASCII letter case (the first declared field that matches). Members
//    without a field are ignored. Members are applied in order, so the last
//    of repeated names wins.
//  - An absent member leaves its field untouched; so does a `null` one,
//    except for Raw fields, which then hold the four characters `null`.
//  - Text takes only a string, Bool only true/false, Int only an integer
//    literal in range (see Value::Int), Raw any value (its exact bytes),
//    Record an object (a fresh record replaces the previous one), Records an
//    array whose elements are objects (or null, giving an empty record); the
//    vector is replaced.
//  - A member that does not suit its field is a type mismatch. Reading goes
//    on and fills every other field, then returns the first mismatch in
//    document order, e.g. "cannot read string into integer field \"port\"";
//    fields of nested records are named by their path ("owner.name",
//    "items[2].id"). Callers may ignore the error and use what was filled.
//
// Reading does not recurse: a record type that contains itself (through
// Records) reads as deep as the text may nest.

class Fields;

namespace internal {
// Reads a top-level array into the one Records field of `list`; see ReadList.
Result<void> ReadList(std::string_view text, const Fields& list);
}  // namespace internal

template <typename T>
concept IsRecord = std::default_initializable<T> && requires(T& record, Fields& fields) {
  record.DeclareFields(fields);
};

class Fields {
 public:
  // The targets must outlive the read; each returns *this for chaining.
  Fields& Text(std::string name, std::string* target);
  Fields& Bool(std::string name, bool* target);
  Fields& Int(std::string name, std::int64_t* target);
  // The exact bytes of the member's value, inner white space included.
  Fields& Raw(std::string name, std::string* target);
  // A nested record; stays empty (absent) when the member is absent or null.
  template <IsRecord T>
  Fields& Record(std::string name, std::optional<T>* target) {
    return Add(std::move(name), Type::kRecord, target, &EmplaceRecord<T>);
  }
  // An array of records.
  template <IsRecord T>
  Fields& Records(std::string name, std::vector<T>* target) {
    return Add(std::move(name), Type::kRecords, target, &AppendRecord<T>, &ClearRecords<T>);
  }

 private:
  friend class RecordReader;
  friend Result<void> internal::ReadList(std::string_view text, const Fields& list);
  enum class Type : std::uint8_t { kText, kBool, kInt, kRaw, kRecord, kRecords };
  // Makes a fresh record in the target (an optional, or a new last element of
  // a vector) and declares its fields into `fields`.
  using NewRecordFn = void (*)(void* target, Fields& fields);
  using ClearFn = void (*)(void* target);
  struct Field {
    std::string name;
    Type type;
    void* target;
    NewRecordFn new_record;
    ClearFn clear;
  };

  Fields& Add(std::string name, Type type, void* target, NewRecordFn new_record = nullptr,
              ClearFn clear = nullptr);

  template <typename T>
  static void EmplaceRecord(void* target, Fields& fields) {
    static_cast<std::optional<T>*>(target)->emplace().DeclareFields(fields);
  }
  template <typename T>
  static void AppendRecord(void* target, Fields& fields) {
    static_cast<std::vector<T>*>(target)->emplace_back().DeclareFields(fields);
  }
  template <typename T>
  static void ClearRecords(void* target) {
    static_cast<std::vector<T>*>(target)->clear();
  }

  std::vector<Field> fields_;
};

// Fills the declared fields from `text` by the rules above.
Result<void> ReadRecord(std::string_view text, const Fields& fields);

template <IsRecord T>
Result<void> Read(std::string_view text, T& record) {
  Fields fields;
  record.DeclareFields(fields);
  return ReadRecord(text, fields);
}

// A list reply: a top-level array of records read by the rules above, as a
// Records field reads its array. A top-level `null` leaves `records`
// untouched; another kind is a type mismatch ("cannot read object into list
// of records"); element paths read "[1].id".
template <IsRecord T>
Result<void> ReadList(std::string_view text, std::vector<T>& records) {
  Fields list;
  list.Records("", &records);
  return internal::ReadList(text, list);
}

// The members of a top-level object as name (decoded) -> exact bytes of the
// value; the last of repeated names wins. A top-level `null` gives an empty
// map. Invalid JSON is a syntax error; another top-level kind is a type
// mismatch ("cannot read array into map").
Result<std::map<std::string, std::string>> ReadMap(std::string_view text);

// ---------------------------------------------------------------------------
// Writing

class Item;
// Members come out in ascending byte order of their names.
using Object = std::map<std::string, Item>;
using Array = std::vector<Item>;

// A value to write: null, bool, 64-bit integer, text, array or object.
class Item {
 public:
  Item(std::nullptr_t) : v_(nullptr) {}
  Item(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> &&
           (std::signed_integral<T> || sizeof(T) < sizeof(std::int64_t))) Item(T n)
      : v_(static_cast<std::int64_t>(n)) {}
  Item(const char* s) : v_(std::string(s)) {}
  Item(std::string_view s) : v_(std::string(s)) {}
  Item(std::string s) : v_(std::move(s)) {}
  Item(Array a) : v_(std::move(a)) {}
  Item(Object o) : v_(std::move(o)) {}

  const auto& variant() const { return v_; }

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::string, Array, Object> v_;
};

// Compact JSON: no white space between tokens, no line break at the end.
// Integers in plain decimal, texts escaped as Quote() does. Recurses once per
// level of nesting of the item.
std::string Write(const Item& item);

// `s` as a JSON string literal: `"` and `\` backslash-escaped; control
// characters as \b \f \n \r \t or else \u00XX (lower-case hex); `<` `>` `&`
// as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029; every byte
// that is not part of valid UTF-8 as \ufffd. Everything else, `/`, DEL and
// non-ASCII characters included, is kept as it is.
std::string Quote(std::string_view s);

// ---------------------------------------------------------------------------
// Re-indenting

// `text` laid out again: each member and element on its own line, starting
// with `prefix` and then `indent` once per nesting level; one blank after
// each colon; empty objects and arrays as `{}` and `[]`; no line break at
// the end. Every token is kept byte for byte; white space around the value
// is dropped. Errors as Validate(). The result grows with lines × depth ×
// indent size.
Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent);

namespace internal {
// The length of the valid UTF-8 sequence starting at s[0] (1 to 4), or 0
// when s[0] does not start one (overlong form, surrogate, past U+10FFFF,
// truncated). REQUIRES: !s.empty(). Shared by the reader and the writer.
std::size_t Utf8Length(std::string_view s);

// Appends the two-character escape of `c` when it has one (\\ \b \f \n
// \r \t) and says whether it did. Shared by the writer and the reader's
// error messages; each escapes its own quote.
bool AppendShortEscape(unsigned char c, std::string& out);
}  // namespace internal

}  // namespace skyvane::base::json

#endif  // SKYVANE_BASE_JSON_H_
