// gtest comes before Xlib, whose macros (None, Bool) break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "support/xvfb.h"

namespace qv::test {
namespace {

TEST(Xvfb, StartsPrivateServersOfTheRequestedSize) {
  auto a = Xvfb::Start(640, 480);
  ASSERT_TRUE(a) << a.error().message();
  auto b = Xvfb::Start(320, 200);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE((*a)->display(), (*b)->display());
  Display* d = XOpenDisplay((*a)->display().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 640);
  EXPECT_EQ(DisplayHeight(d, DefaultScreen(d)), 480);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace qv::test
