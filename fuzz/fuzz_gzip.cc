// A reply body's decoding (content_decoding.h). The first byte picks the
// Content-Encoding (gzip, x-gzip, deflate, identity) and the second where
// the rest is cut in two, as it may arrive in two pieces. Besides crashes it
// checks that the outcome and the decoded bytes do not depend on where the
// body was cut, and that identity passes the bytes through unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/content_decoding.h"
#include "client/transport.h"
#include "fuzz_check.h"

namespace skyvane::fuzz {
namespace {

struct Outcome {
  bool ok = false;
  std::string body;
};

Outcome Decode(const char* coding, std::string_view body, std::size_t cut) {
  client::Headers headers;
  headers.Set("Content-Encoding", coding);
  auto decoder = client::BodyDecoder::For(headers);
  FUZZ_CHECK(decoder.has_value());
  Outcome out;
  if (!decoder->Feed(body.substr(0, cut), out.body)) return out;
  if (!decoder->Feed(body.substr(cut), out.body)) return out;
  out.ok = decoder->Finish().has_value();
  return out;
}

}  // namespace

int FuzzGzip(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const char* const kCodings[] = {"gzip", "x-gzip", "deflate", "identity"};
  const char* coding = kCodings[data[0] % 4];
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t cut = body.empty() ? 0 : data[1] % (body.size() + 1);

  Outcome whole = Decode(coding, body, body.size());
  Outcome split = Decode(coding, body, cut);
  FUZZ_CHECK(whole.ok == split.ok);
  if (whole.ok) FUZZ_CHECK(whole.body == split.body);
  if (std::string_view(coding) == "identity") {
    FUZZ_CHECK(whole.ok);
    FUZZ_CHECK(whole.body == body);
  }
  return 0;
}

}  // namespace skyvane::fuzz
