#include "client/transport.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "client/content_decoding.h"
#include "client/proxy.h"
#include "client/redirects.h"
#include "client/transport_errors.h"
#include "support/files.h"
#include "support/raw_server.h"
#include "support/scoped_env.h"
#include "support/tls_fixtures.h"

namespace skyvane::client {
namespace {

using std::chrono::milliseconds;
using test::RawReply;
using test::RawRequest;
using test::RawServer;
using Then = RawReply::Then;

constexpr milliseconds kShortLimit{1000};
const std::string kEmptyBody;
// For calls that should succeed: bounds a broken test, never reached.
constexpr milliseconds kSafetyLimit{20000};

// `text` with every "{key}" replaced by its value.
std::string Expand(std::string text, const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [key, value] : vars) {
    std::string pattern = "{" + key + "}";
    for (std::size_t at; (at = text.find(pattern)) != std::string::npos;) {
      text.replace(at, pattern.size(), value);
    }
  }
  return text;
}

using test::ScopedEnv;

// Clears every variable that would send the test's requests through a proxy
// or change the trusted certificates.
void ClearNetworkEnv(ScopedEnv& env) {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    env.Unset(name);
  }
}

// A scratch directory whose files tests write and name in one step.
class TempDir : public test::ScratchDir {
 public:
  // Writes `content` to the file `name` and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string file = *this / name;
    test::WriteFile(file, content);
    return file;
  }
};

// A cpp-httplib server (plain or TLS) listening on 127.0.0.1 on its own
// thread while this object lives.
class Serving {
 public:
  explicit Serving(httplib::Server& server) : server_(server) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  ~Serving() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string Base(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  httplib::Server& server_;
  int port_ = -1;
  std::thread thread_;
};

// What a cpp-httplib handler saw.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
};

// Test routes on a cpp-httplib server, every method:
//   /redirect?code=N[&to=LOCATION]  replies N with that Location (none without `to`)
//   /hop/I/N                        302 to /hop/I+1/N while I < N, then 200
//   /final                          200 "METHOD BODY"
class Routes {
 public:
  explicit Routes(httplib::Server& server) {
    Handle(server, "/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.get_param_value("code"));
      if (req.has_param("to")) res.set_header("Location", req.get_param_value("to"));
      res.set_content("moved", "text/plain");
    });
    Handle(server, R"(/hop/(\d+)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int i = std::stoi(req.matches[1]);
      int n = std::stoi(req.matches[2]);
      if (i < n) {
        res.status = 302;
        res.set_header("Location", "/hop/" + std::to_string(i + 1) + "/" + std::to_string(n));
      }
      res.set_content("hop", "text/plain");
    });
    Handle(server, "/final", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Handle(httplib::Server& server, const std::string& pattern, httplib::Server::Handler h) {
    auto recorded = [this, h](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.headers});
      }
      h(req, res);
    };
    server.Get(pattern, recorded);
    server.Post(pattern, recorded);
    server.Put(pattern, recorded);
    server.Delete(pattern, recorded);
    server.Patch(pattern, recorded);
    server.Options(pattern, recorded);
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

std::string HeaderOf(const Seen& s, const char* name) {
  return s.headers.count(name) ? s.headers.find(name)->second : "(none)";
}

TEST(TransportTest, RequestOnTheWire) {
  enum Body { kNone, kBytes, kFile };
  static const struct {
    const char* name;
    const char* method;
    std::vector<std::pair<const char*, const char*>> set;  // Headers::Set in order
    Body body_kind;
    const char* body_unit;
    std::size_t body_repeat;
    const char* request_line;
    std::vector<const char*> lines;   // header lines that must be there
    std::vector<const char*> absent;  // header names that must not
  } kCases[] = {
      {"canonical names, replace semantics",
       "GET",
       {{"x-api-key", "one"},
        {"X-API-KEY", "two"},
        {"content-type", "application/json"},
        {"x-custom-HEADER", "v"},
        {"accept", "application/json"}},
       kNone,
       "",
       0,
       "GET /x HTTP/1.1",
       {"X-Api-Key: two", "Content-Type: application/json", "X-Custom-Header: v",
        "Accept: application/json", "Accept-Encoding: gzip"},
       {"User-Agent", "Expect", "Cookie", "Content-Length"}},
      {"empty POST",
       "POST",
       {},
       kNone,
       "",
       0,
       "POST /x HTTP/1.1",
       {"Content-Length: 0", "Accept-Encoding: gzip"},
       {"Content-Type", "User-Agent", "Expect"}},
      {"DELETE with body",
       "DELETE",
       {{"Content-Type", "application/json"}},
       kBytes,
       "{\"a\":1}",
       1,
       "DELETE /x HTTP/1.1",
       {"Content-Length: 7", "Content-Type: application/json"},
       {"Expect"}},
      {"caller's Content-Length ignored",
       "POST",
       {{"content-length", "99"}},
       kBytes,
       "abc",
       1,
       "POST /x HTTP/1.1",
       {"Content-Length: 3"},
       {"Content-Type"}},
      {"large POST without Expect",
       "POST",
       {{"Content-Type", "application/octet-stream"}},
       kBytes,
       "0123456789abcdef",
       128 * 1024,
       "POST /x HTTP/1.1",
       {"Content-Length: 2097152"},
       {"Expect"}},
      {"streamed PUT",
       "PUT",
       {{"Content-Type", "application/zip"}},
       kFile,
       "zipzipzip",
       300 * 1024,
       "PUT /x HTTP/1.1",
       {"Content-Length: 2764800", "Content-Type: application/zip"},
       {"Expect", "Transfer-Encoding"}},
      {"streamed POST",
       "POST",
       {},
       kFile,
       "data",
       3,
       "POST /x HTTP/1.1",
       {"Content-Length: 12"},
       {"Expect", "Content-Type"}},
      {"empty header value sent",
       "GET",
       {{"x-empty", ""}},
       kNone,
       "",
       0,
       "GET /x HTTP/1.1",
       {"X-Empty:"},
       {}},
  };
  ScopedEnv env;
  ClearNetworkEnv(env);
  TempDir tmp;
  for (const auto& c : kCases) {
    RawServer server([](const RawRequest&) {
      return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Then::kKeepOpen};
    });
    std::string body;
    for (std::size_t i = 0; i < c.body_repeat; ++i) body += c.body_unit;

    Request req;
    req.method = c.method;
    req.url = server.URL("/x");
    for (const auto& [name, value] : c.set) req.headers.Set(name, value);
    std::unique_ptr<FileBody> file;
    if (c.body_kind == kBytes) req.body = body;
    if (c.body_kind == kFile) {
      auto opened = FileBody::Open(tmp.Write("body", body));
      ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().message();
      file = std::move(*opened);
      req.body = file.get();
    }

    HttpClient client(kSafetyLimit);
    auto res = client.Do(req);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->body, "ok") << c.name;

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const RawRequest& got = requests[0];
    EXPECT_EQ(got.request_line, c.request_line) << c.name;
    std::vector<std::string> lines = got.HeaderLines();
    for (std::string want : c.lines) {
      // The line is there, and no other line of that name.
      std::string name = base::AsciiLower(want.substr(0, want.find(':') + 1));
      auto same_name = [&](const std::string& l) { return base::AsciiLower(l).starts_with(name); };
      EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << c.name << ": " << want << "\n"
                                                                 << got.head;
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), same_name), 1)
          << c.name << ": " << want << "\n"
          << got.head;
    }
    for (const char* name : c.absent) {
      EXPECT_EQ(got.Header(name), std::nullopt) << c.name << ": " << name << "\n" << got.head;
    }
    EXPECT_TRUE(got.body == body) << c.name << ": body of " << got.body.size() << " bytes";
  }
}

