// `get-database` run as the user runs it: the built binary against the fake
// platform, in its three output forms, getting or only reading.
#include <gtest/gtest.h>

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

// Each test scripts the fake platform's replies for the database path, runs the real binary
// through the signed-in fixture, then compares exit status, stdout and stderr with literal text.
// The format and JSON tests are tables that go through the fixture's helper, which answers both
// methods alike, so output alone can't show which method was used. The read-only test therefore
// looks at the requests the platform recorded, and the failure test scripts its own error reply.
// Those request counts add up across runs within one test.
const std::string kPath = "/api/v1/apps/a1/database";
// The password holds a JSON-escaped quote, so the env form has to decode it: `s3cr\"et x` here is
// printed as `s3cr"et x`, with no shell quoting around the blank.
const std::string kFull =
    R"({"database_url":"postgres://u:pw@db.internal:5432/app","host":"db.internal","port":5432,)"
    R"("db_name":"app","db_user":"u","db_password":"s3cr\"et x"})";

class GetDatabaseTest : public test::SignedInTest {
 protected:
  // Runs get-database for app a1 with `flags`, the platform answering `data`
  // (nullptr: a reply without data) to both methods.
  test::ProcessResult Run(const char* data, std::vector<std::string> flags) {
    // A null pointer and the text "null" are different cases: the first calls Ok() with no data,
    // the second sends a JSON null. The JSON form prints an empty line for one and "null" for the
    // other.
    const Reply reply{.body = data == nullptr ? Ok() : Ok(data)};
    fake_.Script("POST", kPath, {reply});
    fake_.Script("GET", kPath, {reply});
    std::vector<std::string> args = {"get-database", "--app-id", "a1"};
    args.insert(args.end(), flags.begin(), flags.end());
    return env_.Run(args);
  }
};

