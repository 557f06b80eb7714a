/*
 * Runs the upload code against servers on the loopback interface and compares results, error texts
 * and recorded requests with exact expectations. The fixture writes a small archive before each
 * test; the fake platform plays both the API that hands out an upload URL and the storage that URL
 * points back to, so its replies are scripted before Upload runs. A raw server stands in where a
 * peer has to stall or trickle at the socket level. Tests that call uploadToOSS directly expect
 * errors without the "upload to OSS: " prefix, which Upload adds.
 */
#include "uploader/uploader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/fake_platform.h"
#include "support/files.h"
#include "support/raw_server.h"
#include "support/wait.h"

namespace skyvane::uploader {
namespace {

using test::Err;
using test::FakePlatform;
using test::JsonQuote;
using test::Ok;
using test::RawReply;
using test::RawRequest;
using test::RawServer;
using test::Reply;
using Then = RawReply::Then;

// Sets SKYVANE_UPLOAD_STALL_TIMEOUT for one test and unsets it again.
class ScopedStallLimit {
 public:
  // The final 1 overwrites a value already present. An empty string leaves the variable set but
  // empty, which UploadStallLimit() treats like an unset one.
  explicit ScopedStallLimit(const char* value) { ::setenv(kStallLimitVariable, value, 1); }
  ~ScopedStallLimit() { ::unsetenv(kStallLimitVariable); }
  // A copy would unset the variable when it died, while the first object still counted on it.
  ScopedStallLimit(const ScopedStallLimit&) = delete;
  ScopedStallLimit& operator=(const ScopedStallLimit&) = delete;
};

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = dir_ + "/skyvane-1.zip";
    test::WriteFile(archive_, content_);
  }

  // The upload-url reply naming the fake's own storage route.
  std::string Target(const std::string& key = "apps/a/src.zip") {
    // The %2F stays encoded here just as in the scripted PUT routes, so the URL has to reach the
    // storage as it was given.
    return Ok("{\"upload_url\":" + JsonQuote(fake_.BaseURL() + "/oss/put?sig=s%2F1") +
              ",\"object_key\":" + JsonQuote(key) + ",\"expiry\":1700000000}");
  }

  FakePlatform fake_;
  test::ScratchDir scratch_;
  // Members are initialised in the order they are declared, so scratch_ must stay above dir_,
  // which takes its path. archive_ is empty until SetUp() fills it.
  std::string dir_ = scratch_.path(), archive_;
  // 4 signature bytes and 100000 of filler make 100004 bytes, the Content-Length the PUT has to
  // announce.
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
  // The URL request is a POST without a body, and it still states its length.
  EXPECT_EQ(log[0].Header("Content-Length"), "0");
  const auto& put = log[1];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.body, content_);
  EXPECT_EQ(put.Header("Content-Length"), std::to_string(content_.size()));
  // The platform's key must not reach the storage, whose authorization is in the URL. No
  // Transfer-Encoding means the body went out with a plain length instead of in chunks.
  for (const char* name :
       {"X-Api-Key", "Content-Type", "Expect", "Authorization", "Transfer-Encoding"}) {
    EXPECT_EQ(put.Header(name), std::nullopt) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(archive_));
}

TEST_F(UploaderTest, Outcomes) {
  const std::string xml =
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code>"
      "<Message>Request has expired.</Message></Error>";
  // The storage's reply is held to 1 MiB, an error document or not.
  const std::string mib(kMaxStorageReplyBody, 'e');
  // Ties the constant to the "1 MiB" spelled out in the expected errors below; changing the limit
  // means changing those texts too.
  ASSERT_EQ(mib.size(), 1u << 20);
  static const struct {
    const char* name;
    // Empty stands for the usual reply from Target(). A URL placeholder in the others is filled in
    // by the loop below.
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
      {"refused with 1 MiB", "", 403, mib, "upload to OSS: OSS upload failed (status 403): " + mib,
       false},
      {"refused with more", "", 403, mib + "e",
       "upload to OSS: upload request: reply larger than 1 MiB", false},
      {"success with 1 MiB", "", 200, mib, "apps/a/src.zip", true},
      {"success with more", "", 200, mib + "e",
       "upload to OSS: upload request: reply larger than 1 MiB", false},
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
    // The search includes the closing quote but only the three letters are replaced, so
    // {"upload_url":"URL"} keeps its quotes. The lower-case key does not match, and the inserted
    // address ends in s%2F1, so the loop comes to an end.
    for (std::size_t at; (at = reply.find("URL\"")) != std::string::npos;) {
      reply.replace(at, 3, url);
    }
    fake_.Script("POST", "/api/v1/apps/a/upload-url", {Reply{.body = reply}});
    // Cases that fail on the URL reply, such as "platform refuses", end before the PUT and leave
    // this script unused.
    fake_.Script("PUT", "/oss/put?sig=s%2F1",
                 {Reply{.status = c.put_status,
                        .body = c.put_body,
                        .headers = {{"Content-Type", "application/xml"}}}});
    client::Client api = client::New(fake_.BaseURL(), "k");
    auto got = Upload(api, "a", archive_);
    // Has to stop the test on a mismatch, because the next line reads the value or the error
    // according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? *got : got.error().message());
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.result) << c.name;
  }
}

