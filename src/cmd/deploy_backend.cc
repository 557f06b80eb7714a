/*
 * Starts a deployment of an already built image as an app's backend. RunDeployBackend turns the
 * --env entries into a JSON object and sends it with the image and port in one DeployBackend call.
 * The task id from the answer then goes to FollowDeploy, together with the choice to wait.
 */
#include <map>
#include <string>

#include "cmd/commands.h"
#include "cmd/deployments.h"
#include "cmd/root.h"
#include "cmd/status.h"

namespace skyvane::cmd {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// KEY=VALUE entries split at their first "=", nothing trimmed; entries
// without "=" are left out; a repeated key keeps its last value.
json::Object EnvironmentMap(const std::vector<std::string>& entries) {
  json::Object env;
  for (const std::string& entry : entries) {
    // `A=b=c` gives key `A` and value `b=c`, and `A=` gives an empty value. A bare `A` is dropped
    // without a message, so a mistyped entry does not stop the deployment.
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // A plain insert would keep the first value; with this call `A=1` followed by `A=2` leaves
    // `2`.
    env.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

struct DeployBackendFlags {
  commandline::FlagRef<std::string> app_id, image_url;
  commandline::FlagRef<std::int64_t> port;
  commandline::FlagRef<std::vector<std::string>> env;
  commandline::FlagRef<bool> wait;
};

Result<void> RunDeployBackend(commandline::Invocation& inv, const DeployBackendFlags& declared) {
  const auto& flags = inv.command.flags();
  const std::string& app_id = flags.Get(declared.app_id);
  const std::string& image = flags.Get(declared.image_url);
  const std::int64_t port = flags.Get(declared.port);
  const std::vector<std::string>& env = flags.Get(declared.env);
  const bool wait = flags.Get(declared.wait);

  auto made = NewCommandClient();
  if (!made) return Fail(std::move(made.error()));
  client::Client& client = *made;

  auto started = client.DeployBackend(app_id, EnvironmentMap(env), image, port);
  if (!started) return Fail(Error::Wrap("failed to start deploy", std::move(started.error())));
  // The wait flag is handed on, not tested here, so what follows the start is up to FollowDeploy.
  return FollowDeploy(client, StartedTaskID(*started), app_id, "backend", wait, inv.out);
}

}  // namespace

std::unique_ptr<commandline::Command> NewDeployBackendCommand() {
  commandline::CommandSpec spec;
  spec.name = "deploy-backend";
  spec.short_help = "Deploy a backend service";
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto& flags = cmd->flags();
  using commandline::Need;
  // Designated initializers must follow the order of the struct's fields, so a new flag goes at
  // the same position in both places.
  DeployBackendFlags declared{
      .app_id = flags.String("app-id", "", "App ID", Need::kRequired),
      .image_url = flags.String("image-url", "",
                                std::string("Docker image URL (e.g. ") + kImageRepositoryPrefix +
                                    "/skyvane-<appId>:<tag>)",
                                Need::kRequired),
      .port = flags.Int64("port", 8080, "Application port"),
      .env = flags.StringList("env", {}, "Environment variables (KEY=VAL)"),
      .wait = flags.Bool("wait", false, "Wait for deployment to complete"),
  };
  // Copying the handles into the lambda lets them outlive this function.
  cmd->SetRun([declared](commandline::Invocation& inv) { return RunDeployBackend(inv, declared); });
  return cmd;
}

}  // namespace skyvane::cmd
