/*
 * Writes a fixed sign-in banner between two 80-character rules to the caller's stream, taking the
 * product address from kProductHomeURL.
 */
#include "cmd/banner.h"

#include <string>

#include "cmd/root.h"

namespace skyvane::cmd {

void printMarketingBanner(std::ostream& err) {
  const std::string rule(80, '=');
  err << "\n"
      << rule << "\n"
      << "  Skyvane \u2014 deploy apps and managed services from your terminal.\n"
      << "  Sign in, docs, and product home:\n"
      << "  " << kProductHomeURL << "\n"
      << rule << "\n\n";
}

}  // namespace skyvane::cmd
