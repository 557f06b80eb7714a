// Values of a parsed Document.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "base/json_reader.h"
#include "base/utf8.h"

namespace skyvane::base::json {

namespace {

using internal::Node;

// REQUIRES: `token` is a string token that passed the scanner.
std::string DecodeString(std::string_view token) {
  std::string out;
  // A starting size, not a bound: escapes shrink, but a byte that is not UTF-8 grows to three.
  out.reserve(token.size() - 2);
  const std::size_t end = token.size() - 1;
  std::size_t i = 1;
  auto hex4 = [&](std::size_t at) {
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 4) | HexValue(token[at + k]);
    return v;
  };
  while (i < end) {
    std::size_t run = i;
    while (run < end && token[run] != '\\' && static_cast<unsigned char>(token[run]) < 0x80) ++run;
    out.append(token.substr(i, run - i));
    i = run;
    if (i == end) break;
    if (token[i] != '\\') {
      // The view ends before the closing quote, so decoding sees only the contents. Size 0 means
      // no valid sequence starts here.
      const std::size_t len = DecodeAt(token.substr(0, end), i).size;
      if (len == 0) {
        // U+FFFD stands for one byte only, so decoding resumes at the very next byte.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(token.substr(i, len));
        i += len;
      }
      continue;
    }
    const char e = token[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t c = hex4(i);
        i += 4;
        if (c >= 0xD800 && c < 0xDC00 && i + 6 <= end && token[i] == '\\' && token[i + 1] == 'u') {
          const char32_t low = hex4(i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // unpaired
        AppendUtf8(out, c);
        break;
      }
      default:
        out += e;
        break;  // '"', '\\', '/'
    }
  }
  return out;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "unknown";
}

Kind Value::kind() const { return node_->kind; }

// A view into the source text, not a copy: it is valid only while that buffer lives.
std::string_view Value::raw() const {
  return std::string_view(text_ + node_->begin, node_->end - node_->begin);
}

// Other kinds give an empty string, just as "" does, so check kind() to tell them apart. Decodes
// anew on each call.
std::string Value::String() const {
  return node_->kind == Kind::kString ? DecodeString(raw()) : std::string();
}

// The first letter decides, since the scanner accepts only true and false for this kind.
bool Value::Bool() const { return node_->kind == Kind::kBool && text_[node_->begin] == 't'; }

// Judges the spelling, not the value: 1.0 and 1e3 give nullopt, and so does 9223372036854775808,
// which overflows.
std::optional<std::int64_t> Value::Int() const {
  if (node_->kind != Kind::kNumber) return std::nullopt;
  const std::string_view token = raw();
  // Integer parsing stops at a fraction or exponent, which then fails the
  // end check.
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return v;
}

std::size_t Value::size() const {
  return node_->kind == Kind::kArray || node_->kind == Kind::kObject ? node_->count : 0;
}

// Nodes lie in source order, a container right before its contents, and span counts a node with
// all its descendants. In [1,[2,3],4] the children sit at offsets 1, 2 and 5, because the inner
// array spans 3.
std::vector<Value> Value::Elements() const {
  std::vector<Value> out;
  if (node_->kind != Kind::kArray) return out;
  out.reserve(node_->count);
  const Node* child = node_ + 1;
  for (std::uint32_t k = 0; k < node_->count; ++k, child += child->span) {
    out.push_back(Value(child, text_));
  }
  return out;
}

// Each member is a name node with its value node right after it, so the next name comes after the
// value's whole span. Repeated names are kept, in source order.
std::vector<Member> Value::Members() const {
  std::vector<Member> out;
  if (node_->kind != Kind::kObject) return out;
  out.reserve(node_->count);
  const Node* child = node_ + 1;
  for (std::uint32_t k = 0; k < node_->count; ++k) {
    const Node* value = child + 1;
    out.push_back({Value(child, text_), Value(value, text_)});
    child = value + value->span;
  }
  return out;
}

// Validate() must come first: it guarantees a character that is not white space, so neither search
// below can fail, and it meets DecodeString()'s precondition. The trimmed set is the scanner's own
// white space.
std::optional<std::string> AsString(std::string_view raw) {
  if (!Validate(raw)) return std::nullopt;
  const std::size_t begin = raw.find_first_not_of(" \t\r\n");
  if (raw[begin] != '"') return std::nullopt;
  const std::size_t end = raw.find_last_not_of(" \t\r\n");
  return DecodeString(raw.substr(begin, end - begin + 1));
}

}  // namespace skyvane::base::json