// Dot segments and escapes in the path are neither resolved nor touched: a
// request reaches the resource its URL names and no other.
TEST(TransportTest, PathSentAsBuilt) {
  ScopedEnv env;
  ClearNetworkEnv(env);
  RawServer server([](const RawRequest&) {
    return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Then::kKeepOpen};
  });
  const std::vector<std::string> paths = {
      "/api/v1/apps/typo/../big", "/a/./b/.",           "/a/..", "/api/v1/apps/%2E%2E", "//x//y/",
      "/a%2Fb%3F%23%20/..",       "/caf%C3%A9?q=/../x",
  };
  HttpClient client(kSafetyLimit);
  for (const std::string& path : paths) {
    Request req;
    req.url = server.URL(path);
    auto res = client.Do(req);
    ASSERT_TRUE(res.has_value()) << path << ": " << res.error().message();
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(requests[i].request_line, "GET " + paths[i] + " HTTP/1.1");
  }
}

TEST(TransportTest, RedirectMethodAndBody) {
  static const struct {
    const char* name;
    const char* method;
    int code;
    const char* location;  // {base}: the server's http://host:port
    bool streamed;         // the body comes from a file
    const char* want_method;
    const char* want_body;
  } kCases[] = {
      {"301 POST", "POST", 301, "/final", false, "GET", ""},
      {"302 POST", "POST", 302, "/final", false, "GET", ""},
      {"303 POST", "POST", 303, "/final", false, "GET", ""},
      {"307 POST", "POST", 307, "/final", false, "POST", "payload"},
      {"308 POST", "POST", 308, "/final", false, "POST", "payload"},
      {"301 DELETE", "DELETE", 301, "/final", false, "GET", ""},
      {"302 DELETE", "DELETE", 302, "/final", false, "GET", ""},
      {"303 DELETE", "DELETE", 303, "/final", false, "GET", ""},
      {"307 DELETE", "DELETE", 307, "/final", false, "DELETE", "payload"},
      {"308 DELETE", "DELETE", 308, "/final", false, "DELETE", "payload"},
      {"307 streamed PUT is rewound", "PUT", 307, "/final", true, "PUT", "payload"},
      {"308 streamed PUT is rewound", "PUT", 308, "/final", true, "PUT", "payload"},
      {"303 streamed PUT", "PUT", 303, "/final", true, "GET", ""},
      {"303 HEAD stays HEAD", "HEAD", 303, "/final", false, "HEAD", ""},
      {"relative Location", "PATCH", 307, "final", false, "PATCH", "payload"},
      {"absolute Location", "POST", 308, "{base}/final", false, "POST", "payload"},
  };
  ScopedEnv env;
  ClearNetworkEnv(env);
  TempDir tmp;
  std::string payload_file = tmp.Write("payload", "payload");
  for (const auto& c : kCases) {
    httplib::Server server;
    Routes routes(server);
    Serving serving(server);
    ASSERT_GT(serving.port(), 0);

    Request req;
    req.method = c.method;
    req.url = serving.Base() + "/redirect?code=" + std::to_string(c.code) +
              "&to=" + Expand(c.location, {{"base", serving.Base()}});
    req.headers.Set("Content-Type", "text/plain");
    std::unique_ptr<FileBody> file;
    bool has_body = std::string(c.method) != "HEAD";
    if (has_body && c.streamed) {
      file = std::move(FileBody::Open(payload_file).value());
      req.body = file.get();
    } else if (has_body) {
      req.body = std::string("payload");
    }

    HttpClient client(kSafetyLimit);
    auto res = client.Do(req);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->url, serving.Base() + "/final") << c.name;

    auto seen = routes.seen();
    ASSERT_EQ(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen[0].method, c.method) << c.name;
    EXPECT_EQ(seen[0].body, has_body ? "payload" : "") << c.name;
    EXPECT_EQ(seen[1].method, c.want_method) << c.name;
    EXPECT_EQ(seen[1].path, "/final") << c.name;
    EXPECT_EQ(seen[1].body, c.want_body) << c.name;
    if (std::string(c.want_method) != "HEAD") {
      EXPECT_EQ(res->body, std::string(c.want_method) + " " + c.want_body) << c.name;
    }
  }
}

