// The window application's real main window on a private X server with a
// window manager and a tray, driven by Qt's test events and by real X input.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "desktop/qt/application.h"
#include "desktop/qt/previews.h"
#include "desktop/qt/qt_app.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "x_windows.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

constexpr char kDeviceId[] = "753755626";

// Handles window-system events until `done` holds or `limit` passes.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents();
  }
  return true;
}

// Real pointer input through the X server (the XTEST extension). Events
// keep being handled meanwhile, so the window sees each step as it happens.
void XInput(const std::vector<std::string>& args) {
  auto tool = test::ChildProcess::Start("/usr/bin/xdotool", args);
  ASSERT_TRUE(tool) << tool.error().message();
  std::optional<int> status;
  ASSERT_TRUE(PumpUntil([&] {
    if (auto r = (*tool)->Wait(0ms)) status = *r;
    return status.has_value();
  }));
  ASSERT_EQ(*status, 0) << "xdotool failed";
}

std::vector<std::string> MoveTo(QPoint p) { return {"mousemove", std::to_string(p.x()), std::to_string(p.y())}; }

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto xvfb = test::Xvfb::Start(1280, 900);
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = xvfb->release();
    home_ = new test::TempDir();
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("HOME", home_->path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home_->path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no desktop here: the light theme
    auto wm = test::ChildProcess::Start("/usr/bin/openbox", {"--sm-disable"});
    ASSERT_TRUE(wm) << wm.error().message();
    wm_ = wm->release();
    auto tray = test::ChildProcess::Start("/usr/bin/trayer", {"--edge", "bottom", "--align", "right"});
    ASSERT_TRUE(tray) << tray.error().message();
    tray_ = tray->release();
    qt_ = MakeQtApplication(QtPlatform::kDisplay).release();
    ASSERT_TRUE(PumpUntil([] { return WindowManagerRunning(xvfb_->display()); }));
    ASSERT_TRUE(PumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  }
  static void TearDownTestSuite() {
    delete qt_;
    delete tray_;
    delete wm_;
    delete xvfb_;
    delete home_;
  }

  void SetUp() override {
    ASSERT_NE(qt_, nullptr);
    host::RelayOptions options;
    options.server_url = "http://127.0.0.1:1";
    Environment env;
    // A host that registers at once and then runs until stopped.
    env.run_host = [](const host::RelayOptions& o) -> Result<void> {
      running_host_ = &o;
      o.on_registered(kDeviceId, "000000000");
      o.on_link(host::HostLink::kOnline);
      o.context.Wait();
      running_host_ = nullptr;
      return {};
    };
    env.info = {.version = "1.2.1", .platform = "Linux · amd64", .host_name = "desk", .test_code = "246810"};
    env.warn = [this](const std::string& text) { warnings_.push_back(text); };
    app_ = std::make_unique<WindowApp>(options, Config{}, env);
    app_->Start();
    ASSERT_TRUE(PumpUntil([&] { return window().isVisible() && app_->View().device_id == kDeviceId; }));
  }
  void TearDown() override {
    if (!app_) return;
    window().close();
    EXPECT_TRUE(app_->Stop());
    app_.reset();
    PumpUntil([] { return false; }, 50ms);  // let the closed window's events drain
  }

  QWidget& window() { return app_->window(); }
  QWidget* Element(unsigned id) { return window().findChild<QWidget*>(QString::number(id)); }
  QPoint ScreenCentre(QWidget* w) { return w->mapToGlobal(w->rect().center()); }

  // The options of the host running now, to send news as it would.
  static inline std::atomic<const host::RelayOptions*> running_host_{nullptr};
  static test::Xvfb* xvfb_;
  static test::ChildProcess* wm_;
  static test::ChildProcess* tray_;
  static test::TempDir* home_;
  static QApplication* qt_;
  std::unique_ptr<WindowApp> app_;
  std::vector<std::string> warnings_;
};

test::Xvfb* WindowTest::xvfb_ = nullptr;
test::ChildProcess* WindowTest::wm_ = nullptr;
test::ChildProcess* WindowTest::tray_ = nullptr;
test::TempDir* WindowTest::home_ = nullptr;
QApplication* WindowTest::qt_ = nullptr;

