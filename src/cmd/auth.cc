#include "cmd/auth.h"

#include <unistd.h>

#include <cstdlib>

#include "base/diag.h"
#include "base/line_reader.h"
#include "base/terminal.h"
#include "base/text.h"
#include "client/client.h"
#include "cmd/banner.h"
#include "cmd/root.h"
#include "commandline/completion.h"
#include "config/config.h"
#include "credential/credential.h"

namespace skyvane::cmd {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr int kStdin = STDIN_FILENO;

// The platform's answer to a key it does not accept.
constexpr std::string_view kUnauthorizedMarker = "[UNAUTHORIZED]";

// A key from the environment, for runs without a person at the keyboard.
constexpr char kAPIKeyVariable[] = "SKYVANE_API_KEY";

// The key given in the environment, trimmed, or empty when there is none.
std::string environmentAPIKey() {
  const char* value = std::getenv(kAPIKeyVariable);
  return value == nullptr ? std::string() : std::string(base::TrimSpace(value));
}

}  // namespace

bool shouldSkipAuth(const commandline::Command& command) {
  if (command.parent() == nullptr) return true;
  const std::string& name = command.name();
  // The completion request (also when called as __completeNoDesc) only lists
  // command names and flags: a shell waiting on it must get an answer at
  // once, with no key and no network, and never a prompt.
  return name == "help" || name == "version" || name == "login" ||
         name == commandline::kCompleteCommand;
}

Result<std::pair<std::string, std::string>> promptEmailPassword(std::ostream& err) {
  base::LineReader reader(kStdin);
  err << "Email: " << std::flush;
  auto email_line = reader.ReadLine();
  if (!email_line) return Fail(Error::Wrap("read email", std::move(email_line.error())));
  std::string email(base::TrimSpace(*email_line));
  if (email.empty()) return Fail("email is required");

  std::string password;
  if (base::IsTerminal(kStdin)) {
    auto typed = readPasswordHidden(err, "Password: ");
    if (!typed) return Fail(std::move(typed.error()));
    password = std::move(*typed);
  } else {
    err << "Password: " << std::flush;
    auto line = reader.ReadLine();
    if (!line) return Fail(Error::Wrap("read password", std::move(line.error())));
    password = std::string(base::TrimSpace(*line));
  }
  if (password.empty()) return Fail("password is required");
  return std::pair{std::move(email), std::move(password)};
}

Result<std::string> readPasswordHidden(std::ostream& err, std::string_view prompt) {
  // The prompt shows once echo is off, so nothing typed after it is echoed.
  auto typed = base::ReadLineNoEcho(kStdin, [&] { err << prompt << std::flush; });
  err << "\n" << std::flush;
  if (!typed) return Fail(Error::Wrap("read password", std::move(typed.error())));
  return std::string(base::TrimSpace(*typed));
}

Result<std::string> ensureAuthenticated(std::ostream& err) {
  auto cfg = config::Load();
  if (!cfg) return Fail(Error::Wrap("failed to load config", std::move(cfg.error())));
  credential::Credential cred = credential::Load().value_or(credential::Credential{});

  if (!base::TrimSpace(cred.APIKey).empty()) {
    if (base::diag::Tracing()) {
      base::diag::Trace("key: from " + credential::Path().value_or("the credential file") +
                        "; checking it with the platform");
    }
    client::Client validating = client::New(cfg->APIEndpoint, cred.APIKey);
    auto valid = validating.ValidateAPIKey();
    if (valid) return cred.APIKey;
    if (valid.error().message().find(kUnauthorizedMarker) == std::string::npos) {
      return Fail(std::move(valid.error()));
    }
    // A rejected key is cleared before prompting; a failure to do so does not
    // stop the sign-in.
    cred.APIKey.clear();
    (void)credential::Save(cred);
  }

  if (base::diag::Tracing()) {
    base::diag::Trace("key: none usable in " + credential::Path().value_or("the credential file") +
                      "; signing in");
  }
  printMarketingBanner(err);
  auto entered = promptEmailPassword(err);
  if (!entered) return Fail(std::move(entered.error()));
  auto& [email, password] = *entered;

  client::Client signin = client::New(cfg->APIEndpoint, "");
  auto token = signin.Login(email, password);
  if (!token) return Fail(Error::Wrap("login failed", std::move(token.error())));
  auto key = signin.FetchAPIKeyWithJWT(*token);
  if (!key) return Fail(Error::Wrap("failed to fetch api-key", std::move(key.error())));
  if (auto saved = credential::Save(credential::Credential{*key}); !saved) {
    return Fail(Error::Wrap("failed to save credential", std::move(saved.error())));
  }
  if (base::diag::Tracing()) {
    base::diag::Trace("key: from the sign-in, saved to " +
                      credential::Path().value_or("the credential file"));
  }
  return *key;
}

Result<std::string> validateEnvironmentAPIKey(const std::string& key) {
  auto cfg = config::Load();
  if (!cfg) return Fail(Error::Wrap("failed to load config", std::move(cfg.error())));
  auto valid = client::New(cfg->APIEndpoint, key).ValidateAPIKey();
  if (valid) return key;
  if (valid.error().message().find(kUnauthorizedMarker) == std::string::npos) {
    return Fail(std::move(valid.error()));
  }
  return Fail(Error::Wrap(std::string("the key in ") + kAPIKeyVariable + " was rejected",
                          std::move(valid.error())));
}

Result<void> AuthenticationHook(commandline::Invocation& inv) {
  if (shouldSkipAuth(inv.command)) return {};
  // A key from the environment stands alone: the credential file is neither
  // read nor changed, and a rejected key is an error, never a prompt.
  const std::string env_key = environmentAPIKey();
  if (!env_key.empty()) base::diag::Trace(std::string("key: from ") + kAPIKeyVariable);
  auto key = env_key.empty() ? ensureAuthenticated(inv.err) : validateEnvironmentAPIKey(env_key);
  if (!key) return Fail(std::move(key.error()));
  setActiveAPIKey(std::move(*key));
  return {};
}

}  // namespace skyvane::cmd
