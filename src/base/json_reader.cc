// The JSON reader: one iterative scanner that checks the grammar and reports
// what it finds to a sink. Sinks build a Document, build nothing (Validate) or
// lay the text out again (Indent).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace skyvane::base::json {

struct ValueAccess {
  static Value Make(const internal::Node* node, const char* text) { return Value(node, text); }
};

namespace {

using internal::Node;
using internal::AppendShortEscape;
using internal::Utf8Length;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character at text[i] in single quotes for an error message, escaped
// when it would not show: '\n', '\x01', '\xff' (a byte that is not UTF-8),
// '\u2028'.
std::string ShowChar(std::string_view text, std::size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(text[i]);
  std::string out = "'";
  if (c == '\'') {
    out += "\\'";
  } else if (!AppendShortEscape(c, out)) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (std::size_t len = Utf8Length(text.substr(i)); len == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      // Decode to spot the invisible ones: C1 controls, line and paragraph
      // separators, the byte order mark.
      char32_t cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
      if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
      } else {
        out.append(text.substr(i, len));
      }
    }
  }
  out += '\'';
  return out;
}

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

struct NullSink {
  void Open(Kind, std::size_t) {}
  void Close(std::size_t) {}
  void Key(std::size_t, std::size_t) {}
  void Scalar(Kind, std::size_t, std::size_t) {}
};

// Counts the nodes a TreeSink will make.
struct CountSink {
  void Open(Kind, std::size_t) { ++nodes; }
  void Close(std::size_t) {}
  void Key(std::size_t, std::size_t) { ++nodes; }
  void Scalar(Kind, std::size_t, std::size_t) { ++nodes; }
  std::size_t nodes = 0;
};

// Builds the nodes of a Document. REQUIRES: offsets fit in 32 bits.
class TreeSink {
 public:
  explicit TreeSink(std::vector<Node>& nodes) : nodes_(nodes) {}

  void Open(Kind kind, std::size_t begin) {
    CountElement();
    open_.push_back(nodes_.size());
    Add(kind, begin, begin);
  }
  void Close(std::size_t end) {
    Node& node = nodes_[open_.back()];
    node.end = static_cast<std::uint32_t>(end);
    node.span = static_cast<std::uint32_t>(nodes_.size() - open_.back());
    open_.pop_back();
  }
  void Key(std::size_t begin, std::size_t end) {
    ++nodes_[open_.back()].count;
    Add(Kind::kString, begin, end);
  }
  void Scalar(Kind kind, std::size_t begin, std::size_t end) {
    CountElement();
    Add(kind, begin, end);
  }

 private:
  void Add(Kind kind, std::size_t begin, std::size_t end) {
    nodes_.push_back(
        {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), 1, 0, kind});
  }
  // Members of objects are counted by their names.
  void CountElement() {
    if (!open_.empty() && nodes_[open_.back()].kind == Kind::kArray) ++nodes_[open_.back()].count;
  }

  std::vector<Node>& nodes_;
  std::vector<std::size_t> open_;  // indexes of the open containers
};

class IndentSink {
 public:
  IndentSink(std::string_view text, std::string_view prefix, std::string_view indent)
      : text_(text), prefix_(prefix), indent_(indent) {
    out_.reserve(text.size());
  }

  void Open(Kind, std::size_t begin) {
    StartElement();
    out_ += text_[begin];
    open_.push_back(0);
  }
  void Close(std::size_t end) {
    const std::size_t count = open_.back();
    open_.pop_back();
    if (count > 0) NewLine();
    out_ += text_[end - 1];
  }
  void Key(std::size_t begin, std::size_t end) {
    StartElement();
    out_.append(text_.substr(begin, end - begin));
    out_ += ": ";
    after_key_ = true;
  }
  void Scalar(Kind, std::size_t begin, std::size_t end) {
    StartElement();
    out_.append(text_.substr(begin, end - begin));
  }

  std::string Take() { return std::move(out_); }

 private:
  // A member's name or an array element goes on a line of its own; a
  // member's value follows its name.
  void StartElement() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (open_.empty()) return;
    if (open_.back()++ > 0) out_ += ',';
    NewLine();
  }
  void NewLine() {
    out_ += '\n';
    out_.append(prefix_);
    if (indent_.empty()) return;
    for (std::size_t k = 0; k < open_.size(); ++k) out_.append(indent_);
  }

  std::string_view text_;
  std::string_view prefix_;
  std::string_view indent_;
  std::string out_;
  std::vector<std::size_t> open_;  // elements written so far in each open container
  bool after_key_ = false;
};

}  // namespace

Result<Document> Document::Parse(std::string_view text) {
  if (text.size() > UINT32_MAX) {
    return Fail(Error("JSON text too large: 4 GiB or more", &kSyntaxError));
  }
  // Checking and counting first costs little next to growing the nodes
  // vector, and keeps invalid input from allocating.
  CountSink counter;
  if (auto scanned = Scanner<CountSink>(text, counter).Run(); !scanned) {
    return Fail(std::move(scanned.error()));
  }
  Document doc;
  doc.text_ = text;
  doc.nodes_.reserve(counter.nodes);
  TreeSink builder(doc.nodes_);
  if (auto scanned = Scanner<TreeSink>(text, builder).Run(); !scanned) {
    return Fail(std::move(scanned.error()));
  }
  return doc;
}

Value Document::root() const { return ValueAccess::Make(nodes_.data(), text_.data()); }

Result<void> Validate(std::string_view text) {
  NullSink sink;
  return Scanner<NullSink>(text, sink).Run();
}

Result<std::string> Indent(std::string_view text, std::string_view prefix,
                           std::string_view indent) {
  IndentSink sink(text, prefix, indent);
  if (auto scanned = Scanner<IndentSink>(text, sink).Run(); !scanned) {
    return Fail(std::move(scanned.error()));
  }
  return sink.Take();
}

}  // namespace skyvane::base::json
