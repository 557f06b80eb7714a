#include "packager/deflate_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

namespace skyvane::packager {
namespace {

// A decoding table entry, 32 bits:
//   bits 0-7    the bits the entry stands for: its code and, for a length or
//               a distance, the extra bits after it
//   bits 8-11   the code's own length (for a link: its subtable's index bits)
//   bits 12-14  the kind
//   bits 16-31  the base length or distance, a code length code's symbol, or
//               a link's subtable start
// Codes longer than a table's primary bits go through a link in the primary
// table to a subtable indexed by the code's next bits; the subtable's entries
// still count the code's whole length.
enum Kind : std::uint32_t {
  kSymbol = 0,  // a literal, or a code length code's symbol
  kMatch = 1,   // a length, or in a distance table, a distance
  kEndOfBlock = 2,
  kInvalid = 3,
  kLink = 4,
};

constexpr std::uint32_t MakeEntry(Kind kind, unsigned value, unsigned code_bits, unsigned taken) {
  return (std::uint32_t{value} << 16) | (std::uint32_t{kind} << 12) | (code_bits << 8) | taken;
}
constexpr unsigned Taken(std::uint32_t e) { return e & 0xFF; }
constexpr unsigned CodeBits(std::uint32_t e) { return (e >> 8) & 0xF; }
constexpr Kind KindOf(std::uint32_t e) { return static_cast<Kind>((e >> 12) & 7); }
constexpr unsigned Value(std::uint32_t e) { return e >> 16; }
constexpr std::uint32_t kInvalidEntry = MakeEntry(kInvalid, 0, 0, 0);

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kLitBits = 11;  // primary bits of the literal/length table
constexpr unsigned kDistBits = 8;  // and of the distance table
constexpr unsigned kCodeLengthBits = 7;
constexpr unsigned kLitSymbols = 288;  // with the two that fixed codes have but never use
constexpr unsigned kDistSymbols = 32;
constexpr unsigned kMaxLitSymbols = 286;  // what a block header may declare
constexpr unsigned kMaxDistSymbols = 30;
// A primary table and, at most, a subtable for every code longer than it.
constexpr std::size_t TableSize(unsigned primary, unsigned symbols) {
  return (std::size_t{1} << primary) + (std::size_t{symbols} << (kMaxCodeBits - primary));
}
constexpr std::size_t kLitTableSize = TableSize(kLitBits, kLitSymbols);
constexpr std::size_t kDistTableSize = TableSize(kDistBits, kDistSymbols);

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block header gives the code length code's lengths.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

std::uint32_t LitEntry(unsigned sym, unsigned len) {
  if (sym < 256) return MakeEntry(kSymbol, 1, len, len);
  if (sym == 256) return MakeEntry(kEndOfBlock, 0, len, len);
  if (sym < 257 + 29) {
    return MakeEntry(kMatch, kLengthBase[sym - 257], len, len + kLengthExtra[sym - 257]);
  }
  return kInvalidEntry;
}
std::uint32_t DistEntry(unsigned sym, unsigned len) {
  if (sym < 30) return MakeEntry(kMatch, kDistBase[sym], len, len + kDistExtra[sym]);
  return kInvalidEntry;
}
std::uint32_t CodeLengthEntry(unsigned sym, unsigned len) {
  return MakeEntry(kSymbol, sym, len, len);
}

enum class Code { kCodeLengths, kSymbols };

// The `len` low bits of `code` (`len` at most 16) in reverse order.
unsigned Reverse(unsigned code, unsigned len) {
  static constexpr auto kReversed = [] {
    std::array<std::uint8_t, 256> r{};
    for (unsigned i = 0; i < 256; ++i) {
      for (unsigned b = 0; b < 8; ++b) r[i] |= ((i >> b) & 1) << (7 - b);
    }
    return r;
  }();
  return ((unsigned{kReversed[code & 0xFF]} << 8) | kReversed[(code >> 8) & 0xFF]) >> (16 - len);
}

// Builds the table of the code with the lengths `lens[0..n)`. Like zlib,
// rejects an over-subscribed code, and an incomplete one but for a single
// code of one bit and for no codes at all in a table of symbols (which fails
// only when a code is decoded). Entries no code leads to are invalid.
template <typename EntryOf>
bool BuildTable(const std::uint8_t* lens, unsigned n, unsigned primary, Code code, EntryOf entry_of,
                std::uint32_t* table) {
  unsigned count[kMaxCodeBits + 1] = {};
  for (unsigned i = 0; i < n; ++i) ++count[lens[i]];
  count[0] = 0;
  unsigned max = kMaxCodeBits;
  while (max > 0 && count[max] == 0) --max;
  const std::size_t primary_size = std::size_t{1} << primary;
  if (max == 0) {
    std::fill(table, table + primary_size, kInvalidEntry);
    return code == Code::kSymbols;
  }
  int left = 1;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left = (left << 1) - static_cast<int>(count[len]);
    if (left < 0) return false;  // over-subscribed
  }
  if (left > 0 && (code == Code::kCodeLengths || max != 1)) return false;  // incomplete
  // A complete code fills every entry; the one incomplete code allowed
  // leaves half of them.
  const bool complete = left == 0;
  if (!complete) std::fill(table, table + primary_size, kInvalidEntry);

