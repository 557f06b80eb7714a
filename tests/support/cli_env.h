// A user's machine for end-to-end runs of the built binary: a home
// directory of its own (with ~/.skyvane filled as a test needs), a TMPDIR of
// its own, and a way to run `skyvane` there.
#ifndef SKYVANE_TESTS_SUPPORT_CLI_ENV_H_
#define SKYVANE_TESTS_SUPPORT_CLI_ENV_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace skyvane::test {

class CliEnv {
 public:
  CliEnv();
  ~CliEnv();
  CliEnv(const CliEnv&) = delete;
  CliEnv& operator=(const CliEnv&) = delete;

  const std::string& home() const { return home_; }
  const std::string& tmp() const { return tmp_; }
  std::string ConfigPath() const { return home_ + "/.skyvane/config.yaml"; }
  std::string CredentialPath() const { return home_ + "/.skyvane/credential.json"; }

  // Writes ~/.skyvane/config.yaml naming `endpoint`.
  void SetEndpoint(const std::string& endpoint);
  // Writes ~/.skyvane/credential.json holding `key`.
  void SetKey(const std::string& key);

  // Runs `skyvane ARGS` with HOME and TMPDIR here, SKYVANE_API_ENDPOINT,
  // the proxy and delete-password variables and the settings-directory,
  // debug and retry variables empty, `input` on standard
  // input (/dev/null when absent) and `env` on top (replacing those).
  ProcessResult Run(std::vector<std::string> args, std::optional<std::string> input = {},
                    std::vector<std::pair<std::string, std::string>> env = {}) const;
  // The same with standard input on a terminal, typed as `steps` say.
  ProcessResult RunOnTerminal(std::vector<std::string> args, std::vector<TerminalStep> steps,
                              std::vector<std::pair<std::string, std::string>> env = {}) const;
  // The options Run() would use, for callers that need more.
  ProcessOptions Options(std::vector<std::string> args,
                         std::vector<std::pair<std::string, std::string>> env) const;

 private:
  ScratchDir root_;
  std::string home_;
  std::string tmp_;
};

// The file's permission bits, or -1.
int FileMode(const std::string& path);
// The paths of the entries of `dir` (not below it) whose names start with
// `prefix` and end with `suffix`; none when `dir` cannot be read.
std::vector<std::string> EntriesNamed(const std::string& dir, std::string_view prefix,
                                      std::string_view suffix = "");
// The archives the packager left in `dir`: skyvane-*.zip.
inline std::vector<std::string> Archives(const std::string& dir) {
  return EntriesNamed(dir, "skyvane-", ".zip");
}

}  // namespace skyvane::test

#endif  // SKYVANE_TESTS_SUPPORT_CLI_ENV_H_
