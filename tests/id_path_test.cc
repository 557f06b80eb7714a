// App and task ids in request paths: each id is one path segment, whatever
// it holds, and arrives at the platform that way from every command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/signed_in.h"

namespace skyvane {
namespace {

using test::JsonQuote;
using test::Ok;
using test::Reply;

struct IdCase {
  const char* id;       // as given on the command line and in replies
  const char* segment;  // as it must arrive in the request target
};

// Written out by hand rather than computed, so that the table checks the
// encoding instead of restating it.
constexpr IdCase kIds[] = {
    {"a/b", "a%2Fb"},
    {"../x", "..%2Fx"},
    {"..", "%2E%2E"},
    {".", "%2E"},
    {"a?b", "a%3Fb"},
    {"a#b", "a%23b"},
    {"a b", "a%20b"},
    {"a%2Fb", "a%252Fb"},
    {"caf\xC3\xA9-\xE6\x97\xA5", "caf%C3%A9-%E6%97%A5"},
    {"typo/../big", "typo%2F..%2Fbig"},
    {"App-1.x_y~z", "App-1.x_y~z"},
};

class IdPathTest : public test::SignedInTest {
 protected:
  // Runs `skyvane ARGS` and returns "METHOD TARGET" of each request it made
  // after the key check.
  std::vector<std::string> TargetsOf(const std::vector<std::string>& args,
                                     test::ProcessResult& result) {
    const std::size_t before = fake_.Requests().size();
    result = env_.Run(args);
    std::vector<std::string> targets;
    const auto log = fake_.Requests();
    for (std::size_t i = before; i < log.size(); ++i) {
      if (log[i].target == "/api/v1/settings/models") continue;
      targets.push_back(log[i].method + " " + log[i].target);
    }
    return targets;
  }
};

TEST_F(IdPathTest, EveryCommandSendsTheIdAsOneSegment) {
  const std::string project = env_.tmp() + "/project";
  test::WriteFile(project + "/index.html", "<p>hi</p>\n");
  fake_.Script("PUT", "/store", {Reply{}});

  for (const IdCase& c : kIds) {
    const std::string id = c.id;
    const std::string app = "/api/v1/apps/" + std::string(c.segment);
    const std::string task = "/api/v1/tasks/" + std::string(c.segment);
    // Every route the commands may call for this id answers; any other
    // target gets the fake's 404 and shows in the lists below.
    const std::string started = Ok("{\"id\":" + JsonQuote(id) + ",\"status\":\"pending\"}");
    fake_.Script("POST", app + "/upload-url",
                 {Reply{.body = Ok("{\"upload_url\":" + JsonQuote(fake_.BaseURL() + "/store") +
                                   ",\"object_key\":\"obj\"}")}});
    fake_.Script("POST", app + "/build", {Reply{.body = started}});
    fake_.Script("POST", app + "/deploy/frontend", {Reply{.body = started}});
    fake_.Script("POST", app + "/deploy/backend", {Reply{.body = started}});
    fake_.Script("GET", task,
                 {Reply{.body = Ok("{\"id\":" + JsonQuote(id) + ",\"status\":\"success\"}")}});
    fake_.Script("GET", app + "/deployments",
                 {Reply{.body = Ok(R"([{"deploy_type":"frontend","domain":"f.example",)"
                                   R"("created_at":"2024-05-01T10:00:00Z"},)"
                                   R"({"deploy_type":"backend","domain":"b.example",)"
                                   R"("created_at":"2024-05-01T10:00:00Z"}])")}});
    fake_.Script("*", app + "/database", {Reply{.body = Ok(R"({"database_url":"pg://x"})")}});
    fake_.Script("DELETE", app, {Reply{.body = Ok()}});

    const struct {
      std::vector<std::string> args;
      std::vector<std::string> targets;
    } kRuns[] = {
        {{"status", "--task-id", id}, {"GET " + task}},
        {{"get-database", "--app-id", id}, {"POST " + app + "/database"}},
        {{"get-database", "--app-id", id, "--read-only"}, {"GET " + app + "/database"}},
        {{"delete-app", "--app-id", id, "--yes", "--password", "P", "--password-confirm", "P"},
         {"DELETE " + app}},
        {{"build-image", "--app-id", id, "--tag", "v1", "--dir", project, "--wait"},
         {"POST " + app + "/upload-url", "PUT /store", "POST " + app + "/build", "GET " + task}},
        {{"deploy-frontend", "--app-id", id, "--dir", project, "--wait"},
         {"POST " + app + "/upload-url", "PUT /store", "POST " + app + "/deploy/frontend",
          "GET " + task, "GET " + app + "/deployments"}},
        {{"deploy-backend", "--app-id", id, "--image-url", "img", "--wait"},
         {"POST " + app + "/deploy/backend", "GET " + task, "GET " + app + "/deployments"}},
    };
    for (const auto& run : kRuns) {
      test::ProcessResult r;
      EXPECT_EQ(TargetsOf(run.args, r), run.targets) << run.args[0] << " with id " << id;
      EXPECT_EQ(r.exit_code, 0) << run.args[0] << " with id " << id << ": " << r.err;
    }
  }
}

TEST_F(IdPathTest, PrintedTextsKeepTheIdAsGiven) {
  const std::string id = "typo/../big";
  fake_.Script("DELETE", "/api/v1/apps/typo%2F..%2Fbig", {Reply{.body = Ok()}});
  fake_.Script("GET", "/api/v1/tasks/typo%2F..%2Fbig",
               {Reply{.body = Ok("{\"id\":" + JsonQuote(id) + ",\"status\":\"success\"}")}});

  auto deleted = env_.Run(
      {"delete-app", "--app-id", id, "--yes", "--password", "P", "--password-confirm", "P"});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_TRUE(deleted.out.starts_with("App \"typo/../big\" deleted (server started cleanup).\n"))
      << deleted.out;
  EXPECT_EQ(test::RequestsTo(fake_, "DELETE", "/api/v1/apps/big").size(), 0u);

  auto status = env_.Run({"status", "--task-id", id});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("Task:     typo/../big\n")) << status.out;
}

}  // namespace
}  // namespace skyvane
