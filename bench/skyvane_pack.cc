// Benchmark tool: archives one directory (or file) the way deploy-frontend
// does and prints the archive's path and size. The archive is left in
// TMPDIR for the caller to remove.
#include <sys/stat.h>

#include <cstdio>

#include "packager/packager.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: skyvane_pack DIR\n");
    return 2;
  }
  auto archive = skyvane::packager::PackageDir(argv[1]);
  if (!archive) {
    std::fprintf(stderr, "skyvane_pack: %s\n", archive.error().message().c_str());
    return 1;
  }
  struct stat st {};
  if (stat(archive->c_str(), &st) != 0) {
    std::perror("skyvane_pack: stat archive");
    return 1;
  }
  std::printf("%s %lld\n", archive->c_str(), static_cast<long long>(st.st_size));
  return 0;
}
