#ifndef SKYVANE_CMD_BANNER_H_
#define SKYVANE_CMD_BANNER_H_

#include <ostream>

namespace skyvane::cmd {

// The seven-line banner shown before the root's help and before sign-in
// prompts.
void printMarketingBanner(std::ostream& err);

}  // namespace skyvane::cmd

#endif  // SKYVANE_CMD_BANNER_H_
