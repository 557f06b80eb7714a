/*
 * Turns each platform operation into an HTTP request and reduces the reply to its `data` text or
 * to one error. The typed calls build their path with AppPath or TaskPath and pass through Get,
 * Post or Delete and Do to doWithHeaders, which loops over SendOnce; there the request is built,
 * sent and its envelope judged. RequestUploadURL calls SendOnce directly and so stays outside the
 * loop. A FailedReply carries the status and Retry-After of a failed attempt out to whoever
 * decides on a repeat.
 */
#include "client/client.h"

#include <utility>

#include "base/diag.h"
#include "client/masking.h"
#include "client/retry.h"

namespace skyvane::client {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;

Client New(std::string base_url, std::string api_key, std::chrono::milliseconds timeout) {
  if (base::diag::Tracing()) {
    // A run builds several clients, mostly for the same endpoint.
    static std::string last;
    // Only a change of endpoint is traced: clients for A, A, B, A give three lines, not four.
    if (base_url != last) {
      last = base_url;
      base::diag::Trace("endpoint: " +
                        (base_url.empty() ? std::string("(empty)") : MaskURL(base_url)));
    }
  }
  return Client(std::move(base_url), std::move(api_key), std::make_shared<HttpClient>(timeout),
                RetriesFromEnvironment().value_or(0));
}

// A missing Retry-After and an empty one both come out as "", so readers have one case to handle.
FailedReply FailedReplyOf(const Response& reply) {
  return FailedReply{.status = reply.status,
                     .retry_after = std::string(reply.headers.Get("Retry-After").value_or(""))};
}

std::string PathSegment(std::string_view id) {
  // Dots pass the loop below unchanged, so these two ids are handled first: a reader that resolves
  // dot segments would turn /api/v1/apps/../database into /api/v1/database.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    // Unsigned, because a negative char would give a negative index into kHex. The two bytes of
    // U+00E9, 0xC3 and 0xA9, become "%C3%A9", and "a/b" becomes "a%2Fb".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string AppPath(std::string_view app_id, std::string_view rest) {
  std::string path = "/api/v1/apps/" + PathSegment(app_id);
  // `rest` is appended unescaped, so it must bring its own leading slash: ("a b", "/build") gives
  // /api/v1/apps/a%20b/build.
  path += rest;
  return path;
}

std::string TaskPath(std::string_view task_id) { return "/api/v1/tasks/" + PathSegment(task_id); }

Result<APIResponse> Client::doWithHeaders(const std::string& method, const std::string& path,
                                          const std::optional<json::Object>& body,
                                          const HeaderMap& headers) {
  // A lost reply does not show whether the platform acted, so sending a POST or DELETE again could
  // act twice. The comparison is exact: the method must be spelled "GET" to count as safe.
  const Repeat repeat = method == "GET" ? Repeat::kSafe : Repeat::kIfNeverSent;
  Attempts attempts(retries_, repeat);
  while (true) {
    // Made anew for each attempt, so that the status of an earlier reply is not taken for that of
    // a later attempt that got none.
    FailedReply failed;
    auto reply = SendOnce(method, path, body, headers, &failed);
    if (reply ||
        !attempts.Again(method + " " + path, reply.error(), failed.status, failed.retry_after)) {
      return reply;
    }
  }
}

Result<APIResponse> Client::SendOnce(const std::string& method, const std::string& path,
                                     const std::optional<json::Object>& body,
                                     const HeaderMap& headers, FailedReply* failed) {
  Request request;
  request.method = method;
  request.url = BaseURL + path;
  // Checked before anything is sent; `failed` is left untouched on this path.
  if (auto checked = CheckURLText(request.url); !checked) {
    return Fail(Error::Wrap("create request", std::move(checked.error())));
  }
  if (body) request.body = json::Write(*body);
  request.headers.Set("Content-Type", "application/json");
  if (!APIKey.empty()) request.headers.Set("X-API-Key", APIKey);
  for (const auto& [name, value] : headers) {
    if (!value.empty()) request.headers.Set(name, value);
  }

  Result<Response> response = HTTPClient->Do(request);
  if (!response) {
    // Both returns leave `failed` as the caller set it, so doWithHeaders sees status 0 here. The
    // kind is tested first because wrapping moves the cause away.
    Error& cause = response.error();
    if (cause.Is(kReadFailed)) return Fail(Error::Wrap("read response", std::move(cause)));
    return Fail(Error::Wrap("request failed", std::move(cause)));
  }

  APIResponse envelope;
  auto read = json::Read(response->body, envelope);
  // Filled for an unreadable body too: a 502 with an HTML page still hands its status and
  // Retry-After to the retry decision. It must come before the returns below.
  if (failed != nullptr && !(read && envelope.Success)) *failed = FailedReplyOf(*response);
  if (!read) {
    // The cause's message sits in the middle of the text, so the whole text is built before the
    // cause is moved into the new error.
    std::string text = "parse response: " + read.error().message() +
                       " (status: " + std::to_string(response->status) +
                       ", body: " + response->body + ")";
    return Fail(Error::WithCause(std::move(text), std::move(read.error())));
  }
  if (envelope.Success) return envelope;
  // The platform's own error goes before the status; a 404 whose envelope has no error object ends
  // as "request failed with status 404".
  if (envelope.Error) return Fail("[" + envelope.Error->Code + "] " + envelope.Error->Message);
  return Fail("request failed with status " + std::to_string(response->status));
}

Result<APIResponse> Client::Do(const std::string& method, const std::string& path,
                               const std::optional<json::Object>& body) {
  return doWithHeaders(method, path, body, {});
}

Result<APIResponse> Client::Get(const std::string& path) { return Do("GET", path, std::nullopt); }

Result<APIResponse> Client::Post(const std::string& path, const std::optional<json::Object>& body) {
  return Do("POST", path, body);
}

Result<APIResponse> Client::Delete(const std::string& path,
                                   const std::optional<json::Object>& body) {
  return Do("DELETE", path, body);
}

namespace {

// The data of a successful reply, or the call's error unchanged.
Result<std::string> DataOf(Result<APIResponse> reply) {
  if (!reply) return Fail(std::move(reply.error()));
  return std::move(reply->Data);
}

}  // namespace

Result<std::string> Client::GetDatabase(const std::string& app_id) {
  return DataOf(Post(AppPath(app_id, "/database"), std::nullopt));
}

// Same path as GetDatabase, but as a GET, so a failed call counts as safe to repeat while the POST
// does not.
Result<std::string> Client::GetDatabaseReadOnly(const std::string& app_id) {
  return DataOf(Get(AppPath(app_id, "/database")));
}

Result<std::string> Client::BuildImage(const std::string& app_id, const std::string& oss_key,
                                       const std::string& tag) {
  return DataOf(Post(AppPath(app_id, "/build"), json::Object{{"oss_key", oss_key}, {"tag", tag}}));
}

Result<std::string> Client::GetTaskStatus(const std::string& task_id) {
  return DataOf(Get(TaskPath(task_id)));
}

Result<std::string> Client::RequestUploadURL(const std::string& app_id, FailedReply* failed) {
  // retries() plays no part here; the caller gets the outcome of this one attempt in `failed`.
  return DataOf(SendOnce("POST", AppPath(app_id, "/upload-url"), std::nullopt, {}, failed));
}

Result<std::string> Client::DeployFrontend(const std::string& app_id, const std::string& build_cmd,
                                           const std::string& oss_key,
                                           const std::string& output_dir) {
  // All three keys are sent even when a value is empty.
  json::Object body{{"build_cmd", build_cmd}, {"oss_key", oss_key}, {"output_dir", output_dir}};
  return DataOf(Post(AppPath(app_id, "/deploy/frontend"), body));
}

Result<std::string> Client::DeployBackend(const std::string& app_id, const json::Object& env_vars,
                                          const std::string& image, std::int64_t port) {
  json::Object body{{"env_vars", env_vars}, {"image", image}, {"port", port}};
  return DataOf(Post(AppPath(app_id, "/deploy/backend"), body));
}

Result<std::string> Client::ListDeployments(const std::string& app_id) {
  return DataOf(Get(AppPath(app_id, "/deployments")));
}

Result<void> Client::DeleteApp(const std::string& app_id, const std::string& password) {
  // The password travels in the body, which keeps it out of the path and so out of the "METHOD
  // path" text given to Attempts. The reply's data is dropped.
  auto reply = Delete(AppPath(app_id), json::Object{{"password", password}});
  if (!reply) return Fail(std::move(reply.error()));
  return {};
}

}  // namespace skyvane::client
