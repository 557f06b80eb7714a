// `deploy-frontend` run as the user runs it: the built binary packs a real
// project directory, uploads it to a storage URL the fake platform itself
// serves, starts the deployment and, when waiting, shows the service URL.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/cli_env.h"
#include "support/fake_platform.h"
#include "support/raw_server.h"
#include "support/signed_in.h"

namespace skyvane {
namespace {

using test::Bodies;
using test::CliEnv;
using test::Err;
using test::FailedWith;
using test::FakePlatform;
using test::Ok;
using test::Reply;
using test::RequestsTo;
using test::WriteFile;

// Follows a deployment through its stages: ask for an upload URL, PUT the archive there, send the
// deploy request, then optionally poll the task and read the deployments list. A row in Runs
// scripts the answer for each stage and states how far the output and requests must get, so a
// failure at one stage also proves that later ones were not reached. Every test creates its own
// platform and client environment. The stall test replaces the storage with a raw server that goes
// silent, and relies on its refused runs coming first, as requests and archives accumulate.
const std::string kUploadURL = "/api/v1/apps/web/upload-url";
// The query is part of the scripted target, so an upload that dropped or rewrote the signature
// would not match this reply.
const std::string kPut = "/oss/web.zip?sig=xyz";
const std::string kStart = "/api/v1/apps/web/deploy/frontend";
const std::string kList = "/api/v1/apps/web/deployments";
// Ends without a line break: `done` is printed on the same line once the upload succeeds, so
// output that stops here means the upload failed.
const std::string kHead = "Packaging source code...\nUploading to cloud storage... ";
// Built from `kHead` during static initialization, which runs in order of definition within a
// file, so it has to stay below it.
const std::string kStarted = kHead + "done\nDeploy started (task: f1)\n";
const std::string kDone = "\nCompleted successfully!\n";
// What a run without build flags sends. `oss_key` repeats the `object_key` of the scripted
// upload-url reply, so the two must be changed together.
const std::string kDefaultBody =
    R"({"build_cmd":"npm run build","oss_key":"uploads/web/1.zip","output_dir":"dist"})";

// The URL shown belongs to the newest frontend entry, with times compared as instants:
// `12:00:01+02:00` is 10:00:01 UTC, one second after the `10:00:00Z` entry, so `new.example.com`
// wins. The backend entry from 2025 is later still but is of the wrong type. A list that fails or
// has no frontend costs the URL line, not the success of the run.
TEST(DeployFrontendTest, Runs) {
  static const struct {
    const char* name;
    std::vector<std::string> flags;
    // The reply keeps its object key and just has an empty URL, so the run fails when it tries to
    // upload rather than when it reads the reply.
    bool upload_url_empty;          // the upload-url reply names no URL
    // A default `Reply{}` is accepted as a successful upload, and so is 204 with no body. On a
    // refusal the storage's body is quoted after the status in the error.
    Reply put;                      // the storage's answer to the PUT
    // Scripted even for rows that fail during the upload, so a deploy request sent by mistake
    // would be answered and then caught by the `body` check.
    Reply start;                    // the answer to the deploy request
    std::vector<std::string> task;  // records of task f1
    std::vector<Reply> list;        // answers to the deployments list
    std::string out;
    // A trailing `: ` switches the check to a prefix match, for a message that ends in text not
    // pinned here. Any other value must match the whole message.
    std::string error;  // empty: success; else what the message starts with
    std::string body;   // the deploy request sent; empty: none sent
    std::size_t lists;  // deployments list requests
  } kCases[] = {
      {"no wait",
       {},
       false,
       Reply{},
       Reply{.body = Ok(R"({"id":"f1"})")},
       {},
       {},
       kStarted,
       "",
       kDefaultBody,
       0},
      {"build settings sent unchanged, also empty",
       {"--build-cmd=", "--output-dir", "build/out dir"},
       false,
       Reply{.status = 204},
       Reply{.body = Ok(R"({"id":"f1"})")},
       {},
       {},
       kStarted,
       "",
       R"({"build_cmd":"","oss_key":"uploads/web/1.zip","output_dir":"build/out dir"})",
       0},
      {"task id missing",
       {},
       false,
       Reply{},
       Reply{.body = Ok(R"({"status":"queued"})")},
       {},
       {},
       kHead + "done\nDeploy started (task: )\n",
       "",
       kDefaultBody,
       0},
      {"wait: newest frontend's URL, then the result",
       {"--wait"},
       false,
       Reply{},
       Reply{.body = Ok(R"({"id":"f1"})")},
       {R"({"status":"success","result":"published"})"},
       {Reply{
           .body = Ok(
               R"([{"deploy_type":"frontend","domain":"old.example.com","created_at":"2024-05-01T10:00:00Z"},)"
               R"({"deploy_type":"backend","domain":"api.example.com","created_at":"2025-01-01T00:00:00Z"},)"
               R"({"deploy_type":"frontend","domain":"new.example.com","created_at":"2024-05-01T12:00:01+02:00"}])")}},
       kStarted + kDone + "Service URL: https://new.example.com\npublished\n",
       "",
       kDefaultBody,
       1},
      {"wait: no frontend deployment",
       {"--wait"},
       false,
       Reply{},
       Reply{.body = Ok(R"({"id":"f1"})")},
       {R"({"status":"success","result":"published"})"},
       {Reply{
           .body = Ok(
               R"([{"deploy_type":"backend","domain":"api.example.com","created_at":"2024-05-01T10:00:00Z"}])")}},
       kStarted + kDone + "published\n",
       "",
       kDefaultBody,
       1},
      {"wait: list refused",
       {"--wait"},
       false,
       Reply{},
       Reply{.body = Ok(R"({"id":"f1"})")},
       {R"({"status":"success"})"},
       {Reply{.status = 500, .body = Err("INTERNAL", "db down")}},
       kStarted + kDone,
       "",
       kDefaultBody,
       1},
      {"wait: task failed",
       {"--wait"},
       false,
       Reply{},
       Reply{.body = Ok(R"({"id":"f1"})")},
       {R"({"status":"failed","error_message":"npm ERR! missing script: build","result":"r"})"},
       {Reply{.body = Ok(R"([{"deploy_type":"frontend","domain":"web.example.com"}])")}},
       kStarted,
       "task failed: npm ERR! missing script: build",
       kDefaultBody,
       0},
      {"storage refuses the upload",
       {"--wait"},
       false,
       Reply{.status = 500,
             .body = "<Error>InternalError</Error>",
             .headers = {{"Content-Type", "application/xml"}}},
       Reply{.body = Ok(R"({"id":"f1"})")},
       {},
       {},
       kHead,
       "failed to upload: upload to OSS: OSS upload failed (status 500): "
       "<Error>InternalError</Error>",
       "",
       0},
      {"no upload URL",
       {},
       true,
       Reply{},
       Reply{.body = Ok(R"({"id":"f1"})")},
       {},
       {},
       kHead,
       "failed to upload: upload to OSS: upload request: ",
       "",
       0},
      {"deploy refused",
       {"--wait"},
       false,
       Reply{},
       Reply{.status = 400, .body = Err("BAD_REQUEST", "unknown app")},
       {},
       {},
       kHead + "done\n",
       "failed to start deploy: [BAD_REQUEST] unknown app",
       kDefaultBody,
       0},
  };
  for (const auto& c : kCases) {
    FakePlatform fake;
    fake.EnablePlatform();
    fake.AddAccount({.email = "a@b", .password = "p", .api_key = "k", .access_token = "t"});
    CliEnv env;
    env.SetEndpoint(fake.BaseURL());
    env.SetKey("k");
    const std::string dir = env.home() + "/site";
    // No `dist` directory is created although `dist` is the default output directory: the client
    // packs the sources and sends the build settings as plain text, without building or looking
    // for the output.
    WriteFile(dir + "/package.json", "{\"scripts\":{\"build\":\"vite build\"}}\n");
    WriteFile(dir + "/src/index.html", "<h1>hi</h1>\n");
    // Points back at the same fake, so the PUT lands in `fake.Requests()` and can be inspected
    // with the others.
    const std::string url = c.upload_url_empty ? "" : fake.BaseURL() + kPut;
    fake.Script(
        "POST", kUploadURL,
        {Reply{.body = Ok(R"({"upload_url":")" + url + R"(","object_key":"uploads/web/1.zip"})")}});
    fake.Script("PUT", kPut, {c.put});
    fake.Script("POST", kStart, {c.start});
    if (!c.task.empty()) fake.SetTask("f1", c.task);
    if (!c.list.empty()) fake.Script("GET", kList, c.list);
    std::vector<std::string> args = {"deploy-frontend", "--app-id", "web", "--dir", dir};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = env.Run(args);
    EXPECT_EQ(r.out, c.out) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
      EXPECT_EQ(r.err, "") << c.name;
    } else if (c.error.ends_with(": ")) {
      // The usual failure check needs the full message, so a prefix row tests the exit code and
      // the start of the error separately.
      EXPECT_EQ(r.exit_code, 1) << c.name;
      EXPECT_TRUE(r.err.starts_with("Error: " + c.error)) << c.name << "\n" << r.err;
    } else {
      EXPECT_TRUE(FailedWith(r, c.error)) << c.name << "\n" << r.err;
    }
    std::vector<std::string> bodies;
    for (const auto& req : fake.Requests()) {
      if (req.method == "PUT") {
        // `PK\x03\x04` is the signature of a zip file's first local header, so this shows that a
        // zip with at least one entry was sent.
        EXPECT_TRUE(req.body.starts_with("PK\x03\x04")) << c.name;
        // The storage URL carries its own signature; the platform key must not go along to the
        // storage host.
        EXPECT_FALSE(req.Header("X-API-Key").has_value()) << c.name;
      }
      if (req.method == "POST" && req.target == kStart) bodies.push_back(req.body);
    }
    // Comparing whole lists catches a repeated deploy request as well as a missing or altered one.
    EXPECT_EQ(bodies,
              c.body.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.body})
        << c.name;
    EXPECT_EQ(fake.Count("GET", kList), c.lists) << c.name;
  }
}

