/*
 * Runs the scanner over the text once and copies each reported token by its byte offsets. Commas,
 * colons and line breaks are written anew, so white space between tokens drops out. A count for
 * each open container and a flag for a name awaiting its value decide what goes before the next
 * token.
 */
#include "base/json_indent.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_scanner.h"

namespace skyvane::base::json {

namespace {

using internal::Scanner;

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
    // The container is popped first, so its bracket is indented like the line that opened it. A
    // count of 0 adds no line, which turns `[ ]` into `[]`.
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
    // The top-level value stays on the first line, which therefore gets no prefix.
    if (open_.empty()) return;
    if (open_.back()++ > 0) out_ += ',';
    NewLine();
  }
  void NewLine() {
    out_ += '\n';
    out_.append(prefix_);
    // Spares a loop of up to kMaxDepth empty appends on each line.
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

Result<std::string> Indent(std::string_view text, std::string_view prefix,
                           std::string_view indent) {
  IndentSink sink(text, prefix, indent);
  if (auto scanned = Scanner<IndentSink>(text, sink).Run(); !scanned) {
    return Fail(std::move(scanned.error()));
  }
  return sink.Take();
}

}  // namespace skyvane::base::json
