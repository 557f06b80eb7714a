// The emulator's command line.
#ifndef SKYVANE_EMULATOR_OPTIONS_H_
#define SKYVANE_EMULATOR_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace skyvane::emulator {

struct Options {
  std::string data_dir;                      // --data-dir, required
  std::string host = "127.0.0.1";            // --listen HOST:PORT
  int port = 8787;                           // 0 picks a free port
  std::optional<std::string> account_email;  // --account EMAIL:PASSWORD
  std::string account_password;
  // --api-key KEY: a fixed key of the account, accepted besides those it
  // issues at sign-in, so that a job can run with the key alone.
  std::optional<std::string> api_key;
  bool no_postgres = false;
  bool run_build_commands = false;
  std::int64_t task_step_ms = 1500;
  // Hidden knobs, for tests and small machines.
  std::int64_t upload_url_ttl_s = 15 * 60;
  std::int64_t max_upload_mb = 2048;
  std::int64_t max_extract_mb = 4096;
  std::int64_t max_archive_depth = 64;
  std::int64_t max_archive_name = 1024;
  std::int64_t max_archive_dirs = 10000;
  std::int64_t build_timeout_s = 600;
  // Connections and requests (front.h).
  std::int64_t head_timeout_s = 10;
  std::int64_t body_timeout_s = 60;
  std::int64_t upload_timeout_s = 900;
  std::int64_t max_connections = 128;
  std::int64_t max_connections_per_address = 32;
  std::int64_t max_header_kb = 32;
  std::int64_t max_headers = 100;
  std::int64_t max_body_kb = 1024;
  // Failed password checks allowed per account and per client address
  // within the window.
  std::int64_t signin_failures = 10;
  std::int64_t signin_window_s = 60;
  // What the state keeps: finished tasks, uploaded archives and deployments
  // per app, and issued API keys per account (the --api-key one besides).
  std::int64_t keep_per_app = 20;
  std::int64_t max_keys = 100;
};

// The usage line printed with every command-line error.
extern const char kUsage[];

// Parses the arguments after the program name. `env_account` is the value
// of SKYVANE_EMULATOR_ACCOUNT, used only when --account is absent, and
// `env_api_key` that of SKYVANE_EMULATOR_API_KEY, used only when --api-key is
// absent. Errors are one-line texts for the user.
base::Result<Options> ParseOptions(const std::vector<std::string>& args,
                                   const std::optional<std::string>& env_account,
                                   const std::optional<std::string>& env_api_key = std::nullopt);

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_OPTIONS_H_
