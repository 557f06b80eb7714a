/*
 * Turns the command line and fallback variables into an Options value, driven by the kOptions
 * table. ParseOptions looks up each argument with Find, sets switches itself and hands other
 * values to Apply, which calls the row's setter or parses a bounded integer. A second pass over
 * the table reports a missing required option and reads variables for absent ones; checks that
 * involve several options come last, once their values are final. Usage and Help walk the same
 * table, so its row order is also the order of the printed text.
 */
#include "options.h"

#include <array>
#include <charconv>
#include <utility>

namespace skyvane::emulator {

using base::Fail;
using base::Result;

namespace {

// Parses a whole decimal number within [min, max], both ends included. `what` opens the error
// text, so callers pass the option or variable name.
Result<std::int64_t> ParseInt(std::string_view what, const std::string& text, std::int64_t min,
                              std::int64_t max) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so the end pointer has to be compared as
  // well: "1x" yields 1 but leaves the x. A leading blank or plus sign is refused, and a value too
  // large for 64 bits sets `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return Fail(std::string(what) + " wants an integer from " + std::to_string(min) + " to " +
                std::to_string(max) + ", not \"" + text + "\"");
  }
  return v;
}

Result<void> SetDataDir(Options& o, const std::string& text, std::string_view source) {
  // An empty text gets here through "--data-dir=".
  if (text.empty()) return Fail(std::string(source) + " must not be empty");
  o.data_dir = text;
  return {};
}

Result<void> SetListen(Options& o, const std::string& text, std::string_view source) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:0"
  // splits into "[::1]" and "0".
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return Fail(std::string(source) + " wants HOST:PORT");
  }
  std::string host = text.substr(0, colon);
  // Brackets serve the command line only; the host is stored without them, "[::1]" as "::1". The
  // size test leaves a bare "[]" as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The longer name makes a bad port read "--listen port wants an integer from 0 to 65535". Host
  // and port are stored only after this succeeds, so a refused text changes neither.
  auto port = ParseInt(std::string(source) + " port", text.substr(colon + 1), 0, 65535);
  if (!port) return Fail(std::move(port.error()));
  o.host = host;
  o.port = static_cast<int>(*port);
  return {};
}

std::string ShowListen(const Options& d) { return d.host + ":" + std::to_string(d.port); }

Result<void> SetAccount(Options& o, const std::string& text, std::string_view source) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return Fail(std::string(source) + " wants EMAIL:PASSWORD with both parts non-empty");
  }
  o.account_email = text.substr(0, colon);
  o.account_password = text.substr(colon + 1);
  return {};
}

// Accepts any text, even an empty one. ParseOptions judges the key at the end, because the account
// it depends on may come later on the command line or from a variable.
Result<void> SetApiKey(Options& o, const std::string& text, std::string_view) {
  o.api_key = text;
  return {};
}

Result<void> AddFault(Options& o, const std::string& text, std::string_view source) {
  auto rule = ParseFaultRule(text, source);
  if (!rule) return Fail(std::move(rule.error()));
  // Rules add up when the option is repeated, and their order matters since the first that fires
  // decides. The other setters overwrite, so there the last value wins.
  o.faults.push_back(*rule);
  return {};
}

// Parsed apart from ParseInt, whose signed type ends at half this range. from_chars takes no minus
// sign for an unsigned type, so "-1" is refused rather than wrapped around.
Result<void> SetFaultSeed(Options& o, const std::string& text, std::string_view source) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(std::string(source) + " wants an integer from 0 to 18446744073709551615, not \"" +
                text + "\"");
  }
  o.fault_seed = v;
  return {};
}

// A delay must end before the connection's own deadline for the reply.
Result<void> CheckFaultDelays(const Options& o) {
  for (const FaultRule& rule : o.faults) {
    if (rule.fault.type != FaultType::kDelay) continue;
    // A rule for all calls has no kind, compares unequal to kStorage and is therefore held to the
    // body timeout.
    const bool storage_only = rule.kind == CallKind::kStorage;
    const std::int64_t limit_s = storage_only ? o.upload_timeout_s : o.body_timeout_s;
    // Equal counts as too long: with the default 60 s body timeout, delay=60s is 60000 >= 60000
    // and is refused, while 59999 ms passes.
    if (rule.fault.delay_ms >= limit_s * 1000) {
      return Fail("--fault delay=" + std::to_string(rule.fault.delay_ms) +
                  "ms is not shorter than " +
                  (storage_only ? "--upload-timeout-s" : "--body-timeout-s") + " (" +
                  std::to_string(limit_s) + " s)");
    }
  }
  return {};
}

