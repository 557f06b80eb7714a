// The emulator's object storage: pre-signed upload URLs and the one PUT
// each of them allows. The upload-url route that hands them out is a
// handler of the Api (api.h), defined in storage.cc beside this.
//
// A URL names the object key, its expiry (unix seconds) and an HMAC-SHA256
// over the method, the key and the expiry, made with the data directory's
// signing key. The PUT streams the body into a temporary file below
// DATA_DIR/objects and renames it into place only when the whole body
// arrived; refusals come as XML error documents.
#ifndef SKYVANE_EMULATOR_STORAGE_H_
#define SKYVANE_EMULATOR_STORAGE_H_

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "context.h"

namespace skyvane::emulator {

// The hex signature of an upload URL for `method`, `object_key` and `expires`.
std::string SignUpload(const std::string& key, std::string_view method, std::string_view object_key,
                       std::int64_t expires);

// "http://HOST:PORT/storage/KEY?expires=...&signature=...".
std::string UploadUrl(const Context& ctx, const std::string& object_key, std::int64_t expires);

// A refusal as object storage words it: an XML error document with
// "Connection: close", since it may come before the body was read and the
// unread rest must never be taken for a request.
void ReplyStorageError(httplib::Response& res, int status, std::string_view code,
                       std::string_view message);

// Answers a request below /storage/. Only PUT is accepted; a bad or missing
// signature gives 403 SignatureDoesNotMatch, an expired URL 403
// AccessDenied "Request has expired", a used one 403 AccessDenied, a body
// over --max-upload-mb 413 EntityTooLarge. Success is 200 with no body, after
// the object's file and the state have been saved.
void HandleStoragePut(Context& ctx, const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* reader);

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_STORAGE_H_