  unsigned next[kMaxCodeBits + 1] = {};
  for (unsigned len = 1, c = 0; len <= kMaxCodeBits; ++len) {
    c = (c + count[len - 1]) << 1;
    next[len] = c;
  }
  // Codes go into the stream from their first bit on, and tables are
  // indexed from the stream's next bit on: reversed.
  for (unsigned sym = 0; sym < n; ++sym) {
    const unsigned len = lens[sym];
    if (len == 0 || len > primary) continue;
    const std::uint32_t entry = entry_of(sym, len);
    for (std::size_t i = Reverse(next[len]++, len); i < primary_size; i += std::size_t{1} << len) {
      table[i] = entry;
    }
  }
  // Longer codes, in the order of their values: those that share their
  // first bits, and so a subtable, come one after another.
  const unsigned sub_bits = max > primary ? max - primary : 0;
  const std::size_t sub_size = std::size_t{1} << sub_bits;
  std::size_t free = primary_size;  // where the next subtable goes
  std::size_t prefix = primary_size;
  for (unsigned len = primary + 1; len <= max; ++len) {
    for (unsigned sym = 0; sym < n; ++sym) {
      if (lens[sym] != len) continue;
      const unsigned reversed = Reverse(next[len]++, len);
      if ((reversed & (primary_size - 1)) != prefix) {
        prefix = reversed & (primary_size - 1);
        table[prefix] = MakeEntry(kLink, static_cast<unsigned>(free), sub_bits, primary);
        if (!complete) std::fill(table + free, table + free + sub_size, kInvalidEntry);
        free += sub_size;
      }
      std::uint32_t* sub = table + free - sub_size;
      const std::uint32_t entry = entry_of(sym, len);
      for (std::size_t i = reversed >> primary; i < sub_size;
           i += std::size_t{1} << (len - primary)) {
        sub[i] = entry;
      }
    }
  }
  return true;
}

// Makes each primary entry of a literal whose code leaves room in the index
// for the next literal's whole code stand for both: runs of literals are
// decoded two at a time.
void PairLiterals(std::uint32_t* table) {
  // From the top down: the entry that follows the one at i is at i >> len,
  // not yet paired.
  for (std::size_t i = std::size_t{1} << kLitBits; i-- > 0;) {
    const std::uint32_t first = table[i];
    if (KindOf(first) != kSymbol || Value(first) != 1) continue;
    const unsigned len = Taken(first);
    const std::uint32_t next = table[i >> len];
    if (KindOf(next) != kSymbol || Taken(next) > kLitBits - len) continue;
    table[i] = MakeEntry(kSymbol, 2, len + Taken(next), len + Taken(next));
  }
}

struct Tables {
  std::uint32_t lit[kLitTableSize];
  std::uint32_t dist[kDistTableSize];
};

// The tables of the fixed codes, built once.
const Tables& FixedTables() {
  static const Tables* const fixed = [] {
    auto* t = new Tables;
    std::uint8_t lens[kLitSymbols];
    std::fill(lens, lens + 144, 8);
    std::fill(lens + 144, lens + 256, 9);
    std::fill(lens + 256, lens + 280, 7);
    std::fill(lens + 280, lens + kLitSymbols, 8);
    BuildTable(lens, kLitSymbols, kLitBits, Code::kSymbols, LitEntry, t->lit);
    PairLiterals(t->lit);
    std::fill(lens, lens + kDistSymbols, 5);
    BuildTable(lens, kDistSymbols, kDistBits, Code::kSymbols, DistEntry, t->dist);
    return t;
  }();
  return *fixed;
}

// The stream's bits, least significant first, through a 64-bit buffer.
// After Refill the buffer holds at least 56 bits: past the end of the input
// these are zeros, which a valid stream never gets to use.
class BitReader {
 public:
  BitReader(const unsigned char* data, std::size_t size)
      : begin_(data), at_(data), end_(data + size) {}

