#include <string>

#include "client/client.h"
#include "cmd/commands.h"
#include "cmd/progress.h"
#include "cmd/root.h"
#include "cmd/status.h"
#include "packager/staging.h"
#include "uploader/uploader.h"

namespace skyvane::cmd {

using base::Error;
using base::Fail;
using base::Result;

namespace {

Result<void> RunBuildImage(commandline::Invocation& inv) {
  const auto& flags = inv.command.flags();
  const std::string app_id = flags.GetString("app-id");
  const std::string tag = flags.GetString("tag");
  const std::string dir = flags.GetString("dir");
  const bool wait = flags.GetBool("wait");

  // A malformed stall limit is refused before anything is packaged or sent.
  if (auto limit = uploader::UploadStallLimit(); !limit) return Fail(std::move(limit.error()));

  auto made = NewCommandClient();
  if (!made) return Fail(std::move(made.error()));
  client::Client& client = *made;

  inv.out << "Packaging source code...\n" << std::flush;
  auto archive = [&] {
    ProgressLine progress(0);  // on the line after the one above
    return packager::PackageForDockerBuild(dir, base::SystemRandom, PackagingOnLine(progress));
  }();
  if (!archive) return Fail(Error::Wrap("failed to package", std::move(archive.error())));
  inv.out << kUploadingLine << std::flush;
  auto key = [&] {
    ProgressLine progress(kUploadingLine.size());  // after the text above
    return uploader::Upload(client, app_id, *archive, UploadOnLine(progress));
  }();
  if (!key) return Fail(Error::Wrap("failed to upload", std::move(key.error())));
  inv.out << "done\n";

  auto started = client.BuildImage(app_id, *key, tag);
  if (!started) return Fail(Error::Wrap("failed to start build", std::move(started.error())));
  const std::string task_id = StartedTaskID(*started);
  inv.out << "Build started (task: " << task_id << ")\n";
  if (!wait) return {};

  auto done = waitForTaskLimited(client, task_id, inv.out);
  if (!done) return Fail(std::move(done.error()));
  inv.out << "Image URL: " << kImageRepositoryPrefix << "/skyvane-" << app_id << ":" << tag << "\n";
  if (!done->Result.empty()) inv.out << done->Result << "\n";
  return {};
}

}  // namespace

std::unique_ptr<commandline::Command> NewBuildImageCommand() {
  commandline::CommandSpec spec;
  spec.name = "build-image";
  spec.short_help = "Build a Docker image from your project";
  spec.run = RunBuildImage;
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto& flags = cmd->flags();
  flags.AddString("app-id", "", "App ID");
  flags.AddString("tag", "latest", "Image version tag");
  flags.AddString("dir", ".", "Project directory");
  flags.AddBool("wait", false, "Wait for build to complete");
  cmd->MarkRequired("app-id");
  cmd->MarkRequired("tag");
  return cmd;
}

}  // namespace skyvane::cmd
