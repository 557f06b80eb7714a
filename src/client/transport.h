// The HTTP transport under every platform call and the archive upload: one
// request in, one whole reply out, over libcurl. Redirects, proxy choice and
// the time limit are decided here rather than left to curl's defaults.
#ifndef SKYVANE_CLIENT_TRANSPORT_H_
#define SKYVANE_CLIENT_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace skyvane::client {

// The limit on one platform API call, redirects and reply body included.
inline constexpr std::chrono::milliseconds kAPICallTimeout = std::chrono::seconds(30);

// The call failed before the final reply's headers arrived (connecting, TLS,
// sending, a redirect hop, too many redirects, a bad URL). The text is
//   <Method> "<url>": <reason>
// with the request's method capitalised as a word ("Get", "Post", "Delete"),
// the URL of the hop that failed (for the redirect limit: the target that was
// not followed) with any password replaced by "xxxxx", and the reason (with
// the passwords of that URL and of the proxy masked too), e.g.
//   Post "https://api.example/v1/apps": Could not resolve host: api.example
// Callers word it as "request failed: " + text.
inline const base::ErrorKind kRequestFailed{"request failed"};

// The final reply's headers arrived but reading its body failed (the peer
// closed early, the time limit ran out). The text is the plain reason, e.g.
// "transfer closed with 10 bytes remaining to read". Callers word it as
// "read response: " + text.
inline const base::ErrorKind kReadFailed{"read response"};

// The most a platform API reply's body may hold, after gzip decoding. Its
// replies are small JSON documents; this only stops a peer that would fill
// the memory.
inline constexpr std::size_t kMaxAPIReplyBody = std::size_t{16} << 20;

// How far a failed call got, for deciding whether it may be sent again:
// found with Is() beneath a kRequestFailed or kReadFailed error, each holding
// the reason alone (masked as the error's text is), e.g. "Recv failure:
// Connection reset by peer".
//
// The request never left this machine: the name of the host or of its proxy
// did not resolve, or no connection to it could be made, on the call's first
// hop. The server cannot have acted on it.
inline const base::ErrorKind kNeverSent{"never sent"};
// The connection failed once the request may have gone out: reset, closed
// before or during the reply, out of time, stalled, a TLS handshake or a
// redirect hop that could not connect. The server may have acted on it.
inline const base::ErrorKind kConnectionLost{"connection lost"};

// `name` with its first letter and every letter after a hyphen in upper case
// and the other letters in lower case: "x-API-key" -> "X-Api-Key".
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in the order first set. Names are compared case-insensitively
// and kept in canonical form (CanonicalHeaderKey).
class Headers {
 public:
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Adds a value, keeping those already there.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of `name`, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;

  // (canonical name, value) pairs in order.
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A request body read piece by piece, for bodies too large to hold in memory.
// The transport reads it from the start on every hop that sends it, calling
// Rewind() first.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The exact number of bytes Read() yields from the start; sent as
  // Content-Length.
  virtual std::uint64_t Size() const = 0;
  // Copies the next bytes into `buf` (at most `len`) and returns how many;
  // 0 only at the end.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t len) = 0;
  // Back to the first byte.
  virtual base::Result<void> Rewind() = 0;
};

// Refuses a URL holding control characters before any request is made from
// it (a line break in it would split the request):
// `parse "URL": invalid control character in URL`.
// With `secret_query`, the query values are masked as in Request.
base::Result<void> CheckURLText(std::string_view url, bool secret_query = false);

// FileBody::Open could open the file but not read its size.
inline const base::ErrorKind kStatFailed{"stat file"};

// A regular file as a BodySource. Size() is the size when opened; a file that
// changes size meanwhile makes the transfer fail.
class FileBody : public BodySource {
 public:
  static base::Result<std::unique_ptr<FileBody>> Open(const std::string& path);

  std::uint64_t Size() const override { return size_; }
  base::Result<std::size_t> Read(char* buf, std::size_t len) override;
  base::Result<void> Rewind() override;

