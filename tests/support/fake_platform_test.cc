/*
 * Drives a scriptable fake HTTP server over loopback and checks its replies, its request log and
 * how it shuts down. Tests that need only a parsed reply use the httplib client; those that depend
 * on exact bytes, on how a connection ended or on a half-arrived reply go through a raw socket.
 * Each test builds its own fake and scripts it before sending the requests concerned. Requests use
 * up scripted replies one by one, so the order of the calls within a test is part of what it
 * checks.
 */
#include "support/fake_platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skyvane::test {
namespace {

using std::chrono::milliseconds;

// A plain socket client: sends a request verbatim and reads what comes back.
class RawConnection {
 public:
  // Connects and sends the whole request before returning, so `request` need only live for this
  // call. A failure is not thrown but kept for error(), with the connection marked as ended.
  RawConnection(int port, std::string_view request) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    // A hung fake fails the test instead of hanging it.
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    // The limit holds for each recv, not for the whole exchange. When it runs out recv returns -1,
    // which ReadSome takes as the end of the connection with a nonzero error().
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // A send cut short counts as a failure too. MSG_NOSIGNAL turns a write to a closed peer into
    // an error return, where SIGPIPE would kill the whole test program.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      error_ = errno;
      // Makes ReadUntil and ReadToEnd return at once instead of calling recv on a socket that
      // never connected.
      ended_ = true;
    }
  }
  ~RawConnection() { close(fd_); }
  // A copy would close the same descriptor a second time.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Reads until `text` has arrived or the connection has ended.
  void ReadUntil(std::string_view text) {
    while (!ended_ && received_.find(text) == std::string::npos) ReadSome();
  }
  // Relies on the server to close: on a connection kept alive this would block until the server
  // gave up or the receive limit ran out.
  void ReadToEnd() {
    while (!ended_) ReadSome();
  }

  const std::string& received() const { return received_; }
  // The errno of the failed read that ended the connection; 0 after an
  // orderly close.
  int error() const { return error_; }

 private:
  // Does one recv and records its outcome. Zero bytes means an orderly close and leaves error_ at
  // 0; a negative result keeps errno, such as ECONNRESET. Either one sets ended_ for good.
  void ReadSome() {
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      received_.append(buf, n);
    } else {
      error_ = n < 0 ? errno : 0;
      ended_ = true;
    }
  }

  int fd_;
  std::string received_;
  int error_ = 0;
  bool ended_ = false;
};

// Sends `request` on a fresh connection; everything received until it ended.
std::string RawExchange(int port, std::string_view request) {
  RawConnection c(port, request);
  c.ReadToEnd();
  return c.received();
}

// Splits a reply into its head (status line and headers) and its body.
std::pair<std::string, std::string> SplitReply(const std::string& reply) {
  // The head keeps the line end of its last header, and the blank line is dropped. For "HTTP/1.1
  // 200 OK\r\n\r\nhi" the match is at 15, so the head is the first 17 characters and the body
  // starts at 19.
  const std::size_t end = reply.find("\r\n\r\n");
  // Without a blank line the headers never finished, so everything counts as head. An aborted
  // exchange thus gives two empty strings.
  if (end == std::string::npos) return {reply, ""};
  return {reply.substr(0, end + 2), reply.substr(end + 4)};
}

// Unpacks one whole gzip stream. Failures come back as marker text, which then shows up in the
// failed comparison of the calling test.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window size, and adding 16 makes zlib demand a gzip header and trailer
  // instead of the zlib format.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  // zlib declares next_in without const by default, but inflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Z_OK means there may be more to do. A truncated stream ends the loop with Z_BUF_ERROR once no
  // progress is possible, so it is reported as corrupt rather than looping forever.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Appends just what this round produced: 300 bytes of output leave avail_out at 3796, and 4096
    // - 3796 = 300.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<corrupt gzip stream>";
}

// "Connection: close" is what lets ReadToEnd see the end of the reply as the end of the stream.
constexpr std::string_view kGet =
    "GET /r HTTP/1.1\r\nHost: fake\r\nAccept-Encoding: gzip, br\r\n"
    "Connection: close\r\n\r\n";

