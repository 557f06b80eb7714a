// An in-process fake of the platform's HTTP API on a real loopback socket.
//
// Tests script replies per method and request target, or switch on a small
// working platform (accounts, sign-in, API keys, task records), then point the
// client -- in-process or as a child process -- at BaseURL() and check both
// what it printed and the requests the fake received.
//
//   FakePlatform fake;
//   fake.Script("GET", "/api/v1/apps", {Reply{.body = Ok("[]")}});
//   ... run the client against fake.BaseURL() ...
//   EXPECT_EQ(fake.Count("GET", "/api/v1/apps"), 1u);
//
// Known limits, all from the HTTP server underneath:
// - Request header values are URL-decoded ("a%20b" is logged as "a b"), a
//   header with an empty value is dropped, and headers are logged sorted by
//   name (case-insensitively), not in wire order; duplicates keep their order.
// - Request bodies are logged after transfer and content decoding (chunked,
//   gzip).
// - Bodies of GET, HEAD and OPTIONS requests are neither read nor logged.
// - Requests the server answers before routing are not logged: a malformed
//   request line or header, HTTP/2, and methods other than GET, HEAD, POST,
//   PUT, PATCH, DELETE and OPTIONS.
// - Reply headers go out sorted by name; a non-empty body always carries a
//   Content-Type and a Content-Length, and the server adds Keep-Alive or
//   Connection headers of its own.
// - An idle keep-alive connection held open by a live client delays the
//   destructor by up to one second.
#ifndef SKYVANE_TESTS_SUPPORT_FAKE_PLATFORM_H_
#define SKYVANE_TESTS_SUPPORT_FAKE_PLATFORM_H_

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace skyvane::test {

// Ends an exchange without any reply, in place of the status line.
enum class Abort {
  kNone,
  kClose,  // orderly close (FIN): the client sees an empty reply
  kReset,  // abortive close (RST): the client sees a connection reset
};

// One scripted reply. Designated initializers keep scripts readable:
//   Reply{.status = 401, .body = Err("UNAUTHORIZED", "invalid API key")}
struct Reply {
  int status = 200;
  // The body as it is meant to arrive after decoding; sent exactly as given
  // (the server never compresses it on its own).
  std::string body{};
  // Extra reply headers. A Content-Type here replaces the default
  // "application/json" of a non-empty body. Never set Content-Length: it is
  // always computed.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Pause before the status line is written. Cut short by the destructor;
  // the reply then still goes out, its body possibly cut.
  std::chrono::milliseconds delay{0};
  // Send the body gzip-compressed, with "Content-Encoding: gzip".
  bool gzip = false;
  // Send the first `stall_at` bytes of the body as it goes over the wire
  // (compressed when `gzip`), pause for `stall`, then send the rest -- or
  // close the connection instead when `close_after_stall`. Has no effect
  // unless `stall_at` is below that size. The pause is cut short by the
  // destructor, which then closes the connection.
  std::optional<std::size_t> stall_at{};
  std::chrono::milliseconds stall{0};
  bool close_after_stall = false;
  // When not kNone, nothing of the above is sent (the delay still applies).
  Abort abort = Abort::kNone;
};

// A redirect: `status` with a Location header and no body.
Reply Redirect(int status, std::string location);

// Envelope bodies: {"success":true,"data":DATA}, {"success":true} and
// {"success":false,"error":{"code":CODE,"message":MESSAGE}}. `data_json` is
// inserted verbatim; `code` and `message` are quoted.
std::string Ok(std::string_view data_json);
std::string Ok();
std::string Err(std::string_view code, std::string_view message);

// `text` as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view text);

// A request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string target;   // as on the request line: path and query, undecoded
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  // Names as received; see the limits above.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header called `name` in any letter case.
  std::optional<std::string> Header(std::string_view name) const;
};

// An account of the platform mode.
struct Account {
  std::string email;
  std::string password;
  std::string api_key;       // what GET /api/v1/settings/openai hands out
  std::string access_token;  // what sign-in issues
};