TEST_F(WindowTest, NavigationClicksChangeThePage) {
  struct Case {
    unsigned id;
    const char* page;
  };
  const Case cases[] = {{element::kNavDevices, "devices"},
                        {element::kNavSettings, "settings"},
                        {element::kNavAccount, "account"},
                        {element::kNavAssist, "assist"}};
  for (const auto& c : cases) {
    QTest::mouseClick(Element(c.id), Qt::LeftButton);
    EXPECT_TRUE(PumpUntil([&] { return app_->shell().page == c.page; })) << c.page;
    // The page's own elements show, the others' hide.
    EXPECT_EQ(Element(element::kConnect)->isVisible(), std::string(c.page) == "assist");
    EXPECT_EQ(Element(element::kSave)->isVisible(), std::string(c.page) == "settings");
  }
}

TEST_F(WindowTest, TabWalksTheAssistPageInTableOrder) {
  namespace e = element;
  ASSERT_TRUE(PumpUntil([&] { return window().isActiveWindow(); }));
  Element(e::kNavAssist)->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == Element(e::kNavAssist); }));
  // The disconnect button is disabled while nobody is connected.
  const unsigned order[] = {e::kNavDevices,   e::kNavSettings, e::kNavAccount, e::kMenu,           e::kMinimise,
                            e::kMaximise,     e::kClose,       e::kHosting,    e::kCopyId,         e::kReveal,
                            e::kCopyPassword, e::kConnect,     e::kTargetId,   e::kTargetPassword, e::kNavAssist};
  for (unsigned id : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == Element(id); }))
        << "expected " << id << ", focus on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  }
  // Enter on a focused button clicks it.
  Element(e::kNavSettings)->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == Element(e::kNavSettings); }));
  QTest::keyClick(Element(e::kNavSettings), Qt::Key_Return);
  EXPECT_TRUE(PumpUntil([&] { return app_->shell().page == "settings"; }));
}

TEST_F(WindowTest, TitleBarDragsBetweenRailAndWindowButtonsOnly) {
  struct Case {
    int y;
    bool moves;
  };
  for (const Case c : {Case{37, true}, Case{38, false}, Case{10, true}}) {
    const QPoint before = window().pos();
    const QPoint press = window().mapToGlobal(QPoint(500, c.y));
    XInput(MoveTo(press));
    XInput({"mousedown", "1"});
    // The window manager takes the drag over at its own pace: wiggle the
    // pointer until the window follows, or for a while when it should not.
    bool followed = false;
    for (int i = 0; i < 20 && !followed; ++i) {
      XInput(MoveTo(press + QPoint(10 + i % 2, 10)));
      followed = PumpUntil([&] { return window().pos() != before; }, 100ms);
    }
    XInput(MoveTo(press + QPoint(60, 50)));
    XInput({"mouseup", "1"});
    if (c.moves) {
      EXPECT_TRUE(PumpUntil([&] { return window().pos() == before + QPoint(60, 50); }))
          << "y " << c.y << ": at " << window().x() << "," << window().y();
    } else {
      EXPECT_FALSE(followed) << "y " << c.y;
      EXPECT_EQ(window().pos(), before) << "y " << c.y;
    }
  }
}

TEST_F(WindowTest, TrayClickRestoresMinimisedWindow) {
  QSystemTrayIcon* tray = app_->tray();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->toolTip(), QStringLiteral("quvela — 点击打开，关闭主窗口停止访问"));
  // The application's own icon, compiled in at every size.
  EXPECT_EQ(tray->icon().availableSizes().size(), 8);
  EXPECT_EQ(window().windowIcon().availableSizes().size(), 8);
  ASSERT_TRUE(PumpUntil([&] { return tray->geometry().isValid() && !tray->geometry().isEmpty(); }));
  for (const char* button : {"1", "3"}) {
    window().showMinimized();
    ASSERT_TRUE(PumpUntil([&] { return window().isMinimized(); })) << button;
    // The tray may still be settling its icons on a loaded machine, so a
    // click that found no icon is repeated at the icon's current place.
    bool restored = false;
    for (int attempt = 0; attempt < 3 && !restored; ++attempt) {
      QPoint icon = tray->geometry().center();
      XInput({"mousemove", std::to_string(icon.x()), std::to_string(icon.y()), "click", button});
      restored = PumpUntil([&] { return !window().isMinimized() && window().isVisible(); }, 4s);
    }
    EXPECT_TRUE(restored) << "button " << button;
  }
}

