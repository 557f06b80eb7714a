// `build-image` run as the user runs it: the built binary packs a real project
// directory, uploads it to a storage URL the fake platform itself serves and
// starts the build; checked on the requests sent and every line printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/cli_env.h"
#include "support/fake_platform.h"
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

const std::string kUploadURL = "/api/v1/apps/shop/upload-url";
// Serves both as the tail of the upload URL handed out and as the scripted route, so the PUT has
// to arrive with its query intact.
const std::string kPut = "/oss/shop.zip?sig=abc";
const std::string kStart = "/api/v1/apps/shop/build";
const std::string kObjectKey = "uploads/shop/1.zip";
// Ends in a space without a line break, because "done" is printed on the same line once the upload
// succeeds. A failed upload therefore leaves the output at exactly this text.
const std::string kHead = "Packaging source code...\nUploading to cloud storage... ";

// A signed-in user with a small project in ~/proj; the fake hands out an
// upload URL on itself and accepts the PUT.
class BuildImageTest : public test::SignedInTest {
 protected:
  // The base class has to run first: the home directory and the fake used below are set up by it.
  // The two scripted routes are defaults that let a test reach the build step without scripting
  // the upload itself.
  void SetUp() override {
    SignedInTest::SetUp();
    dir_ = env_.home() + "/proj";
    WriteFile(dir_ + "/Dockerfile", "FROM scratch\nCOPY main /main\n");
    WriteFile(dir_ + "/main.go", "package main\n\nfunc main() {}\n");
    fake_.Script("POST", kUploadURL, {Reply{.body = UploadURLReply(kObjectKey)}});
    fake_.Script("PUT", kPut, {Reply{.status = 200}});
  }
  // The key is pasted between the quotes unescaped, so it must not contain a quote or a backslash.
  std::string UploadURLReply(const std::string& object_key) const {
    return Ok(R"({"upload_url":")" + fake_.BaseURL() + kPut + R"(","object_key":")" + object_key +
              R"(","expiry":900})");
  }
  // Puts the flags of a case after the common ones, so a case states only what differs, such as
  // --tag and --wait.
  std::vector<std::string> Args(std::vector<std::string> more) const {
    std::vector<std::string> args = {"build-image", "--app-id", "shop", "--dir", dir_};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string dir_;
};

