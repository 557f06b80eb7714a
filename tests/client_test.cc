// The API request routine against the fake platform: what goes on the wire
// and how every kind of reply turns into data or an error text.
#include "client/client.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "support/fake_platform.h"

namespace skyvane {
namespace {

using test::Err;
using test::FakePlatform;
using test::Ok;
using test::Reply;

// The success member decides the outcome, not the HTTP status: status 500 with success true gives
// data, status 200 with success false gives an error. The status shows up only in the texts made
// when the platform sends no error object or the body cannot be parsed.
TEST(ClientTest, EnvelopeOutcomes) {
  static const struct {
    const char* name;
    Reply reply;
    std::string result;  // the data on success, else the error text
    // Needed beside result because an empty result can also be a success, as in the row without a
    // data member.
    bool ok;
  } kCases[] = {
      {"success despite status 500",
       {.status = 500, .body = R"({"success":true,"data":{"a": 1}})"},
       "{\"a\": 1}",
       true},
      {"success ignores an error member",
       {.body = R"({"success":true,"error":{"code":"X","message":"y"},"data":7})"},
       "7",
       true},
      {"no data member", {.body = R"({"success":true})"}, "", true},
      {"null data", {.body = R"({"success":true,"data":null})"}, "null", true},
      {"failure without error",
       {.body = R"({"success":false})"},
       "request failed with status 200",
       false},
      {"platform error",
       {.status = 404, .body = Err("NOT_FOUND", "no such app")},
       "[NOT_FOUND] no such app",
       false},
      {"empty code and message",
       {.body = R"({"success":false,"error":{"code":"","message":""}})"},
       "[] ",
       false},
      {"null body", {.status = 503, .body = "null"}, "request failed with status 503", false},
      {"empty 204",
       {.status = 204, .body = ""},
       "parse response: unexpected end of JSON input (status: 204, body: )",
       false},
      {"html 502",
       {.status = 502, .body = "<html><body>Bad gateway</body></html>"},
       "parse response: invalid character '<' looking for beginning of value (status: 502, body: "
       "<html><body>Bad gateway</body></html>)",
       false},
      {"success as a string",
       {.body = R"({"success":"true"})"},
       "parse response: cannot read string into bool field \"success\" (status: 200, body: "
       "{\"success\":\"true\"})",
       false},
  };
  FakePlatform fake;
  for (const auto& c : kCases) {
    // The same path is scripted again for every row, so the new reply has to replace the previous
    // one.
    fake.Script("GET", "/api/v1/x", {c.reply});
    client::Client api = client::New(fake.BaseURL(), "key");
    auto got = api.Get("/api/v1/x");
    // ASSERT, since the next line reads the data or the error according to c.ok and would touch
    // the absent one on a mismatch.
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().message());
    // The data is compared as raw text: {"a": 1} keeps the blank after the colon from the reply.
    EXPECT_EQ(c.ok ? got->Data : got.error().message(), c.result) << c.name;
  }
}

TEST(ClientTest, RequestsOnTheWire) {
  FakePlatform fake;
  // One catch-all reply serves the calls below; their order fixes the indexes into the log, from 0
  // for the first Get to 5 for doWithHeaders.
  fake.ScriptPrefix("*", "", {Reply{.body = Ok("{}")}});
  client::Client keyed = client::New(fake.BaseURL(), "k-1<&>");
  client::Client keyless = client::New(fake.BaseURL() + "/", "");
  client::Client prefixed = client::New(fake.BaseURL() + "/gw", "k");

  ASSERT_TRUE(keyed.Get("/api/v1/tasks/t1"));
  ASSERT_TRUE(keyed.Post("/api/v1/apps/a/build",
                         base::json::Object{{"tag", "v<1>&"}, {"oss_key", "k\u2028"}}));
  ASSERT_TRUE(keyed.Post("/api/v1/apps/a/database", std::nullopt));
  ASSERT_TRUE(keyed.Delete("/api/v1/apps/a", base::json::Object{{"password", "pw"}}));
  ASSERT_TRUE(keyless.Get("/api/v1/settings/models"));
  ASSERT_TRUE(prefixed.doWithHeaders("GET", "/api/v1/y", std::nullopt,
                                     {{"X-Extra", "1"}, {"X-Empty", ""}, {"x-api-key", "over"}}));

  auto log = fake.Requests();
  ASSERT_EQ(log.size(), 6u);
  for (const auto& r : log) EXPECT_EQ(r.Header("Content-Type"), "application/json") << r.target;

  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].Header("X-Api-Key"), "k-1<&>");
  EXPECT_EQ(log[0].body, "");
  // A GET without a body sends no Content-Length, while the POST without one further down states a
  // length of 0.
  EXPECT_EQ(log[0].Header("Content-Length"), std::nullopt);

  EXPECT_EQ(log[1].body, R"({"oss_key":"k\u2028","tag":"v\u003c1\u003e\u0026"})");
  EXPECT_EQ(log[1].Header("Content-Length"), std::to_string(log[1].body.size()));

  EXPECT_EQ(log[2].method, "POST");
  EXPECT_EQ(log[2].Header("Content-Length"), "0");
  EXPECT_EQ(log[2].body, "");

  EXPECT_EQ(log[3].method, "DELETE");
  EXPECT_EQ(log[3].body, R"({"password":"pw"})");
  // The quoted name takes 10 characters, the quoted value 4, and the braces and colon 3.
  EXPECT_EQ(log[3].Header("Content-Length"), "17");

  EXPECT_EQ(log[4].target, "//api/v1/settings/models");  // a trailing slash is kept
  // An empty key drops the header instead of sending it without a value; the extra X-Empty header
  // below is treated the same way.
  EXPECT_EQ(log[4].Header("X-Api-Key"), std::nullopt);

  EXPECT_EQ(log[5].target, "/gw/api/v1/y");
  // The override was passed as x-api-key, so it replaces the client's key although the case of the
  // name differs.
  EXPECT_EQ(log[5].Header("X-Api-Key"), "over");  // an extra header comes last and wins
  EXPECT_EQ(log[5].Header("X-Extra"), "1");
  EXPECT_EQ(log[5].Header("X-Empty"), std::nullopt);
}