TEST(TransportTest, RedirectEnds) {
  static const struct {
    const char* name;
    const char* method;
    const char* path;
    std::size_t want_requests;
    int want_status;         // when the call succeeds
    const char* want_error;  // when it fails; {base} as above
  } kCases[] = {
      {"no Location is the final reply", "GET", "/redirect?code=302", 1, 302, nullptr},
      {"9 redirects are followed", "GET", "/hop/0/9", 10, 200, nullptr},
      {"the 10th redirect is not", "POST", "/hop/0/10", 10, 0,
       "Post \"{base}/hop/10/10\": stopped after 10 redirects"},
      {"endless redirects", "DELETE", "/hop/0/1000", 10, 0,
       "Delete \"{base}/hop/10/1000\": stopped after 10 redirects"},
      {"redirect to ftp", "GET", "/redirect?code=302&to=ftp://127.0.0.1/x", 1, 0,
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
  };
  ScopedEnv env;
  ClearNetworkEnv(env);
  for (const auto& c : kCases) {
    httplib::Server server;
    Routes routes(server);
    Serving serving(server);
    ASSERT_GT(serving.port(), 0);

    HttpClient client(kSafetyLimit);
    Request req;
    req.method = c.method;
    req.url = serving.Base() + c.path;
    req.headers.Set("X-Api-Key", "secret-key");
    auto res = client.Do(req);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
      EXPECT_EQ(res->status, c.want_status) << c.name;
    } else {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_EQ(res.error().message(), Expand(c.want_error, {{"base", serving.Base()}})) << c.name;
      EXPECT_TRUE(res.error().Is(kRequestFailed)) << c.name;
    }
    EXPECT_EQ(routes.seen().size(), c.want_requests) << c.name;
  }
}

TEST(TransportTest, RedirectKeepsCredentialsOnlyWithinTheOrigin) {
  static const struct {
    const char* name;
    const char* location;  // {a}: the first server, {b}: another, {aport}: the first's port
    bool to_b;
    bool want_credentials;
  } kCases[] = {
      {"same origin, path", "/final", false, true},
      {"same origin, absolute", "{a}/final", false, true},
      {"other port", "{b}/final", true, false},
      {"other host, same port", "http://localhost:{aport}/final", false, false},
  };
  ScopedEnv env;
  ClearNetworkEnv(env);
  for (const auto& c : kCases) {
    httplib::Server a_server, b_server;
    Routes a(a_server), b(b_server);
    Serving a_serving(a_server), b_serving(b_server);
    ASSERT_GT(a_serving.port(), 0);
    ASSERT_GT(b_serving.port(), 0);

    std::string location = Expand(c.location, {{"a", a_serving.Base()},
                                               {"b", b_serving.Base()},
                                               {"aport", std::to_string(a_serving.port())}});
    Request req;
    req.method = "GET";
    req.url = a_serving.Base() + "/redirect?code=307&to=" + location;
    req.headers.Set("X-API-Key", "secret-key");
    req.headers.Set("Authorization", "Bearer secret-token");
    req.headers.Set("X-Other", "kept");
    HttpClient client(kSafetyLimit);
    auto res = client.Do(req);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->status, 200) << c.name;

    auto first = a.seen();
    ASSERT_FALSE(first.empty()) << c.name;
    EXPECT_EQ(HeaderOf(first[0], "X-Api-Key"), "secret-key") << c.name;
    auto last = c.to_b ? b.seen() : a.seen();
    ASSERT_FALSE(last.empty()) << c.name;
    const Seen& hop = last.back();
    EXPECT_EQ(hop.path, "/final") << c.name;
    EXPECT_EQ(HeaderOf(hop, "X-Other"), "kept") << c.name;
    EXPECT_EQ(HeaderOf(hop, "X-Api-Key"), c.want_credentials ? "secret-key" : "(none)") << c.name;
    EXPECT_EQ(HeaderOf(hop, "Authorization"), c.want_credentials ? "Bearer secret-token" : "(none)")
        << c.name;
  }
}

std::string Gzip(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(TransportTest, GzipReplyIsDecoded) {
  ScopedEnv env;
  ClearNetworkEnv(env);
  std::string plain;
  for (int i = 0; i < 200; ++i) plain += "{\"line\":" + std::to_string(i) + "}\n";
  const std::string compressed = Gzip(plain);
  ASSERT_LT(compressed.size(), plain.size());

  httplib::Server server;
  std::string accept_encoding;
  server.Get("/gz", [&](const httplib::Request& req, httplib::Response& res) {
    accept_encoding = req.get_header_value("Accept-Encoding");
    res.set_header("Content-Encoding", "gzip");
    res.set_content(compressed, "application/octet-stream");
  });
  Serving serving(server);
  ASSERT_GT(serving.port(), 0);

  HttpClient client(kSafetyLimit);
  Request req;
  req.url = serving.Base() + "/gz";
  auto res = client.Do(req);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(accept_encoding, "gzip");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, plain);
  EXPECT_EQ(res->headers.Get("content-encoding"), "gzip");
}