// News from the host queued for the window thread, and the application shut
// down before it is shown: the request goes with the window, unrun.
TEST_F(WindowTest, NewsStillQueuedAtShutdownIsDropped) {
  const host::RelayOptions* host = running_host_;
  ASSERT_NE(host, nullptr);
  host->on_link(host::HostLink::kOnline);
  window().close();
  EXPECT_TRUE(app_->Stop());
  app_.reset();
  PumpUntil([] { return false; }, 100ms);  // would run it on the destroyed application
}

TEST_F(WindowTest, SecondLaunchRaisesTheFirstAndExits) {
  window().showMinimized();
  ASSERT_TRUE(PumpUntil([&] { return window().isMinimized(); }));
  auto second = test::ChildProcess::Start(QV_AGENT, {});
  ASSERT_TRUE(second) << second.error().message();
  std::optional<int> status;
  ASSERT_TRUE(PumpUntil([&] {
    if (auto r = (*second)->Wait(0ms)) status = *r;
    return status.has_value();
  }));
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(PumpUntil([&] { return !window().isMinimized(); }));
}

TEST_F(WindowTest, ConnectWarnsAboutMissingOrOwnId) {
  auto* id = static_cast<QLineEdit*>(Element(element::kTargetId));
  auto* password = static_cast<QLineEdit*>(Element(element::kTargetPassword));
  QTest::mouseClick(Element(element::kConnect), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return warnings_.size() == 1; }));
  EXPECT_EQ(warnings_[0], "请输入对方的设备 ID 和访问密码。");
  id->setText(" 753 755 626 ");
  password->setText("secret");
  QTest::mouseClick(Element(element::kConnect), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return warnings_.size() == 2; }));
  EXPECT_EQ(warnings_[1], "请填写另一台电脑的设备 ID。");
}

// Mean absolute difference per channel, and the share of pixels that differ
// by more than a third of the range in some channel.
std::pair<double, double> Compare(const QImage& a, const QImage& b) {
  double sum = 0;
  long far = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      int dr = std::abs(qRed(p) - qRed(q)), dg = std::abs(qGreen(p) - qGreen(q)), db = std::abs(qBlue(p) - qBlue(q));
      sum += dr + dg + db;
      if (std::max({dr, dg, db}) > 85) ++far;
    }
  const double pixels = double(a.width()) * a.height();
  return {sum / (3 * pixels), far / pixels};
}

TEST_F(WindowTest, ScreenshotsMatchThePreviews) {
  test::TempDir previews;
  ASSERT_TRUE(
      RenderPreviews(previews.path().string(),
                     {.version = "1.2.1", .platform = "Linux · amd64", .host_name = "desk", .test_code = "246810"}));
  app_->shell().Update([](SharedState& s) {
    s.auth_config = {.google = true, .dev_code = true};
    s.trusted = PreviewTrustedDevices();
  });
  window().setFocus();  // no caret in an edit
  for (std::string name :
       {"assist", "settings", "account", "devices", "update", "trusted", "assist-dark", "settings-dark"}) {
    std::string page = name.ends_with("-dark") ? name.substr(0, name.size() - 5) : name;
    if (name.ends_with("-dark")) app_->shell().SetTheme("dark", true);
    app_->shell().page = page;
    app_->Refresh();
    window().repaint();
    QImage want(QString::fromStdString(previews / (name + ".png")));
    ASSERT_EQ(want.size(), QSize(kDesignWidth, kDesignHeight));
    QImage got;
    // The server shows the new page after the repaint reached it.
    std::pair<double, double> diff{255, 1};
    PumpUntil(
        [&] {
          QPoint origin = window().mapToGlobal(QPoint(0, 0));
          got = QGuiApplication::primaryScreen()
                    ->grabWindow(0, origin.x(), origin.y(), kDesignWidth, kDesignHeight)
                    .toImage();
          if (got.size() != want.size()) return false;
          diff = Compare(got, want);
          return diff.first < 1.0 && diff.second < 0.003;
        },
        5s);
    EXPECT_LT(diff.first, 1.0) << name;
    EXPECT_LT(diff.second, 0.003) << name;
    if (diff.first >= 1.0 || diff.second >= 0.003) got.save(QString::fromStdString("/tmp/window-" + name + ".png"));
  }
}

}  // namespace
}  // namespace qv::desktop
