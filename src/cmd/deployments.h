// Where a deployed app is served: the newest deployment of a kind.
#ifndef SKYVANE_CMD_DEPLOYMENTS_H_
#define SKYVANE_CMD_DEPLOYMENTS_H_

#include <ostream>
#include <string>

#include "base/error.h"
#include "base/json_records.h"
#include "client/client.h"

namespace skyvane::cmd {

struct deploymentItem {
  std::string DeployType;
  std::string Domain;
  std::string CreatedAt;  // RFC 3339
  void DeclareFields(base::json::Fields& f) {
    f.Text("deploy_type", &DeployType).Text("domain", &Domain).Text("created_at", &CreatedAt);
  }
};

// The URL of the app's newest deployment of `kind` ("frontend", "backend"):
// among the items of exactly that kind, the one with the latest created_at
// (the first of equal instants; an unreadable time only counts when no item
// before it was chosen), its domain trimmed and given "https://" unless it
// starts with "http://" or "https://". Errors: the request's own, unchanged;
// "parse deployments: %w"; "no KIND deployment found".
base::Result<std::string> fetchLatestServiceURL(client::Client& client, const std::string& app_id,
                                                const std::string& kind);

// The end of a deploy command after its start call: prints the started line
// and, when `wait`, waits for the task, prints the service URL of the newest
// deployment of `kind` when the lookup finds one (a failed lookup prints
// nothing) and the task's result text when there is one. The wait's error is
// returned unchanged.
base::Result<void> FollowDeploy(client::Client& client, const std::string& task_id,
                                const std::string& app_id, const std::string& kind, bool wait,
                                std::ostream& out);

// The choice above on an already read list.
base::Result<std::string> LatestServiceURL(const std::vector<deploymentItem>& items,
                                           const std::string& kind);

}  // namespace skyvane::cmd

#endif  // SKYVANE_CMD_DEPLOYMENTS_H_
