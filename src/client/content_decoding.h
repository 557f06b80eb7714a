// Undoing a reply's Content-Encoding. The transport asks for gzip and decodes
// the body itself rather than through libcurl, so that a reply of several
// gzip members (valid gzip, as `cat a.gz b.gz` makes) reads whole, and so
// that what the body holds is counted after decoding.
#ifndef SKYVANE_CLIENT_CONTENT_DECODING_H_
#define SKYVANE_CLIENT_CONTENT_DECODING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skyvane::client {

class Headers;

// The decoded body passed the size the decoder was given.
inline const base::ErrorKind kReplyTooLarge{"reply too large"};

// "reply larger than 16 MiB": the text of kReplyTooLarge for the size
// `limit`, in MiB or KiB when it is a whole number of them, else in bytes.
std::string ReplyTooLarge(std::size_t limit);

// Decodes one reply body as it arrives.
//
// The codings understood are gzip (also named x-gzip), deflate (zlib-wrapped
// or, as some servers send it, raw) and identity. A gzip body may hold any
// number of members one after another; each is decoded in turn.
//
// The body is bounded after decoding: once what it decodes to, counted from
// its first byte, would pass `limit`, Feed fails with kReplyTooLarge
// (ReplyTooLarge(limit)) and inflates nothing more. Inflating goes 16 KiB
// at a time, so a small compressed piece that inflates to gigabytes costs no
// more memory than one within the limit.
class BodyDecoder {
 public:
  // The decoder for a reply with `headers`: one that passes bytes through
  // when there is no Content-Encoding or only identity. A coding the
  // transport does not know, or a chain of several, is an error:
  // `unsupported Content-Encoding "br"`.
  static base::Result<BodyDecoder> For(const Headers& headers, std::size_t limit = SIZE_MAX);

  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;
  ~BodyDecoder();

  // Appends what `in` decodes to to `out`. Fails on data that is not valid
  // in its coding, `invalid gzip data: <reason>`, and once the body passes
  // the limit (then `out` holds no byte past it). The caller may empty `out`
  // between calls: the limit counts every byte decoded so far.
  base::Result<void> Feed(std::string_view in, std::string& out);
  // Called once the body has ended: fails when a member was cut off,
  // `unexpected end of gzip data`.
  base::Result<void> Finish() const;

 private:
  struct Stream;
  BodyDecoder(std::unique_ptr<Stream> stream, std::size_t limit);
  // Appends `bytes` to `out` unless the body would pass the limit.
  base::Result<void> Take(std::string_view bytes, std::string& out);
  std::unique_ptr<Stream> stream_;  // null: identity
  std::size_t limit_;
  std::size_t decoded_ = 0;  // never above limit_
};

}  // namespace skyvane::client

#endif  // SKYVANE_CLIENT_CONTENT_DECODING_H_
