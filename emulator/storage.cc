/*
 * Issues signed upload URLs and carries out the PUT each one permits, with the object table in
 * ctx.state, guarded by ctx.mu, linking the two halves. Api::UploadUrl records a slot and hands
 * out its URL only once that record is saved. HandleStoragePut recomputes the signature, claims
 * the slot, then streams the body without holding the lock. It takes the lock again to rename the
 * file and mark the slot uploaded. Both commit under the lock and wait for the returned ticket
 * after releasing it.
 */
#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "api.h"
#include "base/files.h"
#include "clock.h"
#include "crypto.h"
#include "fs_util.h"
#include "server.h"

namespace skyvane::emulator {

namespace json = base::json;

// Code and message go into the XML unescaped, so they must not contain markup characters; the
// handler below passes literals.
void ReplyStorageError(httplib::Response& res, int status, std::string_view code,
                       std::string_view message) {
  res.status = status;
  res.set_header("Connection", "close");
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>";
  body += code;
  body += "</Code><Message>";
  body += message;
  body += "</Message></Error>";
  res.set_content(body, "application/xml");
}

// Newlines separate the fields, so the signed text for key a.zip and expiry 1700 is "PUT", "a.zip"
// and "1700" on three lines. Issuing and checking both go through here and must keep the same
// layout.
std::string SignUpload(const std::string& key, std::string_view method, std::string_view object_key,
                       std::int64_t expires) {
  std::string text(method);
  text += '\n';
  text += object_key;
  text += '\n';
  text += std::to_string(expires);
  return HmacSha256Hex(key, text);
}

std::string UploadUrl(const Context& ctx, const std::string& object_key, std::int64_t expires) {
  return ctx.base_url + "/storage/" + object_key + "?expires=" + std::to_string(expires) +
         "&signature=" + SignUpload(ctx.signing_key, "PUT", object_key, expires);
}

void HandleStoragePut(Context& ctx, const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* reader) {
  if (req.method != "PUT") {
    return ReplyStorageError(res, 405, "MethodNotAllowed",
                             "The specified method is not allowed against this resource.");
  }
  // sizeof counts the terminating NUL, hence the minus one: 9 characters are cut, and
  // "/storage/apps/x" gives "apps/x". A path no longer than the prefix gives an empty key.
  constexpr std::size_t kPrefix = sizeof("/storage/") - 1;
  std::string key = req.path.size() > kPrefix ? req.path.substr(kPrefix) : std::string();
  std::string expires = req.get_param_value("expires");
  std::string signature = req.get_param_value("signature");
  std::int64_t expiry = 0;
  auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), expiry);
  bool expires_ok = !expires.empty() && ec == std::errc() && end == expires.data() + expires.size();
  // The signature covers the parsed number, not its spelling, so "007" would match a signature
  // made for 7. Formatting the number again and comparing rejects such variants.
  if (!expires_ok || signature.empty() ||
      !ConstantTimeEqual(signature, SignUpload(ctx.signing_key, "PUT", key, expiry)) ||
      std::to_string(expiry) != expires) {
    return ReplyStorageError(res, 403, "SignatureDoesNotMatch",
                             "The request signature we calculated does not match the "
                             "signature you provided.");
  }
  // Checked after the signature, so an altered expiry gets the signature error instead. A URL
  // still works during the second equal to its expiry.
  if (expiry < UnixNow()) return ReplyStorageError(res, 403, "AccessDenied", "Request has expired");
  std::string file;
  {
    std::lock_guard lock(ctx.mu);
    auto it = ctx.state.objects.find(key);
    if (it == ctx.state.objects.end()) {
      return ReplyStorageError(res, 403, "AccessDenied", "The upload slot no longer exists");
    }
    if (it->second.uploaded || ctx.uploads_in_progress.count(key) != 0) {
      return ReplyStorageError(res, 403, "AccessDenied", "This upload URL has already been used");
    }
    // Checked and claimed under one lock, so of two simultaneous PUTs for a key only one gets past
    // this point.
    ctx.uploads_in_progress.insert(key);
    file = it->second.file;
  }
  // Every way out, a thrown one included, frees the slot and removes the
  // temporary file unless it became the object.
  struct Cleanup {
    Context& ctx;
    const std::string& key;
    std::string tmp;
    ~Cleanup() {
      if (!tmp.empty()) unlink(tmp.c_str());
      // Takes ctx.mu itself, so it must run with the lock released. The handler's guards live in
      // inner blocks and are gone by then, even on an early return.
      std::lock_guard lock(ctx.mu);
      ctx.uploads_in_progress.erase(key);
    }
  } cleanup{ctx, key, {}};
  std::uint64_t max = static_cast<std::uint64_t>(ctx.options.max_upload_mb) << 20;
  std::string length = req.get_header_value("Content-Length");
  // An early refusal based on the declared length only; the receiver below counts the bytes that
  // really arrive, which also covers a body sent without this header.
  if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > max) {
    return ReplyStorageError(res, 413, "EntityTooLarge",
                             "Your proposed upload exceeds the maximum allowed size");
  }
  // Created in the same directory as the final file, so the later rename stays within one
  // directory.
  std::string tmp = ctx.objects_dir + "/.upload-" + RandomHex(8);
  base::UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return ReplyStorageError(res, 500, "InternalError", "The emulator could not store the object");
  }
  // Set only after the exclusive open succeeded, so cleanup never unlinks a file this request did
  // not create.
  cleanup.tmp = tmp;
  std::uint64_t total = 0;
  bool too_large = false;
  bool write_failed = false;
  bool read = true;
  if (reader != nullptr) {
    try {
      // A multipart body makes the reader call a receiver this handler does
      // not give; the body is then refused like a broken one.
      read = (*reader)([&](const char* data, std::size_t len) {
        // Counted before writing, so the chunk that crosses the limit is not stored. With a limit
        // of 1 MB, 1048576 bytes pass and one more is refused.
        total += len;
        if (total > max) {
          too_large = true;
          return false;
        }
        if (base::WriteAll(fd.get(), std::string_view(data, len)) != 0) {
          write_failed = true;
          return false;
        }
        return true;
      });
    } catch (const std::exception&) {
      read = false;
    }
  }
  // The data is synced and the descriptor closed before the rename, so the final name never refers
  // to a partly received body.
  bool complete = read && !too_large && !write_failed && fsync(fd.get()) == 0 && fd.Close() == 0;
  if (!complete) {
    if (too_large || res.status == 413) {
      return ReplyStorageError(res, 413, "EntityTooLarge",
                               "Your proposed upload exceeds the maximum allowed size");
    }
    return ReplyStorageError(res, write_failed ? 500 : 400, "IncompleteBody",
                             "The object was not received completely");
  }
  std::string final_path = ctx.objects_dir + "/" + file;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(ctx.mu);
    ctx.uploads_in_progress.erase(key);
    auto it = ctx.state.objects.find(key);
    // The slot is looked up again because the lock was free during the transfer. If it is gone,
    // the rename is skipped and cleanup removes the temporary file.
    if (it == ctx.state.objects.end() || rename(tmp.c_str(), final_path.c_str()) != 0) {
      return ReplyStorageError(res, 500, "InternalError",
                               "The emulator could not store the object");
    }
    cleanup.tmp.clear();
    SyncDir(ctx.objects_dir);
    it->second.uploaded = true;
    ticket = ctx.CommitLocked();
  }
  if (!ctx.Durable(ticket)) {
    std::lock_guard lock(ctx.mu);
    // The wait ran without the lock, so the entry may have disappeared and is searched for anew
    // rather than reusing the old iterator.
    if (auto it = ctx.state.objects.find(key); it != ctx.state.objects.end()) {
      it->second.uploaded = false;
      (void)ctx.CommitLocked();
    }
    unlink(final_path.c_str());
    return ReplyStorageError(res, 500, "InternalError", "The emulator could not save its state");
  }
  res.status = 200;
}

