#include "base/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

const Error kSentinel = Error::New("waiting for complete frame");

TEST(Error, WrapFormatsContextAndKeepsIdentity) {
  Error wrapped = Error::Wrapf(Error::Wrap("decode desktop", kSentinel), "open {}", "/tmp/x");
  EXPECT_EQ(wrapped.message(), "open /tmp/x: decode desktop: waiting for complete frame");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  // Same text, different identity.
  EXPECT_FALSE(wrapped.Is(Error::New("waiting for complete frame")));
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.message());
}

TEST(Error, JoinKeepsEveryCause) {
  Error other = Error::New("b failed");
  Error joined = Error::Join({kSentinel, other});
  EXPECT_EQ(joined.message(), "waiting for complete frame\nb failed");
  EXPECT_TRUE(joined.Is(kSentinel));
  EXPECT_TRUE(joined.Is(other));
  EXPECT_TRUE(Error::Join({other}).Is(other));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("odd");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().message(), "odd");
}

}  // namespace
}  // namespace qv
