// Errors are values: an Error carries its text and, optionally, the cause it
// wraps, so that callers can both print it and test what lies beneath.
#ifndef SKYVANE_BASE_ERROR_H_
#define SKYVANE_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace skyvane::base {

// Identifies a kind of error that callers test for (the end of input, a
// missing home directory, ...). Kinds are compared by address: declare each
// one once, as an `inline const ErrorKind` in a header.
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  // A plain error with the given text and no cause.
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}

  // "context: cause", keeping `cause` attached for Is().
  static Error Wrap(std::string_view context, Error cause) {
    std::string text(context);
    text += ": ";
    text += cause.message_;
    return WithCause(std::move(text), std::move(cause));
  }

  // An error with its own text (and `kind`, when given) that still carries
  // `cause` for Is().
  static Error WithCause(std::string message, Error cause, const ErrorKind* kind = nullptr) {
    Error e(std::move(message), kind);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorKind* kind() const { return kind_; }

  // True when this error or any error it wraps is of `kind`.
  bool Is(const ErrorKind& kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == &kind) return true;
    }
    return false;
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that prevented it. Result<void> is success or error.
template <typename T>
using Result = std::expected<T, Error>;

// Shorthands for returning failures: `return Fail("text");`,
// `return Fail(Error::Wrap("context", std::move(err)));`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_ERROR_H_
