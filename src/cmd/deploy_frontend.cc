/*
 * Packs a project directory, uploads it and starts a frontend deployment from the uploaded object.
 * RunDeployFrontend hands PackageAndUpload a callback that does the packing, then takes the client
 * and object key from its result for the deploy call. The build command and output directory are
 * passed on with that call and not used locally. FollowDeploy takes over once there is a task id.
 */
#include <string>

#include "client/client.h"
#include "cmd/commands.h"
#include "cmd/deployments.h"
#include "cmd/root.h"
#include "cmd/status.h"
#include "cmd/upload_source.h"
#include "packager/packager.h"

namespace skyvane::cmd {

using base::Error;
using base::Fail;
using base::Result;

namespace {

struct DeployFrontendFlags {
  commandline::FlagRef<std::string> app_id, dir, build_cmd, output_dir;
  commandline::FlagRef<bool> wait;
};

Result<void> RunDeployFrontend(commandline::Invocation& inv, const DeployFrontendFlags& declared) {
  const auto& flags = inv.command.flags();
  const std::string& app_id = flags.Get(declared.app_id);
  const std::string& dir = flags.Get(declared.dir);
  const std::string& build_cmd = flags.Get(declared.build_cmd);
  const std::string& output_dir = flags.Get(declared.output_dir);
  const bool wait = flags.Get(declared.wait);

  // The callback adds the directory to the options it is given, which leaves the choice of
  // packager to this command.
  auto uploaded = PackageAndUpload(app_id, inv.out, [&](const packager::PackOptions& options) {
    return packager::PackageDir(dir, options);
  });
  if (!uploaded) return Fail(std::move(uploaded.error()));
  // The client belongs to `uploaded` and is used through FollowDeploy, so `uploaded` must last
  // until the return.
  client::Client& client = uploaded->client;

  auto started = client.DeployFrontend(app_id, build_cmd, uploaded->object_key, output_dir);
  if (!started) return Fail(Error::Wrap("failed to start deploy", std::move(started.error())));
  return FollowDeploy(client, StartedTaskID(*started), app_id, "frontend", wait, inv.out);
}

}  // namespace

std::unique_ptr<commandline::Command> NewDeployFrontendCommand() {
  commandline::CommandSpec spec;
  spec.name = "deploy-frontend";
  spec.short_help = "Deploy a frontend app";
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto& flags = cmd->flags();
  // With only --app-id given, the run packs `.`, sends `npm run build` and `dist`, and does not
  // wait.
  DeployFrontendFlags declared{
      .app_id = flags.String("app-id", "", "App ID", commandline::Need::kRequired),
      .dir = flags.String("dir", ".", "Project directory"),
      .build_cmd = flags.String("build-cmd", "npm run build", "Build command"),
      .output_dir = flags.String("output-dir", "dist", "Build output directory"),
      .wait = flags.Bool("wait", false, "Wait for deployment to complete"),
  };
  cmd->SetRun(
      [declared](commandline::Invocation& inv) { return RunDeployFrontend(inv, declared); });
  return cmd;
}

}  // namespace skyvane::cmd