// clang-format off
const std::array kOptions = {
    Option{.name = "--data-dir", .value = "DIR",
           .text = "Where its state, uploads, sites and database cluster live. Required.",
           .required = true, .set = SetDataDir},
    Option{.name = "--listen", .value = "HOST:PORT",
           .text = "The address to listen on; port 0 picks a free one. It listens on loopback "
                   "unless another address is named.",
           .set = SetListen, .shown_default = ShowListen},
    Option{.name = "--account", .value = "EMAIL:PASSWORD",
           .text = "Create the account, or set its password.",
           .env = "SKYVANE_EMULATOR_ACCOUNT", .set = SetAccount},
    Option{.name = "--api-key", .value = "KEY",
           .text = "Register KEY as an API key of the account, so that a client run with "
                   "SKYVANE_API_KEY=KEY needs no sign-in. Needs an account.",
           .env = "SKYVANE_EMULATOR_API_KEY", .set = SetApiKey},
    Option{.name = "--no-postgres", .value = "",
           .text = "Never run PostgreSQL; databases get plausible connection data that "
                   "connects nowhere.",
           .flag = &Options::no_postgres},
    Option{.name = "--run-build-commands", .value = "",
           .text = "Run a frontend's build command (off by default).",
           .flag = &Options::run_build_commands},
    Option{.name = "--task-step-ms", .value = "N",
           .text = "How long a task stays pending, then running, in milliseconds.",
           .number = &Options::task_step_ms, .min = 0, .max = 3600000},
    Option{.name = "--help", .value = "", .text = "Print this help and exit.",
           .flag = &Options::help},
    Option{.name = "--upload-url-ttl-s", .value = "N",
           .text = "How long an upload URL stays valid, in seconds; a negative value makes "
                   "URLs that have expired already.",
           .section = Section::kLimits, .number = &Options::upload_url_ttl_s, .min = -86400, .max = 7 * 86400},
    Option{.name = "--max-upload-mb", .value = "N",
           .text = "Size of one upload, in MiB.",
           .section = Section::kLimits, .number = &Options::max_upload_mb, .min = 1, .max = 1 << 20},
    Option{.name = "--max-extract-mb", .value = "N",
           .text = "Bytes an archive may unpack to, in MiB.",
           .section = Section::kLimits, .number = &Options::max_extract_mb, .min = 1, .max = 1 << 20},
    Option{.name = "--max-archive-depth", .value = "N",
           .text = "Components of one archive entry's path.",
           .section = Section::kLimits, .number = &Options::max_archive_depth, .min = 1, .max = 4096},
    Option{.name = "--max-archive-name", .value = "N",
           .text = "Bytes of one archive entry's name.",
           .section = Section::kLimits, .number = &Options::max_archive_name, .min = 1, .max = 65535},
    Option{.name = "--max-archive-dirs", .value = "N",
           .text = "Directories unpacking one archive may create; an archive beyond any of "
                   "the archive limits fails its task and leaves nothing behind.",
           .section = Section::kLimits, .number = &Options::max_archive_dirs, .min = 1, .max = 10000000},
    Option{.name = "--build-timeout-s", .value = "N",
           .text = "Time a frontend's build command may run, in seconds.",
           .section = Section::kLimits, .number = &Options::build_timeout_s, .min = 1, .max = 86400},
    Option{.name = "--head-timeout-s", .value = "N",
           .text = "Time for the whole request head, in seconds, counted from the "
                   "connection's start or the end of the previous request.",
           .section = Section::kLimits, .number = &Options::head_timeout_s, .min = 1, .max = 3600},
    Option{.name = "--body-timeout-s", .value = "N",
           .text = "Time for the body and the reply of any request but an upload, in seconds.",
           .section = Section::kLimits, .number = &Options::body_timeout_s, .min = 1, .max = 86400},
    Option{.name = "--upload-timeout-s", .value = "N",
           .text = "Time for the body of a storage upload, in seconds.",
           .section = Section::kLimits, .number = &Options::upload_timeout_s, .min = 1, .max = 7 * 86400},
    Option{.name = "--max-connections", .value = "N",
           .text = "Open connections in total.",
           .section = Section::kLimits, .number = &Options::max_connections, .min = 1, .max = 10000},
    Option{.name = "--max-connections-per-address", .value = "N",
           .text = "Open connections from one client address.",
           .section = Section::kLimits, .number = &Options::max_connections_per_address, .min = 1,
           .max = 10000},
    Option{.name = "--max-header-kb", .value = "N",
           .text = "Size of a request head, in KiB.",
           .section = Section::kLimits, .number = &Options::max_header_kb, .min = 1, .max = 1024},
    Option{.name = "--max-headers", .value = "N",
           .text = "Header lines of a request.",
           .section = Section::kLimits, .number = &Options::max_headers, .min = 1, .max = 10000},
    Option{.name = "--max-body-kb", .value = "N",
           .text = "Body of every request but uploads, in KiB.",
           .section = Section::kLimits, .number = &Options::max_body_kb, .min = 1, .max = 1 << 20},
    Option{.name = "--signin-failures", .value = "N",
           .text = "Failed password checks (sign-in, delete-app) allowed per account and per "
                   "client address within the sign-in window.",
           .section = Section::kLimits, .number = &Options::signin_failures, .min = 1, .max = 1000000},
    Option{.name = "--signin-window-s", .value = "N",
           .text = "The window of the sign-in limit, in seconds.",
           .section = Section::kLimits, .number = &Options::signin_window_s, .min = 1, .max = 86400},
    Option{.name = "--keep-per-app", .value = "N",
           .text = "Finished tasks, uploaded archives and deployments kept per app; older ones "
                   "are pruned (never what a pending or running task still needs).",
           .section = Section::kLimits, .number = &Options::keep_per_app, .min = 1, .max = 1000000},
    Option{.name = "--max-keys", .value = "N",
           .text = "Sign-in API keys kept per account; beyond it the one unused longest is "
                   "dropped (the --api-key key is never dropped and not counted).",
           .section = Section::kLimits, .number = &Options::max_keys, .min = 1, .max = 1000000},
    Option{.name = "--fault", .value = "KIND:FAULT:RATE",
           .text = "Inject FAULT into the fraction RATE of the calls of KIND. KIND is auth "
                   "(sign-in, key fetch, key check), upload-url, storage (the PUT of an archive "
                   "to its signed URL), start (build and deploy starts), status (task polls), "
                   "deployments, database, delete, or all. FAULT is 503; "
                   "503+retry-after=SECONDS, a 503 with Retry-After; reset, the connection "
                   "reset with no reply; or delay=DURATION (250ms, 2s; at most 600s and "
                   "less than --body-timeout-s, or --upload-timeout-s for storage), the reply "
                   "held back that long. A 503 or a reset comes before the call does anything; a delayed "
                   "call acts, then answers late. RATE is a fraction from 0 to 1 or a "
                   "percentage (25%). Give it once per rule; where several rules aim at a call, "
                   "the first that fires decides. Sites and services are never faulted.",
           .section = Section::kFaults, .set = AddFault},
    Option{.name = "--fault-seed", .value = "N",
           .text = "Seed of the fault decisions: with the same seed the n-th call of a kind "
                   "gets the same fault in every run, whatever the calls of other kinds. "
                   "Without it a seed is picked at random and printed on standard error at "
                   "start, for repeating the run.",
           .section = Section::kFaults, .set = SetFaultSeed},
};
// clang-format on

