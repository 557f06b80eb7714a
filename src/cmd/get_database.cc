#include "cmd/commands.h"

namespace skyvane::cmd {

std::unique_ptr<commandline::Command> NewGetDatabaseCommand() {
  commandline::CommandSpec spec;
  spec.name = "get-database";
  spec.short_help = "Get or create a PostgreSQL database for the app and print connection info";
  spec.long_help =
      "By default calls POST /api/v1/apps/:appId/database (get-or-create): if a database is "
      "already provisioned, returns its DSN; otherwise creates one then returns. Use --read-only "
      "for GET only (no create, no plan check on missing DB).";
  spec.run = [](commandline::Invocation&) -> base::Result<void> {
    return base::Fail("not implemented");
  };
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto& flags = cmd->flags();
  flags.AddString("app-id", "", "App ID");
  flags.AddString("format", "text", "Output format: text, json, env");
  flags.AddBool("read-only", false,
                "GET /database only: fail with NOT_FOUND if not provisioned; does not create");
  cmd->MarkRequired("app-id");
  return cmd;
}

}  // namespace skyvane::cmd