TEST(FakePlatformTest, RepliesInOrderThenRepeatsTheLast) {
  FakePlatform fake;
  fake.Script(
      "GET", "/x",
      {Reply{.body = "a"}, Reply{.status = 500, .body = "b"}, Reply{.status = 201, .body = "c"}});
  httplib::Client client(fake.BaseURL());
  // Five requests meet three scripted replies, so the fourth and fifth get the last one again. The
  // first reply sets no status and goes out as 200.
  const std::pair<int, std::string> want[] = {
      {200, "a"}, {500, "b"}, {201, "c"}, {201, "c"}, {201, "c"}};
  for (const auto& [status, body] : want) {
    httplib::Result res = client.Get("/x");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, body);
  }
  // Another method on the same path is not scripted.
  httplib::Result res = client.Post("/x", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body,
            R"({"success":false,"error":{"code":"NOT_FOUND","message":"no route for POST /x"}})");
  EXPECT_EQ(fake.Count("GET", "/x"), 5u);
  // Requests that no script answers are counted as well.
  EXPECT_EQ(fake.Count("POST", "/x"), 1u);
}

// An exact target, query included, beats any prefix. Among prefixes the longer one wins even over
// a better method match: GET /a/b/c takes "*" with /a/b, not GET with /a. At equal length the
// named method beats "*", as GET /a?x=2 shows. The default reply is used only when nothing
// matches, as for PUT /zzz.
TEST(FakePlatformTest, ChoosesTheMostSpecificRoute) {
  FakePlatform fake;
  fake.Script("GET", "/a?x=1", {Reply{.body = "exact"}});
  fake.ScriptPrefix("GET", "/a", {Reply{.body = "prefix /a"}});
  fake.ScriptPrefix("*", "/a", {Reply{.body = "any method /a"}});
  fake.ScriptPrefix("*", "/a/b", {Reply{.body = "any method /a/b"}});
  // The empty prefix matches every target, but being the shortest it yields to the other GET
  // matches.
  fake.ScriptPrefix("GET", "", {Reply{.body = "every GET"}});
  fake.SetDefaultReply(Reply{.status = 418, .body = "default"});
  static const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } kCases[] = {
      {"GET", "/a?x=1", 200, "exact"},
      {"GET", "/a?x=2", 200, "prefix /a"},
      {"POST", "/a?x=2", 200, "any method /a"},
      {"GET", "/a/b/c", 200, "any method /a/b"},
      {"DELETE", "/a/b", 200, "any method /a/b"},
      {"GET", "/zzz", 200, "every GET"},
      {"PUT", "/zzz", 418, "default"},
  };
  for (const auto& c : kCases) {
    // Content-Length: 0 tells the server that no body follows, also for the POST and PUT cases.
    const std::string request = std::string(c.method) + " " + c.target +
                                " HTTP/1.1\r\nContent-Length: 0\r\n"
                                "Connection: close\r\n\r\n";
    const auto [head, body] = SplitReply(RawExchange(fake.Port(), request));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(c.status)))
        << c.method << " " << c.target << ": " << head;
    EXPECT_EQ(body, c.body) << c.method << " " << c.target;
  }
}

TEST(FakePlatformTest, SendsBodiesAsScripted) {
  const std::string json = R"({"success":true,"data":{"text":")" + std::string(300, 'z') + R"("}})";
  static const struct {
    const char* name;
    Reply reply;
    const char* want_header;  // a header line the head must contain
    bool compressed;
  } kCases[] = {
      // The request accepts gzip and br: the server must not compress.
      {"plain", Reply{.body = json}, "Content-Type: application/json", false},
      {"gzip", Reply{.body = json, .gzip = true}, "Content-Encoding: gzip", true},
      {"stalled then complete", Reply{.body = json, .stall_at = 7, .stall = milliseconds(10)},
       "Content-Length: ", false},
      {"gzip stalled then complete",
       Reply{.body = json, .gzip = true, .stall_at = 3, .stall = milliseconds(10)},
       "Content-Encoding: gzip", true},
      {"own content type", Reply{.body = "hi", .headers = {{"Content-Type", "text/plain"}}},
       "Content-Type: text/plain", false},
      {"redirect", Redirect(307, "/next?hop=2"), "Location: /next?hop=2", false},
  };
  for (const auto& c : kCases) {
    FakePlatform fake;
    fake.Script("GET", "/r", {c.reply});
    RawConnection conn(fake.Port(), kGet);
    conn.ReadToEnd();
    // Zero shows that the reply ended with an orderly close, not a reset or a timeout.
    EXPECT_EQ(conn.error(), 0) << c.name;
    const auto [head, body] = SplitReply(conn.received());
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(c.reply.status)))
        << c.name << ": " << head;
    EXPECT_NE(head.find(std::string(c.want_header)), std::string::npos) << c.name << ": " << head;
    // Compares both ways: the compressed cases must carry the header and the others must not.
    EXPECT_EQ(head.find("Content-Encoding") != std::string::npos, c.compressed)
        << c.name << ": " << head;
    if (c.compressed) {
      // These are the two bytes every gzip stream starts with. The raw connection decodes nothing,
      // so this looks at the body as it was sent.
      EXPECT_TRUE(body.starts_with("\x1f\x8b")) << c.name;
      EXPECT_EQ(Gunzip(body), c.reply.body) << c.name;
    } else {
      // Byte for byte, so chunked framing around the body would fail here too.
      EXPECT_EQ(body, c.reply.body) << c.name;
    }
  }
}

