// The configuration file ~/.skyvane/config.yaml: where the platform's API
// lives. The file is optional; every problem reading it yields the default.
#ifndef SKYVANE_CONFIG_CONFIG_H_
#define SKYVANE_CONFIG_CONFIG_H_

#include <cstddef>
#include <string>

#include "base/error.h"

namespace skyvane::config {

inline constexpr const char* kDefaultAPIEndpoint = "https://api.skyvane.dev";
// Consulted only after a configuration file was read and decoded.
inline constexpr const char* kEndpointEnvVar = "SKYVANE_API_ENDPOINT";
// The most of config.yaml that is read: a longer file counts as one that
// cannot be decoded. The file holds one short line.
inline constexpr std::size_t kMaxConfigSize = 1 << 20;

struct Config {
  // Base URL of the platform API, YAML key `api_endpoint`. Request paths are
  // appended unchanged, so it is never trimmed or normalised.
  std::string APIEndpoint;
};

// HOME joined with ".skyvane" and "config.yaml", or the home lookup's error.
base::Result<std::string> ConfigPath();

// A fresh record holding kDefaultAPIEndpoint.
Config DefaultConfig();

// Always holds a configuration; the error side is never set. It is a Result
// so that callers handle loading like every other step, wrapping the error
// as "failed to load config: ..." should the file ever become mandatory.
// Missing or unreadable files, anything but a regular file (a named pipe is
// never waited on), files longer than kMaxConfigSize and undecodable files
// (syntax errors, a top level that is not a mapping, a non-scalar or
// duplicate api_endpoint) give DefaultConfig() and the environment is not
// consulted. After a file was read and decoded, a non-empty
// SKYVANE_API_ENDPOINT replaces the endpoint. A null value keeps the default.
base::Result<Config> Load();

// Writes exactly one line, "api_endpoint: VALUE\n", in place: the directory is
// created 0700 and the file 0600 when missing (less the umask); an existing
// file is truncated and keeps its mode, under a lock, so that runs saving at
// once leave one whole line; anything but a regular file is refused
// (base::WriteWholeFile). VALUE is bare when a YAML reader gives
// back the same string, double-quoted otherwise. Errors are returned as they
// come ("$HOME is not defined" without a home directory).
base::Result<void> Save(const Config& config);

}  // namespace skyvane::config

#endif  // SKYVANE_CONFIG_CONFIG_H_
