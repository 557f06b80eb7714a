// A buffered reader of lines from a file descriptor (standard input).
#ifndef SKYVANE_BASE_LINE_READER_H_
#define SKYVANE_BASE_LINE_READER_H_

#include <cstddef>
#include <string>

#include "base/error.h"

namespace skyvane::base {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line up to and including its line feed. Input that ends before
  // a line feed, even after some bytes, fails with "EOF" (kEndOfInput from
  // terminal.h); read errors fail with their system text. Bytes read past
  // the line stay in this reader's buffer.
  Result<std::string> ReadLine();

 private:
  int fd_;
  char buf_[kBufferSize];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_LINE_READER_H_
