// The platform API client: one request routine that every call goes
// through, the reply envelope, and the typed operations.
#ifndef SKYVANE_CLIENT_CLIENT_H_
#define SKYVANE_CLIENT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_records.h"
#include "base/json_writer.h"
#include "client/transport.h"

namespace skyvane::client {

// The error object of a reply.
struct ErrorInfo {
  std::string Code;
  std::string Message;
  void DeclareFields(base::json::Fields& f) { f.Text("code", &Code).Text("message", &Message); }
};

// The envelope of every reply.
struct APIResponse {
  bool Success = false;
  // The exact bytes of the `data` member: empty when absent, "null" when null.
  std::string Data;
  std::optional<ErrorInfo> Error;
  void DeclareFields(base::json::Fields& f) {
    f.Bool("success", &Success).Raw("data", &Data).Record("error", &Error);
  }
};

// The data of the sign-in reply.
struct loginData {
  std::string AccessToken;
  void DeclareFields(base::json::Fields& f) { f.Text("access_token", &AccessToken); }
};

// The data of the API key reply.
struct openAIConfigData {
  std::string APIKey;
  void DeclareFields(base::json::Fields& f) { f.Text("api_key", &APIKey); }
};

// What came back with a call that failed although a reply arrived (its
// envelope no success): the reply's status and its Retry-After ("" when
// none). Status 0: no reply arrived.
struct FailedReply {
  int status = 0;
  std::string retry_after;
};

// The status and Retry-After of `reply`.
FailedReply FailedReplyOf(const Response& reply);

// What a call carries: the API base URL, the key and the HTTP client whose
// connections the calls of one operation share.
class Client {
 public:
  // Extra request headers; entries with an empty value are not sent.
  using HeaderMap = std::map<std::string, std::string>;

  // `retries`: how many times a failed call may be sent again (retry.h).
  Client(std::string base_url, std::string api_key, std::shared_ptr<HttpClient> http,
         int retries = 0)
      : BaseURL(std::move(base_url)),
        APIKey(std::move(api_key)),
        HTTPClient(std::move(http)),
        retries_(retries) {}

  const std::string BaseURL;
  const std::string APIKey;  // may be empty: then no X-API-Key header is sent
  const std::shared_ptr<HttpClient> HTTPClient;

  // Sends METHOD BaseURL+path (a plain concatenation) with the JSON body when
  // given (a POST without one sends Content-Length: 0), Content-Type:
  // application/json, X-API-Key when there is a key, then `headers`. Returns
  // the envelope when its `success` is true, whatever the HTTP status;
  // otherwise one of:
  //   "create request: %w"        the joined text is not a usable URL
  //   "request failed: %w"        sending failed (kRequestFailed cause)
  //   "read response: %w"         reading the body failed
  //   "parse response: %w (status: %d, body: %s)"
  //   "[CODE] MESSAGE"            the platform's error (wraps nothing)
  //   "request failed with status %d"
  // With retries(), a failed call is sent again as retry.h says: a GET as
  // kSafe, any other method only when it never left (kIfNeverSent); the
  // error is then the last attempt's.
  base::Result<APIResponse> doWithHeaders(const std::string& method, const std::string& path,
                                          const std::optional<base::json::Object>& body,
                                          const HeaderMap& headers);
  // One attempt of doWithHeaders, never repeated; a failure that came with a
  // reply leaves its status and Retry-After in `failed`.
  base::Result<APIResponse> SendOnce(const std::string& method, const std::string& path,
                                     const std::optional<base::json::Object>& body,
                                     const HeaderMap& headers, FailedReply* failed);
  base::Result<APIResponse> Do(const std::string& method, const std::string& path,
                               const std::optional<base::json::Object>& body);
  base::Result<APIResponse> Get(const std::string& path);
  base::Result<APIResponse> Post(const std::string& path,
                                 const std::optional<base::json::Object>& body);
  base::Result<APIResponse> Delete(const std::string& path,
                                   const std::optional<base::json::Object>& body);

  // Sign-in with e-mail and password; the access token, never empty.
  base::Result<std::string> Login(const std::string& email, const std::string& password);
  // The account's API key, fetched with the access token; never empty, and
  // never holding a line break or NUL, which no header can carry.
  base::Result<std::string> FetchAPIKeyWithJWT(const std::string& access_token);
  // Success when the platform accepts this client's key.
  base::Result<void> ValidateAPIKey();

  // The reply's data undecoded (possibly empty, or "null").
  base::Result<std::string> GetDatabase(const std::string& app_id);
  base::Result<std::string> GetDatabaseReadOnly(const std::string& app_id);
  base::Result<std::string> BuildImage(const std::string& app_id, const std::string& oss_key,
                                       const std::string& tag);
  base::Result<std::string> GetTaskStatus(const std::string& task_id);
  // Where to put an archive: the data of POST /apps/ID/upload-url, asked
  // once (SendOnce): the upload repeats its steps as a whole, so that each
  // attempt has a fresh URL.
  base::Result<std::string> RequestUploadURL(const std::string& app_id, FailedReply* failed);
  // Starts a deploy of an uploaded archive or of an image; the data of the
  // reply names the task.
  base::Result<std::string> DeployFrontend(const std::string& app_id, const std::string& build_cmd,
                                           const std::string& oss_key,
                                           const std::string& output_dir);
  base::Result<std::string> DeployBackend(const std::string& app_id,
                                          const base::json::Object& env_vars,
                                          const std::string& image, std::int64_t port);
  // The app's deployments, a JSON list.
  base::Result<std::string> ListDeployments(const std::string& app_id);
  // Deletes the app, confirmed by the account password.
  base::Result<void> DeleteApp(const std::string& app_id, const std::string& password);

  // How many times a failed call may be sent again; 0: each call once.
  int retries() const { return retries_; }

 private:
  int retries_;
};

// `id`, an app or task id, as one segment of an API path: every byte other
// than A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex of the byte, so a
// UTF-8 character becomes one %XX per byte), and an id that is exactly "."
// or ".." is written whole as "%2E" or "%2E%2E". No id can then reach
// another route, a query or a fragment, and an id made of those characters
// only is sent as it is.
std::string PathSegment(std::string_view id);

// "/api/v1/apps/" + PathSegment(app_id) + rest, and
// "/api/v1/tasks/" + PathSegment(task_id): every path that names an app or a
// task is built by these two.
std::string AppPath(std::string_view app_id, std::string_view rest = "");
std::string TaskPath(std::string_view task_id);

// A client for BaseURL `base_url` and key `api_key` with its own HTTP client
// limited to `timeout` per call (kAPICallTimeout unless a test says
// otherwise), each attempt, and with the retries SKYVANE_RETRIES asks for (0
// when it is unset or malformed: the commands refuse a malformed value before
// they make a client).
Client New(std::string base_url, std::string api_key,
           std::chrono::milliseconds timeout = kAPICallTimeout);

}  // namespace skyvane::client

#endif  // SKYVANE_CLIENT_CLIENT_H_