// The body as the server sends it, byte for byte: several gzip members one
// after another read as one body; a stream cut off or not gzip at all is a
// failure to read the reply.
TEST(TransportTest, GzipBodies) {
  const std::string one = "{\"part\":1}", two = "{\"part\":2}";
  const std::string whole = Gzip(one);
  static const struct {
    const char* name;
    const char* coding;
    int body;                // 0: one member, 1: two members, 2: cut off, 3: not gzip
    const char* want_error;  // nullptr: succeeds
  } kCases[] = {
      {"one member", "gzip", 0, nullptr},
      {"two members", "gzip", 1, nullptr},
      {"x-gzip", "x-gzip", 1, nullptr},
      {"cut off", "gzip", 2, "unexpected end of gzip data"},
      {"not gzip", "gzip", 3, "invalid gzip data: incorrect header check"},
      {"unknown coding", "br", 0, "unsupported Content-Encoding \"br\""},
  };
  ScopedEnv env;
  ClearNetworkEnv(env);
  for (const auto& c : kCases) {
    const std::string bodies[] = {whole, Gzip(one) + Gzip(two), whole.substr(0, whole.size() - 6),
                                  "plain text, not gzip"};
    const std::string& body = bodies[c.body];
    RawServer server([&](const RawRequest&) {
      return RawReply{"HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(c.coding) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                      Then::kKeepOpen};
    });
    HttpClient client(kSafetyLimit);
    Request req;
    req.url = server.URL("/gz");
    auto res = client.Do(req);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
      EXPECT_EQ(res->body, c.body == 0 ? one : one + two) << c.name;
    } else {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_EQ(res.error().kind(), &kReadFailed) << c.name;
      EXPECT_EQ(res.error().message(), c.want_error) << c.name;
    }
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    EXPECT_EQ(server.requests()[0].Header("Accept-Encoding"), "gzip") << c.name;
  }
}

// `n` bytes that are not one byte over and over, so that a byte out of place
// shows.
std::string Pattern(std::size_t n) {
  std::string s;
  s.reserve(n + 24);
  for (std::size_t i = 0; s.size() < n; ++i) s += std::to_string(i * 7919) + ",";
  s.resize(n);
  return s;
}

// A reply body is held to Request::max_body once decoded, as it arrives: at
// the limit it is whole, byte for byte; one byte more ends the call, and so
// do a body without end and gzip that inflates far past the limit, in a
// final reply (kReadFailed) or a redirect (kRequestFailed).
TEST(TransportTest, BodiesHeldToTheirLimit) {
  const std::size_t kCap = kMaxAPIReplyBody;
  ASSERT_EQ(kCap, 16u << 20);
  const std::string at_cap = Pattern(kCap), over = Pattern(kCap + 1);
  const std::string gz_at_cap = Gzip(at_cap), gz_over = Gzip(over);
  // One member inflating to 4 MiB of zeros, about 4 KiB; 2048 of them make
  // about 8 MB of gzip that inflate to 8 GiB.
  const std::string zeros_member = Gzip(std::string(4u << 20, '\0'));
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
  const std::string kb = Pattern(1024), kb_over = Pattern(1025);
  auto length = [](std::size_t n) { return "Content-Length: " + std::to_string(n); };
  const struct {
    const char* name;
    std::string head;  // status line and header lines, without the blank line
    const std::string* body;
    const std::string* repeat = nullptr;  // then sent this many times, 0: without end
    std::size_t repeat_times = 0;
    std::size_t max_body = kMaxAPIReplyBody;
    bool drop = false;
    const std::string* want_body = nullptr;  // nullptr: the call fails
    const base::ErrorKind* want_kind = nullptr;
    const char* want_error = "";  // {url}: the request URL
  } kCases[] = {
      {.name = "at the limit",
       .head = "HTTP/1.1 200 OK\r\n" + length(kCap),
       .body = &at_cap,
       .want_body = &at_cap},
      {.name = "one byte over",
       .head = "HTTP/1.1 200 OK\r\n" + length(kCap + 1),
       .body = &over,
       .want_kind = &kReadFailed,
       .want_error = "reply larger than 16 MiB"},
      {.name = "gzip at the limit",
       .head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + length(gz_at_cap.size()),
       .body = &gz_at_cap,
       .want_body = &at_cap},
      {.name = "gzip one byte over",
       .head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + length(gz_over.size()),
       .body = &gz_over,
       .want_kind = &kReadFailed,
       .want_error = "reply larger than 16 MiB"},
      {.name = "gzip bomb",
       .head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + length(zeros_member.size() * 2048),
       .body = &zeros_member,
       .repeat = &zeros_member,
       .repeat_times = 2047,
       .want_kind = &kReadFailed,
       .want_error = "reply larger than 16 MiB"},
      {.name = "chunked without end",
       .head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked",
       .body = &chunk,
       .repeat = &chunk,
       .want_kind = &kReadFailed,
       .want_error = "reply larger than 16 MiB"},
      {.name = "no length, never closed",
       .head = "HTTP/1.1 500 Oops\r\nConnection: close",
       .body = &kb,
       .repeat = &kb,
       .want_kind = &kReadFailed,
       .want_error = "reply larger than 16 MiB"},
      {.name = "redirect without end",
       .head = "HTTP/1.1 302 Found\r\nLocation: /next\r\nTransfer-Encoding: chunked",
       .body = &chunk,
       .repeat = &chunk,
       .want_kind = &kRequestFailed,
       .want_error = "Get \"{url}\": reply larger than 16 MiB"},
      {.name = "2xx body dropped",
       .head = "HTTP/1.1 200 OK\r\n" + length(1024),
       .body = &kb,
       .max_body = 1024,
       .drop = true,
       .want_body = &kEmptyBody},
      {.name = "error body kept",
       .head = "HTTP/1.1 403 Forbidden\r\n" + length(1024),
       .body = &kb,
       .max_body = 1024,
       .drop = true,
       .want_body = &kb},
      {.name = "dropped 2xx body over its limit",
       .head = "HTTP/1.1 200 OK\r\n" + length(1025),
       .body = &kb_over,
       .max_body = 1024,
       .drop = true,
       .want_kind = &kReadFailed,
       .want_error = "reply larger than 1 KiB"},
  };

  ScopedEnv env;
  ClearNetworkEnv(env);
  for (const auto& c : kCases) {
    RawServer server([&](const RawRequest&) {
      return RawReply{.bytes = c.head + "\r\n\r\n" + *c.body,
                      .then = Then::kClose,
                      .repeat = c.repeat != nullptr ? *c.repeat : "",
                      .repeat_times = c.repeat_times};
    });
    HttpClient client(kSafetyLimit);
    Request req;
    req.url = server.URL("/body");
    req.max_body = c.max_body;
    req.drop_success_body = c.drop;
    auto res = client.Do(req);
    if (c.want_body != nullptr) {
      ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
      EXPECT_TRUE(res->body == *c.want_body) << c.name << ": " << res->body.size() << " bytes";
    } else {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_EQ(res.error().message(), Expand(c.want_error, {{"url", req.url}})) << c.name;
      EXPECT_EQ(res.error().kind(), c.want_kind) << c.name;
    }
  }
}

