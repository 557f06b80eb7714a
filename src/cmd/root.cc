#include "cmd/root.h"

#include <utility>

#include "base/diag.h"
#include "client/retry.h"
#include "cmd/auth.h"
#include "cmd/banner.h"
#include "cmd/commands.h"
#include "cmd/status.h"
#include "config/config.h"

namespace skyvane::cmd {
namespace {

using commandline::Command;
using commandline::CommandSpec;
using commandline::Invocation;

std::string& cliVersion() {
  // A static inside a function is built at the first call, so the order in which other units
  // initialise their globals does not matter.
  static std::string version = "dev";
  return version;
}

std::string& activeAPIKey() {
  static std::string key;
  return key;
}

// Whether the command talks to the platform: those that authenticate, and
// `login`; never the completion scripts, `help`, `version` or the root.
bool TalksToPlatform(const Command& command) {
  if (command.parent() == nullptr) return false;
  const Command* top = &command;
  while (top->parent()->parent() != nullptr) top = top->parent();
  if (top->name() == "completion") return false;
  return command.name() == "login" || !shouldSkipAuth(command);
}

}  // namespace

void SetVersion(std::string_view v) {
  if (!v.empty()) cliVersion() = std::string(v);
}

const std::string& CliVersion() { return cliVersion(); }

void setActiveAPIKey(std::string key) { activeAPIKey() = std::move(key); }

const std::string& ActiveAPIKey() { return activeAPIKey(); }

base::Result<client::Client> NewCommandClient() {
  // Loaded anew on each call, so an endpoint saved earlier in the same run is picked up.
  auto cfg = config::Load();
  if (!cfg) return base::Fail(base::Error::Wrap("failed to load config", std::move(cfg.error())));
  return client::New(cfg->APIEndpoint, ActiveAPIKey());
}

std::unique_ptr<Command> NewRootCommand() {
  CommandSpec spec;
  spec.name = "skyvane";
  spec.short_help = "Skyvane CLI - Deploy apps with simple commands";
  spec.long_help =
      "Skyvane CLI tool for managing deployments, databases, and builds on Skyvane platform.";
  spec.run = [](Invocation& inv) -> base::Result<void> {
    printMarketingBanner(inv.err);
    inv.out << inv.command.HelpString();
    return {};
  };
  auto root = std::make_unique<Command>(std::move(spec));
  root->pre_run = [](Invocation& inv) -> base::Result<void> {
    // A malformed number of retries stops a command that makes calls before
    // anything is sent; the other commands never look at it.
    if (TalksToPlatform(inv.command)) {
      if (auto retries = client::RetriesFromEnvironment(); !retries) {
        return base::Fail(std::move(retries.error()));
      }
    }
    // A malformed limit on the wait stops the run before anything is sent.
    if (inv.command.flags().IsOn("wait")) {
      if (auto limit = waitTimeoutFromEnvironment(); !limit) {
        return base::Fail(std::move(limit.error()));
      }
    }
    return AuthenticationHook(inv);
  };
  // Registration order decides the order of suggestions.
  root->AddCommand(NewBuildImageCommand());
  root->AddCommand(NewDeleteAppCommand());
  root->AddCommand(NewDeployBackendCommand());
  root->AddCommand(NewDeployFrontendCommand());
  root->AddCommand(NewGetDatabaseCommand());
  root->AddCommand(NewLoginCommand());
  root->AddCommand(NewStatusCommand());
  root->AddCommand(NewVersionCommand());
  return root;
}

namespace {

int ExecuteWith(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto root = NewRootCommand();
  auto result = commandline::ExecuteTree(*root, args, out, err);
  out.flush();
  if (result) return 0;
  err << result.error().message() << "\n";
  err.flush();
  return 1;
}

}  // namespace

int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  base::diag::Session diagnostics(err, base::diag::LevelFromEnv());
  return ExecuteWith(args, out, diagnostics.stream());
}

}  // namespace skyvane::cmd
