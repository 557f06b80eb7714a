// Parsing and validating: the scanner's sinks that build a Document or
// nothing.
#include "base/json_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_scanner.h"

namespace skyvane::base::json {

struct ValueAccess {
  static Value Make(const internal::Node* node, const char* text) { return Value(node, text); }
};

namespace {

using internal::Node;
using internal::Scanner;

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

}  // namespace skyvane::base::json
