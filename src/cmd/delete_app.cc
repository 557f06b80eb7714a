#include "cmd/commands.h"

namespace skyvane::cmd {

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
  spec.run = [](commandline::Invocation&) -> base::Result<void> {
    return base::Fail("not implemented");
  };
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto& flags = cmd->flags();
  flags.AddString("app-id", "", "App ID to delete");
  flags.AddBool("yes", false, "Confirm deletion (required)");
  flags.AddString("password", "",
                  "Account password (or SKYVANE_DELETE_PASSWORD); interactive TTY prompts to "
                  "confirm");
  flags.AddString("password-confirm", "",
                  "Must match password in non-interactive mode (or "
                  "SKYVANE_DELETE_PASSWORD_CONFIRM)");
  cmd->MarkRequired("app-id");
  cmd->MarkRequired("yes");
  return cmd;
}

}  // namespace skyvane::cmd