// Thread-safe: the test thread may script, read the log and wait while the
// server threads answer. Neither copyable nor movable (the handlers refer to
// the object).
class FakePlatform {
 public:
  // Listens on 127.0.0.1 on a free port and is ready to answer on return.
  // Throws std::runtime_error when it cannot listen.
  FakePlatform();
  // Stops listening, cuts delays and stalls short, and waits for the
  // requests in flight to end.
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "http://127.0.0.1:PORT", without a final slash.
  std::string BaseURL() const;
  int Port() const { return port_; }

  // Scripts the replies to requests whose method is `method` ("*" matches
  // any) and whose target is exactly `target`, query included. The replies
  // are used in order; the last one then repeats. Scripting the same method
  // and target again replaces the queue; an empty queue removes the route.
  void Script(std::string method, std::string target, std::vector<Reply> replies);
  // The same for every target that starts with `prefix`; "" matches all.
  void ScriptPrefix(std::string method, std::string prefix, std::vector<Reply> replies);
  // The reply to requests nothing else answers.
  // Default: 404 with Err("NOT_FOUND", "no route for METHOD TARGET").
  void SetDefaultReply(Reply reply);

  // Platform mode. Once enabled, a request is answered by, in this order:
  // an exact Script() route, the platform, a ScriptPrefix() route, the
  // default reply. The platform answers:
  //   POST /api/v1/auth/login       {"email","password"} -> data
  //                                 {"access_token":TOKEN}; 401
  //                                 INVALID_CREDENTIALS; 400 BAD_REQUEST when
  //                                 either member is missing
  //   GET /api/v1/settings/openai   "Authorization: Bearer TOKEN" -> data
  //                                 {"api_key":KEY}; else 401 UNAUTHORIZED
  //   GET /api/v1/settings/models   known X-Api-Key -> data []; else 401
  //                                 UNAUTHORIZED
  //   GET /api/v1/tasks/ID          known X-Api-Key -> data: the next record
  //                                 of SetTask(ID) (the last repeats); 401
  //                                 UNAUTHORIZED; 404 NOT_FOUND
  // Targets with a query are not platform routes.
  void EnablePlatform();
  void AddAccount(Account account);
  // The task records (JSON objects, inserted verbatim as `data`) returned by
  // successive polls of task `id`.
  void SetTask(std::string id, std::vector<std::string> records);

  // Every request routed so far, in the order received.
  std::vector<RecordedRequest> Requests() const;
  // How many requests had exactly this method and target.
  std::size_t Count(std::string_view method, std::string_view target) const;
  // Waits until at least `n` requests have been received; false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Queue {
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  struct Task {
    std::vector<std::string> records;
    std::size_t next = 0;
  };
  using RouteKey = std::pair<std::string, std::string>;  // method, target

  void Handle(const httplib::Request& req, httplib::Response& res);
  // The reply to `request`, taken from the scripts or the platform.
  // REQUIRES: mu_ held (also for the two below).
  Reply Choose(const RecordedRequest& request);
  std::optional<Reply> AnswerAsPlatform(const RecordedRequest& request);
  bool KnownKey(const RecordedRequest& request) const;
  void Send(const Reply& reply, const httplib::Request& req, httplib::Response& res);
  // Sleeps for `d` unless the fake is being destroyed; false if it is.
  bool Pause(std::chrono::milliseconds d) const;

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // new request, or stopping_
  bool stopping_ = false;
  std::vector<RecordedRequest> log_;
  std::map<RouteKey, Queue> exact_;
  std::map<RouteKey, Queue> prefixes_;
  std::optional<Reply> default_reply_;
  bool platform_ = false;
  std::vector<Account> accounts_;
  std::map<std::string, Task> tasks_;
};

}  // namespace skyvane::test

#endif  // SKYVANE_TESTS_SUPPORT_FAKE_PLATFORM_H_
