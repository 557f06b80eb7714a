#include "client/masking.h"

#include <gtest/gtest.h>

namespace skyvane::client {
namespace {

TEST(MaskingTest, JSONBodies) {
  static const struct {
    const char* name;
    const char* in;
    const char* want;  // nullptr: not JSON, not shown
  } kCases[] = {
      {"sign-in", R"({"email":"a@b.c","password":"hunter2"})",
       R"({"email":"a@b.c","password":"xxxxx"})"},
      {"key reply", R"({"data":{"api_key":"k-1"},"success":true})",
       R"({"data":{"api_key":"xxxxx"},"success":true})"},
      {"blanks and escapes", "{ \"access_token\" : \"t\\\"x\" ,\n \"n\": 1 }",
       R"({"access_token":"xxxxx","n":1})"},
      {"database",
       R"({"database_url":"postgresql://u:pw@h:5432/d","db_password":"pw","port":5432})",
       R"({"database_url":"postgresql://xxxxx:xxxxx@h:5432/d","db_password":"xxxxx","port":5432})"},
      {"upload URL",
       R"({"upload_url":"https://s/x.zip?sig=abc\u0026cred=def","object_key":"x.zip"})",
       R"({"upload_url":"https://s/x.zip?sig=xxxxx\u0026cred=xxxxx","object_key":"x.zip"})"},
      {"a quote inside a query value", R"({"u":"https://s/x?sig=a\"b c&t=d"})",
       R"({"u":"https://s/x?sig=xxxxx\u0026t=xxxxx"})"},
      {"secret that is no string", R"({"secret":{"a":[1,"b"]},"token":12,"x":"y"})",
       R"({"secret":"xxxxx","token":"xxxxx","x":"y"})"},
      {"secret in a list", R"([{"password":"p"},{"password":null}])",
       R"([{"password":"xxxxx"},{"password":"xxxxx"}])"},
      {"names of any case", R"({"API_KEY":"k","DbPassword":"p","Email":"e"})",
       R"({"API_KEY":"xxxxx","DbPassword":"xxxxx","Email":"e"})"},
      {"a name written with escapes", R"({"pass\u0077ord":"p"})", R"({"password":"xxxxx"})"},
      {"nothing secret", R"({"id":"t","status":"pending"})", R"({"id":"t","status":"pending"})"},
      {"cut short", R"({"password":"unterminated)", nullptr},
      {"an HTML page", "<html>oops</html>", nullptr},
  };
  for (const auto& c : kCases) {
    std::optional<std::string> got = MaskJSON(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.name << ": " << *got;
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.want) << c.name;
    }
  }
}

TEST(MaskingTest, HeaderLinesAndURLs) {
  static const struct {
    const char* name;
    const char* in;
    const char* want;
  } kCases[] = {
      {"key", "X-Api-Key: k-123", "X-Api-Key: xxxxx"},
      {"bearer", "Authorization: Bearer tok", "Authorization: xxxxx"},
      {"proxy", "Proxy-Authorization: Basic dTpw", "Proxy-Authorization: xxxxx"},
      {"cookie", "Set-Cookie: s=1", "Set-Cookie: xxxxx"},
      {"plain", "Content-Type: application/json", "Content-Type: application/json"},
      {"request line", "PUT /o/x.zip?sig=abc&exp=1 HTTP/1.1",
       "PUT /o/x.zip?sig=xxxxx&exp=xxxxx HTTP/1.1"},
      {"location", "Location: https://u:p@s/x?t=1", "Location: https://xxxxx:xxxxx@s/x?t=xxxxx"},
      {"status line", "HTTP/1.1 503 Service Unavailable", "HTTP/1.1 503 Service Unavailable"},
  };
  for (const auto& c : kCases) EXPECT_EQ(MaskHeaderLine(c.in), c.want) << c.name;

  EXPECT_EQ(MaskURL("http://alice:pw@proxy:3128"), "http://xxxxx:xxxxx@proxy:3128");
  EXPECT_EQ(MaskURL("http://token@proxy:3128"), "http://xxxxx@proxy:3128");
  EXPECT_EQ(MaskURL("http://a:p/w?#@proxy:3128"), "http://xxxxx:xxxxx@proxy:3128");
  EXPECT_EQ(MaskURL("https://api.example/v1/apps"), "https://api.example/v1/apps");
  EXPECT_EQ(MaskText("Get \"https://u:p@h/x?k=v\": refused"),
            "Get \"https://xxxxx:xxxxx@h/x?k=xxxxx\": refused");
}

}  // namespace
}  // namespace skyvane::client
