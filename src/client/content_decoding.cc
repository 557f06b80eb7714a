/*
 * Decodes a reply body piece by piece and bounds its decoded size. BodyDecoder::For picks the
 * coding from the headers; Feed then takes the pieces in order, and Finish is called once after
 * the last. The Stream keeps zlib's state between pieces, so a header or member may be split
 * anywhere. Decoded bytes reach the output through Take, with or without zlib, so one running
 * count covers both cases.
 */
#include "client/content_decoding.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "client/transport.h"

namespace skyvane::client {

using base::Fail;
using base::Result;

// Held by pointer and not copyable because zlib's inner state points back at its z_stream, which
// must therefore stay at one address while the BodyDecoder itself can move.
struct BodyDecoder::Stream {
  enum class Coding { kGzip, kDeflate };
  Coding coding;
  z_stream z{};
  // True while an inflateEnd is owed.
  bool initialised = false;
  // Between members, or before the first byte: the next byte starts one.
  bool at_boundary = true;
  // deflate: the first bytes, held until two have come, which tell a zlib
  // header from the start of a raw stream.
  std::string head;

  explicit Stream(Coding c) : coding(c) {}
  ~Stream() {
    if (initialised) inflateEnd(&z);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::string Name() const { return coding == Coding::kGzip ? "gzip" : "deflate"; }

  Result<void> Init(int window_bits) {
    // Init also restarts decoding for the next gzip member, so the previous state is released
    // first. After a failed start `initialised` is false and the destructor releases nothing.
    if (initialised) inflateEnd(&z);
    z = z_stream{};
    initialised = inflateInit2(&z, window_bits) == Z_OK;
    if (!initialised) return Fail("cannot start " + Name() + " decoding");
    return {};
  }

  // True when `b0 b1` is a valid zlib header (deflate, window up to 32 KiB,
  // check bits right).
  static bool ZlibHeader(unsigned char b0, unsigned char b1) {
    // The usual pair 0x78 0x9C passes: low nibble 8, high nibble 7, and 0x789C = 30876 = 31 * 996.
    return (b0 & 0x0f) == Z_DEFLATED && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
  }

  // `sink` is the owner's Take, which every decoded piece goes through.
  template <typename Sink>
  Result<void> Feed(std::string_view in, const Sink& sink) {
    if (coding == Coding::kDeflate && !initialised) {
      // Decide zlib or raw from the first two bytes, whatever pieces they
      // come in.
      const std::size_t take = std::min(in.size(), 2 - head.size());
      head.append(in.substr(0, take));
      in.remove_prefix(take);
      // A first piece of one byte decodes to nothing yet; it waits in `head`.
      if (head.size() < 2) return {};
      const bool zlib =
          ZlibHeader(static_cast<unsigned char>(head[0]), static_cast<unsigned char>(head[1]));
      // Positive window bits make zlib expect its header and checksum, negative ones a bare
      // deflate stream.
      if (auto r = Init(zlib ? MAX_WBITS : -MAX_WBITS); !r) return r;
      // The stream has begun; left true, Inflate would refuse the first bytes as data after the
      // end.
      at_boundary = false;
      std::string first = std::move(head);
      // The two held bytes belong to the stream, so they are inflated before the rest of `in`.
      if (auto r = Inflate(first, sink); !r) return r;
    }
    return Inflate(in, sink);
  }

  template <typename Sink>
  Result<void> Inflate(std::string_view in, const Sink& sink) {
    char buf[16384];
    while (!in.empty()) {
      if (at_boundary) {
        if (coding == Coding::kDeflate) {
          return Fail("invalid deflate data: data after the end of the stream");
        }
        // Adding 16 makes zlib expect a gzip wrapper. A member is started only when a byte for it
        // is there, so a body ending right after a member stays at a boundary and Finish accepts
        // it.
        if (auto r = Init(16 + MAX_WBITS); !r) return r;
        at_boundary = false;
      }
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      // avail_in is narrower than size_t on common platforms, so input beyond 1 GiB is handed over
      // in several rounds.
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 1u << 30));
      const uInt offered = z.avail_in;
      int rc = Z_OK;
      // A full buffer may mean more output is waiting inside zlib although the input is used up,
      // so the loop goes on: 100 KiB from one small piece comes as six full buffers and one of 4
      // KiB.
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible, as when the last output filled the
        // buffer exactly; the next piece continues from there.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
          return Fail("invalid " + Name() + " data: " + (z.msg != nullptr ? z.msg : "error"));
        }
        // At most one buffer at a time, so a bomb stops at the limit.
        if (auto r = sink(std::string_view(buf, sizeof buf - z.avail_out)); !r) return r;
      } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
      // What zlib left unread after the end of a member stays in `in` and starts the next one.
      in.remove_prefix(offered - z.avail_in);
      if (rc == Z_STREAM_END) at_boundary = true;
    }
    return {};
  }
};