TEST(DeployFrontendTest, AppIdIsRequired) {
  FakePlatform fake;
  fake.EnablePlatform();
  fake.AddAccount({.email = "a@b", .password = "p", .api_key = "k", .access_token = "t"});
  CliEnv env;
  env.SetEndpoint(fake.BaseURL());
  env.SetKey("k");
  // The directory exists and `--wait` is given, so the missing app id is the one thing wrong.
  // Empty standard output then shows that packaging had not begun.
  auto r = env.Run({"deploy-frontend", "--dir", env.home(), "--wait"});
  EXPECT_TRUE(FailedWith(r, "required flag(s) \"app-id\" not set")) << r.err;
  EXPECT_EQ(r.out, "");
  // Only the authentication hook's key check went out.
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].target, "/api/v1/settings/models");
}

// The upload's stall limit: a malformed SKYVANE_UPLOAD_STALL_TIMEOUT is
// refused before anything is packaged or sent, and a storage peer that stops
// answering ends the run with the archive left in place.
TEST(DeployFrontendTest, UploadStallLimit) {
  FakePlatform fake;
  CliEnv env;
  test::SignIn(fake, env);
  const std::string dir = env.home() + "/site";
  WriteFile(dir + "/index.html", "<h1>hi</h1>\n");
  // Both commands upload an archive and so obey the same limit. The first entry is used again
  // below for the run that stalls.
  const std::vector<std::vector<std::string>> commands = {
      {"deploy-frontend", "--app-id", "web", "--dir", dir},
      {"build-image", "--app-id", "web", "--tag", "v1", "--dir", dir},
  };
  for (const auto& args : commands) {
    // Four ways to be malformed: no number, a number without a unit, a zero duration and a blank
    // before the unit.
    for (const char* value : {"abc", "60", "0s", "5 m"}) {
      auto r = env.Run(args, {}, {{"SKYVANE_UPLOAD_STALL_TIMEOUT", value}});
      const std::string prefix =
          std::string("invalid SKYVANE_UPLOAD_STALL_TIMEOUT \"") + value + "\": ";
      EXPECT_EQ(r.exit_code, 1) << args[0] << " " << value;
      EXPECT_TRUE(r.err.starts_with("Error: " + prefix)) << args[0] << " " << value << "\n"
                                                         << r.err;
      EXPECT_EQ(r.out, "") << args[0] << " " << value;
    }
  }
  // Must come before the stalled run, which leaves an archive behind. Here it shows that none of
  // the eight refused runs created one.
  EXPECT_TRUE(test::Archives(env.tmp()).empty());
  for (const auto& req : fake.Requests()) {
    EXPECT_EQ(req.target, "/api/v1/settings/models") << "only the key checks go out";
  }

  // Accepts the upload request and then neither answers nor closes, so only the client's own limit
  // can end the run.
  test::RawServer storage([](const test::RawRequest&) {
    return test::RawReply{"", test::RawReply::Then::kStall};
  });
  fake.Script("POST", kUploadURL,
              {Reply{.body = Ok(R"({"upload_url":")" + storage.URL("/put?sig=s1") +
                                R"(","object_key":"k"})")}});
  // A short but valid limit keeps the test quick; the same `2s` reappears in the expected message.
  auto r = env.Run(commands[0], {}, {{"SKYVANE_UPLOAD_STALL_TIMEOUT", "2s"}});
  EXPECT_EQ(r.out, kHead);
  // The error names the URL with its signature masked: `sig=s1` was sent, `sig=xxxxx` is printed.
  EXPECT_TRUE(FailedWith(r, "failed to upload: upload to OSS: upload request: Put \"" +
                                storage.URL("/put?sig=xxxxx") +
                                "\": stalled: nothing sent or received for 2s"))
      << r.err;
  // Exactly one, given that the directory was found empty above: the archive from this run
  // outlives the failed upload.
  EXPECT_EQ(test::Archives(env.tmp()).size(), 1u);
}

}  // namespace
}  // namespace skyvane
