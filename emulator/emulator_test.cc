// End-to-end tests: the built skyvane-emulator as a child process on a
// loopback port, driven over HTTP with cpp-httplib's client.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/rfc3339.h"
#include "postgres.h"
#include "support/wait.h"
#include "test_util.h"

namespace skyvane::emulator {
namespace {

namespace json = base::json;
using test::EmulatorProcess;
using test::Exists;
using test::FilesContaining;
using test::MakeZip;
using test::PatchBytes;
using test::ReadFile;
using test::ScratchDir;

// The account that StartEmulator passes to --account and SignIn logs in with unless a test names
// another.
constexpr char kEmail[] = "dev@example.com";
// The colon inside the password matters: --account takes EMAIL:PASSWORD, so this login works only
// if the emulator splits at the first colon and keeps the rest whole. DatabaseAndDeletion uses the
// part before the colon as a wrong password.
constexpr char kPassword[] = "correct horse:battery";

// A plain copy of the parts of a response the tests compare. A status of 0 means that no response
// came at all.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
};

using test::J;

// Fixture for one emulator process and one HTTP client. A test calls StartEmulator first, since
// emu_ and cli_ are null until then, and usually takes an API key from SignIn next. Work that runs
// in the background goes through Upload, StartTask and then WaitTask or FinishedTask. Calling
// StartEmulator again replaces process and client but keeps the scratch directory, which is how
// the restart tests find their old state.
class EmulatorTest : public ::testing::Test {
 protected:
  // The path stays the same for the whole test, so a second StartEmulator opens the data left by
  // the first.
  std::string data() const { return tmp_ / "data"; }
  std::string log() const { return tmp_ / "emulator.log"; }

  // Starts the emulator on a free port and connects a client to it. It returns void because
  // ASSERT_TRUE leaves the function with a plain return.
  void StartEmulator(std::vector<std::string> extra = {},
                     std::string account = std::string(kEmail) + ":" + kPassword) {
    // Port 0 lets the system choose a free port, so tests can run side by side; the real one is
    // read from emu_->port() below. A task step of 100 ms is short enough for quick tests and long
    // enough for WaitTask to see each status.
    std::vector<std::string> args = {"--data-dir",    data(),           "--listen", "127.0.0.1:0",
                                     "--no-postgres", "--task-step-ms", "100"};
    // An empty account leaves the flag out, for a restart that relies on the accounts already in
    // the data directory.
    if (!account.empty()) {
      args.push_back("--account");
      args.push_back(account);
    }
    // The extra arguments come after the defaults, so a repeated flag has to win by being last:
    // StateSurvivesSigkillAndAccountsAreSeparate passes --task-step-ms 60000 after the 100 above.
    for (auto& a : extra) args.push_back(a);
    emu_ = std::make_unique<EmulatorProcess>();
    ASSERT_TRUE(emu_->Start(SKYVANE_EMULATOR_BINARY, args, log())) << emu_->failure();
    // The port can change with each start, so a client made for an earlier process is no use and a
    // new one is built.
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", emu_->port());
    cli_->set_read_timeout(std::chrono::seconds(30));
    // Paths go out just as the test wrote them. The signed upload URLs and the "%2e%2e" paths must
    // reach the server unaltered.
    cli_->set_url_encode(false);
  }

  // Sends one request over cli_ and copies the answer. The body is ignored for GET, and a PUT is
  // sent as raw bytes because the tests use it for uploads only.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             httplib::Headers headers = {}) {
    auto send = [&]() -> httplib::Result {
      if (method == "GET") return cli_->Get(path, headers);
      if (method == "POST") return cli_->Post(path, headers, body, "application/json");
      if (method == "PUT") return cli_->Put(path, headers, body, "application/octet-stream");
      if (method == "DELETE") return cli_->Delete(path, headers, body, "application/json");
      // Any method name not matched above ends up here, so a misspelt one is sent as PATCH.
      return cli_->Patch(path, headers, body, "application/json");
    };
    httplib::Result r = send();
    // No response at all, such as a refused connection or a timeout. The failure is recorded
    // without stopping the test, and the empty Reply makes the caller's own status check fail too.
    // A test that accepts a dropped connection has to use cli_ directly.
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(r.error());
      return {};
    }
    return {r->status, r->body, r->get_header_value("Content-Type")};
  }
  // Call with the API key header. An empty key still sends the header, with an empty value.
  Reply Keyed(const std::string& method, const std::string& path, const std::string& key,
              const std::string& body = "") {
    return Call(method, path, body, {{"X-API-Key", key}});
  }

  // Exchanges credentials for an access token. It checks nothing itself; callers test whether the
  // token is empty.
  std::string Login(const std::string& email, const std::string& password) {
    Reply r = Call("POST", "/api/v1/auth/login",
                   json::Write(json::Object{{"email", email}, {"password", password}}));
    return J(r.body, {"data", "access_token"});
  }

  // Gets an API key in two steps: the login gives a bearer token, and the token is then used to
  // read the settings that hold the key. Each call gives a new key, so tests call it once per
  // account and keep the result.
  std::string SignIn(const std::string& email = kEmail, const std::string& password = kPassword) {
    std::string token = Login(email, password);
    EXPECT_FALSE(token.empty());
    Reply r = Call("GET", "/api/v1/settings/openai", "", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 200) << r.body;
    return J(r.body, {"data", "api_key"});
  }

  // Uploads `zip` for `app`; the object key.
  std::string Upload(const std::string& key, const std::string& app, const std::string& zip) {
    // The first of two requests: the API call needs the key and answers with a signed URL and the
    // name the object will have.
    Reply r = Keyed("POST", "/api/v1/apps/" + app + "/upload-url", key);
    EXPECT_EQ(J(r.body, {"success"}), "true") << r.body;
    std::string url = J(r.body, {"data", "upload_url"});
    // rfind with position 0 can match only at the start, so this is a prefix test. It also guards
    // the substr below, which cuts off exactly that prefix.
    EXPECT_EQ(url.rfind(emu_->endpoint() + "/storage/", 0), 0u) << url;
    // cli_ is already bound to the host and port, so only the path and query are passed. No API
    // key goes with the PUT: the signature in the URL is what authorises it.
    Reply put = Call("PUT", url.substr(emu_->endpoint().size()), ReadFile(zip));
    EXPECT_EQ(put.status, 200) << put.body;
    return J(r.body, {"data", "object_key"});
  }

  // Posts a request that creates a task and returns the task's id. The reply must already say
  // "pending", because the work is done later by the worker and is followed through WaitTask.
  std::string StartTask(const std::string& key, const std::string& path, const json::Object& body) {
    Reply r = Keyed("POST", path, key, json::Write(body));
    EXPECT_EQ(J(r.body, {"data", "status"}), "pending") << r.body;
    return J(r.body, {"data", "id"});
  }

  // Polls a task until it ends; the statuses seen, in order, without repeats.
  std::vector<std::string> WaitTask(const std::string& key, const std::string& id,
                                    std::string* last) {
    // Consecutive equal statuses are folded, so polls that read pending, pending, running, success
    // give three entries.
    std::vector<std::string> seen;
    // When the time runs out the loop just ends without a failure of its own. The caller notices
    // because the last status is then neither "success" nor "failed".
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      Reply r = Keyed("GET", "/api/v1/tasks/" + id, key);
      std::string status = J(r.body, {"data", "status"});
      if (seen.empty() || seen.back() != status) seen.push_back(status);
      *last = r.body;
      if (status == "success" || status == "failed") break;
      // Polling every 20 ms gives about five looks per 100 ms task step, so the short "running"
      // phase is not missed.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
  }

  // For tests that care about the outcome and not the path to it. The body returned is the last
  // one polled, so callers still have to check its status.
  std::string FinishedTask(const std::string& key, const std::string& id) {
    std::string last;
    WaitTask(key, id, &last);
    return last;
  }

  // Writes a small built site, with all pages under dist/, so that a deploy with output_dir "dist"
  // finds it. The index text is pasted into a single-quoted Python string and so must hold no
  // quote or backslash.
  void MakeSiteZip(const std::string& path, const std::string& index) {
    MakeZip(tmp_, path,
            "z.writestr('package.json', '{}')\n"
            "z.writestr('dist/index.html', '" +
                index +
                "')\n"
                "z.writestr('dist/app.js', 'console.log(1)')\n"
                "z.writestr('dist/style.css', 'body{}')\n"
                "z.writestr('dist/docs/index.html', 'docs')\n");
  }

  // Declared first and so destroyed last: the directory outlives the client and the process object
  // that use it.
  ScratchDir tmp_;
  std::unique_ptr<EmulatorProcess> emu_;
  std::unique_ptr<httplib::Client> cli_;
};

