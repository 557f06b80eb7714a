// The program's command tree and the process-wide values its commands share.
#ifndef SKYVANE_CMD_ROOT_H_
#define SKYVANE_CMD_ROOT_H_

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/client.h"
#include "commandline/command.h"

namespace skyvane::cmd {

// The address of the product's home page, shown in the banner.
inline constexpr const char* kProductHomeURL = "https://skyvane.dev";
// The version the entry point passes to SetVersion: the project's version,
// given by the build.
#ifndef SKYVANE_VERSION
#error "SKYVANE_VERSION must be defined by the build"
#endif
inline constexpr const char* kBuildVersion = SKYVANE_VERSION;

// Sets the version that `version` prints; an empty `v` keeps the current one
// ("dev" at start).
void SetVersion(std::string_view v);
const std::string& CliVersion();

// The API key established by the authentication hook for this run; empty
// for commands that need none.
void setActiveAPIKey(std::string key);
const std::string& ActiveAPIKey();

// The client a command talks to the platform with: the configured endpoint
// and ActiveAPIKey(), 30 seconds per call; "failed to load config: %w" when
// the configuration cannot be loaded.
base::Result<client::Client> NewCommandClient();

// Builds the tree: the root and the registered commands, in registration
// order. `help` and `completion` are added when the tree runs.
std::unique_ptr<commandline::Command> NewRootCommand();

// Runs a fresh tree on `args` (the words after the program name). On failure
// the tree's report is followed by the message alone on `err`; returns the
// exit status: 0 for success and help, 1 for every failure.
int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace skyvane::cmd

#endif  // SKYVANE_CMD_ROOT_H_
