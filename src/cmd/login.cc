/*
 * Implements the sign-in command, with an optional endpoint that is stored in the configuration
 * first. The order matters: ensureAuthenticated is handed only the error stream, so the endpoint
 * is not passed to it as an argument.
 */
#include "cmd/auth.h"
#include "cmd/commands.h"
#include "config/config.h"

namespace skyvane::cmd {

using base::Error;
using base::Fail;
using base::Result;

namespace {

Result<void> RunLogin(commandline::Invocation& inv,
                      const commandline::FlagRef<std::string>& endpoint_flag) {
  // A configuration that cannot be loaded is replaced by the defaults here, whereas
  // NewCommandClient fails on it.
  config::Config cfg = config::Load().value_or(config::DefaultConfig());
  const std::string& endpoint = inv.command.flags().Get(endpoint_flag);
  if (!endpoint.empty()) {
    // Saved before signing in, and kept when the sign-in fails.
    cfg.APIEndpoint = endpoint;
    // Without a stored endpoint the sign-in is not attempted, so a failed save ends the command.
    if (auto saved = config::Save(cfg); !saved) {
      return Fail(Error::Wrap("failed to save config", std::move(saved.error())));
    }
  }
  auto key = ensureAuthenticated(inv.err);
  if (!key) return Fail(std::move(key.error()));
  inv.out << "Login successful! API key saved to ~/.skyvane/credential.json.\n";
  return {};
}

}  // namespace

std::unique_ptr<commandline::Command> NewLoginCommand() {
  commandline::CommandSpec spec;
  spec.name = "login";
  spec.short_help = "Authenticate with Skyvane using email and password";
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto endpoint = cmd->flags().String("endpoint", "", "Custom API endpoint (optional)");
  cmd->SetRun([endpoint](commandline::Invocation& inv) { return RunLogin(inv, endpoint); });
  return cmd;
}

}  // namespace skyvane::cmd