std::string ReplyTooLarge(std::size_t limit) {
  std::string size = std::to_string(limit) + " bytes";
  // 1572864 is no whole MiB and reads "1536 KiB"; 1536 reads "1536 bytes". The test for 0 keeps it
  // from reading "0 MiB".
  if (limit > 0 && limit % (1024 * 1024) == 0) {
    size = std::to_string(limit / (1024 * 1024)) + " MiB";
  } else if (limit > 0 && limit % 1024 == 0) {
    size = std::to_string(limit / 1024) + " KiB";
  }
  return "reply larger than " + size;
}

Result<BodyDecoder> BodyDecoder::For(const Headers& headers, std::size_t limit) {
  std::vector<std::string> codings;
  for (const auto& [name, value] : headers.entries()) {
    // An exact comparison, which relies on entries() giving the name in this spelling. Several
    // such headers add up to one list.
    if (name != "Content-Encoding") continue;
    std::string_view rest = value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string coding = base::AsciiLower(base::TrimSpace(rest.substr(0, comma)));
      // Empty items and identity change nothing, so "gzip, , identity" counts as gzip alone.
      if (!coding.empty() && coding != "identity") codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (codings.empty()) return BodyDecoder(nullptr, limit);
  if (codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "x-gzip")) {
    return BodyDecoder(std::make_unique<Stream>(Stream::Coding::kGzip), limit);
  }
  if (codings.size() == 1 && codings[0] == "deflate") {
    return BodyDecoder(std::make_unique<Stream>(Stream::Coding::kDeflate), limit);
  }
  std::string all;
  for (const std::string& c : codings) all += (all.empty() ? "" : ", ") + c;
  return Fail("unsupported Content-Encoding " + base::Quote(all));
}

BodyDecoder::BodyDecoder(std::unique_ptr<Stream> stream, std::size_t limit)
    : stream_(std::move(stream)), limit_(limit) {}
// Defaulted here, where Stream is a complete type, as unique_ptr needs in order to delete it.
BodyDecoder::BodyDecoder(BodyDecoder&&) noexcept = default;
BodyDecoder& BodyDecoder::operator=(BodyDecoder&&) noexcept = default;
BodyDecoder::~BodyDecoder() = default;

Result<void> BodyDecoder::Take(std::string_view bytes, std::string& out) {
  // Subtracting cannot wrap since decoded_ never exceeds limit_, while a sum could overflow. With
  // limit 10 and 8 decoded, 2 bytes fit; 3 are refused whole.
  if (bytes.size() > limit_ - decoded_) {
    return Fail(base::Error(ReplyTooLarge(limit_), &kReplyTooLarge));
  }
  decoded_ += bytes.size();
  out.append(bytes);
  return {};
}

Result<void> BodyDecoder::Feed(std::string_view in, std::string& out) {
  if (stream_ == nullptr) return Take(in, out);
  return stream_->Feed(in, [&](std::string_view bytes) { return Take(bytes, out); });
}

Result<void> BodyDecoder::Finish() const {
  // An empty body passes. A deflate body of one byte is still at a boundary, and only the byte
  // waiting in `head` shows that it was cut off.
  if (stream_ != nullptr && (!stream_->at_boundary || !stream_->head.empty())) {
    return Fail("unexpected end of " + stream_->Name() + " data");
  }
  return {};
}

}  // namespace skyvane::client