// The format is matched exactly: "JSON", "ENV", "env " and unknown words all give the text form
// with status 0 and nothing on stderr. Fields that are absent or of the wrong type become empty or
// zero without failing the run, so a port sent as the string "5432" prints DB_PORT=0 while its
// neighbours still print.
TEST_F(GetDatabaseTest, EnvAndTextForms) {
  static const struct {
    const char* name;
    const char* data;
    std::vector<std::string> flags;
    std::string out;
  } kCases[] = {
      {"env, full reply",
       kFull.c_str(),
       {"--format", "env"},
       "DATABASE_URL=postgres://u:pw@db.internal:5432/app\nDB_HOST=db.internal\nDB_PORT=5432\n"
       "DB_NAME=app\nDB_USER=u\nDB_PASSWORD=s3cr\"et x\n"},
      {"env, port as a string",
       R"({"database_url":"pg://x","host":"h","port":"5432","db_name":"n","db_user":"u","db_password":"p"})",
       {"--format=env"},
       "DATABASE_URL=pg://x\nDB_HOST=h\nDB_PORT=0\nDB_NAME=n\nDB_USER=u\nDB_PASSWORD=p\n"},
      {"env, line break printed raw",
       R"({"db_password":"a\nb","port":-7})",
       {"--format", "env"},
       "DATABASE_URL=\nDB_HOST=\nDB_PORT=-7\nDB_NAME=\nDB_USER=\nDB_PASSWORD=a\nb\n"},
      {"env, no data",
       nullptr,
       {"--format", "env"},
       "DATABASE_URL=\nDB_HOST=\nDB_PORT=0\nDB_NAME=\nDB_USER=\nDB_PASSWORD=\n"},
      {"text by default",
       kFull.c_str(),
       {},
       "Database URL: postgres://u:pw@db.internal:5432/app\n"},
      {"JSON in capitals",
       kFull.c_str(),
       {"--format", "JSON"},
       "Database URL: postgres://u:pw@db.internal:5432/app\n"},
      {"ENV in capitals",
       kFull.c_str(),
       {"--format", "ENV"},
       "Database URL: postgres://u:pw@db.internal:5432/app\n"},
      {"empty format",
       kFull.c_str(),
       {"--format="},
       "Database URL: postgres://u:pw@db.internal:5432/app\n"},
      {"format with a blank",
       kFull.c_str(),
       {"--format", "env "},
       "Database URL: postgres://u:pw@db.internal:5432/app\n"},
      {"other word",
       kFull.c_str(),
       {"--format", "yaml"},
       "Database URL: postgres://u:pw@db.internal:5432/app\n"},
      {"text, no data", nullptr, {}, "Database URL: \n"},
      {"text, url not a string", R"({"database_url":5})", {}, "Database URL: \n"},
  };
  for (const auto& c : kCases) {
    auto r = Run(c.data, c.flags);
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(GetDatabaseTest, JsonFormReindents) {
  static const struct {
    const char* name;
    const char* data;
    std::string out;
  } kCases[] = {
      {"members in the order sent, unknown ones too",
       R"({"port":5432,"host":"h","zz_extra":true,"database_url":"pg://x"})",
       "{\n  \"port\": 5432,\n  \"host\": \"h\",\n  \"zz_extra\": true,\n"
       "  \"database_url\": \"pg://x\"\n}\n"},
      {"numbers and escapes as sent", R"({"a":[1.50,-0e3,1E+2],"s":"\u00e9\"\n\/"})",
       "{\n  \"a\": [\n    1.50,\n    -0e3,\n    1E+2\n  ],\n  \"s\": \"\\u00e9\\\"\\n\\/\"\n}\n"},
      {"empty object and array stay on one line", R"({"o":{},"l":[],"n":null})",
       "{\n  \"o\": {},\n  \"l\": [],\n  \"n\": null\n}\n"},
      {"white space inside is replaced", "[1 ,\t{ \"k\" :\n false } ]",
       "[\n  1,\n  {\n    \"k\": false\n  }\n]\n"},
      {"nested three levels", R"({"a":{"b":{"c":1}}})",
       "{\n  \"a\": {\n    \"b\": {\n      \"c\": 1\n    }\n  }\n}\n"},
      {"null data", "null", "null\n"},
      {"empty object", "{}", "{}\n"},
      {"no data", nullptr, "\n"},
  };
  for (const auto& c : kCases) {
    auto r = Run(c.data, {"--format", "json"});
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST_F(GetDatabaseTest, ReadOnlyChoosesTheMethod) {
  auto r = Run(kFull.c_str(), {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fake_.Count("POST", kPath), 1u);
  EXPECT_EQ(fake_.Count("GET", kPath), 0u);
  // The second run shares the platform with the first, so POST staying at 1 while GET rises from 0
  // to 1 shows that the flag switched the method.
  r = Run(kFull.c_str(), {"--read-only"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fake_.Count("POST", kPath), 1u);
  EXPECT_EQ(fake_.Count("GET", kPath), 1u);
  // The log also holds requests to other paths, such as the sign-in check, hence the filter. A
  // missing key header reads as empty and fails the comparison.
  for (const auto& req : fake_.Requests()) {
    if (req.target == kPath) {
      EXPECT_EQ(req.body, "") << req.method;
      EXPECT_EQ(req.Header("X-API-Key").value_or(""), "k") << req.method;
    }
  }
}

TEST_F(GetDatabaseTest, Failures) {
  // Only GET is scripted, with a 404 whose code and message must both reach the user.
  fake_.Script("GET", kPath,
               {Reply{.status = 404, .body = Err("NOT_FOUND", "database not provisioned")}});
  auto r = env_.Run({"get-database", "--app-id", "a1", "--read-only", "--format", "env"});
  const std::string msg = "failed to get database: [NOT_FOUND] database not provisioned";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The message appears twice on stderr, first after "Error: " and again alone as the last line,
  // so both ends are checked.
  EXPECT_TRUE(r.err.starts_with("Error: " + msg + "\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n" + msg + "\n")) << r.err;
  EXPECT_EQ(fake_.Count("POST", kPath), 0u);

  r = env_.Run({"get-database", "--format", "env"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: required flag(s) \"app-id\" not set\n")) << r.err;
  // The count of 1 is carried over from the first run.
  EXPECT_EQ(fake_.Count("GET", kPath), 1u);
}

}  // namespace
}  // namespace skyvane
