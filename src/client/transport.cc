#include "client/transport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/diag.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/text.h"
#include "client/content_decoding.h"
#include "client/curl_api.h"
#include "client/masking.h"
#include "client/proxy.h"
#include "client/redirects.h"
#include "client/transport_errors.h"

namespace skyvane::client {

using base::Error;
using base::Fail;
using base::Result;

namespace {

CURLcode GlobalInit(const CurlApi& api) {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [&api] { rc = api.global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c == '\0' || !IsTokenChar(c)) return false;
  }
  return true;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct SlistDeleter {
  decltype(CurlApi::slist_free_all) free_all;
  void operator()(curl_slist* l) const { free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What one hop's callbacks see and leave behind.
struct Transfer {
  Response* response = nullptr;
  BodySource* source = nullptr;
  std::optional<Error> source_error;
  int status = 0;             // from the latest status line
  bool headers_done = false;  // a non-1xx reply's header block has ended
  char error[CURL_ERROR_SIZE] = {};
  // The stall watch: the counters seen last, when a byte last moved, and
  // whether the limit ended the transfer.
  std::chrono::milliseconds stall_limit{0};
  curl_off_t sent = 0;
  curl_off_t received = 0;
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  bool stalled = false;
  // The reply body's decoding, set up when its first byte arrives and held
  // to max_body, and why decoding failed, when it did. With drop_2xx, a 2xx
  // body is decoded into `dropped` and let go piece by piece.
  std::size_t max_body = kMaxAPIReplyBody;
  bool drop_2xx = false;
  std::optional<BodyDecoder> decoder;
  std::optional<Error> body_error;
  std::string dropped;
  // How often curl was about to send the request, and whether it may send
  // it more than once: curl sends a request again on a new connection when
  // a reused one closes before any byte of a reply, which only a request
  // that is safe to repeat may go through.
  int sends = 0;
  bool may_resend = true;
  bool resend_refused = false;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_moved = std::chrono::steady_clock::now();
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a 1xx, or the next hop): forget the previous one.
    t->response->headers = Headers();
    t->headers_done = false;
    t->status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->status = t->status * 10 + (line[i] - '0');
      }
    }
  } else if (line.empty()) {
    if (t->status >= 200) t->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response->headers.Add(line.substr(0, colon), std::string(value));
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->decoder) {
    Result<BodyDecoder> decoder = BodyDecoder::For(t->response->headers, t->max_body);
    if (!decoder) {
      t->body_error = std::move(decoder.error());
      return 0;
    }
    t->decoder.emplace(std::move(*decoder));
  }
  const bool drop = t->drop_2xx && t->status >= 200 && t->status <= 299;
  std::string& out = drop ? t->dropped : t->response->body;
  Result<void> fed = t->decoder->Feed({data, size * n}, out);
  if (drop) t->dropped.clear();
  if (!fed) {
    t->body_error = std::move(fed.error());
    return 0;
  }
  return size * n;
}

int OnPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->sends > 1 && !t->may_resend) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Result<std::size_t> got = t->source->Read(buf, size * n);
  if (!got) {
    t->source_error = std::move(got.error());
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// Called by curl at least about once a second while a transfer runs, also
// when nothing moves; a non-zero return ends the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (received != t->received || sent != t->sent) {
    t->received = received;
    t->sent = sent;
    t->last_moved = now;
    return 0;
  }
  if (now - t->last_moved >= t->stall_limit) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  Result<void> r = t->source->Rewind();
  if (!r) {
    t->source_error = std::move(r.error());
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

// With the trace at its API level: each header line sent and received, one
// trace line each, masked. curl's own remarks and the bytes of bodies are
// not shown.
int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
  if (type != CURLINFO_HEADER_OUT && type != CURLINFO_HEADER_IN) return 0;
  const char* arrow = type == CURLINFO_HEADER_OUT ? "> " : "< ";
  std::string_view block(data, size);
  while (!block.empty()) {
    std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!line.empty()) base::diag::Trace(arrow + MaskHeaderLine(line));
  }
  return 0;
}

// A JSON body for the trace, masked; anything else only by its size.
std::string BodyForTrace(std::string_view body) {
  if (body.empty()) return "(empty)";
  if (std::optional<std::string> masked = MaskJSON(body)) return *std::move(masked);
  return "(" + std::to_string(body.size()) + " bytes, not JSON)";
}

