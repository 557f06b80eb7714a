/*
 * Sets the version, then exits with what Execute returns.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/root.h"

int main(int argc, char** argv) {
  skyvane::cmd::SetVersion(skyvane::cmd::kBuildVersion);
  // An argc of 0 leaves args empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return skyvane::cmd::Execute(args, std::cout, std::cerr);
}