// Checks the two credentials in turn: first the login with e-mail and password, then the API keys
// that a login leads to.
TEST_F(EmulatorTest, SignInIssuesKeysAndRefusesBadCredentials) {
  StartEmulator();
  // One code and one message for a wrong password and an unknown e-mail.
  for (const auto& [email, password] :
       {std::pair{kEmail, "wrong"}, std::pair{"nobody@example.com", kPassword}}) {
    Reply r = Call("POST", "/api/v1/auth/login",
                   json::Write(json::Object{{"email", email}, {"password", password}}));
    EXPECT_EQ(r.status, 401) << email;
    EXPECT_EQ(r.content_type, "application/json");
    // The whole body is compared, not just the code, so that the two cases cannot differ in any
    // detail that would tell whether the e-mail exists.
    EXPECT_EQ(
        r.body,
        "{\"data\":null,\"error\":{\"code\":\"INVALID_CREDENTIALS\",\"message\":\"invalid email "
        "or password\"},\"success\":false}");
  }
  Reply bad_token = Call("GET", "/api/v1/settings/openai", "", {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(J(bad_token.body, {"error", "code"}), "UNAUTHORIZED") << bad_token.body;

  std::string first = SignIn();
  std::string second = SignIn();
  EXPECT_EQ(first.size(), 64u) << first;
  EXPECT_NE(first, second);
  // Both keys must work: signing in a second time does not cancel the key issued before.
  for (const std::string& key : {first, second}) {
    Reply r = Keyed("GET", "/api/v1/settings/models", key);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(J(r.body, {"success"}), "true") << r.body;
    EXPECT_EQ(json::Document::Parse(J(r.body, {"data"}))->root().kind(), json::Kind::kArray);
  }
  // An empty key, a real key with one character too many (65) and one with its first character
  // missing (63). A comparison by prefix or suffix would let one of the last two through.
  for (const std::string& key : {std::string(), first + "0", second.substr(1)}) {
    Reply r = Keyed("GET", "/api/v1/settings/models", key);
    EXPECT_EQ(r.status, 401) << key;
    EXPECT_EQ(J(r.body, {"error", "code"}), "UNAUTHORIZED") << r.body;
  }
}

// One table of requests that must each fail in the JSON envelope, whatever layer refuses them:
// routing, body size, JSON parsing, argument checks or lookup.
TEST_F(EmulatorTest, BadRequestsGetErrorEnvelopes) {
  StartEmulator();
  std::string key = SignIn();
  // Each row breaks one thing, so that the expected code can have one cause only. The large body
  // is 1 << 21 characters, about 2 MiB and so well past the limit of 1 MiB. In the "dot-dot" row
  // the path is sent unresolved, and ".." must be judged as an app id (400) and not be folded into
  // another route (404).
  const struct {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* code;
  } kCases[] = {
      {"malformed JSON", "POST", "/api/v1/auth/login", "{\"email\":", 400, "INVALID_JSON"},
      {"not an object", "POST", "/api/v1/apps/a1/build", "[]", 400, "INVALID_JSON"},
      {"wrong member type", "POST", "/api/v1/auth/login", "{\"email\":5,\"password\":\"x\"}", 400,
       "INVALID_ARGUMENT"},
      {"unknown path", "GET", "/api/v1/nothing/here", "", 404, "NOT_FOUND"},
      {"outside the API", "GET", "/favicon.ico", "", 404, "NOT_FOUND"},
      {"wrong method", "GET", "/api/v1/auth/login", "", 405, "METHOD_NOT_ALLOWED"},
      {"wrong method on an app", "PATCH", "/api/v1/apps/a1", "{}", 405, "METHOD_NOT_ALLOWED"},
      {"body over 1 MiB", "POST", "/api/v1/apps/a1/build",
       "{\"tag\":\"" + std::string(1 << 21, 'x') + "\"}", 413, "PAYLOAD_TOO_LARGE"},
      {"bad app id", "POST", "/api/v1/apps/-a/upload-url", "", 400, "INVALID_ARGUMENT"},
      {"app id too long", "POST", "/api/v1/apps/" + std::string(64, 'a') + "/upload-url", "", 400,
       "INVALID_ARGUMENT"},
      {"dot-dot app id", "POST", "/api/v1/apps/../database", "", 400, "INVALID_ARGUMENT"},
      {"read-only database of a new app", "GET", "/api/v1/apps/a1/database", "", 404, "NOT_FOUND"},
      {"unknown task", "GET", "/api/v1/tasks/0123", "", 404, "NOT_FOUND"},
      {"unknown object", "POST", "/api/v1/apps/a1/build",
       "{\"oss_key\":\"apps/a1/x.zip\",\"tag\":\"t\"}", 404, "NOT_FOUND"},
      {"backend port 0", "POST", "/api/v1/apps/a1/deploy/backend",
       "{\"env_vars\":{},\"image\":\"i\",\"port\":0}", 400, "INVALID_ARGUMENT"},
      {"backend port as text", "POST", "/api/v1/apps/a1/deploy/backend",
       "{\"env_vars\":{},\"image\":\"i\",\"port\":\"80\"}", 400, "INVALID_ARGUMENT"},
      {"backend port too big", "POST", "/api/v1/apps/a1/deploy/backend",
       "{\"env_vars\":{},\"image\":\"i\",\"port\":65536}", 400, "INVALID_ARGUMENT"},
      {"backend empty image", "POST", "/api/v1/apps/a1/deploy/backend",
       "{\"env_vars\":{},\"image\":\"\",\"port\":80}", 400, "INVALID_ARGUMENT"},
      {"backend env value not text", "POST", "/api/v1/apps/a1/deploy/backend",
       "{\"env_vars\":{\"A\":1},\"image\":\"i\",\"port\":80}", 400, "INVALID_ARGUMENT"},
      {"frontend output dir escapes", "POST", "/api/v1/apps/a1/deploy/frontend",
       "{\"build_cmd\":\"\",\"oss_key\":\"k\",\"output_dir\":\"../x\"}", 400, "INVALID_ARGUMENT"},
      {"delete unknown app", "DELETE", "/api/v1/apps/never-made", "{\"password\":\"x\"}", 404,
       "NOT_FOUND"},
  };
  // Every request carries a valid key, so none of the refusals can come from authentication.
  for (const auto& c : kCases) {
    Reply r = Keyed(c.method, c.path, key, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.content_type, "application/json") << c.name;
    EXPECT_EQ(J(r.body, {"success"}), "false") << c.name;
    EXPECT_EQ(J(r.body, {"error", "code"}), c.code) << c.name << ": " << r.body;
    EXPECT_FALSE(J(r.body, {"error", "message"}).empty()) << c.name;
  }
  // Still serving on the same connection after all of that.
  EXPECT_EQ(Keyed("GET", "/api/v1/settings/models", key).status, 200);
}

// How a body's members are read: by exact name, the last of repeated names
// counting, a text member of another kind (null too) refused, and the first
// refusal in the order the handler checks its members.
TEST_F(EmulatorTest, BodyMembersAreReadStrictly) {
  StartEmulator();
  std::string key = SignIn();
  const std::string login = "/api/v1/auth/login";
  const std::string backend = "/api/v1/apps/a1/deploy/backend";
  // These two are ready-made JSON members to paste into the bodies below. Neither value needs
  // escaping.
  const std::string account = std::string("\"email\":\"") + kEmail + "\"";
  const std::string password = std::string("\"password\":\"") + kPassword + "\"";
  // Makes the app a1 exist before the table runs. The DELETE row needs that: for an unknown app
  // the answer would be 404, not the 403 about the password.
  ASSERT_EQ(Keyed("POST", "/api/v1/apps/a1/upload-url", key).status, 200);
  // The rows come in contrasting pairs. With email 1 first and the real address second the login
  // succeeds; in the other order it is refused. A misspelt name such as "EMAIL" is ignored, so the
  // login fails with 401 as for a wrong address, not with 400. For "env_vars" null is accepted
  // while an array is not, and a port written 80.0 is no integer.
  const struct {
    std::string path;
    std::string body;
    int status;
    std::string message;  // of the error; empty for a success
  } kCases[] = {
      {login, "{\"email\":null," + password + "}", 400, "\"email\" must be a string"},
      {login, "{\"password\":5,\"email\":[]}", 400, "\"email\" must be a string"},
      {login, "{\"email\":1," + account + "," + password + "}", 200, ""},
      {login, "{" + account + ",\"email\":1," + password + "}", 400, "\"email\" must be a string"},
      {login, "{\"EMAIL\":\"" + std::string(kEmail) + "\"," + password + "}", 401,
       "invalid email or password"},
      {login, "null", 400, "request body must be a JSON object"},
      {"/api/v1/apps/a1/deploy/frontend", "{\"output_dir\":2,\"build_cmd\":1,\"oss_key\":0}", 400,
       "\"oss_key\" must be a string"},
      {backend, "{\"port\":\"x\",\"image\":\"\"}", 400, "\"image\" must be a non-empty string"},
      {backend, "{\"image\":7,\"port\":80}", 400, "\"image\" must be a non-empty string"},
      {backend, "{\"image\":\"i\",\"port\":80,\"port\":null}", 400,
       "\"port\" must be an integer from 1 to 65535"},
      {backend, "{\"image\":\"i\",\"port\":80.0}", 400,
       "\"port\" must be an integer from 1 to 65535"},
      {backend, "{\"image\":\"i\",\"port\":80,\"env_vars\":[]}", 400,
       "\"env_vars\" must be an object"},
      {backend, "{\"image\":\"i\",\"port\":80,\"env_vars\":{\"A\":\"x\",\"A\":2}}", 400,
       "\"env_vars\" values must be strings"},
      {backend, "{\"image\":\"i\",\"Port\":8,\"port\":80,\"env_vars\":null}", 200, ""},
      {"/api/v1/apps/a1", "{\"Password\":\"" + std::string(kPassword) + "\"}", 403,
       "password is incorrect"},
  };
  for (const auto& c : kCases) {
    // The path decides how a row is sent: the login without a key, the bare app path as DELETE,
    // and the rest as POST.
    Reply r = c.path == login
                  ? Call("POST", c.path, c.body)
                  : Keyed(c.path == "/api/v1/apps/a1" ? "DELETE" : "POST", c.path, key, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // On the rows that succeed there is no error member, and the lookup then has to give the empty
    // string.
    EXPECT_EQ(J(r.body, {"error", "message"}), c.message) << c.body << ": " << r.body;
  }
}

// Follows one signed URL through its life: four altered copies are refused, the first true PUT is
// stored, and the next one is turned away.
TEST_F(EmulatorTest, UploadUrlsAreSignedAndGoodForOnePut) {
  StartEmulator();
  std::string key = SignIn();
  // The storage paths answer in XML, unlike the API. The text stops right after the opening
  // Message tag because only the code is fixed here, not the wording.
  const std::string sig_error =
      "<?xml version=\"1.0\" "
      "encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code><Message>";

  Reply r = Keyed("POST", "/api/v1/apps/web/upload-url", key);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string url = J(r.body, {"data", "upload_url"});
  std::string object_key = J(r.body, {"data", "object_key"});
  std::string expiry = J(r.body, {"data", "expiry"});
  EXPECT_EQ(object_key.rfind("apps/web/sources/", 0), 0u) << object_key;
  EXPECT_TRUE(json::Document::Parse(expiry)->root().Int().has_value()) << expiry;
  std::string path = url.substr(emu_->endpoint().size());
  // "signature=" has 10 characters, so this is the index of the first character of the signature
  // itself. The 8 for "expires=" below works the same way.
  auto sig_at = path.find("signature=") + 10;

  std::string tampered_sig = path;
  // The replacement always differs from what was there: an 'a' becomes 'b' and everything else
  // becomes 'a'. Writing a fixed letter could leave a signature unchanged now and then.
  tampered_sig[sig_at] = tampered_sig[sig_at] == 'a' ? 'b' : 'a';
  std::string tampered_expiry = path;
  auto exp_at = path.find("expires=") + 8;
  tampered_expiry[exp_at] = tampered_expiry[exp_at] == '1' ? '2' : '1';
  std::string tampered_key = path;
  // Both names have 10 characters, so the object path changes to another app while the rest of the
  // URL stays in place. It shows that the signature covers the object key.
  tampered_key.replace(path.find("/apps/web/"), 10, "/apps/wex/");
  std::string no_sig = path.substr(0, path.find("&signature="));
  // These run before the good upload on purpose: the later PUT then also proves that refused
  // attempts do not use the URL up.
  for (const std::string& bad : {tampered_sig, tampered_expiry, tampered_key, no_sig}) {
    Reply put = Call("PUT", bad, "PK...");
    EXPECT_EQ(put.status, 403) << bad;
    EXPECT_EQ(put.body.rfind(sig_error, 0), 0u) << bad << "\n" << put.body;
    EXPECT_NE(put.body.find("</Message></Error>"), std::string::npos) << put.body;
  }
  Reply good = Call("PUT", path, "first upload");
  EXPECT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(good.body, "");
  // The same URL with the same valid signature. The code is now AccessDenied and not
  // SignatureDoesNotMatch, since the URL is genuine but spent.
  Reply again = Call("PUT", path, "second upload");
  EXPECT_EQ(again.status, 403);
  EXPECT_NE(again.body.find("<Code>AccessDenied</Code>"), std::string::npos) << again.body;
  // The first upload is what is stored; nothing temporary is left.
  EXPECT_EQ(FilesContaining(data() + "/objects", "first upload").size(), 1u);
  EXPECT_TRUE(FilesContaining(data() + "/objects", "second upload").empty());
  // The bodies of the refused PUTs must not have reached the disk either.
  EXPECT_TRUE(FilesContaining(data() + "/objects", "PK...").empty());
}

TEST_F(EmulatorTest, ExpiredUploadUrlIsRefused) {
  // A negative lifetime makes the URL expired from the moment it is issued, so the test does not
  // have to wait.
  StartEmulator({"--upload-url-ttl-s", "-5"});
  std::string key = SignIn();
  Reply r = Keyed("POST", "/api/v1/apps/web/upload-url", key);
  std::string url = J(r.body, {"data", "upload_url"});
  Reply put = Call("PUT", url.substr(emu_->endpoint().size()), "late");
  EXPECT_EQ(put.status, 403);
  // The signature is right and only the time is wrong, so the answer must speak of expiry and not
  // of the signature.
  EXPECT_EQ(put.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
            "<Message>Request has expired</Message></Error>");
}

// Two ways for an upload to fail midway, sharing one URL: a body above the limit and a connection
// that breaks. Both must leave the object directory empty and the URL usable.
TEST_F(EmulatorTest, OversizedAndCutOffUploadsLeaveNothing) {
  StartEmulator({"--max-upload-mb", "1"});
  std::string key = SignIn();
  Reply r = Keyed("POST", "/api/v1/apps/web/upload-url", key);
  std::string path = J(r.body, {"data", "upload_url"}).substr(emu_->endpoint().size());

  // The emulator answers before reading a body that is too large and closes
  // the connection, so the client may see the reply or only the closed
  // connection while it is still sending.
  signal(SIGPIPE, SIG_IGN);
  // One byte over the limit of 1 MiB: (1 << 20) + 1 = 1048577. It goes through cli_ and not Call,
  // because Call would count a closed connection as a test failure.
  auto big = cli_->Put(path, std::string((1 << 20) + 1, 'b'), "application/zip");
  if (big) {
    EXPECT_EQ(big->status, 413);
    EXPECT_NE(big->body.find("<Code>EntityTooLarge</Code>"), std::string::npos) << big->body;
  }
  // The log line is written after the reply has gone out.
  EXPECT_TRUE(test::WaitUntil([&] { return ReadFile(log()).find(" 413\n") != std::string::npos; }))
      << ReadFile(log());

  // A connection that dies halfway through the body.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A bare socket is used because an HTTP client would send the complete body; here the test must
  // stop in the middle and decide when to hang up.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(emu_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The header promises 100000 bytes but only 5000 follow, so the emulator has to keep waiting for
  // the other 95000 with a partial file open.
  std::string head = "PUT " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                     std::string(5000, 'c');
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Lists the object directory by name, including hidden files, so a temporary file is seen
  // whatever it is called.
  auto left_in_objects = [&] {
    std::vector<std::string> left;
    DIR* d = opendir((data() + "/objects").c_str());
    // A directory that is missing is reported as an entry, so that the wait for an empty listing
    // cannot succeed merely because there is nothing to open.
    if (d == nullptr) return std::vector<std::string>{"(objects directory missing)"};
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        left.push_back(e->d_name);
      }
    }
    closedir(d);
    return left;
  };
  // Cut the connection once the emulator has begun to store the body, then
  // the partial file must go.
  EXPECT_TRUE(test::WaitUntil([&] { return !left_in_objects().empty(); }))
      << "no partial file appeared";
  // Hanging up before the promised length is reached is what tells the emulator that the upload
  // has failed.
  close(fd);
  EXPECT_TRUE(test::WaitUntil([&] { return left_in_objects().empty(); }))
      << left_in_objects().size() << " file(s) left, e.g. "
      << (left_in_objects().empty() ? "" : left_in_objects()[0]);
  // Neither refusal used up the URL.
  EXPECT_EQ(Call("PUT", path, "whole").status, 200);
}

// Eight requests race to create the database of one app. Since a reply carries the generated
// password, equal replies mean that all of them got the same database.
TEST_F(EmulatorTest, ConcurrentDatabaseCallsMakeOneDatabase) {
  StartEmulator();
  std::string key = SignIn();
  std::vector<std::string> replies(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // The index is captured by value because the loop variable changes. Each thread writes only
    // its own element and the vector never grows, so no lock is needed.
    threads.emplace_back([&, i] {
      // Each thread has a client and so a connection of its own, which lets the requests overlap
      // on the server.
      httplib::Client cli("127.0.0.1", emu_->port());
      auto r = cli.Post("/api/v1/apps/race/database", {{"X-API-Key", key}}, "", "application/json");
      // A request that got no response leaves its element empty, and the comparison at the end
      // catches it.
      if (r) replies[i] = r->body;
    });
  }
  for (auto& t : threads) t.join();
  // Without this check eight identical error replies would pass the comparison below.
  ASSERT_EQ(J(replies[0], {"success"}), "true") << replies[0];
  for (const std::string& r : replies) EXPECT_EQ(r, replies[0]);
}

TEST_F(EmulatorTest, BuildTasksProgressAndCheckTheArchive) {
  StartEmulator();
  std::string key = SignIn();
  // Three archives that differ in where the Dockerfile lies: at the root; in a module directory
  // next to a go.work at the root, which is accepted too; and in a subdirectory without go.work,
  // which is refused. The fourth file is no zip at all.
  MakeZip(tmp_, tmp_ / "docker.zip",
          "z.writestr('Dockerfile', 'FROM scratch')\nz.writestr('main.go', 'package main')");
  MakeZip(tmp_, tmp_ / "staged.zip",
          "z.writestr('api/Dockerfile', 'FROM scratch')\nz.writestr('go.work', 'go 1.22')\n"
          "z.writestr('pkg/util/u.go', 'package util')");
  MakeZip(tmp_, tmp_ / "plain.zip",
          "z.writestr('README.md', 'hi')\nz.writestr('src/Dockerfile', 'x')");
  test::WriteFile(tmp_ / "text.zip", "just some text");

  std::string ok_id =
      StartTask(key, "/api/v1/apps/svc/build",
                json::Object{{"oss_key", Upload(key, "svc", tmp_ / "docker.zip")}, {"tag", "v1"}});
  std::string last;
  std::vector<std::string> seen = WaitTask(key, ok_id, &last);
  // The full path must be seen, so this relies on the task step being longer than the polling
  // interval in WaitTask.
  EXPECT_EQ(seen, (std::vector<std::string>{"pending", "running", "success"})) << last;
  EXPECT_EQ(J(last, {"data", "task_type"}), "build_image");
  EXPECT_EQ(J(last, {"data", "id"}), ok_id);
  EXPECT_EQ(J(last, {"data", "error_message"}), "");
  // The result of a successful build has to say openly that no image was made.
  EXPECT_NE(J(last, {"data", "result"}).find("builds no images"), std::string::npos) << last;
  auto started = base::ParseRFC3339(J(last, {"data", "started_at"}));
  auto finished = base::ParseRFC3339(J(last, {"data", "finished_at"}));
  // ASSERT and not EXPECT, because both values are dereferenced in the next check.
  ASSERT_TRUE(started && finished) << last;
  EXPECT_LE(*started, *finished);

  const struct {
    const char* name;
    std::string zip;
    const char* status;
    const char* message;
  } kCases[] = {
      {"go.work and a module Dockerfile", tmp_ / "staged.zip", "success", ""},
      {"no Dockerfile at the root", tmp_ / "plain.zip", "failed",
       "archive has no Dockerfile at its root"},
      {"not a zip", tmp_ / "text.zip", "failed", "archive is not a valid zip: "},
  };
  for (const auto& c : kCases) {
    std::string id = StartTask(key, "/api/v1/apps/svc/build",
                               json::Object{{"oss_key", Upload(key, "svc", c.zip)}, {"tag", "v2"}});
    std::string body = FinishedTask(key, id);
    EXPECT_EQ(J(body, {"data", "status"}), c.status) << c.name << ": " << body;
    // Only the start of the message is compared, so that the zip error may go on with its own
    // detail. An empty expected message matches everything, so the "success" row checks the status
    // alone.
    EXPECT_EQ(J(body, {"data", "error_message"}).rfind(c.message, 0), 0u) << c.name << ": " << body;
  }
  // An object of another app is not found.
  std::string other = Upload(key, "other", tmp_ / "docker.zip");
  // Both apps belong to the same account, so the refusal can only come from the object lying under
  // another app's name.
  Reply r = Keyed("POST", "/api/v1/apps/svc/build", key,
                  json::Write(json::Object{{"oss_key", other}, {"tag", "t"}}));
  EXPECT_EQ(J(r.body, {"error", "code"}), "NOT_FOUND") << r.body;
}

// Deploys a site, reads it back over HTTP, replaces it, and then lets a deploy fail. The live site
// must change only on success.
TEST_F(EmulatorTest, FrontendDeployPublishesTheSite) {
  StartEmulator();
  std::string key = SignIn();
  MakeSiteZip(tmp_ / "site1.zip", "<h1>one</h1>");
  // The build command is given but not run, as --run-build-commands is absent. The deploy succeeds
  // because the archive already holds dist/.
  std::string id = StartTask(key, "/api/v1/apps/shop/deploy/frontend",
                             json::Object{{"build_cmd", "npm run build"},
                                          {"oss_key", Upload(key, "shop", tmp_ / "site1.zip")},
                                          {"output_dir", "dist"}});
  std::string task = FinishedTask(key, id);
  ASSERT_EQ(J(task, {"data", "status"}), "success") << task;
  EXPECT_EQ(J(task, {"data", "task_type"}), "deploy_frontend");

  Reply list = Keyed("GET", "/api/v1/apps/shop/deployments", key);
  std::string domain = emu_->endpoint() + "/sites/shop/";
  std::string items = J(list.body, {"data"});
  auto doc = json::Document::Parse(items);
  ASSERT_TRUE(doc) << list.body;
  // The size is asserted first because the first element is taken right after it.
  ASSERT_EQ(doc->root().size(), 1u) << list.body;
  std::string item(doc->root().Elements()[0].raw());
  EXPECT_EQ(J(item, {"deploy_type"}), "frontend");
  EXPECT_EQ(J(item, {"domain"}), domain);
  EXPECT_TRUE(base::ParseRFC3339(J(item, {"created_at"}))) << item;
  EXPECT_NE(J(task, {"data", "result"}).find(domain), std::string::npos) << task;

  // A null type or body means that the row checks only the status. "/docs" without its slash is
  // redirected to the directory form, while "/docs/" gives that directory's index page. The two
  // state.json rows try to climb out of the site, once with plain dots and once percent-encoded,
  // since a check made before decoding would miss the second.
  const struct {
    const char* path;
    int status;
    const char* type;
    const char* body;
  } kFiles[] = {
      {"/sites/shop/", 200, "text/html; charset=utf-8", "<h1>one</h1>"},
      {"/sites/shop/index.html", 200, "text/html; charset=utf-8", "<h1>one</h1>"},
      {"/sites/shop/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/sites/shop/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/sites/shop/docs/", 200, "text/html; charset=utf-8", "docs"},
      {"/sites/shop/docs", 301, nullptr, nullptr},
      {"/sites/shop/missing.txt", 404, nullptr, nullptr},
      {"/sites/shop/../../state.json", 404, nullptr, nullptr},
      {"/sites/shop/%2e%2e/%2e%2e/state.json", 404, nullptr, nullptr},
      {"/sites/nosuch/", 404, nullptr, nullptr},
  };
  for (const auto& f : kFiles) {
    Reply r = Call("GET", f.path);
    EXPECT_EQ(r.status, f.status) << f.path;
    if (f.type != nullptr) {
      EXPECT_EQ(r.content_type, f.type) << f.path;
    }
    if (f.body != nullptr) {
      EXPECT_EQ(r.body, f.body) << f.path;
    }
    // Checked for every row, whatever its status: this word in a body would be a sign that the
    // state file had been served.
    EXPECT_EQ(r.body.find("accounts"), std::string::npos) << f.path;
  }

  // A second deploy replaces the site; a missing output directory fails.
  MakeSiteZip(tmp_ / "site2.zip", "<h1>two</h1>");
  // Here the build command is empty and the output directory ends in a slash; both are accepted,
  // and "dist/" means the same as "dist".
  id = StartTask(key, "/api/v1/apps/shop/deploy/frontend",
                 json::Object{{"build_cmd", ""},
                              {"oss_key", Upload(key, "shop", tmp_ / "site2.zip")},
                              {"output_dir", "dist/"}});
  ASSERT_EQ(J(FinishedTask(key, id), {"data", "status"}), "success");
  EXPECT_EQ(Call("GET", "/sites/shop/").body, "<h1>two</h1>");
  id = StartTask(key, "/api/v1/apps/shop/deploy/frontend",
                 json::Object{{"build_cmd", "npm run build"},
                              {"oss_key", Upload(key, "shop", tmp_ / "site2.zip")},
                              {"output_dir", "build"}});
  task = FinishedTask(key, id);
  EXPECT_EQ(J(task, {"data", "status"}), "failed");
  // The message names the directory and hints at the flag, as a build that was not run is a likely
  // cause of missing output.
  EXPECT_EQ(J(task, {"data", "error_message"}),
            "output directory \"build\" not found in the archive (the emulator runs build commands "
            "only with --run-build-commands)");
  // The failed deploy must leave the previous release in place.
  EXPECT_EQ(Call("GET", "/sites/shop/").body, "<h1>two</h1>");
  // Only the live release is kept. A task's old release goes after its
  // status is final.
  EXPECT_TRUE(
      test::WaitUntil([&] { return FilesContaining(data() + "/sites", "<h1>one</h1>").empty(); }));
}

TEST_F(EmulatorTest, BuildCommandRunsOnlyWhenAllowed) {
  StartEmulator({"--run-build-commands"});
  std::string key = SignIn();
  // The archive has no "out" directory, so the deploy below can succeed only if the command really
  // ran.
  MakeZip(tmp_, tmp_ / "src.zip", "z.writestr('src/index.html', 'built')");
  std::string id = StartTask(key, "/api/v1/apps/gen/deploy/frontend",
                             json::Object{{"build_cmd", "mkdir out && cp src/index.html out/"},
                                          {"oss_key", Upload(key, "gen", tmp_ / "src.zip")},
                                          {"output_dir", "out"}});
  ASSERT_EQ(J(FinishedTask(key, id), {"data", "status"}), "success");
  EXPECT_EQ(Call("GET", "/sites/gen/").body, "built");
  // A link made by the build is not followed when serving.
  id = StartTask(
      key, "/api/v1/apps/gen/deploy/frontend",
      json::Object{
          {"build_cmd", "mkdir out && ln -s /etc/passwd out/index.html && ln -s /etc out/etc"},
          {"oss_key", Upload(key, "gen", tmp_ / "src.zip")},
          {"output_dir", "out"}});
  // The deploy itself succeeds: links in the build's output are turned down when a page is
  // requested, not when the site is published.
  ASSERT_EQ(J(FinishedTask(key, id), {"data", "status"}), "success");
  // Covers a link to a file, served as the index page, and below it a link to a directory in the
  // middle of a path.
  EXPECT_EQ(Call("GET", "/sites/gen/").status, 404);
  EXPECT_EQ(Call("GET", "/sites/gen/etc/passwd").status, 404);
  id = StartTask(key, "/api/v1/apps/gen/deploy/frontend",
                 json::Object{{"build_cmd", "exit 3"},
                              {"oss_key", Upload(key, "gen", tmp_ / "src.zip")},
                              {"output_dir", ""}});
  // The command's own exit status, 3, has to appear in the message.
  std::string task = FinishedTask(key, id);
  EXPECT_EQ(J(task, {"data", "error_message"}), "build command failed with exit status 3") << task;
}

// Sends variables with recognisable values and then searches replies, data directory and log for
// them. Only the names may be kept.
TEST_F(EmulatorTest, BackendDeployKeepsNoVariableValues) {
  StartEmulator();
  std::string key = SignIn();
  const std::string secret = "value-that-must-not-leak";
  std::string id =
      StartTask(key, "/api/v1/apps/api1/deploy/backend",
                json::Object{{"env_vars", json::Object{{"DB_PASSWORD", secret}, {"MODE", "prod"}}},
                             {"image", "registry.example/api1:v3"},
                             {"port", 8080}});
  std::string task = FinishedTask(key, id);
  ASSERT_EQ(J(task, {"data", "status"}), "success") << task;
  EXPECT_EQ(J(task, {"data", "task_type"}), "deploy_backend");
  // The service page is read without a key, so whatever it shows is open to everyone who can reach
  // the port.
  Reply svc = Call("GET", "/services/api1/");
  EXPECT_EQ(svc.status, 200);
  EXPECT_EQ(
      svc.body,
      "{\"app\":\"api1\",\"env_var_names\":[\"DB_PASSWORD\",\"MODE\"],\"image\":\"registry.example/"
      "api1:v3\",\"port\":8080}");
  Reply list = Keyed("GET", "/api/v1/apps/api1/deployments", key);
  EXPECT_NE(list.body.find("\"domain\":\"" + emu_->endpoint() + "/services/api1/\""),
            std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find("\"deploy_type\":\"backend\""), std::string::npos) << list.body;
  EXPECT_EQ(Keyed("GET", "/api/v1/tasks/" + id, key).body.find(secret), std::string::npos);
  // Stop before searching the disk, because the emulator saves its state on shutdown and a value
  // might be written only then.
  ASSERT_EQ(emu_->Stop(SIGTERM), 0);
  // Neither the value nor the account password is anywhere on disk or in
  // the log; the key is stored only as a hash.
  for (const std::string& s : {secret, std::string("prod"), std::string(kPassword), key}) {
    EXPECT_TRUE(FilesContaining(data(), s).empty()) << s;
    EXPECT_EQ(ReadFile(log()).find(s), std::string::npos) << s;
  }
}

// Gives one app a site and a database, then deletes it and checks each place where something of it
// could remain.
TEST_F(EmulatorTest, DatabaseAndDeletion) {
  StartEmulator();
  std::string key = SignIn();
  MakeSiteZip(tmp_ / "site.zip", "<p>x</p>");
  std::string id = StartTask(key, "/api/v1/apps/shop/deploy/frontend",
                             json::Object{{"build_cmd", ""},
                                          {"oss_key", Upload(key, "shop", tmp_ / "site.zip")},
                                          {"output_dir", "dist"}});
  ASSERT_EQ(J(FinishedTask(key, id), {"data", "status"}), "success");

  // Reading does not create: before the first POST there is no database to report.
  EXPECT_EQ(J(Keyed("GET", "/api/v1/apps/shop/database", key).body, {"error", "code"}),
            "NOT_FOUND");
  Reply made = Keyed("POST", "/api/v1/apps/shop/database", key);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string db = J(made.body, {"data"});
  EXPECT_EQ(J(db, {"host"}), "127.0.0.1");
  EXPECT_EQ(J(db, {"port"}), "5432");
  // The URL must be built from the very members returned beside it, so that a program may use
  // either form.
  EXPECT_EQ(J(db, {"database_url"}), "postgresql://" + J(db, {"db_user"}) + ":" +
                                         J(db, {"db_password"}) + "@127.0.0.1:5432/" +
                                         J(db, {"db_name"}));
  EXPECT_GE(J(db, {"db_password"}).size(), 32u);
  // The POST can be repeated: it returns the same credentials and does not make new ones.
  EXPECT_EQ(J(Keyed("POST", "/api/v1/apps/shop/database", key).body, {"data"}), db);
  EXPECT_EQ(J(Keyed("GET", "/api/v1/apps/shop/database", key).body, {"data"}), db);

  // The first half of the real password, up to its colon. It would be accepted if the colon were
  // still taken as a separator somewhere.
  Reply wrong = Keyed("DELETE", "/api/v1/apps/shop", key, "{\"password\":\"correct horse\"}");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(J(wrong.body, {"error", "code"}), "INVALID_PASSWORD");
  EXPECT_EQ(J(wrong.body, {"error", "message"}), "password is incorrect");
  // A deletion that was refused must not have removed anything yet.
  EXPECT_EQ(Call("GET", "/sites/shop/").status, 200);

  Reply deleted =
      Keyed("DELETE", "/api/v1/apps/shop", key, json::Write(json::Object{{"password", kPassword}}));
  EXPECT_EQ(deleted.body, "{\"data\":null,\"success\":true}");
  EXPECT_EQ(Call("GET", "/sites/shop/").status, 404);
  EXPECT_EQ(J(Keyed("GET", "/api/v1/apps/shop/database", key).body, {"error", "code"}),
            "NOT_FOUND");
  // For an app that no longer exists the list of deployments is empty, whereas the database
  // request above and the second deletion below answer NOT_FOUND.
  EXPECT_EQ(J(Keyed("GET", "/api/v1/apps/shop/deployments", key).body, {"data"}), "[]");
  EXPECT_EQ(J(Keyed("DELETE", "/api/v1/apps/shop", key,
                    json::Write(json::Object{{"password", kPassword}}))
                  .body,
              {"error", "code"}),
            "NOT_FOUND");
  // A zip keeps its entry names as plain text even where the contents are compressed, so searching
  // for the name finds the uploaded archive if it is still there.
  EXPECT_TRUE(FilesContaining(data() + "/objects", "dist/index.html").empty());
  EXPECT_TRUE(FilesContaining(data() + "/sites", "<p>x</p>").empty());
}

// Runs three processes in turn on one data directory. The first two are killed outright, so
// whatever the next one knows must have been saved while the earlier one was still running.
TEST_F(EmulatorTest, StateSurvivesSigkillAndAccountsAreSeparate) {
  StartEmulator();
  std::string key = SignIn();
  MakeSiteZip(tmp_ / "site.zip", "<p>kept</p>");
  std::string id = StartTask(key, "/api/v1/apps/shop/deploy/frontend",
                             json::Object{{"build_cmd", ""},
                                          {"oss_key", Upload(key, "shop", tmp_ / "site.zip")},
                                          {"output_dir", "dist"}});
  std::string task = FinishedTask(key, id);
  ASSERT_EQ(J(task, {"data", "status"}), "success");
  // The replies are kept as text and compared after the restarts, which covers every member at
  // once, the times and the database password included.
  std::string deployments = Keyed("GET", "/api/v1/apps/shop/deployments", key).body;
  std::string database = Keyed("POST", "/api/v1/apps/shop/database", key).body;
  // A task still pending when the process dies is run after the restart.
  MakeZip(tmp_, tmp_ / "docker.zip", "z.writestr('Dockerfile', 'FROM scratch')");
  // Uploaded before the first kill and used after it, so the object has to survive as well as the
  // state.
  std::string object = Upload(key, "shop", tmp_ / "docker.zip");
  const std::string first_endpoint = emu_->endpoint();
  emu_->Kill();
  // With steps of a minute the next task cannot finish before the process is killed. The account
  // flag is given again here with the same e-mail and password.
  StartEmulator({"--task-step-ms", "60000"});
  std::string pending =
      StartTask(key, "/api/v1/apps/shop/build", json::Object{{"oss_key", object}, {"tag", "t"}});
  emu_->Kill();

  StartEmulator({}, "other@example.com:other-password");
  // The key issued by the first process still works in the third one, and the finished task reads
  // back byte for byte.
  EXPECT_EQ(Keyed("GET", "/api/v1/tasks/" + id, key).body, task);
  // The same deployments, named by the address the emulator listens on now.
  const std::size_t at = deployments.find(first_endpoint);
  ASSERT_NE(at, std::string::npos) << deployments;
  // The app has a single deployment, so its one domain is the only place where the old address
  // stands.
  deployments.replace(at, first_endpoint.size(), emu_->endpoint());
  EXPECT_EQ(Keyed("GET", "/api/v1/apps/shop/deployments", key).body, deployments);
  EXPECT_EQ(Keyed("GET", "/api/v1/apps/shop/database", key).body, database);
  EXPECT_EQ(Call("GET", "/sites/shop/").body, "<p>kept</p>");
  // The restart went back to 100 ms steps, so the task that was interrupted can now end within the
  // polling time.
  EXPECT_EQ(J(FinishedTask(key, pending), {"data", "status"}), "success");
  // The first account's password still signs in; the second account sees
  // none of the first one's app and tasks.
  EXPECT_FALSE(Login(kEmail, kPassword).empty());
  std::string other = SignIn("other@example.com", "other-password");
  // The other account gets the same NOT_FOUND for reading and for writing. A POST with the name of
  // somebody else's app neither opens that app nor makes a second one.
  for (const auto& [method, path] : {std::pair{"GET", "/api/v1/apps/shop/deployments"},
                                     std::pair{"GET", "/api/v1/apps/shop/database"},
                                     std::pair{"POST", "/api/v1/apps/shop/database"},
                                     std::pair{"POST", "/api/v1/apps/shop/upload-url"}}) {
    Reply r = Keyed(method, path, other);
    EXPECT_EQ(J(r.body, {"error", "code"}), "NOT_FOUND") << method << " " << path << ": " << r.body;
  }
  EXPECT_EQ(J(Keyed("GET", "/api/v1/tasks/" + id, other).body, {"error", "code"}), "NOT_FOUND");
  // The password is the right one for the account that asks, so only ownership can be the reason
  // for the refusal.
  Reply del = Keyed("DELETE", "/api/v1/apps/shop", other,
                    json::Write(json::Object{{"password", "other-password"}}));
  EXPECT_EQ(J(del.body, {"error", "code"}), "NOT_FOUND");
  EXPECT_EQ(Call("GET", "/sites/shop/").body, "<p>kept</p>");
}

// Deploys archives made to write outside their release directory or to fill the disk. Each must
// fail with its own message and leave no file behind.
TEST_F(EmulatorTest, HostileArchivesAreRefusedAndNothingLeavesTheDataDir) {
  StartEmulator({"--max-extract-mb", "1"});
  std::string key = SignIn();
  std::string outside = tmp_ / "outside";
  // The target directory really exists, so an entry that escaped would be written there and be
  // found by the checks below.
  mkdir(outside.c_str(), 0755);
  std::string abs_name = outside + "/abs.txt";
  // The absolute path with its leading slash replaced by an "X". It is patched back inside the
  // finished zip, and the equal length keeps the lengths and offsets recorded there valid.
  std::string abs_placeholder = "X" + abs_name.substr(1);
  // From DATA/sites/<release>/ up to the scratch directory.
  std::string rel_name = "../../../outside/rel.txt";
  // An empty patch_from leaves the archive as built. The link entry gets its file type from the
  // Unix mode in the upper 16 bits of external_attr. In the last row 3 << 20 is 0x300000, stored
  // in little-endian order as 00 00 30 00; the patch turns it into 3, so the archive passes the
  // check of declared sizes and must be caught while it is unpacked. The length 4 is given because
  // a literal would otherwise end at its first zero byte.
  const struct {
    const char* name;
    std::string body;
    std::string patch_from, patch_to;
    const char* error;
  } kCases[] = {
      {"absolute name", "z.writestr('" + abs_placeholder + "', 'x')", abs_placeholder, abs_name,
       "has an absolute name"},
      {"dot-dot", "z.writestr('dist/index.html', 'x')\nz.writestr('" + rel_name + "', 'x')", "", "",
       "climbs out"},
      {"symlink out",
       "i = zipfile.ZipInfo('dist')\ni.create_system = 3\ni.external_attr = 0o120777 << 16\n"
       "z.writestr(i, '" +
           outside + "')\nz.writestr('dist/pwned.txt', 'x')",
       "", "", "is a symbolic link"},
      {"expands past the cap", "z.writestr('dist/zeros', b'\\0' * (2 << 20))", "", "",
       "archive declares more than"},
      {"lies about its size", "z.writestr('dist/zeros', b'\\0' * (3 << 20))",
       std::string("\x00\x00\x30\x00", 4), std::string("\x03\x00\x00\x00", 4),
       "expands beyond its declared size"},
  };
  for (const auto& c : kCases) {
    std::string zip = tmp_ / "hostile.zip";
    MakeZip(tmp_, zip, c.body);
    // Patching comes after the zip is complete, so the names and sizes it changes are the ones the
    // emulator will read.
    if (!c.patch_from.empty()) PatchBytes(zip, c.patch_from, c.patch_to);
    std::string id = StartTask(
        key, "/api/v1/apps/evil/deploy/frontend",
        json::Object{
            {"build_cmd", ""}, {"oss_key", Upload(key, "evil", zip)}, {"output_dir", "dist"}});
    std::string task = FinishedTask(key, id);
    EXPECT_EQ(J(task, {"data", "status"}), "failed") << c.name;
    EXPECT_NE(J(task, {"data", "error_message"}).find(c.error), std::string::npos)
        << c.name << ": " << task;
    // Looked up after every case, not only at the end, so that a file which escaped is reported
    // with the archive that caused it.
    EXPECT_FALSE(Exists(abs_name)) << c.name;
    EXPECT_FALSE(Exists(outside + "/rel.txt")) << c.name;
    EXPECT_FALSE(Exists(outside + "/pwned.txt")) << c.name;
  }
  // None of the failed deploys may have become the live site.
  EXPECT_EQ(Call("GET", "/sites/evil/").status, 404);
  // Failed releases are cleaned up.
  EXPECT_TRUE(FilesContaining(data() + "/sites", "x").empty());
}

// With PostgreSQL installed, the database call makes a real database that
// the returned URL reaches, and deleting the app drops its role.
TEST_F(EmulatorTest, DatabaseInTheLocalCluster) {
  if (!PostgresCluster::Available()) GTEST_SKIP() << "PostgreSQL server programs not installed";
  if (geteuid() == 0)
    chmod(tmp_.path().c_str(), 0711);  // the postgres user must reach DATA/postgres
  // The arguments are written out here because StartEmulator always adds --no-postgres.
  std::vector<std::string> args = {
      "--data-dir",     data(), "--listen",  "127.0.0.1:0",
      "--task-step-ms", "100",  "--account", std::string(kEmail) + ":" + kPassword};
  emu_ = std::make_unique<EmulatorProcess>();
  ASSERT_TRUE(emu_->Start(SKYVANE_EMULATOR_BINARY, args, log())) << emu_->failure();
  cli_ = std::make_unique<httplib::Client>("127.0.0.1", emu_->port());
  // Twice the usual timeout, since these requests wait for a real database server.
  cli_->set_read_timeout(std::chrono::seconds(60));
  std::string key = SignIn();
  Reply made = Keyed("POST", "/api/v1/apps/pg1/database", key);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string db = J(made.body, {"data"});
  std::string user = J(db, {"db_user"});
  // Runs a query through the given URL and returns the exit status and the output, with error text
  // included. The options -tA print the bare row with "|" between the columns, so the result can
  // be compared exactly. The URL stands in single quotes for the shell and so must not hold one.
  auto psql = [&](const std::string& url) {
    std::string out = tmp_ / "psql.out";
    std::string cmd =
        "psql '" + url + "' -tAc 'select current_user, current_database()' >" + out + " 2>&1";
    int rc = std::system(cmd.c_str());
    return std::pair{rc, ReadFile(out)};
  };
  auto [rc, out] = psql(J(db, {"database_url"}));
  EXPECT_EQ(rc, 0) << out;
  // Shows that the URL leads to the app's own role and database and not to some default of the
  // server.
  EXPECT_EQ(out, user + "|" + J(db, {"db_name"}) + "\n");
  Reply deleted =
      Keyed("DELETE", "/api/v1/apps/pg1", key, json::Write(json::Object{{"password", kPassword}}));
  EXPECT_EQ(J(deleted.body, {"success"}), "true") << deleted.body;
  // The same URL must stop working once the app is gone.
  auto [rc_after, out_after] = psql(J(db, {"database_url"}));
  EXPECT_NE(rc_after, 0) << out_after;
  ASSERT_EQ(emu_->Stop(SIGTERM), 0);
  EXPECT_NE(ReadFile(log()).find("DELETE /api/v1/apps/pg1 200"), std::string::npos);
}

// Bad command lines, run to the end without the fixture because no server should come up. Each
// must exit with 2, explain itself on standard error and print nothing on standard output.
TEST(EmulatorCommandLineTest, UsageErrorsExitWithTwo) {
  ScratchDir tmp;
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {"no data dir", {"--no-postgres"}, "--data-dir is required"},
      {"unknown flag", {"--data-dir", "d", "--verbose"}, "unknown argument \"--verbose\""},
      {"bad port", {"--data-dir", "d", "--listen", "127.0.0.1:99999"}, "--listen port"},
      {"account without password", {"--data-dir", "d", "--account", "a@b.c"}, "EMAIL:PASSWORD"},
      {"bad step", {"--data-dir", "d", "--task-step-ms", "fast"}, "--task-step-ms"},
      {"key without account", {"--data-dir", "d", "--api-key", "k1"}, "--api-key needs an account"},
      {"fault of no kind", {"--data-dir", "d", "--fault", "uploads:503:1"}, "--fault wants a KIND"},
      {"fault rate", {"--data-dir", "d", "--fault", "storage:503:2"}, "--fault wants a RATE"},
      {"fault seed", {"--data-dir", "d", "--fault-seed", "-1"}, "--fault-seed wants an integer"},
  };
  for (const auto& c : kCases) {
    std::string err;
    EXPECT_EQ(test::RunEmulatorToEnd(tmp, c.args, &err), 2) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    // The usage text must begin right after the first line break, so the message takes exactly one
    // line. If both searches fail, the left side is npos and the right side wraps round to 0, so
    // the check still fails.
    EXPECT_EQ(err.find("usage: skyvane-emulator"), err.find('\n') + 1) << c.name << ": " << err;
    EXPECT_TRUE(ReadFile(tmp / "run.out").empty()) << c.name;
  }
}

// Checks the exit status, the file permissions and the log after an orderly stop, then starts
// again from what was left.
TEST_F(EmulatorTest, StopsCleanlyOnSigterm) {
  StartEmulator();
  std::string key = SignIn();
  ASSERT_EQ(emu_->Stop(SIGTERM), 0);
  struct stat st;
  ASSERT_EQ(stat(data().c_str(), &st), 0);
  // Open to the owner alone. The wider mode that lets another user pass through is not in play, as
  // the fixture runs without PostgreSQL.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((data() + "/state.json").c_str(), &st), 0);
  // The state and the signing key are readable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((data() + "/signing.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read after the process has ended, so that no log line can still be on its way. The line breaks
  // in the patterns make sure that nothing follows the status.
  std::string log_text = ReadFile(log());
  EXPECT_NE(log_text.find("GET /api/v1/settings/openai 200\n"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("POST /api/v1/auth/login 200\n"), std::string::npos) << log_text;
  // Starting again needs no --account: the account and the key persist.
  StartEmulator({}, "");
  EXPECT_EQ(Keyed("GET", "/api/v1/settings/models", key).status, 200);
}

}  // namespace
}  // namespace skyvane::emulator
