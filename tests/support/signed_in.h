// What the command tests share: a user signed in to a fake platform (platform
// mode, one account, the configuration naming it, its key stored), and small
// readers of the fake's request log and of a failed run's report.
#ifndef SKYVANE_TESTS_SUPPORT_SIGNED_IN_H_
#define SKYVANE_TESTS_SUPPORT_SIGNED_IN_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_env.h"
#include "support/fake_platform.h"
#include "support/files.h"

namespace skyvane::test {

// Signs `env` in to `fake` with the key "k".
void SignIn(test::FakePlatform& fake, CliEnv& env);

class SignedInTest : public ::testing::Test {
 protected:
  void SetUp() override { SignIn(fake_, env_); }
  test::FakePlatform fake_;
  CliEnv env_;
};

// The requests with this method and target, and their bodies, in order.
std::vector<test::RecordedRequest> RequestsTo(const test::FakePlatform& fake,
                                              const std::string& method, const std::string& target);
std::vector<std::string> Bodies(const test::FakePlatform& fake, const std::string& method,
                                const std::string& target);

// A failed run reports "Error: MSG", the usage, and MSG again at the end.
bool FailedWith(const ProcessResult& r, const std::string& msg);

}  // namespace skyvane::test

#endif  // SKYVANE_TESTS_SUPPORT_SIGNED_IN_H_