  // False when the stream has been read past its end.
  [[gnu::always_inline]] bool Refill() {
    if (end_ - at_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at_, sizeof word);
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
      buf_ |= word << count_;  // bits above count_ are those of the same bytes
      at_ += (63 - count_) >> 3;
      count_ |= 56;
      return true;
    }
    return SlowRefill();
  }
  std::uint64_t bits() const { return buf_; }
  void Drop(unsigned n) {
    buf_ >>= n;
    count_ -= n;
  }
  // Where the next bit is, from the start; past the input's end when the
  // stream has been read beyond it.
  std::uint64_t Position() const {
    return (static_cast<std::uint64_t>(at_ - begin_) + past_) * 8 - count_;
  }
  void DropToByte() { Drop(count_ & 7); }
  // Goes on at byte `to`, no further than the input's end.
  void SkipTo(std::size_t to) {
    at_ = begin_ + to;
    buf_ = 0;
    count_ = 0;
    past_ = 0;
  }

 private:
  [[gnu::always_inline]] bool SlowRefill() {
    // Bits of zeros past the end have been used: the stream is cut short.
    if (past_ * 8 > count_) return false;
    buf_ &= (std::uint64_t{1} << count_) - 1;
    while (count_ < 56) {
      if (at_ < end_) {
        buf_ |= std::uint64_t{*at_++} << count_;
      } else {
        ++past_;
      }
      count_ += 8;
    }
    return true;
  }

  const unsigned char* begin_;
  const unsigned char* at_;
  const unsigned char* end_;
  std::uint64_t buf_ = 0;
  unsigned count_ = 0;  // bits in buf_, at most 63
  unsigned past_ = 0;   // bytes of zeros added past the end
};

base::Error Invalid(const char* what) { return base::Error(std::string("inflate: ") + what); }
base::Error CutShort() { return Invalid("the stream is cut short"); }

std::uint64_t Bits(std::uint64_t word, unsigned n) { return word & ((std::uint64_t{1} << n) - 1); }