void Api::UploadUrl(Call& c) {
  const std::string& app = c.args[0];
  std::string name = RandomHex(16);
  std::string key = "apps/" + app + "/sources/" + name + ".zip";
  std::int64_t expiry = UnixNow() + ctx_.options.upload_url_ttl_s;
  std::vector<std::string> dropped;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(ctx_.mu);
    if (!AppOfLocked(c, c.email, app, true)) return;
    // Pruning comes before the insertion, so this call cannot drop the slot it is about to add.
    dropped = PruneLocked(ctx_);
    StoredObject& o = ctx_.state.objects[key];
    o.app = app;
    o.file = name + ".zip";
    o.expiry = expiry;
    o.seq = ctx_.state.next_seq++;
    ticket = ctx_.CommitLocked();
  }
  if (!DurableOrFail(c, ticket)) return;
  // Once the state no longer names them; a failed save leaves them for
  // the next start's sweep.
  for (const std::string& path : dropped) unlink(path.c_str());
  // The qualifier is needed: inside this member, plain UploadUrl would name the method itself. The
  // expiry passed here is the one stored in the slot and returned in the reply.
  std::string url = emulator::UploadUrl(ctx_, key, expiry);
  Reply(c.res, 200, json::Object{{"upload_url", url}, {"object_key", key}, {"expiry", expiry}});
}

}  // namespace skyvane::emulator