// One piece of gzip fed at once stops inflating at the limit: the decoder
// never holds what the whole piece inflates to.
TEST(BodyDecoderTest, StopsInflatingAtTheLimit) {
  const std::string bomb = Gzip(std::string(64u << 20, '\0'));
  ASSERT_LT(bomb.size(), 128u << 10);
  Headers headers;
  headers.Set("Content-Encoding", "gzip");
  for (std::size_t limit : {std::size_t{1} << 20, kMaxAPIReplyBody}) {
    auto decoder = BodyDecoder::For(headers, limit);
    ASSERT_TRUE(decoder.has_value());
    std::string out;
    auto fed = decoder->Feed(bomb, out);
    ASSERT_FALSE(fed.has_value()) << limit;
    EXPECT_TRUE(fed.error().Is(kReplyTooLarge)) << limit;
    EXPECT_EQ(fed.error().message(), ReplyTooLarge(limit)) << limit;
    EXPECT_LE(out.size(), limit);
    EXPECT_LE(out.capacity(), 2 * limit);
  }
  static const struct {
    std::size_t limit;
    const char* text;
  } kTexts[] = {{16u << 20, "reply larger than 16 MiB"},
                {1u << 20, "reply larger than 1 MiB"},
                {2048, "reply larger than 2 KiB"},
                {1536, "reply larger than 1536 bytes"}};
  for (const auto& t : kTexts) EXPECT_EQ(ReplyTooLarge(t.limit), t.text);
}

// A reused connection that closes after reading a request, before any byte
// of a reply: curl would send the request again on a new connection. A
// request that starts or changes something must reach the server once.
TEST(TransportTest, RequestsNotSafeToRepeatAreSentOnce) {
  static const struct {
    const char* method;
    bool resent;
  } kCases[] = {{"POST", false}, {"DELETE", false}, {"PUT", false}, {"GET", true}};
  ScopedEnv env;
  ClearNetworkEnv(env);
  for (const auto& c : kCases) {
    std::atomic<int> starts{0};
    RawServer server([&](const RawRequest& r) {
      if (r.request_line.find("/start") != std::string::npos && starts++ == 0) {
        return RawReply{"", Then::kClose};
      }
      return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Then::kKeepOpen};
    });
    HttpClient client(kSafetyLimit);
    Request warm;
    warm.url = server.URL("/warm");
    ASSERT_TRUE(client.Do(warm).has_value()) << c.method;

    Request start;
    start.method = c.method;
    start.url = server.URL("/start");
    start.body = std::string("{\"tag\":\"v1\"}");
    auto res = client.Do(start);
    if (c.resent) {
      ASSERT_TRUE(res.has_value()) << c.method << ": " << res.error().message();
      EXPECT_EQ(starts, 2) << c.method;
    } else {
      ASSERT_FALSE(res.has_value()) << c.method;
      EXPECT_EQ(res.error().message(),
                MethodWord(c.method) + " \"" + start.url + "\": " + kNotSentAgain)
          << c.method;
      EXPECT_TRUE(res.error().Is(kRequestFailed)) << c.method;
      EXPECT_EQ(starts, 1) << c.method;
      // The client is still good for the next call.
      ASSERT_TRUE(client.Do(warm).has_value()) << c.method;
    }
  }
}

