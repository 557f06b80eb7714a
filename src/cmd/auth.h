// The sign-in flow and the authentication hook that runs it before every
// command that talks to the platform.
#ifndef SKYVANE_CMD_AUTH_H_
#define SKYVANE_CMD_AUTH_H_

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "commandline/command.h"

namespace skyvane::cmd {

// True for the root, for `help`, `version` and `login`, and for the hidden
// completion request command (__complete, __completeNoDesc).
bool shouldSkipAuth(const commandline::Command& command);

// A key the platform accepted or has just issued. A stored key is checked
// with one call; when there is none, or the platform answers that it is
// unauthorized, the banner and the e-mail and password prompts are shown on
// `err` and the new key is saved.
base::Result<std::string> ensureAuthenticated(std::ostream& err);

// The check of a key given in SKYVANE_API_KEY (already trimmed, not empty):
// the same one call, and the key back when the platform accepts it. A
// rejected key fails with "the key in SKYVANE_API_KEY was rejected: %w";
// any other failure comes back unchanged.
base::Result<std::string> validateEnvironmentAPIKey(const std::string& key);

// Prompts for e-mail and password on `err` and reads them from standard
// input (the password without echo at a terminal); both trimmed, never
// empty.
base::Result<std::pair<std::string, std::string>> promptEmailPassword(std::ostream& err);

// Writes `prompt` to `err`, reads one line from the terminal on standard
// input without echo, then writes a line break to `err` whatever happened.
// Returns the line trimmed of white space, or "read password: %w".
base::Result<std::string> readPasswordHidden(std::ostream& err, std::string_view prompt);

// The root's pre-run hook: runs ensureAuthenticated unless the command is
// exempt, and records the key with setActiveAPIKey.
base::Result<void> AuthenticationHook(commandline::Invocation& inv);

}  // namespace skyvane::cmd

#endif  // SKYVANE_CMD_AUTH_H_