std::string Micros(curl_off_t us) { return base::diag::Seconds(static_cast<double>(us) / 1e6); }

// One hop's outcome for the trace: status, protocol, body bytes each way and
// where the time went, each time counted from the start of the hop.
void TraceHop(const CurlApi& api, CURL* h, std::string_view method, const std::string& url,
              std::string_view outcome) {
  curl_off_t lookup = 0, connect = 0, tls = 0, first = 0, total = 0, up = 0, down = 0;
  api.easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
  api.easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect);
  api.easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls);
  api.easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &first);
  api.easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total);
  api.easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
  api.easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
  base::diag::Trace(std::string(method) + " " + MaskURL(url) + ": " + std::string(outcome) +
                    "; body sent " + std::to_string(up) + " B, received " + std::to_string(down) +
                    " B; lookup " + Micros(lookup) + ", connect " + Micros(connect) + ", tls " +
                    (tls > 0 ? Micros(tls) : std::string("-")) + ", first byte " + Micros(first) +
                    ", total " + Micros(total));
}

// The options every hop has, whatever its method.
CURLcode SetCommonOptions(const CurlApi& api, CURL* h, const std::string& url,
                          const std::string& proxy, std::optional<long> timeout_ms, Transfer& t) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = api.easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, t.error);
  set(CURLOPT_URL, url.c_str());
  // The path goes out as built: "/./" and "/../" in it are not resolved
  // away, so a request reaches the resource its URL names and no other.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  if (timeout_ms) set(CURLOPT_TIMEOUT_MS, *timeout_ms);
  // The body is decoded here (OnBody), never by curl, whatever the
  // protocol; the request still says "Accept-Encoding: gzip" (HeaderLines).
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // curl copies string options, so temporaries are fine here.
  if (std::string file = ProcessEnv("SSL_CERT_FILE"); !file.empty()) {
    set(CURLOPT_CAINFO, file.c_str());
    set(CURLOPT_PROXY_CAINFO, file.c_str());
  }
  if (std::string dir = ProcessEnv("SSL_CERT_DIR"); !dir.empty()) {
    set(CURLOPT_CAPATH, dir.c_str());
    set(CURLOPT_PROXY_CAPATH, dir.c_str());
  }
  // Both, always: while either is unset curl consults the environment by
  // rules of its own.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &t);
  if (base::diag::TracingAPI()) {
    set(CURLOPT_DEBUGFUNCTION, OnDebug);
    set(CURLOPT_VERBOSE, 1L);
  }
  if (t.stall_limit.count() > 0) {
    set(CURLOPT_XFERINFOFUNCTION, OnProgress);
    set(CURLOPT_XFERINFODATA, &t);
    set(CURLOPT_NOPROGRESS, 0L);
  }
  return rc;
}

// The method and the body: `bytes` or t.source, or neither. CUSTOMREQUEST
// only renames the method of the request shape the other options chose.
CURLcode SetMethodAndBody(const CurlApi& api, CURL* h, const std::string& method,
                          const std::string* bytes, Transfer& t) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = api.easy_setopt(h, option, value);
  };
  const std::string upper = AsciiUpper(method);
  static const std::string kEmpty;
  if (bytes == nullptr && t.source == nullptr &&
      (upper == "POST" || upper == "PUT" || upper == "PATCH")) {
    bytes = &kEmpty;
  }
  const char* shape = "GET";
  if (upper == "HEAD") {
    shape = "HEAD";
    set(CURLOPT_NOBODY, 1L);
  } else if (bytes != nullptr) {
    // Never POST without POSTFIELDS: curl would read the body from stdin.
    shape = "POST";
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
    set(CURLOPT_POSTFIELDS, bytes->c_str());
  } else if (t.source != nullptr) {
    shape = "PUT";
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_READFUNCTION, OnRead);
    set(CURLOPT_READDATA, &t);
    set(CURLOPT_SEEKFUNCTION, OnSeek);
    set(CURLOPT_SEEKDATA, &t);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.source->Size()));
  }
  if (method != shape) set(CURLOPT_CUSTOMREQUEST, method.c_str());
  t.may_resend = upper == "GET" || upper == "HEAD";
  if (rc == CURLE_OK && !t.may_resend) {
    rc = api.easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrereq);
    if (rc == CURLE_OK) {
      rc = api.easy_setopt(h, CURLOPT_PREREQDATA, &t);
    } else if (rc == CURLE_UNKNOWN_OPTION) {
      // A libcurl without the callback: a connection of its own, which
      // curl never sends a request again on.
      rc = api.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }
  }
  return rc;
}