TEST(TransportTest, Failures) {
  static const struct {
    const char* name;
    const char* reply;  // sent after the request has arrived
    Then then;
    const base::ErrorKind* want_kind;
    const char* want;  // {url}: the request URL; a trailing "..." matches any rest
  } kCases[] = {
      {"never answers", "", Then::kStall, &kRequestFailed,
       "Get \"{url}\": Operation timed out after ..."},
      {"stalls in the body", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789",
       Then::kStall, &kReadFailed, "Operation timed out after ..."},
      {"closes in the body", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789",
       Then::kClose, &kReadFailed, "transfer closed with 10 bytes remaining to read"},
      {"stalls in a redirect's body",
       "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 20\r\n\r\n0123456789",
       Then::kStall, &kRequestFailed, "Get \"{url}\": Operation timed out after ..."},
      {"stalls in the headers", "HTTP/1.1 200 OK\r\nContent-Le", Then::kStall, &kRequestFailed,
       "Get \"{url}\": Operation timed out after ..."},
      {"stalls after 100 Continue", "HTTP/1.1 100 Continue\r\n\r\n", Then::kStall, &kRequestFailed,
       "Get \"{url}\": Operation timed out after ..."},
      {"reset", "", Then::kReset, &kRequestFailed,
       "Get \"{url}\": Recv failure: Connection reset by peer"},
      {"empty reply", "", Then::kClose, &kRequestFailed, "Get \"{url}\": Empty reply from server"},
  };
  ScopedEnv env;
  ClearNetworkEnv(env);
  for (const auto& c : kCases) {
    RawServer server([&](const RawRequest&) { return RawReply{c.reply, c.then}; });
    HttpClient client(kShortLimit);
    Request req;
    req.url = server.URL("/x");
    req.headers.Set("X-Api-Key", "secret-key");
    req.headers.Set("Authorization", "Bearer secret-token");
    auto res = client.Do(req);
    ASSERT_FALSE(res.has_value()) << c.name;
    const std::string& msg = res.error().message();
    std::string want = Expand(c.want, {{"url", req.url}});
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(msg.starts_with(want)) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, want) << c.name;
    }
    EXPECT_EQ(res.error().kind(), c.want_kind) << c.name << ": " << msg;
    EXPECT_EQ(msg.find("secret"), std::string::npos) << c.name << ": " << msg;
  }
}

TEST(TransportTest, BadRequestsFailBeforeSending) {
  static const struct {
    const char* name;
    const char* method;
    const char* url;
    std::pair<const char*, const char*> header;
    const char* want;
  } kCases[] = {
      {"empty URL", "GET", "", {"X-A", "1"}, "Get \"\": unsupported protocol scheme \"\""},
      {"path only",
       "POST",
       "/api/v1/apps",
       {"X-A", "1"},
       "Post \"/api/v1/apps\": unsupported protocol scheme \"\""},
      {"other scheme",
       "DELETE",
       "ftp://example.com/x",
       {"X-A", "1"},
       "Delete \"ftp://example.com/x\": unsupported protocol scheme \"ftp\""},
      {"no host", "put", "http://", {"X-A", "1"}, "Put \"http://\": No host part in the URL"},
      {"password redacted",
       "GET",
       "https://user:hunter2@/x",
       {"X-A", "1"},
       "Get \"https://user:xxxxx@/x\": No host part in the URL"},
      {"header value with a line break",
       "GET",
       "http://127.0.0.1:9/",
       {"X-Api-Key", "k\r\nX: y"},
       "Get \"http://127.0.0.1:9/\": invalid header field value for \"X-Api-Key\""},
      {"header name with a blank",
       "GET",
       "http://127.0.0.1:9/",
       {"X Y", "1"},
       "Get \"http://127.0.0.1:9/\": invalid header field name \"X y\""},
      {"method with a blank",
       "GE T",
       "http://127.0.0.1:9/",
       {"X-A", "1"},
       "Ge t \"http://127.0.0.1:9/\": invalid method \"GE T\""},
  };
  for (const auto& c : kCases) {
    HttpClient client(kShortLimit);
    Request req;
    req.method = c.method;
    req.url = c.url;
    req.headers.Set(c.header.first, c.header.second);
    auto res = client.Do(req);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().message(), c.want) << c.name;
    EXPECT_TRUE(res.error().Is(kRequestFailed)) << c.name;
  }
}

TEST(TransportTest, PasswordRedactedInConnectionErrors) {
  ScopedEnv env;
  ClearNetworkEnv(env);
  int port;
  {
    RawServer closed([](const RawRequest&) { return RawReply{}; });
    port = closed.port();
  }
  HttpClient client(kShortLimit);
  Request req;
  req.url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/x";
  auto res = client.Do(req);
  ASSERT_FALSE(res.has_value());
  const std::string want = "Get \"http://user:xxxxx@127.0.0.1:" + std::to_string(port) + "/x\": ";
  EXPECT_TRUE(res.error().message().starts_with(want)) << res.error().message();
  EXPECT_EQ(res.error().message().find("hunter2"), std::string::npos) << res.error().message();
}

