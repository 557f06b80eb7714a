#include <string>

#include "base/json_writer.h"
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

Result<void> RunDeployFrontend(commandline::Invocation& inv) {
  const auto& flags = inv.command.flags();
  const std::string app_id = flags.GetString("app-id");
  const std::string dir = flags.GetString("dir");
  const std::string build_cmd = flags.GetString("build-cmd");
  const std::string output_dir = flags.GetString("output-dir");
  const bool wait = flags.GetBool("wait");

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

  base::json::Object body{{"build_cmd", build_cmd}, {"oss_key", *key}, {"output_dir", output_dir}};
  auto reply = client.Post(client::AppPath(app_id, "/deploy/frontend"), body);
  if (!reply) return Fail(Error::Wrap("failed to start deploy", std::move(reply.error())));
  return FollowDeploy(client, StartedTaskID(reply->Data), app_id, "frontend", wait, inv.out);
}

}  // namespace

std::unique_ptr<commandline::Command> NewDeployFrontendCommand() {
  commandline::CommandSpec spec;
  spec.name = "deploy-frontend";
  spec.short_help = "Deploy a frontend app";
  spec.run = RunDeployFrontend;
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto& flags = cmd->flags();
  flags.AddString("app-id", "", "App ID");
  flags.AddString("dir", ".", "Project directory");
  flags.AddString("build-cmd", "npm run build", "Build command");
  flags.AddString("output-dir", "dist", "Build output directory");
  flags.AddBool("wait", false, "Wait for deployment to complete");
  cmd->MarkRequired("app-id");
  return cmd;
}

}  // namespace skyvane::cmd