// Each row gives the flags, what the platform answers, and what must then be printed and sent.
// Rows without --wait have no task records and must not poll at all. In the others one record is
// served per poll, so a "building" followed by a "success" takes two polls and prints one dot.
TEST_F(BuildImageTest, PackageUploadStartAndWait) {
  static const std::string kImage = "Image URL: registry.skyvane.dev/apps/skyvane-shop:1.4\n";
  static const std::string kDone = "\nCompleted successfully!\n";
  static const struct {
    const char* name;
    std::vector<std::string> flags;
    std::string object_key;         // what the upload-url reply names
    std::vector<std::string> task;  // records of task b1
    std::string out;
    std::string error;  // empty: success
    std::string body;   // the build request sent
  } kCases[] = {
      {"no wait",
       {"--tag", "1.4"},
       kObjectKey,
       {},
       kHead + "done\nBuild started (task: b1)\n",
       "",
       R"({"oss_key":"uploads/shop/1.zip","tag":"1.4"})"},
      {"tag sent and not checked",
       {"--tag=My Tag!"},
       kObjectKey,
       {},
       kHead + "done\nBuild started (task: b1)\n",
       "",
       R"({"oss_key":"uploads/shop/1.zip","tag":"My Tag!"})"},
      {"object key missing from the reply",
       {"--tag", "1.4"},
       "",
       {},
       kHead + "done\nBuild started (task: b1)\n",
       "",
       R"({"oss_key":"","tag":"1.4"})"},
      {"wait: image line and result",
       {"--tag", "1.4", "--wait"},
       kObjectKey,
       {R"({"id":"b1","status":"success","result":"digest sha256:ab12"})"},
       kHead + "done\nBuild started (task: b1)\n" + kDone + kImage + "digest sha256:ab12\n",
       "",
       R"({"oss_key":"uploads/shop/1.zip","tag":"1.4"})"},
      {"wait: one pending poll, no result",
       {"--wait", "--tag", "1.4"},
       kObjectKey,
       {R"({"status":"building"})", R"({"status":"success","result":""})"},
       kHead + "done\nBuild started (task: b1)\n." + kDone + kImage,
       "",
       R"({"oss_key":"uploads/shop/1.zip","tag":"1.4"})"},
      {"wait: task failed",
       {"--tag", "1.4", "--wait"},
       kObjectKey,
       {R"({"status":"failed","error_message":"no Dockerfile","result":"r"})"},
       kHead + "done\nBuild started (task: b1)\n",
       "task failed: no Dockerfile",
       R"({"oss_key":"uploads/shop/1.zip","tag":"1.4"})"},
  };
  for (const auto& c : kCases) {
    FakePlatform fake;  // fresh task records and request log per case
    fake.EnablePlatform();
    fake.AddAccount({.email = "a@b", .password = "p", .api_key = "k", .access_token = "t"});
    // The fixture had pointed the command line at its own fake, so the address has to be changed
    // before the run.
    env_.SetEndpoint(fake.BaseURL());
    fake.Script("POST", kUploadURL,
                {Reply{.body = Ok(R"({"upload_url":")" + fake.BaseURL() + kPut +
                                  R"(","object_key":")" + c.object_key + R"("})")}});
    // 201 rather than the fixture's 200, as any 2xx counts as a stored archive.
    fake.Script("PUT", kPut, {Reply{.status = 201}});
    fake.Script("POST", kStart, {Reply{.body = Ok(R"({"id":"b1","status":"pending"})")}});
    if (!c.task.empty()) fake.SetTask("b1", c.task);
    auto r = env_.Run(Args(c.flags));
    EXPECT_EQ(r.out, c.out) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      // A failed task keeps the "Build started" line already printed, but neither the success line
      // nor the image URL follows.
      EXPECT_TRUE(FailedWith(r, c.error)) << c.name << "\n" << r.err;
    }
    auto url = RequestsTo(fake, "POST", kUploadURL);
    ASSERT_EQ(url.size(), 1u) << c.name;
    EXPECT_EQ(url[0].body, "") << c.name;
    EXPECT_EQ(url[0].Header("X-API-Key").value_or(""), "k") << c.name;
    auto put = RequestsTo(fake, "PUT", kPut);
    ASSERT_EQ(put.size(), 1u) << c.name;
    // The archive is built by the binary from the project directory, so only the zip signature and
    // the matching length are checked, not the exact bytes.
    EXPECT_TRUE(put[0].body.starts_with("PK\x03\x04")) << c.name;
    EXPECT_EQ(put[0].Header("Content-Length").value_or(""), std::to_string(put[0].body.size()))
        << c.name;
    // The account's key belongs to the API; the storage request must go out without it.
    EXPECT_FALSE(put[0].Header("X-API-Key").has_value()) << c.name;
    auto start = RequestsTo(fake, "POST", kStart);
    ASSERT_EQ(start.size(), 1u) << c.name;
    EXPECT_EQ(start[0].body, c.body) << c.name;
    // One GET per record: none without --wait, one when the first answer is final, two when a
    // pending one comes before it.
    EXPECT_EQ(fake.Count("GET", "/api/v1/tasks/b1"), c.task.size()) << c.name;
  }
}