TEST(TransportErrorsTest, PasswordsMaskedWhateverTheyHold) {
  static const struct {
    const char* url;
    const char* want;
  } kCases[] = {
      {"https://api.example/x", "https://api.example/x"},
      {"https://alice@api.example/x", "https://alice@api.example/x"},
      {"https://alice:Pw1@api.example/x", "https://alice:xxxxx@api.example/x"},
      {"https://alice:Pa/ss1@api.example/x", "https://alice:xxxxx@api.example/x"},
      {"http://alice:Pa#ss1@127.0.0.1:3128", "http://alice:xxxxx@127.0.0.1:3128"},
      {"http://alice:Pa?ss1@127.0.0.1:3128", "http://alice:xxxxx@127.0.0.1:3128"},
      {"http://alice:Pa ss1@127.0.0.1:3128", "http://alice:xxxxx@127.0.0.1:3128"},
      {"http://alice:Pa@ss1@127.0.0.1:3128", "http://alice:xxxxx@127.0.0.1:3128"},
      {"alice:Pw1@proxy:3128", "alice:xxxxx@proxy:3128"},
      {"https://api.example/apps/me@example.test", "https://api.example/apps/me@example.test"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Redact(c.url), c.want) << c.url;
}

TEST(TransportTest, CallsShareOneConnection) {
  ScopedEnv env;
  ClearNetworkEnv(env);
  RawServer server([](const RawRequest& r) {
    std::string body = r.request_line;
    return RawReply{
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        Then::kKeepOpen};
  });
  HttpClient client(kSafetyLimit);
  for (const char* path : {"/one", "/two", "/three"}) {
    Request req;
    req.method = path == std::string("/two") ? "POST" : "GET";
    req.url = server.URL(path);
    auto res = client.Do(req);
    ASSERT_TRUE(res.has_value()) << path << ": " << res.error().message();
    EXPECT_EQ(res->body, req.method + " " + path + " HTTP/1.1");
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.accepts(), 1);
}

class TransportTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::FindProgram("openssl").empty())
      GTEST_SKIP() << "the openssl command is not installed";
    std::string error;
    pki_ = test::TestPKI::Create(&error);
    ASSERT_NE(pki_, nullptr) << error;
    ClearNetworkEnv(env_);
  }

  ScopedEnv env_;
  std::unique_ptr<test::TestPKI> pki_;
};

TEST_F(TransportTLSTest, CertificateVerification) {
  static const struct {
    const char* name;
    bool cert_file;  // SSL_CERT_FILE names the test CA
    bool cert_dir;   // SSL_CERT_DIR names a directory holding it
    const char* host;
    const char* want_error;  // nullptr: succeeds
  } kCases[] = {
      {"system store only", false, false, "127.0.0.1", "SSL certificate problem: "},
      {"SSL_CERT_FILE", true, false, "127.0.0.1", nullptr},
      {"SSL_CERT_DIR", false, true, "127.0.0.1", nullptr},
      {"host name checked", true, false, "localhost",
       "no alternative certificate subject name matches target host name 'localhost'"},
  };
  httplib::SSLServer server(pki_->cert_file().c_str(), pki_->key_file().c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure hello", "text/plain");
  });
  Serving serving(server);
  ASSERT_GT(serving.port(), 0);

  for (const auto& c : kCases) {
    ScopedEnv env;
    env.Unset("SSL_CERT_FILE");
    env.Unset("SSL_CERT_DIR");
    if (c.cert_file) env.Set("SSL_CERT_FILE", pki_->ca_file());
    if (c.cert_dir) env.Set("SSL_CERT_DIR", pki_->ca_dir());
    HttpClient client(kSafetyLimit);
    Request req;
    req.url = std::string("https://") + c.host + ":" + std::to_string(serving.port()) + "/hello";
    auto res = client.Do(req);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
      EXPECT_EQ(res->status, 200) << c.name;
      EXPECT_EQ(res->body, "secure hello") << c.name;
    } else {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_TRUE(res.error().Is(kRequestFailed)) << c.name;
      EXPECT_NE(res.error().message().find(c.want_error), std::string::npos)
          << c.name << ": " << res.error().message();
    }
  }
}

TEST_F(TransportTLSTest, HTTP2WhenOffered) {
  std::string nghttpd = test::FindProgram("nghttpd");
  if (nghttpd.empty()) GTEST_SKIP() << "nghttpd (package nghttp2-server) is not installed";
  TempDir docs;
  docs.Write("hello.txt", "hello over h2\n");
  std::string error;
  auto server = test::H2Server::Start(nghttpd, *pki_, docs.path(), &error);
  ASSERT_NE(server, nullptr) << error;

  env_.Set("SSL_CERT_FILE", pki_->ca_file());
  HttpClient client(kSafetyLimit);
  Request req;
  req.url = "https://127.0.0.1:" + std::to_string(server->port()) + "/hello.txt";
  req.headers.Set("X-Api-Key", "k");
  for (int call = 0; call < 2; ++call) {
    auto res = client.Do(req);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->http_version, 20);
    EXPECT_EQ(res->body, "hello over h2\n");
  }
}

TEST(TransportProxyTest, ChosenByOurRules) {
  ScopedEnv env;
  ClearNetworkEnv(env);
  RawServer proxy([](const RawRequest& r) {
    std::string body = "via proxy: " + r.request_line;
    return RawReply{
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        Then::kKeepOpen};
  });
  RawServer origin([](const RawRequest&) {
    return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect", Then::kKeepOpen};
  });
  // Curl on its own would honour these; our rules do not (ALL_PROXY) or
  // never proxy loopback.
  env.Set("ALL_PROXY", "http://127.0.0.1:9");
  env.Set("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
  HttpClient client(kShortLimit);

  Request req;
  req.url = "http://only-via-proxy.test/x";
  auto res = client.Do(req);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "via proxy: GET http://only-via-proxy.test/x HTTP/1.1");

  Request local;
  local.url = origin.URL("/y");
  res = client.Do(local);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);

  env.Set("NO_PROXY", "example.org, ONLY-via-proxy.test");
  res = client.Do(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(kRequestFailed));
  EXPECT_EQ(res.error().message(),
            "Get \"http://only-via-proxy.test/x\": Could not resolve host: only-via-proxy.test");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// Passwords in a proxy URL reach no error text, whatever characters they
