/*
 * Turns a list of deployments into the address an app is served at, and finishes a deploy command
 * with it. FollowDeploy waits for the task first and looks the address up only after the task has
 * succeeded. fetchLatestServiceURL requests and parses the list, then leaves the choice to
 * LatestServiceURL, which does no I/O.
 */
#include "cmd/deployments.h"

#include <optional>
#include <string_view>

#include "base/rfc3339.h"
#include "base/text.h"
#include "cmd/status.h"

namespace skyvane::cmd {

using base::Error;
using base::Fail;
using base::Result;

Result<std::string> LatestServiceURL(const std::vector<deploymentItem>& items,
                                     const std::string& kind) {
  const deploymentItem* chosen = nullptr;
  base::Instant best = base::MinInstant();
  for (const deploymentItem& item : items) {
    if (item.DeployType != kind) continue;
    std::optional<base::Instant> t = base::ParseRFC3339(item.CreatedAt);
    if (t) {
      // The null check lets the first matching item win even when its time equals the starting
      // value. While an item with an unreadable time is chosen, best stays at MinInstant, so a
      // later readable time above that replaces it.
      if (chosen == nullptr || *t > best) {
        chosen = &item;
        best = *t;
      }
    } else if (chosen == nullptr) {
      chosen = &item;
    }
  }
  const std::string not_found = "no " + kind + " deployment found";
  if (chosen == nullptr) return Fail(not_found);
  std::string domain(base::TrimSpace(chosen->Domain));
  // A blank domain on the chosen item is an error; older items are not tried instead.
  if (domain.empty()) return Fail(not_found);
  if (domain.starts_with("http://") || domain.starts_with("https://")) return domain;
  return "https://" + domain;
}

Result<std::string> fetchLatestServiceURL(client::Client& client, const std::string& app_id,
                                          const std::string& kind) {
  auto reply = client.ListDeployments(app_id);
  if (!reply) return Fail(std::move(reply.error()));
  std::vector<deploymentItem> items;
  auto read = base::json::ReadList(*reply, items);
  if (!read) return Fail(Error::Wrap("parse deployments", std::move(read.error())));
  return LatestServiceURL(items, kind);
}

Result<void> FollowDeploy(client::Client& client, const std::string& task_id,
                          const std::string& app_id, const std::string& kind, bool wait,
                          std::ostream& out) {
  out << "Deploy started (task: " << task_id << ")\n";
  if (!wait) return {};
  auto done = waitForTaskLimited(client, task_id, out);
  if (!done) return Fail(std::move(done.error()));
  // The task has already succeeded here, so a failed lookup must not turn the command into a
  // failure.
  if (auto url = fetchLatestServiceURL(client, app_id, kind))
    out << "Service URL: " << *url << "\n";
  if (!done->Result.empty()) out << done->Result << "\n";
  return {};
}

}  // namespace skyvane::cmd
