// The installer's progress window on a private X server, without a window
// manager: X requests stand in for the user.
#include "desktop/qt/update_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <cstdlib>

#include "desktop/qt/qt_app.h"
#include "support/xvfb.h"
#include "x_windows.h"

namespace qv::desktop {
namespace {

// The progress window is found on the X server by this exact title.
constexpr char kTitle[] = "quvela — 正在更新";

class UpdateWindowTest : public ::testing::Test {
 protected:
  // DISPLAY is set to the private Xvfb before the Qt application is made, and ShowsWindows is
  // asserted before any test runs.
  static void SetUpTestSuite() {
    auto xvfb = test::Xvfb::Start(1024, 768);
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = xvfb->release();
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    qt_ = MakeQtApplication(QtPlatform::kDisplay).release();
    ASSERT_TRUE(ShowsWindows());
  }
  static void TearDownTestSuite() {
    delete qt_;
    delete xvfb_;
  }

  // Off the window thread: waits for the progress window to be shown or gone.
  static unsigned long Await(bool shown) { return AwaitWindowTitled(xvfb_->display(), kTitle, shown, 10'000); }

  static test::Xvfb* xvfb_;
  static QApplication* qt_;
};
test::Xvfb* UpdateWindowTest::xvfb_ = nullptr;
QApplication* UpdateWindowTest::qt_ = nullptr;

// The apply function runs while the window is up, waits to see it, and returns the case's result.
// RunUpdateWindow must pass that result back unchanged, message included, and the window must be
// gone afterwards.
TEST_F(UpdateWindowTest, ShownWhileTheUpdateRunsAndGoneWithItsResult) {
  const struct {
    const char* name;
    Result<void> result;
  } cases[] = {
      {"applied", Result<void>{}},
      {"failed", Fail(Error::New("替换程序失败：no space left on device"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool shown_during_apply = false;
    auto result = RunUpdateWindow([&]() -> Result<void> {
      shown_during_apply = Await(/*shown=*/true) != 0;
      return c.result;
    });
    EXPECT_TRUE(shown_during_apply);
    ASSERT_EQ(result.has_value(), c.result.has_value());
    if (!result) {
      EXPECT_EQ(result.error().message(), c.result.error().message());
    }
    EXPECT_EQ(Await(/*shown=*/false), 0u);
  }
}

// The test closes the window from inside the apply function. RunUpdateWindow still returns only
// after that function finishes, so finished is true and its error comes back.
TEST_F(UpdateWindowTest, ClosingTheWindowEarlyStillWaitsForTheUpdate) {
  std::atomic<bool> finished{false};
  auto result = RunUpdateWindow([&]() -> Result<void> {
    const unsigned long window = Await(/*shown=*/true);
    if (window == 0) return Fail(Error::New("the window was never shown"));
    // The close request goes straight over X, since no window manager is there to relay one.
    if (!RequestClose(xvfb_->display(), window)) return Fail(Error::New("could not ask the window to close"));
    if (Await(/*shown=*/false) != 0) return Fail(Error::New("the window stayed open"));
    finished = true;
    return Fail(Error::New("启动新版失败，已恢复旧程序：exec format error"));
  });
  EXPECT_TRUE(finished);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "启动新版失败，已恢复旧程序：exec format error");
}

}  // namespace
}  // namespace qv::desktop