// The header lines of one hop. "Name:" removes a header curl would add by
// itself and "Name;" sends an empty value.
Result<Slist> HeaderLines(const CurlApi& api, const Headers& headers, bool same_origin) {
  Slist lines(nullptr, SlistDeleter{api.slist_free_all});
  auto add = [&](const std::string& line) {
    curl_slist* next = api.slist_append(lines.get(), line.c_str());
    if (next == nullptr) return false;
    (void)lines.release();
    lines.reset(next);
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : headers.entries()) {
    if (name == "Content-Length") continue;
    if (!SendsHeader(name, same_origin)) continue;
    ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!headers.Get("Accept-Encoding")) ok = ok && add("Accept-Encoding: gzip");
  if (!headers.Get("Expect")) ok = ok && add("Expect:");
  if (!headers.Get("Content-Type")) ok = ok && add("Content-Type:");
  if (!ok) return Fail(kOutOfMemory);
  return lines;
}

int HttpVersion(long curl_version) {
  switch (curl_version) {
    case CURL_HTTP_VERSION_1_0:
      return 10;
    case CURL_HTTP_VERSION_1_1:
      return 11;
    case CURL_HTTP_VERSION_2_0:
      return 20;
    default:
      return 0;
  }
}

}  // namespace

struct HttpClient::Handle {
  // Set when libcurl is loaded and initialised; `curl` may still be null.
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  // Why libcurl is not usable, when it is not.
  std::string error;
  ~Handle() {
    if (curl != nullptr) api->easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : handle_(std::make_unique<Handle>()), timeout_(timeout) {
  Result<const CurlApi*> api = Curl();
  if (!api) {
    handle_->error = api.error().message();
    return;
  }
  if (GlobalInit(**api) != CURLE_OK) {
    handle_->error = kCannotInitialise;
    return;
  }
  handle_->api = *api;
  handle_->curl = (*api)->easy_init();
  if (handle_->curl == nullptr) handle_->error = kCannotInitialise;
}

HttpClient::~HttpClient() = default;

Result<Response> HttpClient::Do(const Request& request) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout_;
  const std::string method = request.method.empty() ? "GET" : request.method;
  std::string url = request.url;
  // The proxy of the current hop: libcurl may quote it in a reason.
  std::string proxy;

  const bool tracing = base::diag::Tracing();
  auto fail = [&](const std::string& reason, const base::ErrorKind* mark = nullptr) {
    Error e = RequestFailed(method, url, RedactIn(reason, proxy), request.secret_query, mark);
    if (tracing) base::diag::Trace("failed: " + MaskText(e.message()));
    return Fail(std::move(e));
  };

  if (!IsToken(method)) return fail(InvalidMethod(method));
  for (const auto& [name, value] : request.headers.entries()) {
    if (!IsToken(name)) return fail(InvalidHeaderName(name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(InvalidHeaderValue(name));
    }
  }
  if (handle_->curl == nullptr) return fail(handle_->error);
  const CurlApi& api = *handle_->api;
  CURL* h = handle_->curl;
  Result<std::string> origin = CheckURL(api, url);
  if (!origin) return fail(origin.error().message());
  const std::string first_origin = *origin;

  std::string hop_method = method;
  bool send_body = true;
  for (int redirects = 0;;) {
    api.easy_reset(h);
    Response response;
    Transfer t;
    t.response = &response;
    t.stall_limit = request.stall_limit;
    t.max_body = request.max_body;
    t.drop_2xx = request.drop_success_body;
    // The handle keeps pointers to this hop's buffers and callback data:
    // drop them before those go, keeping only the open connections.
    struct ResetOnExit {
      const CurlApi& api;
      CURL* h;
      ~ResetOnExit() { api.easy_reset(h); }
    } reset_on_exit{api, h};

    std::optional<long> timeout_ms;
    if (timeout_.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      timeout_ms = static_cast<long>(std::max<std::int64_t>(left.count(), 1));
    }
    const std::string* bytes = nullptr;
    if (send_body) {
      bytes = std::get_if<std::string>(&request.body);
      if (auto* stream = std::get_if<BodySource*>(&request.body)) {
        if (*stream == nullptr) return fail(kNoBodySource);
        if (Result<void> r = (*stream)->Rewind(); !r) return fail(r.error().message());
        t.source = *stream;
      }
    }
    Result<Slist> lines =
        HeaderLines(api, request.headers, SameOriginForCredentials(first_origin, *origin));
    if (!lines) return fail(lines.error().message());

    ProxyChoice choice = ChooseProxy(url, ProcessEnv);
    proxy = choice.proxy.value_or("");
    if (tracing) {
      base::diag::Trace(hop_method + " " + MaskURL(url) +
                        (choice.proxy ? " via proxy " + MaskURL(proxy) : std::string(" direct")) +
                        " (" + choice.rule + ")");
      if (base::diag::TracingAPI() && bytes != nullptr) {
        base::diag::Trace("> body " + BodyForTrace(*bytes));
      }
    }
    CURLcode rc = SetCommonOptions(api, h, url, proxy, timeout_ms, t);
    if (rc == CURLE_OK) rc = SetMethodAndBody(api, h, hop_method, bytes, t);
    if (rc == CURLE_OK) rc = api.easy_setopt(h, CURLOPT_HTTPHEADER, lines->get());
    if (rc != CURLE_OK) return fail(api.easy_strerror(rc));

    rc = api.easy_perform(h);
    if (rc != CURLE_OK) {
      std::string reason = t.stalled            ? Stalled(t.stall_limit)
                           : t.resend_refused   ? std::string(kNotSentAgain)
                           : t.source_error     ? t.source_error->message()
                           : t.body_error       ? t.body_error->message()
                           : t.error[0] != '\0' ? std::string(t.error)
                                                : std::string(api.easy_strerror(rc));
      // Only the body of the reply we would hand back is "reading the
      // response"; a redirect's body is still part of getting there.
      bool final_reply =
          t.headers_done &&
          !Follows(t.status, response.headers.Get("Location").has_value(), request.keep_method);
      const base::ErrorKind* mark = FailureMark(rc, redirects == 0, t.stalled, t.resend_refused);
      if (final_reply) {
        Error e =
            Marked(RedactIn(RedactIn(reason, proxy), url, request.secret_query), kReadFailed, mark);
        if (tracing) {
          TraceHop(api, h, hop_method, url,
                   "status " + std::to_string(t.status) +
                       ", reading the body failed: " + MaskText(e.message()));
        }
        return Fail(std::move(e));
      }
      if (tracing) TraceHop(api, h, hop_method, url, "no reply");
      return fail(reason, mark);
    }

    long status = 0;
    char* location = nullptr;
    api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    api.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    long version = 0;
    api.easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    const int http_version = HttpVersion(version);
    if (tracing) {
      const std::string v = http_version == 20   ? "HTTP/2"
                            : http_version == 10 ? "HTTP/1.0"
                                                 : "HTTP/1.1";
      TraceHop(api, h, hop_method, url, v + " " + std::to_string(status));
    }
    if (Follows(status, location != nullptr, request.keep_method)) {
      url = location;
      if (++redirects == kMaxRedirects) return fail(TooManyRedirects(kMaxRedirects));
      NextHop next = AfterRedirect(status, hop_method, send_body);
      hop_method = std::move(next.method);
      send_body = next.send_body;
      origin = CheckURL(api, url);
      if (!origin) return fail(origin.error().message());
      if (tracing) {
        // Whether the request holds a header that only its own origin gets.
        const bool carries = std::ranges::any_of(request.headers.entries(), [](const auto& e) {
          return !SendsHeader(e.first, /*same_origin=*/false);
        });
        base::diag::Trace("redirect " + std::to_string(status) + " to " + MaskURL(url) + ", next " +
                          hop_method +
                          (!carries ? std::string()
                           : SameOriginForCredentials(first_origin, *origin)
                               ? std::string(", credentials go along (same origin)")
                               : std::string(", credentials dropped (another origin)")));
      }
      continue;
    }

    if (t.decoder) {
      if (Result<void> whole = t.decoder->Finish(); !whole) {
        return Fail(Error(whole.error().message(), &kReadFailed));
      }
    }
    response.http_version = http_version;
    if (base::diag::TracingAPI() && !std::holds_alternative<BodySource*>(request.body)) {
      base::diag::Trace("< body " + BodyForTrace(response.body));
    }
    response.status = static_cast<int>(status);
    response.url = url;
    return response;
  }
}

}  // namespace skyvane::client