 private:
  FileBody(base::UniqueFd fd, std::uint64_t size, std::string path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::uint64_t size_;
  std::string path_;
};

struct Request {
  // Sent as given; "" means GET.
  std::string method = "GET";
  // An absolute http or https URL; a password in it is sent as Basic
  // authentication but never shown in errors.
  std::string url;
  // Sent on every hop, on the wire in canonical form (over HTTP/2 curl
  // lower-cases them). X-Api-Key and Authorization are dropped on any hop
  // whose origin (scheme, host, port) differs from the one of `url`, so a
  // key never reaches a host the caller did not name; the one exception is
  // the move from http to https on the same host, each on its default port. Content-Length is the
  // transport's and a value set here is ignored. Without a Content-Type none
  // is sent.
  Headers headers;
  // No body, bytes held in memory, or a streamed source that the caller
  // keeps alive until Do() returns. POST, PUT and PATCH without a body send
  // an empty one (Content-Length: 0).
  std::variant<std::monostate, std::string, BodySource*> body;
  // When above zero, the call fails once no byte has been sent or received
  // for this long (connecting, sending and waiting for the reply included),
  // whatever the overall limit; the reason reads "stalled: nothing sent or
  // received for 1m".
  std::chrono::milliseconds stall_limit{0};
  // Only 307 and 308, which repeat the method and the body, are followed; a
  // 301, 302 or 303 is handed back as the final reply instead of turning
  // the request into a GET without its body.
  bool keep_method = false;
  // The URL's query values are credentials (a pre-signed URL): error texts
  // show each of them as "xxxxx".
  bool secret_query = false;
  // The most any reply's body may hold once decoded, redirect replies
  // included. It is counted as the bytes arrive, and the call ends as soon
  // as a body passes it, with the reason "reply larger than 16 MiB": as
  // kReadFailed for the final reply and as kRequestFailed for a redirect's.
  std::size_t max_body = kMaxAPIReplyBody;
  // A 2xx final reply's body is read and held to max_body but not kept:
  // Response::body stays empty.
  bool drop_success_body = false;
};

struct Response {
  int status = 0;
  // The final reply's header fields as received. The body is decoded from
  // gzip when the server compressed it, while Content-Encoding and
  // Content-Length still describe the bytes on the wire.
  Headers headers;
  std::string body;
  // 10, 11 or 20 for HTTP/1.0, HTTP/1.1 and HTTP/2.
  int http_version = 0;
  // The URL of the final hop.
  std::string url;
};

// A client for one run of the program: calls made through one HttpClient
// share its connections, so a later call to the same host reuses the open
// connection. Not for use from several threads at once.
//
// Every call:
// - has one deadline, `timeout` after it starts, covering connecting, TLS,
//   every redirect hop and the whole reply body; a zero timeout means none;
// - follows up to 9 redirects (301, 302, 303, 307, 308 with a Location) to
//   http and https URLs only: after 301, 302 and 303 the next request is a
//   GET without body (HEAD stays HEAD), after 307 and 308 the same method
//   with the same body. The 10th redirect reply in a row ends the call with
//   "stopped after 10 redirects". A redirect status without Location is the
//   final reply;
// - goes through the proxy that ProxyForURL (proxy.h) picks for each hop;
// - verifies the server's certificate and host name against the system
//   store, or the file in SSL_CERT_FILE and the directory in SSL_CERT_DIR
//   when they are set; verification cannot be switched off;
// - offers HTTP/2 over TLS and gzip (Accept-Encoding: gzip), and decodes a
//   gzip or deflate body itself (content_decoding.h): every gzip member is
//   read; a body that does not decode is a kReadFailed error; every body,
//   redirect bodies included, is held to Request::max_body once decoded;
// - sends the URL's path exactly as given: dot segments ("/./", "/../")
//   are not removed and nothing is escaped or unescaped;
// - sends no User-Agent, no Expect and no cookies, and is never retried;
// - sends a request other than GET or HEAD once only: when a reused
//   connection closes before any byte of the reply, curl would send it
//   again on a new one, and the call fails instead (kNotSentAgain), since
//   the server may have acted on it. A GET or HEAD is sent again then.
class HttpClient {
 public:
  // The first HttpClient of the process loads libcurl (curl_api.h) and
  // initialises it. When either fails, every Do() fails with kRequestFailed
  // and the reason, e.g. "load libcurl: libcurl.so.4: cannot open shared
  // object file: No such file or directory".
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The final reply, whatever its status, or an error of kind kRequestFailed
  // or kReadFailed, marked kNeverSent or kConnectionLost where that applies.
  // No error text carries a header value.
  base::Result<Response> Do(const Request& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::chrono::milliseconds timeout_;
};

}  // namespace skyvane::client

#endif  // SKYVANE_CLIENT_TRANSPORT_H_
