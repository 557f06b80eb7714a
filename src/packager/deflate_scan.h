// Finds where the blocks of a raw deflate stream lie without decompressing
// it: the stream's codes are decoded, but nothing is written and no window is
// kept, which makes it several times faster than inflating. Joining
// compressed pieces needs only where the final block starts and where the
// stream ends.
#ifndef SKYVANE_PACKAGER_DEFLATE_SCAN_H_
#define SKYVANE_PACKAGER_DEFLATE_SCAN_H_

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace skyvane::packager {

// Positions in a stream, in bits from its start (bit 0 is the lowest bit
// of the first byte).
struct DeflateLayout {
  std::uint64_t final_block = 0;  // the final block's header, its BFINAL bit
  std::uint64_t end = 0;          // just after the final block's last code
};

// Scans the raw deflate stream that fills the `size` bytes at `data`: the
// stream must end in the last byte. Fails ("inflate: ...") on what inflating
// would fail on: an invalid block type, code or distance, a stream cut short,
// or bytes after its end. Safe on any bytes.
base::Result<DeflateLayout> ScanDeflate(const unsigned char* data, std::size_t size);

}  // namespace skyvane::packager

#endif  // SKYVANE_PACKAGER_DEFLATE_SCAN_H_
