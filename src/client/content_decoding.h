// Undoing a reply's Content-Encoding. The transport asks for gzip and decodes
// the body itself rather than through libcurl, so that a reply of several
// gzip members (valid gzip, as `cat a.gz b.gz` makes) reads whole, and so
// that what the body holds is counted after decoding.
#ifndef SKYVANE_CLIENT_CONTENT_DECODING_H_
#define SKYVANE_CLIENT_CONTENT_DECODING_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skyvane::client {

class Headers;

// Decodes one reply body as it arrives.
//
// The codings understood are gzip (also named x-gzip), deflate (zlib-wrapped
// or, as some servers send it, raw) and identity. A gzip body may hold any
// number of members one after another; each is decoded in turn.
class BodyDecoder {
 public:
  // The decoder for a reply with `headers`: one that passes bytes through
  // when there is no Content-Encoding or only identity. A coding the
  // transport does not know, or a chain of several, is an error:
  // `unsupported Content-Encoding "br"`.
  static base::Result<BodyDecoder> For(const Headers& headers);

  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;
  ~BodyDecoder();

  // Appends what `in` decodes to to `out`. Fails on data that is not valid
  // in its coding: `invalid gzip data: <reason>`.
  base::Result<void> Feed(std::string_view in, std::string& out);
  // Called once the body has ended: fails when a member was cut off,
  // `unexpected end of gzip data`.
  base::Result<void> Finish() const;

 private:
  struct Stream;
  explicit BodyDecoder(std::unique_ptr<Stream> stream);
  std::unique_ptr<Stream> stream_;  // null: identity
};

}  // namespace skyvane::client

#endif  // SKYVANE_CLIENT_CONTENT_DECODING_H_