// A redirect of the PUT that would turn it into a GET without the archive
// is the storage's refusal, never a success; 307 and 308 repeat the PUT with
// the whole archive.
TEST_F(UploaderTest, RedirectsOfTheUpload) {
  static const struct {
    int status;
    bool followed;
  } kCases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  for (const auto& c : kCases) {
    const std::string name = "status " + std::to_string(c.status);
    // A platform of its own for each status, so that the request counts below start from zero.
    FakePlatform fake;
    fake.Script(
        "POST", "/api/v1/apps/a/upload-url",
        {Reply{.body = Ok("{\"upload_url\":" + JsonQuote(fake.BaseURL() + "/oss/put?sig=s") +
                          ",\"object_key\":\"k\"}")}});
    Reply moved = test::Redirect(c.status, fake.BaseURL() + "/oss/elsewhere");
    moved.body = "moved";
    fake.Script("PUT", "/oss/put?sig=s", {moved});
    // Answers any method with success, so a client that followed a 302 with a GET would report a
    // finished upload and fail the test.
    fake.Script("*", "/oss/elsewhere", {Reply{.status = 200}});
    client::Client api = client::New(fake.BaseURL(), "k");
    auto got = Upload(api, "a", archive_);
    if (c.followed) {
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message();
      EXPECT_EQ(*got, "k") << name;
      ASSERT_EQ(fake.Count("PUT", "/oss/elsewhere"), 1u) << name;
      // The first PUT has already consumed the file, so the body must be rewound before it is sent
      // to the new place.
      EXPECT_EQ(fake.Requests().back().body, content_) << name;
    } else {
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error().message(),
                "upload to OSS: OSS upload failed (status " + std::to_string(c.status) + "): moved")
          << name;
      EXPECT_EQ(fake.Count("GET", "/oss/elsewhere"), 0u) << name;
    }
  }
}

// The query of a pre-signed URL is its credential: no error shows a value.
TEST_F(UploaderTest, ErrorsMaskTheSignature) {
  int port;
  {
    // Lives only to obtain a port number. Once the block ends nothing listens there, and an upload
    // to it fails with an error that quotes the URL.
    RawServer closed([](const RawRequest&) { return RawReply{}; });
    port = closed.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/put";
  // A parameter without "=" is masked whole, since it may itself be the secret. An empty value
  // stays empty, and the trailing newline is masked as part of its value.
  static const struct {
    const char* query;
    const char* shown;
  } kCases[] = {
      {"?X-Sig=MARK1&X-Credential=MARK2%2F3&MARK4", "?X-Sig=xxxxx&X-Credential=xxxxx&xxxxx"},
      {"?empty=&sig=MARK5", "?empty=&sig=xxxxx"},
      {"?sig=MARK6\n", "?sig=xxxxx"},
  };
  for (const auto& c : kCases) {
    auto got = uploadToOSS(base + c.query, archive_, std::chrono::seconds(5));
    ASSERT_FALSE(got) << c.shown;
    const std::string& msg = got.error().message();
    EXPECT_EQ(msg.find("MARK"), std::string::npos) << c.shown;
    // The quotes on both sides make sure that nothing follows the masked query.
    EXPECT_NE(msg.find("\"" + base + c.shown + "\""), std::string::npos) << msg;
  }
}

TEST_F(UploaderTest, MissingArchive) {
  auto got = uploadToOSS(fake_.BaseURL() + "/oss/put", dir_ + "/nope.zip", kDefaultStallLimit);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "open file: open " + dir_ + "/nope.zip: No such file or directory");
  // The file is opened before the request is built, so a missing archive costs no connection.
  EXPECT_TRUE(fake_.Requests().empty());
}

