// The compact JSON writer with fixed escaping.
#ifndef SKYVANE_BASE_JSON_WRITER_H_
#define SKYVANE_BASE_JSON_WRITER_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace skyvane::base::json {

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

namespace internal {
// Appends the two-character escape of `c` when it has one (\\ \b \f \n
// \r \t) and says whether it did. Shared by the writer and the reader's
// error messages; each escapes its own quote.
bool AppendShortEscape(unsigned char c, std::string& out);
}  // namespace internal

}  // namespace skyvane::base::json

#endif  // SKYVANE_BASE_JSON_WRITER_H_
