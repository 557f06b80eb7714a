#include "uploader/uploader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/fake_platform.h"

namespace skyvane::uploader {
namespace {

using testing::Err;
using testing::FakePlatform;
using testing::JsonQuote;
using testing::Ok;
using testing::Reply;

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/uploader-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    archive_ = dir_ + "/skyvane-1.zip";
    std::ofstream(archive_, std::ios::binary) << content_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The upload-url reply naming the fake's own storage route.
  std::string Target(const std::string& key = "apps/a/src.zip") {
    return Ok("{\"upload_url\":" + JsonQuote(fake_.BaseURL() + "/oss/put?sig=s%2F1") +
              ",\"object_key\":" + JsonQuote(key) + ",\"expiry\":1700000000}");
  }

  FakePlatform fake_;
  std::string dir_, archive_;
  const std::string content_ = std::string("PK\x03\x04", 4) + std::string(100000, 'z');
};

TEST_F(UploaderTest, PutsTheArchiveWithItsLengthAndNothingOfOurs) {
  fake_.Script("POST", "/api/v1/apps/a/upload-url", {Reply{.body = Target()}});
  fake_.Script("PUT", "/oss/put?sig=s%2F1", {Reply{.status = 200, .body = ""}});
  client::Client api = client::New(fake_.BaseURL(), "secret-key");
  auto key = Upload(api, "a", archive_);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "apps/a/src.zip");

  auto log = fake_.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Header("X-Api-Key"), "secret-key");
  EXPECT_EQ(log[0].Header("Content-Length"), "0");
  const auto& put = log[1];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.body, content_);
  EXPECT_EQ(put.Header("Content-Length"), std::to_string(content_.size()));
  for (const char* name : {"X-Api-Key", "Content-Type", "Expect", "Authorization",
                           "Transfer-Encoding"}) {
    EXPECT_EQ(put.Header(name), std::nullopt) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(archive_));
}

TEST_F(UploaderTest, Outcomes) {
  const std::string xml = "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code>"
                          "<Message>Request has expired.</Message></Error>";
  static const struct {
    const char* name;
    std::string upload_url_reply;
    int put_status;
    std::string put_body;
    std::string result;  // the object key, or the error text
    bool ok;
  } kCases[] = {
      {"created", "", 201, "", "apps/a/src.zip", true},
      {"no content", "", 204, "", "apps/a/src.zip", true},
      {"no object key", Ok("{\"upload_url\":\"URL\"}"), 200, "", "", true},
      {"refused with xml", "", 403, xml, "upload to OSS: OSS upload failed (status 403): " + xml,
       false},
      {"redirect status is a failure", "", 300, "moved",
       "upload to OSS: OSS upload failed (status 300): moved", false},
      {"server error", "", 500, "", "upload to OSS: OSS upload failed (status 500): ", false},
      {"empty url", Ok("{\"upload_url\":\"\",\"object_key\":\"k\"}"), 200, "",
       "upload to OSS: upload request: Put \"\": unsupported protocol scheme \"\"", false},
      {"expiry not an integer", Ok("{\"upload_url\":\"URL\",\"expiry\":\"soon\"}"), 200, "",
       "parse upload URL response: cannot read string into integer field \"expiry\"", false},
      {"no data", Ok(), 200, "", "parse upload URL response: unexpected end of JSON input", false},
      {"platform refuses", Err("FORBIDDEN", "not your app"), 200, "",
       "get upload URL: [FORBIDDEN] not your app", false},
  };
  for (const auto& c : kCases) {
    std::string reply = c.upload_url_reply.empty() ? Target() : c.upload_url_reply;
    const std::string url = fake_.BaseURL() + "/oss/put?sig=s%2F1";
    for (std::size_t at; (at = reply.find("URL\"")) != std::string::npos;) {
      reply.replace(at, 3, url);
    }
    fake_.Script("POST", "/api/v1/apps/a/upload-url", {Reply{.body = reply}});
    fake_.Script("PUT", "/oss/put?sig=s%2F1",
                 {Reply{.status = c.put_status,
                        .body = c.put_body,
                        .headers = {{"Content-Type", "application/xml"}}}});
    client::Client api = client::New(fake_.BaseURL(), "k");
    auto got = Upload(api, "a", archive_);
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? *got : got.error().message());
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.result) << c.name;
  }
}

TEST_F(UploaderTest, MissingArchive) {
  auto got = uploadToOSS(fake_.BaseURL() + "/oss/put", dir_ + "/nope.zip");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "open file: open " + dir_ + "/nope.zip: No such file or directory");
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace skyvane::uploader
