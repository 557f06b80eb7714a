/*
 * Hands out lines from a fixed buffer whose unread bytes lie in [begin_, end_), refilling it only
 * after those bytes have moved into the line being built.
 */
#include "base/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/terminal.h"

namespace skyvane::base {

Result<std::string> LineReader::ReadLine() {
  std::string line;
  while (true) {
    for (std::size_t i = begin_; i < end_; ++i) {
      if (buf_[i] == '\n') {
        line.append(buf_ + begin_, i + 1 - begin_);
        begin_ = i + 1;
        return line;
      }
    }
    // A line may span several refills, so kBufferSize does not limit its length.
    line.append(buf_ + begin_, end_ - begin_);
    begin_ = end_ = 0;
    ssize_t n = ReadRetrying(fd_, buf_, kBufferSize);
    if (n < 0) return Fail(std::strerror(errno));
    if (n == 0) return Fail(Error("EOF", &kEndOfInput));
    end_ = static_cast<std::size_t>(n);
  }
}

}  // namespace skyvane::base