TEST(FakePlatformTest, DelayHoldsBackTheReply) {
  FakePlatform fake;
  // The delay is cut short when the fake is destroyed.
  fake.Script("GET", "/slow",
              {Reply{.body = "late", .delay = std::chrono::hours(1)}, Reply{.body = "prompt"}});
  httplib::Client client(fake.BaseURL());
  // Far below the scripted hour, so the first request gives up with a read error. The same limit
  // applies to the second request, whose reply must arrive within it.
  client.set_read_timeout(milliseconds(200));
  httplib::Result first = client.Get("/slow");
  EXPECT_FALSE(first);
  EXPECT_EQ(first.error(), httplib::Error::Read);
  // The first request used up the delayed reply although it never received it, so this one gets
  // the next in line.
  httplib::Result second = client.Get("/slow");
  ASSERT_TRUE(second) << httplib::to_string(second.error());
  EXPECT_EQ(second->body, "prompt");
}

TEST(FakePlatformTest, AbortsWithoutAnyReply) {
  static const struct {
    Abort abort;
    // What RawConnection::error() must report: 0 when recv saw an orderly close, ECONNRESET when
    // the connection was reset.
    int want_error;
  } kCases[] = {{Abort::kClose, 0}, {Abort::kReset, ECONNRESET}};
  FakePlatform fake;
  for (const auto& c : kCases) {
    // Scripting the same route again must replace its earlier replies; otherwise the second case
    // would still meet kClose.
    fake.Script("GET", "/r", {Reply{.body = "never sent", .abort = c.abort}});
    RawConnection conn(fake.Port(), kGet);
    conn.ReadToEnd();
    EXPECT_EQ(conn.received(), "") << static_cast<int>(c.abort);
    EXPECT_EQ(conn.error(), c.want_error) << static_cast<int>(c.abort);
  }
  // The server keeps serving afterwards.
  fake.Script("GET", "/r", {Reply{.body = "fine"}});
  EXPECT_EQ(SplitReply(RawExchange(fake.Port(), kGet)).second, "fine");
}

TEST(FakePlatformTest, LogsRequestsAsReceived) {
  FakePlatform fake;
  // Sent raw so that no client library can tidy the target or the header names first. The call
  // returns only when the connection has ended, which puts this request ahead of the PUT in the
  // log.
  RawExchange(fake.Port(),
              "POST //api//v1/a%2Fb/../%2E%2E/x?q=a%20b&flag HTTP/1.0\r\n"
              "Host: fake\r\nX-Mixed-Case: one\r\nx-dup: 1\r\nX-Dup: 2\r\n"
              "Content-Length: 5\r\n\r\nhello");
  httplib::Client client(fake.BaseURL());
  ASSERT_TRUE(client.Put("/second", "{}", "application/json"));

  const std::vector<RecordedRequest> log = fake.Requests();
  // Must stop the test on a mismatch, because log[0] and log[1] are read below.
  ASSERT_EQ(log.size(), 2u);
  const RecordedRequest& r = log[0];
  EXPECT_EQ(r.method, "POST");
  // Neither decoded nor resolved: escapes and dot segments stay as sent.
  EXPECT_EQ(r.target, "//api//v1/a%2Fb/../%2E%2E/x?q=a%20b&flag");
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_EQ(r.body, "hello");
  // The log lists headers by name without regard to case, not in the order sent: Content-Length
  // came last but is first here. Spelling is kept, and the two duplicates stay in order of
  // arrival.
  const std::vector<std::pair<std::string, std::string>> want_headers = {
      {"Content-Length", "5"}, {"Host", "fake"},        {"x-dup", "1"},
      {"X-Dup", "2"},          {"X-Mixed-Case", "one"},
  };
  EXPECT_EQ(r.headers, want_headers);
  EXPECT_EQ(r.Header("x-mixed-case"), "one");
  // Of several headers with the same name, the lookup gives the first.
  EXPECT_EQ(r.Header("X-DUP"), "1");
  // A header the client never sent gives no value, which differs from an empty one.
  EXPECT_EQ(r.Header("Remote_Addr"), std::nullopt);

  EXPECT_EQ(log[1].method, "PUT");
  EXPECT_EQ(log[1].target, "/second");
  EXPECT_EQ(log[1].version, "HTTP/1.1");
  EXPECT_EQ(log[1].body, "{}");
  EXPECT_EQ(log[1].Header("content-type"), "application/json");
  // Count compares the target as sent, query included; the tidied-up path matches nothing.
  EXPECT_EQ(fake.Count("POST", "//api//v1/a%2Fb/../%2E%2E/x?q=a%20b&flag"), 1u);
  EXPECT_EQ(fake.Count("POST", "/api/v1/x"), 0u);
}

