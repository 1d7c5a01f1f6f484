// gtest comes before Xlib, whose macros (None, Bool) break its headers.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <string>
#include <vector>

#include "base/log.h"
#include "support/xvfb.h"
#include "x11/connection.h"
#include "x11/error_trap.h"

namespace qv::x11 {
namespace {

// Checks that an ErrorTrap catches and names an X error, that an untrapped error becomes one log
// line without ending the process or marking the connection lost, and that a display that cannot
// be opened is reported by name.
TEST(X11Connection, TrapsErrorsAndLogsTheUntrappedOnesInsteadOfExiting) {
  auto x = test::Xvfb::Start(64, 48);
  ASSERT_TRUE(x) << x.error().message();
  auto conn = Connection::Open((*x)->display());
  ASSERT_TRUE(conn) << conn.error().message();
  Display* dpy = (*conn)->display();
  const Window bogus = 0x3fffff0;
  auto geometry = [&] {
    Window root;
    int xy;
    unsigned u;
    XGetGeometry(dpy, bogus, &root, &xy, &xy, &u, &u, &u, &u);
  };

  {
    ErrorTrap trap(dpy);
    geometry();
    // Xlib delivers errors asynchronously, so XSync waits for the server's reply before the trap
    // is checked or destroyed.
    XSync(dpy, False);
    EXPECT_TRUE(trap.caught());
    EXPECT_EQ(trap.code(), BadDrawable);
    EXPECT_NE(trap.Describe().find("BadDrawable"), std::string::npos) << trap.Describe();
  }

  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  geometry();
  XSync(dpy, False);
  log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // Error 9 is BadDrawable in the core protocol; 14.0 gives the failing request's major and minor
  // opcodes.
  EXPECT_NE(lines[0].find("x11: X error 9 on request 14.0 to \"" + (*x)->display() + "\""), std::string::npos)
      << lines[0];
  EXPECT_FALSE((*conn)->lost());
}

TEST(X11Connection, ReportsDisplaysItCannotOpen) {
  // The test expects nothing to be serving display 65001.
  auto missing = Connection::Open(":65001");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot open display \":65001\"");
}

}  // namespace
}  // namespace qv::x11
