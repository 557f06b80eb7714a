// Sign-in and keys: the password check behind an access token, the API key
// fetched with it, and the key check.
#include <algorithm>
#include <string>

#include "api.h"
#include "clock.h"
#include "crypto.h"
#include "server.h"

namespace skyvane::emulator {

namespace json = base::json;

namespace {

// Used for unknown accounts only. It must match the count Emulator::Create gives accounts, or the
// time of a refusal would differ between known and unknown addresses.
constexpr int kPasswordIterations = 100000;
constexpr std::int64_t kTokenLifetimeS = 15 * 60;

}  // namespace

// The longest wait among the keys counts. Pruning first means that failures still listed lie
// inside the window, so a key at its limit yields at least one second.
std::int64_t FailureLimiter::WaitFor(std::initializer_list<std::string> keys) {
  std::lock_guard lock(mu_);
  std::int64_t now = UnixNow();
  Prune(now);
  std::int64_t wait = 0;
  for (const std::string& k : keys) {
    auto it = failures_.find(k);
    if (it != failures_.end() && static_cast<std::int64_t>(it->second.size()) >= limit_) {
      // The wait ends when the oldest failure leaves the window: with a window of 60, an oldest
      // failure at 100 and now 130, it is 30 seconds.
      wait = std::max(wait, it->second.front() + window_s_ - now);
    }
  }
  return wait;
}

void FailureLimiter::Failed(std::initializer_list<std::string> keys) {
  std::lock_guard lock(mu_);
  std::int64_t now = UnixNow();
  for (const std::string& k : keys) failures_[k].push_back(now);
}

// Needs mu_ held. Keys without recent failures are erased, so the map does not keep an entry for
// every address or e-mail ever tried.
void FailureLimiter::Prune(std::int64_t now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() + window_s_ <= now) times.pop_front();
    it = times.empty() ? failures_.erase(it) : std::next(it);
  }
}

// An unknown account and a wrong password get the same reply, and both count as a failure.
void Api::Login(Call& c, LoginBody& body) {
  const std::string& email = body.email;
  if (!AttemptAllowed(c, email)) return;
  Account account;
  bool known = false;
  {
    std::lock_guard lock(ctx_.mu);
    auto it = ctx_.state.accounts.find(email);
    if (it != ctx_.state.accounts.end()) {
      // Copied so that hashing runs outside ctx_.mu.
      account = it->second;
      known = true;
    }
  }
  // The hash is computed for unknown accounts too, so that timing does not
  // tell which e-mail addresses exist.
  std::string salt = known ? account.salt : std::string(32, '0');
  int iterations = known ? static_cast<int>(account.iterations) : kPasswordIterations;
  std::string hash = Pbkdf2Hex(body.password, salt, iterations);
  if (!known || !ConstantTimeEqual(hash, account.password_hash)) {
    AttemptFailed(c, email);
    return ReplyError(c.res, 401, "INVALID_CREDENTIALS", "invalid email or password");
  }
  std::string token = RandomHex(32);
  {
    std::lock_guard lock(ctx_.mu);
    std::int64_t now = UnixNow();
    // Expired tokens are swept at each successful sign-in. Tokens are not part of the saved state,
    // so no commit follows and a restart ends them.
    std::erase_if(ctx_.tokens, [now](const auto& t) { return t.second.expires <= now; });
    ctx_.tokens[token] = AccessToken{email, now + kTokenLifetimeS};
  }
  Reply(c.res, 200, json::Object{{"access_token", token}});
}

// Authenticated by the access token from Login rather than by an API key. Only the hash of the new
// key is stored, so this reply is the one place the key appears.
void Api::ApiKey(Call& c) {
  std::string auth = c.req.get_header_value("Authorization");
  std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
  std::string key = RandomHex(32);
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(ctx_.mu);
    auto it = token.empty() ? ctx_.tokens.end() : ctx_.tokens.find(token);
    // The expiry is checked here as well, because a token stays in the map until the next sign-in
    // sweeps it.
    if (it == ctx_.tokens.end() || it->second.expires <= UnixNow()) {
      return ReplyError(c.res, 401, "UNAUTHORIZED", "missing, invalid or expired access token");
    }
    auto account = ctx_.state.accounts.find(it->second.email);
    if (account == ctx_.state.accounts.end()) {
      return ReplyError(c.res, 401, "UNAUTHORIZED", "account no longer exists");
    }
    account->second.key_hashes.push_back(Sha256Hex(key));
    PruneLocked(ctx_);  // drops no archive
    ticket = ctx_.CommitLocked();
  }
  // The key is handed out only once its hash is on disk; otherwise a restart could forget a key
  // the client already holds.
  if (!DurableOrFail(c, ticket)) return;
  Reply(c.res, 200, json::Object{{"api_key", key}});
}

void Api::Models(Call& c) {
  json::Array models;
  models.emplace_back(json::Object{{"id", "emulator-small"}, {"owned_by", "skyvane-emulator"}});
  models.emplace_back(json::Object{{"id", "emulator-large"}, {"owned_by", "skyvane-emulator"}});
  Reply(c.res, 200, std::move(models));
}

bool Api::AttemptAllowed(Call& c, const std::string& email) {
  // The prefixes keep an e-mail text from sharing a counter with a client address. AttemptFailed
  // must build the same keys.
  std::int64_t wait = limiter_.WaitFor({"account " + email, "address " + c.req.remote_addr});
  if (wait <= 0) return true;
  c.res.set_header("Retry-After", std::to_string(wait));
  ReplyError(c.res, 429, "TOO_MANY_ATTEMPTS",
             "too many failed password attempts; try again in " + std::to_string(wait) + " s");
  return false;
}

void Api::AttemptFailed(Call& c, const std::string& email) {
  limiter_.Failed({"account " + email, "address " + c.req.remote_addr});
}

}  // namespace skyvane::emulator