TEST(FakePlatformTest, PlatformSignsInHandsOutKeysAndRunsTasks) {
  FakePlatform fake;
  fake.EnablePlatform();
  // The steps below show the order of the values: email, password, API key, access token.
  fake.AddAccount({"ann@example.com", "pw-ann", "key-ann", "tok-ann"});
  fake.AddAccount({"bob@example.com", "p\"w", "key-bob", "tok-bob"});
  // Each authorized poll gets the next of these documents, and the last one repeats.
  fake.SetTask("t1", {R"({"id":"t1","status":"pending"})", R"({"id":"t1","status":"pending"})",
                      R"({"id":"t1","status":"success"})"});
  // The platform has no answer of its own for this path, so the script supplies it, and without
  // asking for a key.
  fake.ScriptPrefix("GET", "/api/v1/apps", {Reply{.body = Ok("[]")}});

  const std::string unauthorized_key =
      R"({"success":false,"error":{"code":"UNAUTHORIZED","message":"invalid API key"}})";
  const std::string pending = R"({"success":true,"data":{"id":"t1","status":"pending"}})";
  const std::string success = R"({"success":true,"data":{"id":"t1","status":"success"}})";
  // The steps share one fake and must run in this order. "task, no key" sits between the first two
  // polls to show that a refused request does not advance the task: if it did, "task 2nd" would
  // already get the success document.
  static const struct Step {
    const char* name;
    const char* method;
    const char* target;
    httplib::Headers headers;
    const char* body;
    int status;
    // An owned string, since the table is static while some replies are copied from locals that
    // end with the test.
    std::string reply;
  } kSteps[] = {
      {"wrong password",
       "POST",
       "/api/v1/auth/login",
       {},
       R"({"email":"ann@example.com","password":"nope"})",
       401,
       R"({"success":false,"error":{"code":"INVALID_CREDENTIALS","message":"invalid email or password"}})"},
      {"no password",
       "POST",
       "/api/v1/auth/login",
       {},
       R"({"email":"ann@example.com"})",
       400,
       R"({"success":false,"error":{"code":"BAD_REQUEST","message":"email and password are required"}})"},
      {"sign in",
       "POST",
       "/api/v1/auth/login",
       {},
       R"( { "keep": {"a":[1,"}"]}, "email" : "ann@example.com", "password":"pw-ann" } )",
       200,
       R"({"success":true,"data":{"access_token":"tok-ann"}})"},
      {"sign in, escapes",
       "POST",
       "/api/v1/auth/login",
       {},
       R"({"email":"bob\u0040example.com","password":"p\"w"})",
       200,
       R"({"success":true,"data":{"access_token":"tok-bob"}})"},
      {"key",
       "GET",
       "/api/v1/settings/openai",
       {{"Authorization", "Bearer tok-ann"}},
       "",
       200,
       R"({"success":true,"data":{"api_key":"key-ann"}})"},
      {"key, bad token",
       "GET",
       "/api/v1/settings/openai",
       {{"Authorization", "Bearer tok-eve"}},
       "",
       401,
       R"({"success":false,"error":{"code":"UNAUTHORIZED","message":"invalid or missing access token"}})"},
      {"valid key",
       "GET",
       "/api/v1/settings/models",
       {{"X-Api-Key", "key-bob"}},
       "",
       200,
       R"({"success":true,"data":[]})"},
      {"unknown key",
       "GET",
       "/api/v1/settings/models",
       {{"X-Api-Key", "key-eve"}},
       "",
       401,
       unauthorized_key},
      {"no key", "GET", "/api/v1/settings/models", {}, "", 401, unauthorized_key},
      {"task 1st", "GET", "/api/v1/tasks/t1", {{"X-Api-Key", "key-ann"}}, "", 200, pending},
      {"task, no key", "GET", "/api/v1/tasks/t1", {}, "", 401, unauthorized_key},
      {"task 2nd", "GET", "/api/v1/tasks/t1", {{"X-Api-Key", "key-ann"}}, "", 200, pending},
      {"task 3rd", "GET", "/api/v1/tasks/t1", {{"X-Api-Key", "key-ann"}}, "", 200, success},
      {"task 4th", "GET", "/api/v1/tasks/t1", {{"X-Api-Key", "key-ann"}}, "", 200, success},
      {"unknown task",
       "GET",
       "/api/v1/tasks/t2",
       {{"X-Api-Key", "key-ann"}},
       "",
       404,
       R"({"success":false,"error":{"code":"NOT_FOUND","message":"task t2 not found"}})"},
      {"scripted fallback", "GET", "/api/v1/apps", {}, "", 200, R"({"success":true,"data":[]})"},
  };
  httplib::Client client(fake.BaseURL());
  for (const Step& s : kSteps) {
    // Anything but POST goes out as a GET without its body, so a step with another method needs a
    // branch here.
    httplib::Result res = std::string_view(s.method) == "POST"
                              ? client.Post(s.target, s.headers, s.body, "application/json")
                              : client.Get(s.target, s.headers);
    ASSERT_TRUE(res) << s.name << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, s.status) << s.name;
    EXPECT_EQ(res->body, s.reply) << s.name;
  }

  // An exact script overrides the platform.
  fake.Script("GET", "/api/v1/settings/models",
              {Reply{.status = 503, .body = Err("DOWN", "maintenance")}});
  // The key is valid and got 200 in the steps above, so the 503 can only come from the script.
  httplib::Result res = client.Get("/api/v1/settings/models", {{"X-Api-Key", "key-ann"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
}

TEST(FakePlatformTest, QuotesJson) {
  static const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"plain", R"("plain")"},           {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"}, {"\x01\x1f", R"("\u0001\u001f")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
}

TEST(FakePlatformTest, StopsWithARequestInFlight) {
  static const struct {
    const char* name;
    Reply reply;
    const char* in_flight;  // what has arrived when the fake goes away
    const char* want_body;  // the body the connection ends with
  } kCases[] = {
      // The reply still goes out once the delay is cut short, but the body
      // may be cut as the server stops.
      {"delayed", Reply{.body = "0123456789", .delay = std::chrono::hours(1)}, "", nullptr},
      {"stalled", Reply{.body = "0123456789", .stall_at = 4, .stall = std::chrono::hours(1)},
       "\r\n\r\n0123", "0123"},
  };
  for (const auto& c : kCases) {
    // Held by pointer so that the fake can be destroyed while the connection is still open.
    auto fake = std::make_unique<FakePlatform>();
    fake->Script("GET", "/r", {c.reply});
    RawConnection conn(fake->Port(), kGet);
    // Without this wait the fake could be gone before it had read the request, and no reply would
    // ever come.
    ASSERT_TRUE(fake->WaitForRequests(1, std::chrono::seconds(30))) << c.name;
    // The empty text of the delayed case is found at once, so nothing is read there. The stalled
    // case waits until four body bytes have arrived, which shows that the stall has been reached.
    conn.ReadUntil(c.in_flight);
    fake.reset();  // must not wait out the hour
    conn.ReadToEnd();
    EXPECT_TRUE(conn.received().starts_with("HTTP/1.1 200 OK\r\n"))
        << c.name << ": " << conn.received();
    if (c.want_body != nullptr) {
      // Cutting a stall short ends the reply where it stood: the six remaining bytes must not
      // follow.
      EXPECT_EQ(SplitReply(conn.received()).second, c.want_body) << c.name;
    }
  }
}

}  // namespace
}  // namespace skyvane::test
