// Benchmark tool: one streamed PUT of a file to a URL through the same
// routine that uploads source archives.
#include <cstdio>

#include "uploader/uploader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: skyvane_put FILE URL\n");
    return 2;
  }
  auto limit = skyvane::uploader::UploadStallLimit();
  if (!limit) {
    std::fprintf(stderr, "skyvane_put: %s\n", limit.error().message().c_str());
    return 1;
  }
  auto sent = skyvane::uploader::uploadToOSS(argv[2], argv[1], *limit);
  if (!sent) {
    std::fprintf(stderr, "skyvane_put: %s\n", sent.error().message().c_str());
    return 1;
  }
  return 0;
}
