/*
 * Brings a fake platform and a command environment into a matching signed-in state, then lets
 * tests filter the fake's request log and check a failed run's error text.
 */
#include "support/signed_in.h"

namespace skyvane::test {

void SignIn(test::FakePlatform& fake, CliEnv& env) {
  fake.EnablePlatform();
  fake.AddAccount({.email = "a@b", .password = "p", .api_key = "k", .access_token = "t"});
  env.SetEndpoint(fake.BaseURL());
  env.SetKey("k");
}

std::vector<test::RecordedRequest> RequestsTo(const test::FakePlatform& fake,
                                              const std::string& method,
                                              const std::string& target) {
  std::vector<test::RecordedRequest> found;
  for (auto& r : fake.Requests()) {
    // The target must match exactly, query string included.
    if (r.method == method && r.target == target) found.push_back(r);
  }
  return found;
}

std::vector<std::string> Bodies(const test::FakePlatform& fake, const std::string& method,
                                const std::string& target) {
  std::vector<std::string> bodies;
  for (auto& r : RequestsTo(fake, method, target)) bodies.push_back(r.body);
  return bodies;
}

bool FailedWith(const ProcessResult& r, const std::string& msg) {
  // For the message "x", standard error must start with "Error: x\n" and end with "\nx\n", so the
  // first line alone does not pass.
  return r.exit_code == 1 && r.err.starts_with("Error: " + msg + "\n") &&
         r.err.ends_with("\n" + msg + "\n");
}

}  // namespace skyvane::test
