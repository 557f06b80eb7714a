// The deflate block scanner against zlib's inflate, stopping after every
// block, as the independent reader: streams of both compressors at several
// levels and strategies, and broken ones (cut short, bits flipped, a bad
// block type, bytes after the end).
#include "packager/deflate_scan.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packager/test_util.h"

namespace skyvane::packager {
namespace {

// What zlib's inflate finds: where the final block starts and where the
// stream ends, or nothing when it fails (it must end in the last byte).
std::optional<DeflateLayout> ZlibLayout(const std::string& stream) {
  z_stream z{};
  if (::inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::vector<unsigned char> scratch(1 << 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::optional<DeflateLayout> layout;
  std::uint64_t block_start = 0;
  for (;;) {
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    const int rc = ::inflate(&z, Z_BLOCK);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // Bit 7: stopped at the end of a block; bit 6: it was the final one;
    // the low bits: the bits of the last byte taken not yet used.
    const std::uint64_t at = (stream.size() - z.avail_in) * std::uint64_t{8} - (z.data_type & 7);
    if ((z.data_type & 128) != 0) {
      if ((z.data_type & 64) != 0) {
        if (z.avail_in == 0) layout = DeflateLayout{block_start, at};
        break;
      }
      block_start = at;
    }
    if (rc == Z_STREAM_END || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  ::inflateEnd(&z);
  return layout;
}

// The scanner's result on exactly `stream`'s bytes (in a buffer of that
// size, for the sanitizers to see any read past it).
std::optional<DeflateLayout> Scanned(const std::string& stream) {
  auto copy = std::make_unique<unsigned char[]>(stream.size());
  std::copy(stream.begin(), stream.end(), copy.get());
  auto layout = ScanDeflate(copy.get(), stream.size());
  if (!layout) {
    EXPECT_TRUE(layout.error().message().starts_with("inflate: ")) << layout.error().message();
    return std::nullopt;
  }
  return *layout;
}

std::string Describe(const std::optional<DeflateLayout>& layout) {
  if (!layout) return "error";
  return std::to_string(layout->final_block) + ".." + std::to_string(layout->end);
}

std::string Text(std::size_t n) {
  std::string t;
  for (unsigned i = 0; t.size() < n; ++i) {
    t += "{\"id\": " + std::to_string(i * 7919 % 100003) + ", \"name\": \"item" +
         std::to_string(i % 97) + "\", \"tags\": [\"a\", \"b" + std::to_string(i % 13) + "\"]},\n";
  }
  t.resize(n);
  return t;
}

// Few byte values, most of them one: long runs and short codes.
std::string LowEntropy(std::size_t n) {
  std::string s = test::NoiseBytes(n, 7);
  for (char& c : s)
    c = static_cast<unsigned char>(c) < 230 ? 'a' : "bcd"[static_cast<unsigned char>(c) % 3];
  return s;
}

std::string Mixed(std::size_t n) {
  return Text(n / 3) + test::NoiseBytes(n / 3, 3) + std::string(n / 6, '\0') + LowEntropy(n / 6);
}

std::string Libdeflate(const std::string& data, int level) {
  libdeflate_compressor* c = ::libdeflate_alloc_compressor(level);
  std::string out(::libdeflate_deflate_compress_bound(c, data.size()), '\0');
  out.resize(::libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  ::libdeflate_free_compressor(c);
  return out;
}

// zlib's raw stream of `data`, with `flush` after its first half.
std::string Zlib(const std::string& data, int level, int strategy, int flush = Z_NO_FLUSH) {
  z_stream z{};
  EXPECT_EQ(::deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
  std::string out(::deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  z.avail_in = static_cast<uInt>(data.size() / 2);
  EXPECT_EQ(::deflate(&z, flush), Z_OK);
  z.avail_in = static_cast<uInt>(data.size() - data.size() / 2);
  EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  ::deflateEnd(&z);
  return out;
}

// A block of fixed codes, an empty one (the partial flush), stored blocks,
// then a dynamic one.
std::string SeveralKinds() {
  z_stream z{};
  EXPECT_EQ(::deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_FIXED), Z_OK);
  std::string out(8192, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  auto put = [&](std::string data, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    EXPECT_EQ(::deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
  };
  put(Text(1000), Z_PARTIAL_FLUSH);
  EXPECT_EQ(::deflateParams(&z, 0, Z_DEFAULT_STRATEGY), Z_OK);
  put(test::NoiseBytes(200), Z_FULL_FLUSH);
  EXPECT_EQ(::deflateParams(&z, 6, Z_DEFAULT_STRATEGY), Z_OK);
  put(Text(1500), Z_FINISH);
  out.resize(z.total_out);
  ::deflateEnd(&z);
  return out;
}

// One dynamic block that holds "a": the literal/length code has only 'a',
// of `a_len` bits, and end-of-block, of `end_len` (1 and 1: complete; 1 and
// 2: incomplete, which inflating rejects), the distance code one code of
// one bit (which it takes).
std::string TwoCodeBlock(unsigned a_len, unsigned end_len) {
  std::string out;
  unsigned acc = 0, filled = 0;
  auto put = [&](unsigned value, unsigned bits) {  // least significant bit first
    for (unsigned i = 0; i < bits; ++i) {
      acc |= ((value >> i) & 1) << filled;
      if (++filled == 8) {
        out += static_cast<char>(acc);
        acc = filled = 0;
      }
    }
  };
  auto code = [&](unsigned value, unsigned bits) {  // Huffman codes: first bit first
    for (unsigned i = bits; i-- > 0;) put((value >> i) & 1, 1);
  };
  put(1, 1);   // final
  put(2, 2);   // dynamic
  put(0, 5);   // 257 literal/length code lengths
  put(0, 5);   // 1 distance code length
  put(14, 4);  // 18 code length code lengths, in the format's order:
  // lengths 0, 1 and 2 and repeated zeros (18) get the 2-bit codes 00, 01, 10, 11
  for (unsigned len : {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2}) put(len, 3);
  auto zeros = [&](unsigned n) {
    code(3, 2);
    put(n - 11, 7);
  };
  zeros(97);  // up to 'a'
  code(a_len, 2);
  zeros(138);
  zeros(20);  // up to end-of-block
  code(end_len, 2);
  code(1, 2);                           // the distance code
  code(0, a_len);                       // 'a'
  code(end_len == 1 ? 1 : 2, end_len);  // end-of-block
  if (filled > 0) out += static_cast<char>(acc);
  return out;
}

struct Case {
  std::string name;
  std::string stream;
};

std::vector<Case> ValidStreams() {
  std::vector<Case> cases;
  const std::pair<const char*, std::string> inputs[] = {
      {"text", Text(300000)},
      {"random", test::NoiseBytes(200000)},
      {"low-entropy", LowEntropy(300000)},
      {"mixed", Mixed(400000)},
      {"short text", Text(300)},
  };
  for (const auto& [name, data] : inputs) {
    for (int level : {1, 5, 9, 12}) {
      cases.push_back(
          {std::string(name) + " libdeflate " + std::to_string(level), Libdeflate(data, level)});
    }
  }
  const std::string text = Text(200000);
  cases.push_back({"empty libdeflate", Libdeflate("", 5)});
  cases.push_back({"empty zlib", Zlib("", 6, Z_DEFAULT_STRATEGY)});
  cases.push_back({"fixed codes", Zlib(text, 6, Z_FIXED)});
  cases.push_back({"stored", Zlib(text, 0, Z_DEFAULT_STRATEGY)});
  cases.push_back({"full flush", Zlib(text, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH)});
  cases.push_back({"partial flush", Zlib(Text(5000), 6, Z_FIXED, Z_PARTIAL_FLUSH)});
  cases.push_back({"huffman only", Zlib(Mixed(100000), 6, Z_HUFFMAN_ONLY, Z_SYNC_FLUSH)});
  return cases;
}

// Every valid stream: the same blocks and end as zlib finds; among them
// streams of several blocks and streams that end on a byte boundary.
TEST(DeflateScanTest, AgreesWithZlibOnValidStreams) {
  bool several_blocks = false;
  bool ends_on_byte = false;
  bool ends_inside_byte = false;
  for (const Case& c : ValidStreams()) {
    const auto expected = ZlibLayout(c.stream);
    ASSERT_TRUE(expected) << c.name;
    EXPECT_EQ(Describe(Scanned(c.stream)), Describe(expected)) << c.name;
    several_blocks |= expected->final_block > 0;
    ends_on_byte |= expected->end % 8 == 0;
    ends_inside_byte |= expected->end % 8 != 0;
  }
  EXPECT_TRUE(several_blocks);
  EXPECT_TRUE(ends_on_byte);
  EXPECT_TRUE(ends_inside_byte);
}

// Broken streams fail, or agree with zlib where it takes them: every
// prefix of a stream of several kinds of blocks, every bit of small ones
// flipped, a bad block type and bytes after the end.
TEST(DeflateScanTest, AgreesWithZlibOnBrokenStreams) {
  std::vector<Case> cases;
  const std::string several = SeveralKinds();
  for (std::size_t n = 0; n < several.size(); ++n) {
    cases.push_back({"first " + std::to_string(n) + " bytes", several.substr(0, n)});
  }
  for (const std::string& small :
       {Libdeflate(Text(600), 5), Zlib(Text(400), 6, Z_FIXED), Zlib(Text(100), 0, Z_FIXED)}) {
    for (std::size_t bit = 0; bit < small.size() * 8; ++bit) {
      std::string flipped = small;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      cases.push_back({"bit " + std::to_string(bit) + " flipped", flipped});
    }
  }
  cases.push_back({"block type 3", std::string("\x07\xff\xff\xff", 4)});
  cases.push_back({"bytes after the end", Libdeflate(Text(5000), 5) + "x"});
  cases.push_back({"zero after the end", Zlib(Text(500), 0, Z_DEFAULT_STRATEGY) + '\0'});
  cases.push_back({"stored lengths that differ", std::string("\x01\x03\x00\xfc\xfe"
                                                             "abc",
                                                             8)});
  cases.push_back({"nothing", ""});
  ASSERT_TRUE(ZlibLayout(TwoCodeBlock(1, 1)));
  cases.push_back({"complete two-code block", TwoCodeBlock(1, 1)});
  ASSERT_FALSE(ZlibLayout(TwoCodeBlock(1, 2)));
  cases.push_back({"incomplete literal/length code", TwoCodeBlock(1, 2)});
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(Scanned(c.stream)), Describe(ZlibLayout(c.stream))) << c.name;
  }
}

}  // namespace
}  // namespace skyvane::packager
