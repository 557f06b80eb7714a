#include <string>

#include "client/client.h"
#include "cmd/commands.h"
#include "cmd/deployments.h"
#include "cmd/progress.h"
#include "cmd/root.h"
#include "cmd/status.h"
#include "packager/packager.h"
#include "uploader/uploader.h"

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

  // A malformed stall limit is refused before anything is packaged or sent.
  if (auto limit = uploader::UploadStallLimit(); !limit) return Fail(std::move(limit.error()));

  auto made = NewCommandClient();
  if (!made) return Fail(std::move(made.error()));
  client::Client& client = *made;

  inv.out << "Packaging source code...\n" << std::flush;
  auto archive = [&] {
    ProgressLine progress(0);  // on the line after the one above
    return packager::PackageDir(dir, PackagingOnLine(progress));
  }();
  if (!archive) return Fail(Error::Wrap("failed to package", std::move(archive.error())));
  inv.out << kUploadingLine << std::flush;
  auto key = [&] {
    ProgressLine progress(kUploadingLine.size());  // after the text above
    return uploader::Upload(client, app_id, *archive, UploadOnLine(progress));
  }();
  if (!key) return Fail(Error::Wrap("failed to upload", std::move(key.error())));
  inv.out << "done\n";

  auto started = client.DeployFrontend(app_id, build_cmd, *key, output_dir);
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