// Reads a dynamic block's header into `tables`.
std::optional<base::Error> ReadDynamicHeader(BitReader& in, Tables& tables) {
  if (!in.Refill()) return CutShort();
  const unsigned nlit = static_cast<unsigned>(Bits(in.bits(), 5)) + 257;
  const unsigned ndist = static_cast<unsigned>(Bits(in.bits() >> 5, 5)) + 1;
  const unsigned ncode = static_cast<unsigned>(Bits(in.bits() >> 10, 4)) + 4;
  in.Drop(14);
  if (nlit > kMaxLitSymbols || ndist > kMaxDistSymbols) {
    return Invalid("too many length or distance symbols");
  }
  std::uint8_t lens[kMaxLitSymbols + kMaxDistSymbols] = {};
  for (unsigned i = 0; i < ncode; ++i) {
    if (!in.Refill()) return CutShort();
    lens[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(Bits(in.bits(), 3));
    in.Drop(3);
  }
  std::uint32_t code_lengths[1u << kCodeLengthBits];
  if (!BuildTable(lens, 19, kCodeLengthBits, Code::kCodeLengths, CodeLengthEntry, code_lengths)) {
    return Invalid("invalid code lengths set");
  }
  const unsigned total = nlit + ndist;
  for (unsigned have = 0; have < total;) {
    if (!in.Refill()) return CutShort();
    const std::uint32_t e = code_lengths[Bits(in.bits(), kCodeLengthBits)];
    in.Drop(Taken(e));
    const unsigned sym = Value(e);
    if (sym < 16) {
      lens[have++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    unsigned repeat;
    std::uint8_t len = 0;
    if (sym == 16) {
      if (have == 0) return Invalid("invalid bit length repeat");
      len = lens[have - 1];
      repeat = 3 + static_cast<unsigned>(Bits(in.bits(), 2));
      in.Drop(2);
    } else if (sym == 17) {
      repeat = 3 + static_cast<unsigned>(Bits(in.bits(), 3));
      in.Drop(3);
    } else {
      repeat = 11 + static_cast<unsigned>(Bits(in.bits(), 7));
      in.Drop(7);
    }
    if (have + repeat > total) return Invalid("invalid bit length repeat");
    std::fill(lens + have, lens + have + repeat, len);
    have += repeat;
  }
  if (lens[256] == 0) return Invalid("invalid code -- missing end-of-block");
  if (!BuildTable(lens, nlit, kLitBits, Code::kSymbols, LitEntry, tables.lit)) {
    return Invalid("invalid literal/lengths set");
  }
  PairLiterals(tables.lit);
  if (!BuildTable(lens + nlit, ndist, kDistBits, Code::kSymbols, DistEntry, tables.dist)) {
    return Invalid("invalid distances set");
  }
  return std::nullopt;
}

// The entry for the code at the start of `bits`.
inline std::uint32_t Lookup(const std::uint32_t* table, unsigned primary, std::uint64_t bits) {
  std::uint32_t e = table[Bits(bits, primary)];
  if (KindOf(e) == kLink) e = table[Value(e) + Bits(bits >> primary, CodeBits(e))];
  return e;
}

// Decodes a block's codes up to its end-of-block code; `produced` counts the
// bytes the stream stands for, for the distances to be checked against.
std::optional<base::Error> ScanCodes(BitReader& reader, const Tables& tables,
                                     std::uint64_t& produced) {
  // A copy of the reader, for its state to stay in registers.
  BitReader in = reader;
  std::uint64_t out = produced;
  const std::uint32_t* const lit = tables.lit;
  // A refill leaves at least 56 bits: enough for a literal entry, then the
  // primary bits of the next, or for a length and its distance, of at most
  // 15 + 5 and 15 + 13 bits. The next entry is looked up before the refill,
  // which adds only bits above those, so as not to wait for it.
  if (!in.Refill()) return CutShort();
  std::uint32_t e = lit[Bits(in.bits(), kLitBits)];
  for (;;) {
    if (KindOf(e) == kLink) e = lit[Value(e) + Bits(in.bits() >> kLitBits, CodeBits(e))];
    if (KindOf(e) == kSymbol) {
      in.Drop(Taken(e));
      out += Value(e);
      e = lit[Bits(in.bits(), kLitBits)];
      if (!in.Refill()) return CutShort();
      continue;
    }
    if (KindOf(e) != kMatch) {
      if (KindOf(e) == kInvalid) return Invalid("invalid literal/length code");
      in.Drop(Taken(e));
      break;
    }
    std::uint64_t bits = in.bits();
    const std::uint64_t length = Value(e) + (Bits(bits, Taken(e)) >> CodeBits(e));
    in.Drop(Taken(e));
    bits = in.bits();
    const std::uint32_t d = Lookup(tables.dist, kDistBits, bits);
    if (KindOf(d) != kMatch) return Invalid("invalid distance code");
    const std::uint64_t distance = Value(d) + (Bits(bits, Taken(d)) >> CodeBits(d));
    in.Drop(Taken(d));
    if (distance > out) return Invalid("invalid distance too far back");
    out += length;
    if (!in.Refill()) return CutShort();
    e = lit[Bits(in.bits(), kLitBits)];
  }
  reader = in;
  produced = out;
  return std::nullopt;
}

}  // namespace

base::Result<DeflateLayout> ScanDeflate(const unsigned char* data, std::size_t size) {
  BitReader in(data, size);
  std::uint64_t produced = 0;
  Tables dynamic;
  const std::uint64_t size_bits = std::uint64_t{size} * 8;
  for (;;) {
    const std::uint64_t start = in.Position();
    if (!in.Refill()) return base::Fail(CutShort());
    const unsigned header = static_cast<unsigned>(Bits(in.bits(), 3));
    in.Drop(3);
    std::optional<base::Error> failed;
    switch (header >> 1) {
      case 0: {  // stored: LEN, NLEN, then LEN bytes from the next byte boundary
        in.DropToByte();
        if (!in.Refill()) return base::Fail(CutShort());
        const unsigned len = static_cast<unsigned>(Bits(in.bits(), 16));
        const unsigned nlen = static_cast<unsigned>(Bits(in.bits() >> 16, 16));
        in.Drop(32);
        if (in.Position() > size_bits) return base::Fail(CutShort());
        if (len != (~nlen & 0xFFFF)) return base::Fail(Invalid("invalid stored block lengths"));
        const std::uint64_t at = in.Position() / 8;
        if (len > size - at) return base::Fail(CutShort());
        in.SkipTo(static_cast<std::size_t>(at + len));
        produced += len;
        break;
      }
      case 1:
        failed = ScanCodes(in, FixedTables(), produced);
        break;
      case 2:
        failed = ReadDynamicHeader(in, dynamic);
        if (!failed) failed = ScanCodes(in, dynamic, produced);
        break;
      default:
        return base::Fail(Invalid("invalid block type"));
    }
    if (failed) return base::Fail(std::move(*failed));
    if ((header & 1) != 0) {
      const std::uint64_t end = in.Position();
      if (end > size_bits) return base::Fail(CutShort());
      if (size_bits - end >= 8) return base::Fail(Invalid("data after the end of the stream"));
      return DeflateLayout{start, end};
    }
  }
}

}  // namespace skyvane::packager
