/*
 * Checks that wrapping joins texts while the causes stay reachable, and that a Result holds either
 * a value or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace skyvane::base {
namespace {

// Is() compares addresses, so these are two kinds because they are two objects; their names play
// no part.
const ErrorKind kTestKind{"test"};
const ErrorKind kOtherKind{"other"};

TEST(ErrorTest, WrapJoinsTextsAndKeepsCause) {
  Error inner("disk full", &kTestKind);
  // The kind sits two links below `outer`, so Is() has to walk the whole chain to find it.
  Error outer = Error::Wrap("failed to upload", Error::Wrap("upload to OSS", inner));
  EXPECT_EQ(outer.message(), "failed to upload: upload to OSS: disk full");
  EXPECT_TRUE(outer.Is(kTestKind));
  EXPECT_FALSE(outer.Is(kOtherKind));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "upload to OSS: disk full");
  // Wrap doesn't copy the kind upwards: kind() tells only of the outermost error.
  EXPECT_EQ(outer.kind(), nullptr);
}

TEST(ErrorTest, WithCauseKeepsOwnText) {
  Error e = Error::WithCause("[UNAUTHORIZED] bad key", Error("x", &kOtherKind));
  EXPECT_EQ(e.message(), "[UNAUTHORIZED] bad key");
  EXPECT_TRUE(e.Is(kOtherKind));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto ok = []() -> Result<int> { return 7; }();
  auto bad = []() -> Result<int> { return Fail("nope"); }();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace skyvane::base
