/*
 * Deletes an app once --yes is set and the account password has been confirmed. RunDeleteApp tests
 * --yes, has resolveDeletePassword settle the password, and only then makes a client and sends the
 * request, so a refusal at either step means no delete call is made. Whether standard input is a
 * terminal decides if the confirmation is typed or taken from a flag or variable. Prompts go to
 * the error stream and the result to the output stream.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/terminal.h"
#include "base/text.h"
#include "client/client.h"
#include "cmd/auth.h"
#include "cmd/commands.h"
#include "cmd/root.h"

namespace skyvane::cmd {

using base::Error;
using base::Fail;
using base::Result;

namespace {

struct DeleteAppFlags {
  commandline::FlagRef<std::string> app_id;
  commandline::FlagRef<bool> yes;
  commandline::FlagRef<std::string> password, password_confirm;
};

// The flag's value trimmed, or else the variable's value trimmed.
std::string FromFlagOrEnv(const commandline::Command& command,
                          const commandline::FlagRef<std::string>& flag, const char* variable) {
  // A flag holding only white space counts as not given and falls through to the variable.
  // Trimming here matches readPasswordHidden, so a flag value of ` pw ` and a typed `pw` compare
  // equal.
  std::string value(base::TrimSpace(command.flags().Get(flag)));
  if (!value.empty()) return value;
  // getenv gives null for an unset variable; it becomes an empty string, so callers treat unset
  // and blank alike.
  const char* env = std::getenv(variable);
  return env == nullptr ? "" : std::string(base::TrimSpace(env));
}

// The account password to send, confirmed twice: at a terminal by hidden
// prompts, otherwise by flags or environment.
Result<std::string> resolveDeletePassword(const commandline::Command& command,
                                          const DeleteAppFlags& declared, std::ostream& err) {
  // Both values are resolved up front, but `confirm` counts only without a terminal; at a terminal
  // the confirmation is typed even if --password-confirm was given.
  const std::string password = FromFlagOrEnv(command, declared.password, "SKYVANE_DELETE_PASSWORD");
  const std::string confirm =
      FromFlagOrEnv(command, declared.password_confirm, "SKYVANE_DELETE_PASSWORD_CONFIRM");
  // The test is on standard input, the stream the hidden prompts read from, so redirecting the
  // output does not turn prompting off.
  if (base::IsTerminal(STDIN_FILENO)) {
    if (password.empty()) {
      auto first = readPasswordHidden(err, "Account password: ");
      if (!first) return first;
      auto second = readPasswordHidden(err, "Re-enter password to confirm: ");
      if (!second) return second;
      if (*first != *second) return Fail("passwords do not match");
      return first;
    }
    // The first copy came from the flag or variable, so one prompt is enough to supply the second.
    auto again = readPasswordHidden(err, "Re-enter password to confirm deletion: ");
    if (!again) return again;
    if (*again != password) return Fail("password confirmation does not match");
    return password;
  }
  if (password.empty()) {
    return Fail("account password required: use --password or set SKYVANE_DELETE_PASSWORD");
  }
  // Tested ahead of the comparison, so that a missing confirmation gets a message naming the ways
  // to give it instead of being reported as a mismatch.
  if (confirm.empty()) {
    return Fail(
        "non-interactive mode: repeat password via --password-confirm or "
        "SKYVANE_DELETE_PASSWORD_CONFIRM (must match)");
  }
  if (confirm != password) return Fail("password and password-confirm do not match");
  return password;
}

Result<void> RunDeleteApp(commandline::Invocation& inv, const DeleteAppFlags& declared) {
  const std::string& app_id = inv.command.flags().Get(declared.app_id);
  // The required mark concerns the flag being given; this tests that its value is true. It comes
  // first so that a refused run never asks for a password.
  if (!inv.command.flags().Get(declared.yes)) {
    return Fail("refusing to delete without --yes (prevents accidental deletion)");
  }
  auto password = resolveDeletePassword(inv.command, declared, inv.err);
  if (!password) return Fail(std::move(password.error()));
  auto made = NewCommandClient();
  if (!made) return Fail(std::move(made.error()));
  client::Client& client = *made;
  auto deleted = client.DeleteApp(app_id, *password);
  if (!deleted) return Fail(Error::Wrap("delete app", std::move(deleted.error())));
  // Success here means the server accepted the deletion, not that its cleanup has finished, hence
  // the hint to check the resources.
  inv.out << "App " << base::Quote(app_id) << " deleted (server started cleanup).\n"
          << "Spot-check OSS/DNS/FC/RDS in your cloud console and platform DB if needed.\n";
  return {};
}

}  // namespace

std::unique_ptr<commandline::Command> NewDeleteAppCommand() {
  commandline::CommandSpec spec;
  spec.name = "delete-app";
  spec.short_help = "Delete an app and trigger server-side cloud cleanup";
  spec.long_help =
      "Calls DELETE /api/v1/apps/:appId with your account password in the JSON body.\n"
      "The API removes metadata and best-effort tears down OSS, DNS, FC, ALB, and tenant RDS\n"
      "resources recorded for the app.\n"
      "\n"
      "Password must be confirmed twice (typo guard):\n"
      "  \u2022 Interactive terminal: if you pass --password or SKYVANE_DELETE_PASSWORD, you are "
      "prompted\n"
      "    once more to re-enter it. If neither is set, prompted for password twice.\n"
      "  \u2022 Non-interactive (piped/CI): set SKYVANE_DELETE_PASSWORD and "
      "SKYVANE_DELETE_PASSWORD_CONFIRM\n"
      "    to the same value, or pass --password and --password-confirm with the same value.";
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto& flags = cmd->flags();
  using commandline::Need;
  DeleteAppFlags declared{
      .app_id = flags.String("app-id", "", "App ID to delete", Need::kRequired),
      .yes = flags.Bool("yes", false, "Confirm deletion (required)", Need::kRequired),
      .password = flags.String(
          "password", "",
          "Account password (or SKYVANE_DELETE_PASSWORD); interactive TTY prompts to confirm"),
      .password_confirm = flags.String("password-confirm", "",
                                       "Must match password in non-interactive mode (or "
                                       "SKYVANE_DELETE_PASSWORD_CONFIRM)"),
  };
  // `declared` is captured by value because it is local to this function, while the command is
  // returned and run later.
  cmd->SetRun([declared](commandline::Invocation& inv) { return RunDeleteApp(inv, declared); });
  return cmd;
}

}  // namespace skyvane::cmd
