// Sign-in, API-key fetch and key check: the calls of the sign-in flow.
#include <string>
#include <string_view>

#include "client/client.h"

namespace skyvane::client {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;

Result<std::string> Client::Login(const std::string& email, const std::string& password) {
  auto reply =
      Do("POST", "/api/v1/auth/login", json::Object{{"email", email}, {"password", password}});
  if (!reply) return Fail(std::move(reply.error()));
  loginData data;
  if (auto read = json::Read(reply->Data, data); !read) {
    return Fail(Error::Wrap("parse login response", std::move(read.error())));
  }
  if (data.AccessToken.empty()) return Fail("login response missing access_token");
  return data.AccessToken;
}

Result<std::string> Client::FetchAPIKeyWithJWT(const std::string& access_token) {
  auto reply = doWithHeaders("GET", "/api/v1/settings/openai", std::nullopt,
                             {{"Authorization", "Bearer " + access_token}});
  if (!reply) return Fail(std::move(reply.error()));
  openAIConfigData data;
  if (auto read = json::Read(reply->Data, data); !read) {
    return Fail(Error::Wrap("parse settings/openai response", std::move(read.error())));
  }
  if (data.APIKey.empty()) return Fail("API key not found for user (empty api_key)");
  // Such a key could never be sent in its header: saved, it would fail every
  // later run before the platform could ask for a new sign-in.
  if (data.APIKey.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail("API key from the platform holds a line break or NUL and cannot be used");
  }
  return data.APIKey;
}

Result<void> Client::ValidateAPIKey() {
  auto reply = Get("/api/v1/settings/models");
  if (!reply) return Fail(std::move(reply.error()));
  return {};
}

}  // namespace skyvane::client
