// The pipeline every request passes and the one route table of the API.
// The handlers are the Api's (api.h), defined by resource beside this.
#include "server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "api.h"
#include "base/hex.h"
#include "base/json_reader.h"
#include "base/json_records.h"
#include "base/json_writer.h"
#include "clock.h"
#include "crypto.h"
#include "front.h"
#include "storage.h"
#include "tasks.h"

namespace skyvane::emulator {

namespace json = base::json;

void Reply(httplib::Response& res, int status, const json::Item& data) {
  res.status = status;
  res.set_content(json::Write(json::Object{{"data", data}, {"success", true}}), "application/json");
}

void ReplyError(httplib::Response& res, int status, std::string_view code,
                std::string_view message) {
  res.status = status;
  json::Object error{{"code", code}, {"message", message}};
  res.set_content(
      json::Write(json::Object{{"data", nullptr}, {"error", std::move(error)}, {"success", false}}),
      "application/json");
}

namespace {

// The names a body declares, and which of them are texts.
class FieldList {
 public:
  struct Field {
    std::string name;
    bool text;
  };
  FieldList& Text(std::string name, std::string*) { return Add(std::move(name), true); }
  FieldList& Int(std::string name, std::int64_t*) { return Add(std::move(name), false); }
  FieldList& Raw(std::string name, std::string*) { return Add(std::move(name), false); }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  FieldList& Add(std::string name, bool text) {
    fields_.push_back({std::move(name), text});
    return *this;
  }
  std::vector<Field> fields_;
};

// Reads the call's body into a `Body`, or replies with the refusal. The
// body must be a JSON object; members match fields by exact name and the
// last of repeated names counts. A text field's member that is not a string
// (null included) refuses the body, in the order the fields are declared,
// unless the body's handler checks the kinds itself.
template <typename Body>
std::optional<Body> ReadBody(Call& c) {
  auto doc = json::Document::Parse(c.body);
  if (!doc) {
    ReplyError(c.res, 400, "INVALID_JSON",
               "request body is not valid JSON: " + doc.error().message());
    return std::nullopt;
  }
  if (doc->root().kind() != json::Kind::kObject) {
    ReplyError(c.res, 400, "INVALID_JSON", "request body must be a JSON object");
    return std::nullopt;
  }
  std::map<std::string, json::Value> members;
  for (const json::Member& m : doc->root().Members()) {
    members.insert_or_assign(m.name.String(), m.value);
  }
  Body body;
  FieldList list;
  body.DeclareFields(list);
  // The members the body has fields for, once each, as the record reads them.
  std::string declared = "{";
  for (const FieldList::Field& f : list.fields()) {
    auto it = members.find(f.name);
    if (it == members.end()) continue;
    if constexpr (!requires { Body::kHandlerChecksKinds; }) {
      if (f.text && it->second.kind() != json::Kind::kString) {
        ReplyError(c.res, 400, "INVALID_ARGUMENT", "\"" + f.name + "\" must be a string");
        return std::nullopt;
      }
    }
    if (declared.size() > 1) declared += ',';
    declared += json::Quote(f.name);
    declared += ':';
    declared += it->second.raw();
  }
  declared += '}';
  // Only a member of the wrong kind can fail here, and only for a body whose
  // handler checks the kinds: its field keeps the default.
  (void)json::Read(declared, body);
  return body;
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7f) {
      out += '%';
      base::AppendHex(out, ch, 2, base::HexLetters::kUpper);
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  if (path.empty() || path[0] != '/') return out;
  for (;;) {
    std::size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

template <auto kHandler>
void Api::Run(Api& api, Call& c) {
  if constexpr (std::is_invocable_v<decltype(kHandler), Api&, Call&>) {
    (api.*kHandler)(c);
  } else {
    auto body = ReadBody<decltype(BodyOf(kHandler))>(c);
    if (body) (api.*kHandler)(c, *body);
  }
}

template <typename Serve>
void Api::Faulted(Call& c, CallKind kind, Serve serve) {
  const Fault fault = ctx_.faults->Decide(kind);
  switch (fault.type) {
    case FaultType::kNone:
      return serve();
    case FaultType::k503:
      if (fault.retry_after_s >= 0)
        c.res.set_header("Retry-After", std::to_string(fault.retry_after_s));
      if (kind == CallKind::kStorage) {
        return ReplyStorageError(c.res, 503, "ServiceUnavailable",
                                 "Service is unavailable (an injected fault)");
      }
      return ReplyError(c.res, 503, "SERVICE_UNAVAILABLE",
                        "the service is unavailable (an injected fault)");
    case FaultType::kReset:
      return ResetConnection();
    case FaultType::kDelay:
      serve();
      ctx_.faults->Hold(fault.delay_ms);
      return;
  }
}

void Api::Dispatch(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader* reader) {
  Call c{req, res, reader, {}, {}, {}};
  std::vector<std::string> seg = Segments(req.path);
  // Every body but an upload is read (and a long one drained) first, so
  // that no reply leaves unread bytes on a kept-alive connection.
  if (reader != nullptr && (seg.empty() || seg[0] != "storage") && !ReadSmallBody(c)) return;
  if (!seg.empty() && seg[0] == "storage") {
    return Faulted(c, CallKind::kStorage, [&] { HandleStoragePut(ctx_, req, res, reader); });
  }
  if (!seg.empty() && (seg[0] == "sites" || seg[0] == "services")) {
    if (req.method != "GET" && req.method != "HEAD") {
      return ReplyError(res, 405, "METHOD_NOT_ALLOWED", "method not allowed");
    }
    if (seg[0] == "sites") return Site(c, seg);
    return Service(c, seg);
  }
  if (seg.size() < 3 || seg[0] != "api" || seg[1] != "v1") {
    return ReplyError(res, 404, "NOT_FOUND", "no such path");
  }
  const Route* match = nullptr;
  bool path_known = false;
  for (const Route& r : kRoutes) {
    if (r.pattern.size() != seg.size() - 2) continue;
    std::vector<std::string> args;
    bool ok = true;
    for (std::size_t i = 0; i < r.pattern.size() && ok; ++i) {
      if (std::strcmp(r.pattern[i], "*") == 0) {
        args.push_back(seg[i + 2]);
      } else {
        ok = seg[i + 2] == r.pattern[i];
      }
    }
    if (!ok) continue;
    path_known = true;
    if (req.method == r.method) {
      match = &r;
      c.args = std::move(args);
      break;
    }
  }
  if (match == nullptr) {
    if (path_known) return ReplyError(res, 405, "METHOD_NOT_ALLOWED", "method not allowed");
    return ReplyError(res, 404, "NOT_FOUND", "no such path");
  }
  Faulted(c, match->kind, [&] {
    if (match->needs_key) {
      auto email = Authenticate(c);
      if (!email) return;
      c.email = std::move(*email);
    }
    match->run(*this, c);
  });
}

// Reads a JSON body of at most --max-body-kb; a longer one is drained
// and refused.
bool Api::ReadSmallBody(Call& c) {
  bool too_large = false;
  const std::size_t max = static_cast<std::size_t>(ctx_.options.max_body_kb) << 10;
  bool read = (*c.reader)([&](const char* data, std::size_t len) {
    if (c.body.size() + len > max) {
      too_large = true;
    } else {
      c.body.append(data, len);
    }
    return true;
  });
  if (too_large || c.res.status == 413) {
    ReplyError(c.res, 413, "PAYLOAD_TOO_LARGE",
               "request body is larger than " + SizeText(ctx_.options.max_body_kb));
    return false;
  }
  // A request without Content-Length and not chunked has no body; the
  // reader reports that as a failure.
  bool no_body = !c.req.has_header("Content-Length") && !c.req.has_header("Transfer-Encoding");
  if (!read && !(no_body && c.body.empty())) {
    ReplyError(c.res, 400, "INVALID_ARGUMENT", "request body could not be read");
    return false;
  }
  return true;
}

// The account of the request's API key, or empty after replying.
std::optional<std::string> Api::Authenticate(Call& c) {
  std::string key = c.req.get_header_value("X-API-Key");
  if (!key.empty()) {
    std::string hash = Sha256Hex(key);
    std::lock_guard lock(ctx_.mu);
    for (auto& [email, account] : ctx_.state.accounts) {
      auto& keys = account.key_hashes;
      for (auto h = keys.begin(); h != keys.end(); ++h) {
        if (!ConstantTimeEqual(*h, hash)) continue;
        // Keys are kept in the order of their last use (in memory until
        // the next save), so that pruning drops the ones unused longest.
        std::rotate(h, h + 1, keys.end());
        return email;
      }
    }
  }
  ReplyError(c.res, 401, "UNAUTHORIZED", key.empty() ? "missing API key" : "invalid API key");
  return std::nullopt;
}

// Waits, not under ctx_.mu, until the change of `ticket` is on disk. False
// after replying.
bool Api::DurableOrFail(Call& c, std::uint64_t ticket) {
  if (auto ok = ctx_.Durable(ticket); !ok) {
    ReplyError(c.res, 500, "INTERNAL", "the emulator could not save its state");
    return false;
  }
  return true;
}

// The sign-in routes authenticate by password and by access token.
const std::vector<Api::Route> Api::kRoutes = {
    {"POST", {"auth", "login"}, false, CallKind::kAuth, &Run<&Api::Login>},
    {"GET", {"settings", "openai"}, false, CallKind::kAuth, &Run<&Api::ApiKey>},
    {"GET", {"settings", "models"}, true, CallKind::kAuth, &Run<&Api::Models>},
    {"POST", {"apps", "*", "upload-url"}, true, CallKind::kUploadUrl, &Run<&Api::UploadUrl>},
    {"POST", {"apps", "*", "build"}, true, CallKind::kStart, &Run<&Api::Build>},
    {"POST",
     {"apps", "*", "deploy", "frontend"},
     true,
     CallKind::kStart,
     &Run<&Api::DeployFrontend>},
    {"POST", {"apps", "*", "deploy", "backend"}, true, CallKind::kStart, &Run<&Api::DeployBackend>},
    {"GET", {"tasks", "*"}, true, CallKind::kStatus, &Run<&Api::TaskStatus>},
    {"GET", {"apps", "*", "deployments"}, true, CallKind::kDeployments, &Run<&Api::Deployments>},
    {"POST", {"apps", "*", "database"}, true, CallKind::kDatabase, &Run<&Api::DatabaseGetOrCreate>},
    {"GET", {"apps", "*", "database"}, true, CallKind::kDatabase, &Run<&Api::DatabaseGet>},
    {"DELETE", {"apps", "*"}, true, CallKind::kDelete, &Run<&Api::DeleteApp>},
};

std::vector<std::string> ForgetAppLocked(Context& ctx, const std::string& app) {
  std::vector<std::string> paths;
  auto it = ctx.state.apps.find(app);
  if (it == ctx.state.apps.end()) return paths;
  if (!it->second.site.empty()) {
    paths.push_back(ctx.sites_dir + "/" + it->second.site.substr(0, it->second.site.find('/')));
  }
  for (auto o = ctx.state.objects.begin(); o != ctx.state.objects.end();) {
    if (o->second.app == app) {
      paths.push_back(ctx.objects_dir + "/" + o->second.file);
      o = ctx.state.objects.erase(o);
    } else {
      ++o;
    }
  }
  std::erase_if(ctx.state.deployments, [&](const Deployment& d) { return d.app == app; });
  ctx.state.databases.erase(app);
  ctx.state.apps.erase(it);
  return paths;
}

std::vector<std::string> PruneLocked(Context& ctx) {
  PruneLimits limits{ctx.options.keep_per_app, ctx.options.max_keys, {}};
  if (ctx.options.api_key) limits.fixed_key_hash = Sha256Hex(*ctx.options.api_key);
  std::vector<std::string> paths =
      PruneState(ctx.state, limits, UnixNow(), ctx.uploads_in_progress);
  for (std::string& path : paths) path = ctx.objects_dir + "/" + path;
  return paths;
}

bool ValidAppId(std::string_view id) {
  auto alnum = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  };
  if (id.empty() || id.size() > 63 || !alnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char ch) { return alnum(ch) || ch == '.' || ch == '_' || ch == '-'; });
}

void InstallRoutes(httplib::Server& server, Context& ctx, TaskRunner& runner) {
  auto api = std::make_shared<Api>(ctx, runner);
  auto plain = [api](const httplib::Request& req, httplib::Response& res) {
    api->Dispatch(req, res, nullptr);
  };
  auto with_body = [api](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    api->Dispatch(req, res, &reader);
  };
  server.Get(".*", plain);
  server.Options(".*", plain);
  server.Post(".*", with_body);
  server.Put(".*", with_body);
  server.Patch(".*", with_body);
  server.Delete(".*", with_body);
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // A reset connection got no reply, and no status.
    std::string status = ConnectionWasReset() ? "reset" : std::to_string(res.status);
    std::string line = Escaped(req.method) + " " + Escaped(req.path) + " " + status + "\n";
    std::fputs(line.c_str(), stderr);
  });
}

}  // namespace skyvane::emulator
