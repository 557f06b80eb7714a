// The reply envelope and the reply records read from the platform's bodies.
// Besides crashes it checks the envelope's fields against what a walk over
// the parsed document finds, and the deployment choice's basic promises.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_records.h"
#include "base/text.h"
#include "client/client.h"
#include "cmd/deployments.h"
#include "cmd/get_database.h"
#include "cmd/status.h"
#include "fuzz_check.h"
#include "uploader/uploader.h"

namespace skyvane::fuzz {
namespace {

namespace json = base::json;

// What reading the envelope must give, worked out from the document alone.
struct ExpectedEnvelope {
  bool success = false;
  std::string data;
  std::optional<std::string> error_code;  // set when an error object was read
  std::optional<std::string> error_message;
  bool has_error = false;
};

ExpectedEnvelope Expect(const json::Value& root) {
  ExpectedEnvelope want;
  for (const json::Member& m : root.Members()) {
    // Member names match whatever their ASCII case.
    const std::string name = base::AsciiLower(m.name.String());
    const json::Kind kind = m.value.kind();
    if (name == "success") {
      if (kind == json::Kind::kBool) want.success = m.value.Bool();
    } else if (name == "data") {
      want.data = std::string(m.value.raw());
    } else if (name == "error" && kind == json::Kind::kObject) {
      // A fresh record replaces the one before.
      want.has_error = true;
      want.error_code.reset();
      want.error_message.reset();
      for (const json::Member& e : m.value.Members()) {
        const std::string field = base::AsciiLower(e.name.String());
        if (e.value.kind() != json::Kind::kString) continue;
        if (field == "code") want.error_code = e.value.String();
        if (field == "message") want.error_message = e.value.String();
      }
    }
  }
  return want;
}

}  // namespace

int FuzzEnvelope(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const base::Result<json::Document> doc = json::Document::Parse(text);

  client::APIResponse reply;
  const base::Result<void> read = json::Read(text, reply);
  if (!doc) {
    FUZZ_CHECK(!read.has_value());
    FUZZ_CHECK(!reply.Success && reply.Data.empty() && !reply.Error.has_value());
  } else if (doc->root().kind() == json::Kind::kObject) {
    const ExpectedEnvelope want = Expect(doc->root());
    FUZZ_CHECK(reply.Success == want.success);
    FUZZ_CHECK(reply.Data == want.data);
    FUZZ_CHECK(reply.Error.has_value() == want.has_error);
    if (reply.Error) {
      FUZZ_CHECK(reply.Error->Code == want.error_code.value_or(""));
      FUZZ_CHECK(reply.Error->Message == want.error_message.value_or(""));
    }
  } else if (doc->root().kind() == json::Kind::kNull) {
    FUZZ_CHECK(read.has_value());
  } else {
    FUZZ_CHECK(!read.has_value());
  }

  // The records that commands read from the envelope's data, and from the
  // whole text for good measure.
  for (const std::string& body : {text, reply.Data}) {
    cmd::taskData task;
    (void)json::Read(body, task);
    const std::string id = cmd::StartedTaskID(body);
    cmd::taskStartData started;
    if (json::Read(body, started)) FUZZ_CHECK(id == started.ID);
    client::loginData login;
    (void)json::Read(body, login);
    client::openAIConfigData key;
    (void)json::Read(body, key);
    uploader::uploadURLResponse upload;
    (void)json::Read(body, upload);
    cmd::databaseData database;
    (void)json::Read(body, database);

    std::vector<cmd::deploymentItem> items;
    if (!json::ReadList(body, items)) continue;
    for (const char* kind : {"frontend", "backend"}) {
      bool any = false;
      for (const cmd::deploymentItem& item : items) any = any || item.DeployType == kind;
      const base::Result<std::string> url = cmd::LatestServiceURL(items, kind);
      // An empty domain counts as nothing found too.
      if (!any) FUZZ_CHECK(!url.has_value());
      if (!url) {
        FUZZ_CHECK(url.error().message() == std::string("no ") + kind + " deployment found");
        continue;
      }
      FUZZ_CHECK(url->starts_with("http://") || url->starts_with("https://"));
      // The URL is the trimmed domain of one of the items of that kind,
      // with "https://" in front unless it has a scheme already.
      bool from_item = false;
      for (const cmd::deploymentItem& item : items) {
        if (item.DeployType != kind) continue;
        const std::string domain(base::TrimSpace(item.Domain));
        from_item = from_item || *url == domain || *url == "https://" + domain;
      }
      FUZZ_CHECK(from_item);
    }
  }
  return 0;
}

}  // namespace skyvane::fuzz