// A storage peer that stops moving ends the upload after the stall limit,
// with the archive left where it is; one that keeps trickling is not cut off.
TEST_F(UploaderTest, StalledUploadEnds) {
  const std::chrono::milliseconds limit = std::chrono::seconds(2);
  // Larger than what the loopback socket buffers of both ends can hold, so
  // that a peer that stops reading stops the sender.
  const std::string big = dir_ + "/skyvane-big.zip";
  {
    // The inner block closes the stream, which flushes the last of the 48 MiB before an upload
    // opens the file.
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (int i = 0; i < 48; ++i) out << block;
  }
  const std::string stalled = "stalled: nothing sent or received for 2s";

  {
    RawServer peer([](const RawRequest&) { return RawReply{"", Then::kStall}; });
    // After 1 MiB the peer's buffers fill up, then the sender's, and from then on no byte moves.
    peer.StopReadingAfter(1 << 20);
    auto got = uploadToOSS(peer.URL("/put?sig=1"), big, limit);
    ASSERT_FALSE(got) << "stops reading halfway";
    EXPECT_EQ(got.error().message(),
              "upload request: Put \"" + peer.URL("/put?sig=xxxxx") + "\": " + stalled);
    EXPECT_TRUE(peer.requests().empty());
  }
  {
    RawServer peer([](const RawRequest&) { return RawReply{"", Then::kStall}; });
    // Here the whole archive gets through; the limit must also cover the wait for an answer.
    auto got = uploadToOSS(peer.URL("/put"), archive_, limit);
    ASSERT_FALSE(got) << "no status line after the body";
    EXPECT_EQ(got.error().message(),
              "upload request: Put \"" + peer.URL("/put") + "\": " + stalled);
    // Recorded by the peer's thread once it has read the whole body.
    ASSERT_TRUE(test::WaitUntil([&] { return peer.requests().size() == 1; }));
    EXPECT_EQ(peer.requests()[0].body, content_);
  }
  {
    // Head sent, then the body stops: the reply is cut off by the same limit.
    RawServer peer([](const RawRequest&) {
      // Five bytes are promised and two sent. The 200 alone is not enough, because a success body
      // is dropped but still read to its end.
      return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", Then::kStall};
    });
    auto got = uploadToOSS(peer.URL("/put"), archive_, limit);
    ASSERT_FALSE(got) << "reply body stops";
    EXPECT_EQ(got.error().message(), "upload request: " + stalled);
  }
  EXPECT_EQ(std::filesystem::file_size(big), 48u << 20);
  EXPECT_EQ(std::filesystem::file_size(archive_), content_.size());
}

TEST_F(UploaderTest, TricklingPeerIsNotCutOff) {
  // Every piece comes well within the limit, the whole reply well after it.
  RawServer peer([](const RawRequest&) {
    // Six pieces 700 ms apart take at least 3.5 s, past the 2 s limit, while each gap stays well
    // below it.
    return RawReply{
        .bytes = "",
        .then = Then::kClose,
        .trickle = {"HTTP/1.1 403 Forbidden\r\n", "Content-Length: 3\r\n", "\r\n", "n", "o", "!"},
        .pace = std::chrono::milliseconds(700)};
  });
  auto got = uploadToOSS(peer.URL("/put"), archive_, std::chrono::seconds(2));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "OSS upload failed (status 403): no!");

  // API calls keep their own limit: a platform slower than the stall limit
  // is no stall.
  ScopedStallLimit short_limit("1s");
  // The 2.5 s delay exceeds the 1 s stall limit set above, so the upload succeeds only if that
  // limit applies to the PUT alone.
  fake_.Script("POST", "/api/v1/apps/a/upload-url",
               {Reply{.body = Target(), .delay = std::chrono::milliseconds(2500)}});
  fake_.Script("PUT", "/oss/put?sig=s%2F1", {Reply{}});
  client::Client api = client::New(fake_.BaseURL(), "k");
  auto key = Upload(api, "a", archive_);
  EXPECT_TRUE(key) << key.error().message();
}

TEST_F(UploaderTest, StallLimitFromTheEnvironment) {
  // "1m30s" is 60 + 30 seconds, or 90000 ms. "60" lacks a unit; "0s" and "-5s" have one but are
  // refused for not being positive.
  static const struct {
    const char* value;
    std::int64_t ms;  // -1: refused
  } kCases[] = {
      {"", 60000}, {"90s", 90000}, {"5m", 300000}, {"1m30s", 90000},
      {"abc", -1}, {"60", -1},     {"0s", -1},     {"-5s", -1},
  };
  for (const auto& c : kCases) {
    ScopedStallLimit limit(c.value);
    auto got = UploadStallLimit();
    if (c.ms >= 0) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().message();
      EXPECT_EQ(got->count(), c.ms) << c.value;
      continue;
    }
    ASSERT_FALSE(got) << c.value;
    EXPECT_TRUE(got.error().message().starts_with(
        std::string("invalid SKYVANE_UPLOAD_STALL_TIMEOUT \"") + c.value + "\": "))
        << got.error().message();
    // Refused before the platform is asked for anything.
    client::Client api = client::New(fake_.BaseURL(), "k");
    auto upload = Upload(api, "a", archive_);
    ASSERT_FALSE(upload);
    // Upload passes this error on without a prefix of its own.
    EXPECT_EQ(upload.error().message(), got.error().message());
  }
  // Holds for all the cases: accepted values skip the upload, and refused ones stop it before the
  // URL request.
  EXPECT_TRUE(fake_.Requests().empty());
  ::unsetenv(kStallLimitVariable);
  // Covers the variable being absent, as opposed to empty in the table. A failure would turn into
  // 0 ms and so differ from the default.
  EXPECT_EQ(UploadStallLimit().value_or(std::chrono::milliseconds(0)), kDefaultStallLimit);
}

}  // namespace
}  // namespace skyvane::uploader
