// The grammar check behind every JSON reading entry point: one iterative
// scanner that reports what it finds to a sink. Sinks build a Document, build
// nothing (Validate) or lay the text out again (Indent). Internal to the JSON
// reader and re-indenter.
#ifndef SKYVANE_BASE_JSON_SCANNER_H_
#define SKYVANE_BASE_JSON_SCANNER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "base/json_reader.h"

namespace skyvane::base::json::internal {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The character at text[i] in single quotes for an error message, escaped
// when it would not show: '\n', '\x01', '\xff' (a byte that is not UTF-8),
// '\u2028'.
std::string ShowChar(std::string_view text, std::size_t i);

// Checks that `text` is exactly one JSON value and reports, in source order:
//   Open(kind, begin)        an array or object starts at `begin`
//   Close(end)               the innermost open one ends just before `end`
//   Key(begin, end)          the name of an object member
//   Scalar(kind, begin, end) a value that is not a container
// No recursion: open containers live on an explicit stack.
template <typename Sink>
class Scanner {
 public:
  Scanner(std::string_view text, Sink& sink) : text_(text), sink_(sink) {}

  Result<void> Run() {
    if (!Scan()) return Fail(Error(std::move(error_), &kSyntaxError));
    return {};
  }

 private:
  bool Scan() {
    SkipSpace();
    for (;;) {
      if (!Value()) return false;
      if (opened_) {  // scan the first element of the new container
        opened_ = false;
        continue;
      }
      // After a value: close containers until one has another element.
      for (;;) {
        SkipSpace();
        if (open_.empty()) {
          return at_ == text_.size() || Invalid("after top-level value");
        }
        if (at_ == text_.size()) return End();
        const bool object = open_.back();
        const char c = text_[at_];
        if (c == ',') {
          ++at_;
          SkipSpace();
          if (object && !Key()) return false;
          break;
        }
        if (c == (object ? '}' : ']')) {
          ++at_;
          open_.pop_back();
          sink_.Close(at_);
          continue;
        }
        return Invalid(object ? "after object member" : "after array element");
      }
    }
  }

  // One value at at_. A container is only opened: when it is not empty,
  // opened_ is set and its contents are left to the loop in Scan().
  bool Value() {
    if (at_ == text_.size()) return End();
    const std::size_t begin = at_;
    const char c = text_[at_];
    switch (c) {
      case '{':
      case '[': {
        if (open_.size() == kMaxDepth) {
          error_ = "exceeded maximum nesting depth of " + std::to_string(kMaxDepth);
          return false;
        }
        const bool object = c == '{';
        sink_.Open(object ? Kind::kObject : Kind::kArray, begin);
        open_.push_back(object);
        ++at_;
        SkipSpace();
        if (at_ == text_.size()) return End();
        if (text_[at_] == (object ? '}' : ']')) {
          ++at_;
          open_.pop_back();
          sink_.Close(at_);
          return true;
        }
        opened_ = true;
        return !object || Key();
      }
      case '"':
        if (!String()) return false;
        sink_.Scalar(Kind::kString, begin, at_);
        return true;
      case 't':
        return Literal("true", Kind::kBool);
      case 'f':
        return Literal("false", Kind::kBool);
      case 'n':
        return Literal("null", Kind::kNull);
      default:
        if (c == '-' || IsDigit(c)) {
          if (!Number()) return false;
          sink_.Scalar(Kind::kNumber, begin, at_);
          return true;
        }
        return Invalid("looking for beginning of value");
    }
  }

  // A member name and its colon, leaving at_ at the member's value.
  bool Key() {
    if (at_ == text_.size()) return End();
    if (text_[at_] != '"') return Invalid("looking for beginning of object key");
    const std::size_t begin = at_;
    if (!String()) return false;
    sink_.Key(begin, at_);
    SkipSpace();
    if (at_ == text_.size()) return End();
    if (text_[at_] != ':') return Invalid("after object key");
    ++at_;
    SkipSpace();
    return true;
  }

  bool String() {
    ++at_;  // the opening quote
    for (;;) {
      while (at_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++at_;
      }
      if (at_ == text_.size()) return End();
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c != '\\') return Invalid("in string");
      ++at_;
      if (at_ == text_.size()) return End();
      switch (text_[at_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++at_;
          break;
        case 'u':
          ++at_;
          for (int k = 0; k < 4; ++k, ++at_) {
            if (at_ == text_.size()) return End();
            if (HexValue(text_[at_]) < 0) return Invalid("in \\u escape");
          }
          break;
        default:
          return Invalid("in string escape");
      }
    }
  }

  bool Number() {
    if (text_[at_] == '-') {
      ++at_;
      if (at_ == text_.size()) return End();
    }
    if (text_[at_] == '0') {
      ++at_;  // a leading zero stands alone; what follows is checked by the caller
    } else if (IsDigit(text_[at_])) {
      SkipDigits();
    } else {
      return Invalid("in number");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (at_ == text_.size()) return End();
      if (!IsDigit(text_[at_])) return Invalid("after decimal point in number");
      SkipDigits();
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ == text_.size()) return End();
      if (text_[at_] == '+' || text_[at_] == '-') {
        ++at_;
        if (at_ == text_.size()) return End();
      }
      if (!IsDigit(text_[at_])) return Invalid("in exponent of number");
      SkipDigits();
    }
    return true;
  }

  bool Literal(std::string_view word, Kind kind) {
    const std::size_t begin = at_;
    for (char expected : word) {
      if (at_ == text_.size()) return End();
      if (text_[at_] != expected) return Invalid("in literal " + std::string(word));
      ++at_;
    }
    sink_.Scalar(kind, begin, at_);
    return true;
  }

  void SkipSpace() {
    while (at_ < text_.size() && IsSpace(text_[at_])) ++at_;
  }
  void SkipDigits() {
    while (at_ < text_.size() && IsDigit(text_[at_])) ++at_;
  }

  bool End() {
    error_ = "unexpected end of JSON input";
    return false;
  }
  bool Invalid(std::string_view where) {
    error_ = "invalid character " + ShowChar(text_, at_) + " " + std::string(where);
    return false;
  }

  std::string_view text_;
  Sink& sink_;
  std::size_t at_ = 0;
  std::vector<bool> open_;  // the open containers, innermost last: true for objects
  bool opened_ = false;
  std::string error_;
};

}  // namespace skyvane::base::json::internal

#endif  // SKYVANE_BASE_JSON_SCANNER_H_