const Option* Find(std::string_view name) {
  // Matches the exact name, with no abbreviations. The pointer leads into kOptions itself, which
  // lets ParseOptions tell options apart by address.
  for (const Option& opt : kOptions) {
    if (opt.name == name) return &opt;
  }
  return nullptr;
}

// Stores one value, given or from the environment. The option must have `set` or `number`: a
// switch has neither, and reading its null `number` would be undefined, so ParseOptions deals with
// switches before calling this. For the same reason a table row with `env` needs one of the two.
Result<void> Apply(Options& o, const Option& opt, const std::string& text,
                   std::string_view source) {
  if (opt.set != nullptr) return opt.set(o, text, source);
  auto n = ParseInt(source, text, opt.min, opt.max);
  if (!n) return Fail(std::move(n.error()));
  o.*opt.number = *n;
  return {};
}

// Appends `text` to `out` in lines of at most `width` columns, each
// starting with `indent`.
void AppendWrapped(std::string& out, std::string_view text, std::string_view indent,
                   std::size_t width) {
  // Columns used on the current line, indent included; 0 means that nothing is on it yet.
  std::size_t column = 0;
  while (!text.empty()) {
    std::size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    // After the last word the text becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The 1 is the space before the word. With a width of 80 and 74 columns used, a word of 5
    // still fits (74 + 1 + 5 = 80) and one of 6 moves to the next line. A word too long for any
    // line is not cut but gets a line to itself.
    if (column > 0 && column + 1 + word.size() > width) {
      out += '\n';
      column = 0;
    }
    if (column == 0) {
      out += indent;
      column = indent.size();
    } else {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  out += '\n';
}

}  // namespace

std::string Option::Description() const {
  // A default-constructed Options supplies the printed defaults, so changing an initializer in the
  // struct changes the help too.
  static const Options defaults;
  std::string out(text);
  // The member pointer picks the field: for --signin-window-s this appends " Default: 60.".
  if (number != nullptr) out += " Default: " + std::to_string(defaults.*number) + ".";
  if (shown_default != nullptr) out += " Default: " + shown_default(defaults) + ".";
  if (!env.empty()) out += " Without it, " + std::string(env) + " is used.";
  return out;
}

// A view of the static table, not a copy; it stays valid while the program runs.
std::span<const Option> Declared() { return kOptions; }

std::string Usage() {
  std::string out = "usage: skyvane-emulator";
  for (const Option& opt : kOptions) {
    // Limits and faults are left to Help, which keeps the usage line short.
    if (opt.section != Section::kOptions) continue;
    std::string word(opt.name);
    if (!opt.value.empty()) word += " " + std::string(opt.value);
    // Brackets mark what may be left out: "--data-dir DIR" stands bare, "[--no-postgres]" doesn't.
    // No newline ends the result, so callers add their own.
    out += opt.required ? " " + word : " [" + word + "]";
  }
  return out;
}

std::string Help() {
  std::string out = Usage() + "\n\nOptions:\n";
  Section section = Section::kOptions;
  for (const Option& opt : kOptions) {
    // A heading is written whenever the section changes, so rows of one section must stay together
    // in kOptions or their heading would appear twice. Whatever isn't kLimits gets the faults
    // heading; a further section needs a case of its own here.
    if (opt.section != section) {
      section = opt.section;
      out += section == Section::kLimits ? "\nLimits:\n" : "\nFaults:\n";
    }
    out += "  " + std::string(opt.name);
    if (!opt.value.empty()) out += " " + std::string(opt.value);
    out += '\n';
    AppendWrapped(out, opt.Description(), "      ", 80);
  }
  return out;
}

Result<Options> ParseOptions(const std::vector<std::string>& args, const Environment& env) {
  Options o;
  // Table rows seen on the command line, kept so that the second pass can leave them alone.
  std::vector<const Option*> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    // Splits at the first equals sign, as values may contain more:
    // "--fault=all:503+retry-after=3:1" gives "--fault" and "all:503+retry-after=3:1". An argument
    // without the leading dashes stays whole and fails the lookup.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* opt = Find(name);
    if (opt == nullptr) return Fail("unknown argument \"" + args[i] + "\"");
    given.push_back(opt);
    // Switches are settled before a value is looked for; otherwise "--no-postgres --listen ..."
    // would swallow the next option.
    if (opt->flag != nullptr) {
      if (inline_value) return Fail(name + " takes no value");
      o.*opt->flag = true;
      continue;
    }
    if (!inline_value && i + 1 >= args.size()) return Fail(name + " needs a value");
    // The next argument is taken whatever it looks like, which is what lets "--upload-url-ttl-s
    // -5" pass a negative number. The increment keeps the loop from reading it again as an option.
    std::string value = inline_value ? *inline_value : args[++i];
    if (auto ok = Apply(o, *opt, value, name); !ok) return Fail(std::move(ok.error()));
  }
  // Leaves before the required options are checked, so --help works alone. The arguments have all
  // been parsed by now, so a mistake beside --help is still reported.
  if (o.help) return o;
  auto was_given = [&](const Option& opt) {
    for (const Option* g : given) {
      if (g == &opt) return true;
    }
    return false;
  };
  for (const Option& opt : kOptions) {
    if (was_given(opt)) continue;
    if (opt.required) return Fail(std::string(opt.name) + " is required");
    // An empty `env` function, the default, turns the fallbacks off.
    if (opt.env.empty() || !env) continue;
    auto value = env(opt.env);
    // A variable that is set but empty counts as absent, so it can't trip a setter that refuses
    // empty text.
    if (!value || value->empty()) continue;
    // The variable's name is passed as the source, so the error points at the environment and not
    // at an option the user never typed.
    if (auto ok = Apply(o, opt, *value, opt.env); !ok) return Fail(std::move(ok.error()));
  }
  // Has to follow the fallbacks, since key and account can each come from a variable. An explicit
  // "--api-key=" leaves an empty key, which is refused here.
  if (o.api_key) {
    // Blanks around a key would never arrive: the client trims what it sends.
    if (o.api_key->empty() || o.api_key->find_first_of(" \t\r\n") != std::string::npos) {
      return Fail("--api-key wants a key without blanks");
    }
    if (!o.account_email) {
      return Fail("--api-key needs an account: --account or SKYVANE_EMULATOR_ACCOUNT");
    }
  }
  // Runs last because the timeouts it compares with may follow --fault on the command line.
  if (auto ok = CheckFaultDelays(o); !ok) return Fail(std::move(ok.error()));
  return o;
}

}  // namespace skyvane::emulator
