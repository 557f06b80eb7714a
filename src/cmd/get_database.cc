/*
 * Implements the command that fetches an app's database record and prints it in one of three
 * forms. NewGetDatabaseCommand declares the flags and binds their handles to RunGetDatabase, which
 * makes the client, sends one request and formats the reply. Failures to make the client or to get
 * the data end the command; a reply that arrives but cannot be read does not.
 */
#include "cmd/get_database.h"

#include <string>

#include "base/json_indent.h"
#include "base/json_records.h"
#include "client/client.h"
#include "cmd/commands.h"
#include "cmd/root.h"

namespace skyvane::cmd {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// The text form prints just the connection string, so it reads this one field and not the whole
// databaseData.
struct databaseURLOnly {
  std::string DatabaseURL;
  void DeclareFields(json::Fields& f) { f.Text("database_url", &DatabaseURL); }
};

// Handles from the declaration of the flags; the values are looked up through them when the
// command runs.
struct GetDatabaseFlags {
  commandline::FlagRef<std::string> app_id, format;
  commandline::FlagRef<bool> read_only;
};

Result<void> RunGetDatabase(commandline::Invocation& inv, const GetDatabaseFlags& declared) {
  const auto& flags = inv.command.flags();
  const std::string& app_id = flags.Get(declared.app_id);
  const std::string& format = flags.Get(declared.format);
  const bool read_only = flags.Get(declared.read_only);

  auto made = NewCommandClient();
  if (!made) return Fail(std::move(made.error()));
  client::Client& client = *made;
  // The default call may create a database, so the two calls are not interchangeable: a caller who
  // must change nothing needs the read-only one.
  auto data = read_only ? client.GetDatabaseReadOnly(app_id) : client.GetDatabase(app_id);
  if (!data) return Fail(Error::Wrap("failed to get database", std::move(data.error())));

  if (format == "env") {
    // Port starts at 0, so a port the read leaves untouched prints as 0 and not as an empty value.
    databaseData db;
    (void)json::Read(*data, db);  // what cannot be read prints empty
    inv.out << "DATABASE_URL=" << db.DatabaseURL << "\n"
            << "DB_HOST=" << db.Host << "\n"
            << "DB_PORT=" << db.Port << "\n"
            << "DB_NAME=" << db.DBName << "\n"
            << "DB_USER=" << db.DBUser << "\n"
            << "DB_PASSWORD=" << db.DBPassword << "\n";
  } else if (format == "json") {
    // Works on the reply itself, so fields that databaseData does not declare are shown too. If it
    // cannot be indented, just a line break is printed.
    auto indented = json::Indent(*data, "", "  ");
    inv.out << (indented ? *indented : "") << "\n";
  } else {
    // Any format other than env and json ends up here, not only text.
    databaseURLOnly db;
    (void)json::Read(*data, db);
    inv.out << "Database URL: " << db.DatabaseURL << "\n";
  }
  return {};
}

}  // namespace

std::unique_ptr<commandline::Command> NewGetDatabaseCommand() {
  commandline::CommandSpec spec;
  spec.name = "get-database";
  spec.short_help = "Get or create a PostgreSQL database for the app and print connection info";
  spec.long_help =
      "By default calls POST /api/v1/apps/:appId/database (get-or-create): if a database is "
      "already provisioned, returns its DSN; otherwise creates one then returns. Use --read-only "
      "for GET only (no create, no plan check on missing DB).";
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto& flags = cmd->flags();
  GetDatabaseFlags declared{
      .app_id = flags.String("app-id", "", "App ID", commandline::Need::kRequired),
      .format = flags.String("format", "text", "Output format: text, json, env"),
      .read_only =
          flags.Bool("read-only", false,
                     "GET /database only: fail with NOT_FOUND if not provisioned; does not create"),
  };
  // The handles are captured by value because the local struct is gone by the time the command
  // runs.
  cmd->SetRun([declared](commandline::Invocation& inv) { return RunGetDatabase(inv, declared); });
  return cmd;
}

}  // namespace skyvane::cmd