// Breaks the command at each step in turn and checks that the later steps are not reached. The
// output shows how far it got: kHead alone when the upload fails, with "done" added when only the
// build is refused.
TEST_F(BuildImageTest, Failures) {
  // Not static: the replies name this fixture's own storage URL.
  const struct {
    const char* name;
    std::vector<std::string> flags;
    Reply url_reply;
    Reply put_reply;
    Reply start_reply;
    std::string out;
    std::string error;
    // The PUT and build requests this case adds, not running totals.
    std::size_t puts;
    std::size_t starts;
  } kCases[] = {
      {"storage refuses the upload",
       {"--tag", "1.4"},
       Reply{.body = UploadURLReply(kObjectKey)},
       Reply{.status = 403,
             .body = "<?xml version=\"1.0\"?>\n<Error><Code>AccessDenied</Code></Error>",
             .headers = {{"Content-Type", "application/xml"}}},
       Reply{.body = Ok(R"({"id":"b1"})")},
       kHead,
       "failed to upload: upload to OSS: OSS upload failed (status 403): <?xml version=\"1.0\"?>\n"
       "<Error><Code>AccessDenied</Code></Error>",
       1,
       0},
      {"upload URL refused",
       {"--tag", "1.4", "--wait"},
       Reply{.status = 403, .body = Err("FORBIDDEN", "plan limit")},
       Reply{},
       Reply{.body = Ok(R"({"id":"b1"})")},
       kHead,
       "failed to upload: get upload URL: [FORBIDDEN] plan limit",
       0,
       0},
      {"build refused",
       {"--tag", "1.4", "--wait"},
       Reply{.body = UploadURLReply(kObjectKey)},
       Reply{},
       Reply{.status = 500, .body = Err("INTERNAL", "queue full")},
       kHead + "done\n",
       "failed to start build: [INTERNAL] queue full",
       1,
       1},
  };
  for (const auto& c : kCases) {
    // All cases share the fixture's fake, whose log keeps growing, so the counts are taken before
    // the run and compared as differences.
    const std::size_t puts = fake_.Count("PUT", kPut), starts = fake_.Count("POST", kStart);
    fake_.Script("POST", kUploadURL, {c.url_reply});
    fake_.Script("PUT", kPut, {c.put_reply});
    fake_.Script("POST", kStart, {c.start_reply});
    auto r = env_.Run(Args(c.flags));
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_TRUE(FailedWith(r, c.error)) << c.name << "\n" << r.err;
    EXPECT_EQ(fake_.Count("PUT", kPut), puts + c.puts) << c.name;
    EXPECT_EQ(fake_.Count("POST", kStart), starts + c.starts) << c.name;
  }
  // Two of the cases pass --wait, yet without a started build there is no task to poll.
  EXPECT_EQ(fake_.Count("GET", "/api/v1/tasks/b1"), 0u);

  // Packaging fails before anything is sent.
  auto r = env_.Run(
      {"build-image", "--app-id", "shop", "--tag", "1.4", "--dir", env_.home() + "/no-such-dir"});
  EXPECT_EQ(r.exit_code, 1);
  // The "Uploading" line is missing because it is printed only after packaging has succeeded.
  EXPECT_EQ(r.out, "Packaging source code...\n");
  EXPECT_TRUE(r.err.starts_with("Error: failed to package: ")) << r.err;

  // --tag has a default but is required on the command line.
  r = env_.Run({"build-image", "--app-id", "shop", "--dir", dir_});
  EXPECT_TRUE(FailedWith(r, "required flag(s) \"tag\" not set")) << r.err;
  EXPECT_EQ(r.out, "");
  // One request for each of the three cases above. The missing directory and the missing flag both
  // ended their runs before a URL was asked for.
  EXPECT_EQ(fake_.Count("POST", kUploadURL), 3u);
}

// A build reply without an id is not an error. The id stays empty, so the output shows "(task: )"
// and the poll goes to the tasks path with nothing after its last slash, which is the route
// scripted here. The upload itself runs on the fixture's default replies.
TEST_F(BuildImageTest, MissingTaskIdStillStarts) {
  fake_.Script("POST", kStart, {Reply{.body = Ok(R"({"status":"pending"})")}});
  fake_.Script("GET", "/api/v1/tasks/", {Reply{.body = Ok(R"({"status":"success"})")}});
  auto r = env_.Run(Args({"--tag", "1.4", "--wait"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kHead +
                       "done\nBuild started (task: )\n\nCompleted successfully!\n"
                       "Image URL: registry.skyvane.dev/apps/skyvane-shop:1.4\n");
  // The first poll already reports success, so there is no second one and no dot in the output.
  EXPECT_EQ(fake_.Count("GET", "/api/v1/tasks/"), 1u);
}

}  // namespace
}  // namespace skyvane