// A call can fail at three stages, told apart by the start of the message: "create request" before
// sending, "request failed" while waiting for the reply, "read response" while its body is read.
TEST(ClientTest, TransportFailures) {
  FakePlatform fake;
  fake.Script("GET", "/api/v1/slow", {Reply{.body = Ok(), .delay = std::chrono::seconds(5)}});
  // The 200 x's make the body far longer than the stall point of 20, so the client is left waiting
  // with part of a reply.
  fake.Script("GET", "/api/v1/stall",
              {Reply{.body = Ok("\"" + std::string(200, 'x') + "\""),
                     .stall_at = 20,
                     .stall = std::chrono::seconds(5)}});
  // One second is well under the five of the delay and of the stall, so both calls run into the
  // time limit.
  client::Client api = client::New(fake.BaseURL(), "key", std::chrono::seconds(1));

  auto slow = api.Get("/api/v1/slow");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message().starts_with("request failed: Get \"" + fake.BaseURL() +
                                                 "/api/v1/slow\": "))
      << slow.error().message();

  auto stalled = api.Get("/api/v1/stall");
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().message().starts_with("read response: "))
      << stalled.error().message();

  // Without a base URL the path alone is left, which has no scheme.
  client::Client nowhere = client::New("", "key");
  auto empty = nowhere.Get("/api/v1/x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "request failed: Get \"/api/v1/x\": unsupported protocol scheme \"\"");

  client::Client broken = client::New(fake.BaseURL(), "key");
  // The line break in the path would split the request line, so the request must be rejected while
  // it is being built.
  auto bad = broken.Get("/api/v1/apps/a\r\nX-Injected: 1/database");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("create request: ")) << bad.error().message();
  EXPECT_EQ(fake.Requests().size(), 2u);  // neither the empty nor the broken URL was sent
}

// Runs the two sign-in calls in sequence, the token from Login feeding FetchAPIKeyWithJWT. A
// failed login skips the second call, which is why key_reply is empty in those rows.
TEST(ClientTest, TypedOperations) {
  static const struct {
    const char* name;
    std::string login_reply;
    std::string key_reply;
    std::string result;
    bool ok;
  } kCases[] = {
      {"signed in", Ok(R"({"access_token":"tok"})"), Ok(R"({"api_key":"key-9"})"), "key-9", true},
      {"login without data", Ok(), "", "parse login response: unexpected end of JSON input", false},
      {"login data null", Ok("null"), "", "login response missing access_token", false},
      {"login token missing", Ok(R"({"token":"x"})"), "", "login response missing access_token",
       false},
      {"login refused", Err("INVALID_CREDENTIALS", "bad password"), "",
       "[INVALID_CREDENTIALS] bad password", false},
      {"empty api key", Ok(R"({"access_token":"tok"})"), Ok(R"({"api_key":""})"),
       "API key not found for user (empty api_key)", false},
      {"api key not a string", Ok(R"({"access_token":"tok"})"), Ok(R"({"api_key":5})"),
       "parse settings/openai response: cannot read number 5 into text field \"api_key\"", false},
  };
  for (const auto& c : kCases) {
    // A new fake per row starts with an empty log, so log[0] is this row's login.
    FakePlatform fake;
    fake.Script("POST", "/api/v1/auth/login", {Reply{.body = c.login_reply}});
    fake.Script("GET", "/api/v1/settings/openai", {Reply{.body = c.key_reply}});
    client::Client api = client::New(fake.BaseURL(), "");
    base::Result<std::string> got = api.Login("me@example.com", " pw ");
    if (got) got = api.FetchAPIKeyWithJWT(*got);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.result) << c.name;
    auto log = fake.Requests();
    ASSERT_GE(log.size(), 1u) << c.name;
    // The blanks around the password are sent as given, unlike in delete-app, which trims.
    EXPECT_EQ(log[0].body, R"({"email":"me@example.com","password":" pw "})") << c.name;
    for (const auto& r : log) EXPECT_EQ(r.Header("X-Api-Key"), std::nullopt) << c.name;
    // A failed login leaves a single request. With two, the token may appear on the second but not
    // on the login itself.
    if (log.size() == 2) {
      EXPECT_EQ(log[1].Header("Authorization"), "Bearer tok") << c.name;
      EXPECT_EQ(log[0].Header("Authorization"), std::nullopt) << c.name;
    }
  }
}

}  // namespace
}  // namespace skyvane
