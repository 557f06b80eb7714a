/*
 * Builds a private home and temporary directory for a test and runs the program against them. The
 * setters write settings files under that home, and both ways of running take their arguments and
 * base environment from Options(), so a setter must come before the run that is to see its file.
 * The free functions at the end let a test inspect files afterwards.
 */
#include "support/cli_env.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace skyvane::test {

// Members are initialized in declaration order, so root_ must stay declared ahead of home_ and
// tmp_, whose paths derive from it.
CliEnv::CliEnv() : home_(root_ / "home"), tmp_(root_ / "tmp") {
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(tmp_);
}

CliEnv::~CliEnv() = default;

void CliEnv::SetEndpoint(const std::string& endpoint) {
  std::filesystem::create_directories(home_ + "/.skyvane");
  // The temporary stream truncates the file and closes it when the statement ends, so a later call
  // replaces the earlier endpoint. The text is not escaped.
  std::ofstream(ConfigPath()) << "api_endpoint: \"" << endpoint << "\"\n";
}

void CliEnv::SetKey(const std::string& key) {
  std::filesystem::create_directories(home_ + "/.skyvane");
  std::ofstream(CredentialPath()) << "{\"api_key\": \"" << key << "\"}";
}

ProcessOptions CliEnv::Options(std::vector<std::string> args,
                               std::vector<std::pair<std::string, std::string>> env) const {
  ProcessOptions options;
  options.args = {SKYVANE_BINARY};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = {{"HOME", home_},
                 {"TMPDIR", tmp_},
                 {"SKYVANE_API_ENDPOINT", ""},
                 {"HTTP_PROXY", ""},
                 {"HTTPS_PROXY", ""},
                 {"http_proxy", ""},
                 {"https_proxy", ""},
                 {"NO_PROXY", ""},
                 {"no_proxy", ""},
                 {"SKYVANE_DELETE_PASSWORD", ""},
                 {"SKYVANE_DELETE_PASSWORD_CONFIRM", ""},
                 {"SKYVANE_CONFIG_DIR", ""},
                 {"SKYVANE_DEBUG", ""},
                 {"SKYVANE_RETRIES", ""}};
  // Names match case-sensitively: {"SKYVANE_RETRIES", "3"} replaces the empty entry above, while
  // an unlisted name is appended. If env repeats a name, its last value wins.
  for (auto& [name, value] : env) {
    auto same = std::find_if(options.env.begin(), options.env.end(),
                             [&](const auto& e) { return e.first == name; });
    if (same != options.env.end()) {
      same->second = std::move(value);
    } else {
      options.env.emplace_back(std::move(name), std::move(value));
    }
  }
  options.time_limit = std::chrono::seconds(60);
  return options;
}

ProcessResult CliEnv::Run(std::vector<std::string> args, std::optional<std::string> input,
                          std::vector<std::pair<std::string, std::string>> env) const {
  ProcessOptions options = Options(std::move(args), std::move(env));
  options.input = std::move(input);
  return RunProcess(options);
}

ProcessResult CliEnv::RunOnTerminal(std::vector<std::string> args, std::vector<TerminalStep> steps,
                                    std::vector<std::pair<std::string, std::string>> env) const {
  ProcessOptions options = Options(std::move(args), std::move(env));
  options.stdin_terminal = true;
  options.steps = std::move(steps);
  return RunProcess(options);
}

int FileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits: 0100600 becomes
  // 0600.
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> EntriesNamed(const std::string& dir, std::string_view prefix,
                                      std::string_view suffix) {
  std::vector<std::string> found;
  std::error_code ec;
  // A failed open or increment ends the loop through ec without throwing, keeping what was found
  // so far. The order of entries is unspecified.
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace skyvane::test
