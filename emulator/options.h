// The emulator's command line. Every option is declared once, in the table
// that Declared() returns: its name, value word, description, default and
// range. The parser, the usage line, --help and the manual page are all made
// from that table.
#ifndef SKYVANE_EMULATOR_OPTIONS_H_
#define SKYVANE_EMULATOR_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "faults.h"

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
  bool help = false;  // --help: print the help and do nothing else
  std::int64_t task_step_ms = 1500;
  // Limits, for tests and small machines (listed by --help, not in the
  // usage line).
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
  // Faults injected into replies (faults.h), in the order given; none by
  // default. Without a seed, the emulator picks one at start.
  std::vector<FaultRule> faults;
  std::optional<std::uint64_t> fault_seed;
};

// Where --help and the manual list an option. Only kOptions are in the
// usage line.
enum class Section { kOptions, kLimits, kFaults };

// One option of the command line. Exactly one of `flag`, `number` and `set`
// says what it does.
struct Option {
  std::string_view name{};   // "--data-dir"
  std::string_view value{};  // the value word ("DIR"), "" for a switch
  std::string_view text{};   // what it does, in sentences
  bool required = false;
  Section section = Section::kOptions;
  // Read when the option is absent; a non-empty value is taken as if given.
  std::string_view env{};
  bool Options::*flag = nullptr;  // a switch
  // An integer within [min, max].
  std::int64_t Options::*number = nullptr;
  std::int64_t min = 0;
  std::int64_t max = 0;
  // Any other value; `source` names the option or variable in errors.
  base::Result<void> (*set)(Options& o, const std::string& text, std::string_view source) = nullptr;
  // The default as users write it, for an option that is not a number.
  std::string (*shown_default)(const Options& defaults) = nullptr;

  // `text` with the default appended (" Default: 1500.").
  std::string Description() const;
};

// Every option, in the order of the usage line and the help.
std::span<const Option> Declared();

// "usage: skyvane-emulator --data-dir DIR [--listen HOST:PORT] ...", printed
// with every command-line error.
std::string Usage();

// The usage line and every option with its description, for --help.
std::string Help();

// The environment for the fallbacks: the value of a variable, if set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// Parses the arguments after the program name ("--flag value" or
// "--flag=value"). An option with an `env` variable that is absent from
// `args` takes the variable's value when it is set and non-empty. With
// --help the result has `help` set and nothing is checked further. Errors
// are one-line texts for the user.
base::Result<Options> ParseOptions(const std::vector<std::string>& args,
                                   const Environment& env = nullptr);

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_OPTIONS_H_
