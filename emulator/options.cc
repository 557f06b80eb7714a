#include "options.h"

#include <charconv>
#include <utility>

namespace skyvane::emulator {

using base::Fail;
using base::Result;

const char kUsage[] =
    "usage: skyvane-emulator --data-dir DIR [--listen HOST:PORT] [--account EMAIL:PASSWORD] "
    "[--api-key KEY] [--no-postgres] [--run-build-commands] [--task-step-ms N]";

namespace {

Result<std::int64_t> ParseInt(const std::string& flag, const std::string& text, std::int64_t min,
                              std::int64_t max) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return Fail(flag + " wants an integer from " + std::to_string(min) + " to " +
                std::to_string(max) + ", not \"" + text + "\"");
  }
  return v;
}

Result<void> SetAccount(Options& o, const std::string& text, const std::string& source) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return Fail(source + " wants EMAIL:PASSWORD with both parts non-empty");
  }
  o.account_email = text.substr(0, colon);
  o.account_password = text.substr(colon + 1);
  return {};
}

}  // namespace

Result<Options> ParseOptions(const std::vector<std::string>& args,
                             const std::optional<std::string>& env_account,
                             const std::optional<std::string>& env_api_key) {
  Options o;
  bool have_data_dir = false;
  bool have_account = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inline_value;
    if (auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return Fail(flag + " needs a value");
      return args[++i];
    };
    auto boolean = [&](bool* target) -> Result<void> {
      if (inline_value) return Fail(flag + " takes no value");
      *target = true;
      return {};
    };
    Result<void> ok;
    if (flag == "--data-dir") {
      auto v = value();
      if (!v) return Fail(std::move(v.error()));
      if (v->empty()) return Fail("--data-dir must not be empty");
      o.data_dir = *v;
      have_data_dir = true;
    } else if (flag == "--listen") {
      auto v = value();
      if (!v) return Fail(std::move(v.error()));
      auto colon = v->rfind(':');
      if (colon == std::string::npos || colon == 0) return Fail("--listen wants HOST:PORT");
      std::string host = v->substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      auto port = ParseInt("--listen port", v->substr(colon + 1), 0, 65535);
      if (!port) return Fail(std::move(port.error()));
      o.host = host;
      o.port = static_cast<int>(*port);
    } else if (flag == "--account") {
      auto v = value();
      if (!v) return Fail(std::move(v.error()));
      ok = SetAccount(o, *v, "--account");
      have_account = true;
    } else if (flag == "--api-key") {
      auto v = value();
      if (!v) return Fail(std::move(v.error()));
      o.api_key = *v;
    } else if (flag == "--no-postgres") {
      ok = boolean(&o.no_postgres);
    } else if (flag == "--run-build-commands") {
      ok = boolean(&o.run_build_commands);
    } else {
      struct IntFlag {
        const char* name;
        std::int64_t* target;
        std::int64_t min;
        std::int64_t max;
      };
      const IntFlag int_flags[] = {
          {"--task-step-ms", &o.task_step_ms, 0, 3600000},
          {"--upload-url-ttl-s", &o.upload_url_ttl_s, -86400, 7 * 86400},
          {"--max-upload-mb", &o.max_upload_mb, 1, 1 << 20},
          {"--max-extract-mb", &o.max_extract_mb, 1, 1 << 20},
          {"--max-archive-depth", &o.max_archive_depth, 1, 4096},
          {"--max-archive-name", &o.max_archive_name, 1, 65535},
          {"--max-archive-dirs", &o.max_archive_dirs, 1, 10000000},
          {"--build-timeout-s", &o.build_timeout_s, 1, 86400},
          {"--head-timeout-s", &o.head_timeout_s, 1, 3600},
          {"--body-timeout-s", &o.body_timeout_s, 1, 86400},
          {"--upload-timeout-s", &o.upload_timeout_s, 1, 7 * 86400},
          {"--max-connections", &o.max_connections, 1, 10000},
          {"--max-connections-per-address", &o.max_connections_per_address, 1, 10000},
          {"--max-header-kb", &o.max_header_kb, 1, 1024},
          {"--max-headers", &o.max_headers, 1, 10000},
          {"--max-body-kb", &o.max_body_kb, 1, 1 << 20},
          {"--signin-failures", &o.signin_failures, 1, 1000000},
          {"--signin-window-s", &o.signin_window_s, 1, 86400},
          {"--keep-per-app", &o.keep_per_app, 1, 1000000},
          {"--max-keys", &o.max_keys, 1, 1000000},
      };
      const IntFlag* found = nullptr;
      for (const IntFlag& f : int_flags) {
        if (flag == f.name) found = &f;
      }
      if (found == nullptr) return Fail("unknown argument \"" + args[i] + "\"");
      auto v = value();
      if (!v) return Fail(std::move(v.error()));
      auto n = ParseInt(flag, *v, found->min, found->max);
      if (!n) return Fail(std::move(n.error()));
      *found->target = *n;
    }
    if (!ok) return Fail(std::move(ok.error()));
  }
  if (!have_data_dir) return Fail("--data-dir is required");
  if (!have_account && env_account && !env_account->empty()) {
    if (auto ok = SetAccount(o, *env_account, "SKYVANE_EMULATOR_ACCOUNT"); !ok) {
      return Fail(std::move(ok.error()));
    }
  }
  if (!o.api_key && env_api_key && !env_api_key->empty()) o.api_key = *env_api_key;
  if (o.api_key) {
    // Blanks around a key would never arrive: the client trims what it sends.
    if (o.api_key->empty() || o.api_key->find_first_of(" \t\r\n") != std::string::npos) {
      return Fail("--api-key wants a key without blanks");
    }
    if (!o.account_email) {
      return Fail("--api-key needs an account: --account or SKYVANE_EMULATOR_ACCOUNT");
    }
  }
  return o;
}

}  // namespace skyvane::emulator
