#include "base/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/scoped_env.h"

namespace skyvane::base {
namespace {

TEST(PathsTest, StateDirectory) {
  static const struct {
    const char* name;
    const char* home;
    const char* dir;
    const char* want;  // nullptr: "$HOME is not defined"
  } kCases[] = {
      {"default", "/h", nullptr, "/h/.skyvane"},
      {"home with slash", "/h/", nullptr, "/h/.skyvane"},
      {"empty is unset", "/h", "", "/h/.skyvane"},
      {"named", "/h", "/etc/sv", "/etc/sv"},
      {"trailing slashes", "/h", "/etc/sv//", "/etc/sv"},
      {"root", "/h", "/", "/"},
      {"relative", "/h", "conf", "conf"},
      {"no home needed", nullptr, "/etc/sv", "/etc/sv"},
      {"no home", nullptr, nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    test::ScopedEnv env;
    env.Put("HOME", c.home);
    env.Put(kConfigDirEnvVar, c.dir);
    Result<std::string> got = StateDir();
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "$HOME is not defined") << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(*StateFilePath("config.yaml"), std::string(c.want) + "/config.yaml") << c.name;
  }
}

}  // namespace
}  // namespace skyvane::base