// hold and however libcurl words its refusal.
TEST(TransportProxyTest, PasswordsNeverInErrors) {
  static const char* const kProxies[] = {
      "http://alice:MarkPw#1@127.0.0.1:3128", "http://alice:MarkPw/2@127.0.0.1:3128",
      "http://alice:MarkPw?3@127.0.0.1:3128", "http://alice:MarkPw 4@127.0.0.1:3128",
      "http://alice:MarkPw5@127.0.0.1:99999", "http://alice:MarkPw6@127.0.0.1:9",
  };
  ScopedEnv env;
  ClearNetworkEnv(env);
  for (const char* proxy : kProxies) {
    env.Set("HTTPS_PROXY", proxy);
    HttpClient client(kShortLimit);
    Request req;
    req.url = "https://api.example.test/x";
    auto res = client.Do(req);
    ASSERT_FALSE(res.has_value()) << proxy;
    EXPECT_EQ(res.error().message().find("MarkPw"), std::string::npos) << res.error().message();
    EXPECT_TRUE(res.error().message().starts_with("Get \"https://api.example.test/x\": "))
        << res.error().message();
  }
  // The same for the URL of the request itself.
  env.Unset("HTTPS_PROXY");
  HttpClient client(kShortLimit);
  Request req;
  req.url = "https://alice:MarkPw/7@127.0.0.1:9/x";
  auto res = client.Do(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message().find("MarkPw"), std::string::npos) << res.error().message();
}

// "localhost." and "api.test." are the same hosts as without the dot: the
// first never goes through a proxy, the second is exempted by NO_PROXY.
TEST(TransportProxyTest, TrailingDotIsTheSameHost) {
  ScopedEnv env;
  ClearNetworkEnv(env);
  RawServer proxy([](const RawRequest&) {
    return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy", Then::kKeepOpen};
  });
  RawServer origin([](const RawRequest&) {
    return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect", Then::kKeepOpen};
  });
  env.Set("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
  HttpClient client(kShortLimit);
  Request req;
  req.url = "http://localhost.:" + std::to_string(origin.port()) + "/y";
  req.headers.Set("X-Api-Key", "secret-key");
  auto res = client.Do(req);
  // Direct: the origin answers, or, where the resolver does not know the
  // name with its dot, the name lookup fails; the proxy never sees the key.
  if (res.has_value()) {
    EXPECT_EQ(res->body, "direct");
  } else {
    EXPECT_NE(res.error().message().find("Could not resolve host: localhost."), std::string::npos)
        << res.error().message();
  }
  EXPECT_TRUE(proxy.requests().empty());

  static const struct {
    const char* no_proxy;
    const char* url;
  } kExempt[] = {
      {"api.test", "http://api.test./x"},
      {"api.test.", "http://api.test/x"},
      {".test", "http://api.test./x"},
  };
  for (const auto& c : kExempt) {
    EXPECT_EQ(ProxyForURL(c.url,
                          [&](std::string_view name) {
                            if (name == "HTTP_PROXY") return std::string("http://proxy.test:3128");
                            return std::string(name == "NO_PROXY" ? c.no_proxy : "");
                          }),
              std::nullopt)
        << c.no_proxy << " " << c.url;
  }
}

// An endpoint on plain http that the platform moves to https on the same
// host keeps its key; any other change of scheme, host or port drops it.
TEST(TransportTest, CredentialsAcrossSchemes) {
  static const struct {
    const char* first;
    const char* hop;
    bool keeps;
  } kCases[] = {
      {"http://api.example:80", "https://api.example:443", true},
      {"http://api.example:80", "https://api.example:8443", false},
      {"http://api.example:8080", "https://api.example:443", false},
      {"https://api.example:443", "http://api.example:80", false},
      {"http://api.example:80", "https://other.example:443", false},
      {"http://api.example:80", "https://api.example.evil:443", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SameOriginForCredentials(c.first, c.hop), c.keeps) << c.first << " -> " << c.hop;
  }
}

// The same on the wire. It needs the default ports 80 and 443 on loopback,
// so it runs only where it can listen there.
TEST_F(TransportTLSTest, KeyFollowsAnUpgradeToHttpsOnTheSameHost) {
  httplib::SSLServer secure(pki_->cert_file().c_str(), pki_->key_file().c_str());
  ASSERT_TRUE(secure.is_valid());
  std::string key_seen = "(no request)";
  secure.Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
    key_seen = req.has_header("X-Api-Key") ? req.get_header_value("X-Api-Key") : "(none)";
    res.set_content("ok", "text/plain");
  });
  httplib::Server plain;
  plain.Get("/start", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "https://127.0.0.1/final");
  });
  if (!secure.bind_to_port("127.0.0.1", 443) || !plain.bind_to_port("127.0.0.1", 80)) {
    GTEST_SKIP() << "cannot listen on 127.0.0.1:80 and :443 here";
  }
  std::thread secure_thread([&] { secure.listen_after_bind(); });
  std::thread plain_thread([&] { plain.listen_after_bind(); });
  for (int i = 0; i < 1000 && !(secure.is_running() && plain.is_running()); ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  env_.Set("SSL_CERT_FILE", pki_->ca_file());
  HttpClient client(kSafetyLimit);
  Request req;
  req.url = "http://127.0.0.1/start";
  req.headers.Set("X-Api-Key", "the-key");
  auto res = client.Do(req);
  secure.stop();
  plain.stop();
  secure_thread.join();
  plain_thread.join();
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(key_seen, "the-key");
}

}  // namespace
}  // namespace skyvane::client
