/*
 * Packs a project directory, uploads it and asks the platform to build a Docker image from the
 * upload. NewBuildImageCommand declares the flags and binds RunBuildImage, which reads their
 * values through the same handles when the command runs. The client and the object key both come
 * out of the upload result, so the build can't start until the upload has succeeded.
 */
#include <string>

#include "client/client.h"
#include "cmd/commands.h"
#include "cmd/root.h"
#include "cmd/status.h"
#include "cmd/upload_source.h"
#include "packager/staging.h"

namespace skyvane::cmd {

using base::Error;
using base::Fail;
using base::Result;

namespace {

struct BuildImageFlags {
  commandline::FlagRef<std::string> app_id, tag, dir;
  commandline::FlagRef<bool> wait;
};

Result<void> RunBuildImage(commandline::Invocation& inv, const BuildImageFlags& declared) {
  const auto& flags = inv.command.flags();
  const std::string& app_id = flags.Get(declared.app_id);
  const std::string& tag = flags.Get(declared.tag);
  const std::string& dir = flags.Get(declared.dir);
  const bool wait = flags.Get(declared.wait);

  auto uploaded = PackageAndUpload(app_id, inv.out, [&](const packager::PackOptions& options) {
    return packager::PackageForDockerBuild(dir, base::SystemRandom, options);
  });
  if (!uploaded) return Fail(std::move(uploaded.error()));
  // This refers into `uploaded`, which has to stay alive until the last call on the client.
  client::Client& client = uploaded->client;

  auto started = client.BuildImage(app_id, uploaded->object_key, tag);
  if (!started) return Fail(Error::Wrap("failed to start build", std::move(started.error())));
  const std::string task_id = StartedTaskID(*started);
  inv.out << "Build started (task: " << task_id << ")\n";
  // Without --wait, success means only that the build was started; its outcome is not looked at.
  if (!wait) return {};

  auto done = waitForTaskLimited(client, task_id, inv.out);
  if (!done) return Fail(std::move(done.error()));
  // For app id `a1` and the default tag, the part after the prefix reads /skyvane-a1:latest.
  inv.out << "Image URL: " << kImageRepositoryPrefix << "/skyvane-" << app_id << ":" << tag << "\n";
  if (!done->Result.empty()) inv.out << done->Result << "\n";
  return {};
}

}  // namespace

std::unique_ptr<commandline::Command> NewBuildImageCommand() {
  commandline::CommandSpec spec;
  spec.name = "build-image";
  spec.short_help = "Build a Docker image from your project";
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto& flags = cmd->flags();
  using commandline::Need;
  BuildImageFlags declared{
      .app_id = flags.String("app-id", "", "App ID", Need::kRequired),
      .tag = flags.String("tag", "latest", "Image version tag", Need::kRequired),
      .dir = flags.String("dir", ".", "Project directory"),
      .wait = flags.Bool("wait", false, "Wait for build to complete"),
  };
  // The lambda copies `declared`, a local that is gone by the time the command runs.
  cmd->SetRun([declared](commandline::Invocation& inv) { return RunBuildImage(inv, declared); });
  return cmd;
}

}  // namespace skyvane::cmd
