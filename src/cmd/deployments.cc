#include "cmd/deployments.h"

#include <optional>
#include <string_view>

#include "base/rfc3339.h"
#include "base/text.h"

namespace skyvane::cmd {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// The reply's data: a JSON array of deployments.
struct deploymentList {
  std::vector<deploymentItem> Items;
  void DeclareFields(base::json::Fields& f) { f.Records("items", &Items); }
};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Result<std::string> LatestServiceURL(const std::vector<deploymentItem>& items,
                                     const std::string& kind) {
  const deploymentItem* chosen = nullptr;
  base::Instant best = base::MinInstant();
  for (const deploymentItem& item : items) {
    if (item.DeployType != kind) continue;
    std::optional<base::Instant> t = base::ParseRFC3339(item.CreatedAt);
    if (t) {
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
  if (domain.empty()) return Fail(not_found);
  if (StartsWith(domain, "http://") || StartsWith(domain, "https://")) return domain;
  return "https://" + domain;
}

Result<std::string> fetchLatestServiceURL(client::Client& client, const std::string& app_id,
                                          const std::string& kind) {
  auto reply = client.Get("/api/v1/apps/" + app_id + "/deployments");
  if (!reply) return Fail(std::move(reply.error()));
  // The list is read as the one member of a record, so that it follows the
  // same reading rules as every other reply.
  if (auto valid = base::json::Validate(reply->Data); !valid) {
    return Fail(Error::Wrap("parse deployments", std::move(valid.error())));
  }
  deploymentList list;
  auto read = base::json::Read("{\"items\":" + reply->Data + "}", list);
  if (!read) return Fail(Error::Wrap("parse deployments", std::move(read.error())));
  return LatestServiceURL(list.Items, kind);
}

}  // namespace skyvane::cmd
