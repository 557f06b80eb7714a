#include "support/signed_in.h"

#include <filesystem>
#include <fstream>

namespace skyvane::test {

void SignIn(testing::FakePlatform& fake, CliEnv& env) {
  fake.EnablePlatform();
  fake.AddAccount({.email = "a@b", .password = "p", .api_key = "k", .access_token = "t"});
  env.SetEndpoint(fake.BaseURL());
  env.SetKey("k");
}

std::vector<testing::RecordedRequest> RequestsTo(const testing::FakePlatform& fake,
                                                 const std::string& method,
                                                 const std::string& target) {
  std::vector<testing::RecordedRequest> found;
  for (auto& r : fake.Requests()) {
    if (r.method == method && r.target == target) found.push_back(r);
  }
  return found;
}

std::vector<std::string> Bodies(const testing::FakePlatform& fake, const std::string& method,
                                const std::string& target) {
  std::vector<std::string> bodies;
  for (auto& r : RequestsTo(fake, method, target)) bodies.push_back(r.body);
  return bodies;
}

bool FailedWith(const ProcessResult& r, const std::string& msg) {
  return r.exit_code == 1 && r.err.starts_with("Error: " + msg + "\n") &&
         r.err.ends_with("\n" + msg + "\n");
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace skyvane::test
