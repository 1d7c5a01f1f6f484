// The window application end to end: the real relay service, a headless
// host on display A showing a known picture, and the window application on
// display B hosting B and viewing A.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "account/client.h"
#include "base/file.h"
#include "desktop/qt/application.h"
#include "desktop/qt/qt_app.h"
#include "desktop/qt/viewer_window.h"
#include "host/relay_host.h"
#include "peertransport/webrtc_peer.h"
#include "support/child_process.h"
#include "support/screen.h"
#include "support/temp_dir.h"
#include "support/x_event_recorder.h"
#include "support/xclip.h"
#include "support/xvfb.h"
#include "viewer/session.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr int kWidth = 1280, kHeight = 720;
constexpr auto kWait = 20s;
// X event types, from Xlib, which cannot be included beside Qt.
constexpr int kXKeyPress = 2, kXButtonPress = 4, kXMotionNotify = 6;

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Mean absolute difference per channel between the viewer's picture and
// the screen it shows.
double MeanError(const QImage& picture, const Image& screen) {
  if (picture.width() != screen.width() || picture.height() != screen.height()) return 255;
  double sum = 0;
  for (int y = 0; y < screen.height(); y += 2)
    for (int x = 0; x < screen.width(); x += 2) {
      const uint8_t* p = picture.constScanLine(y) + x * 4;  // RGBX
      const uint8_t* s = screen.View().At(x, y);
      sum += std::abs(p[0] - s[0]) + std::abs(p[1] - s[1]) + std::abs(p[2] - s[2]);
    }
  return sum / (3.0 * (screen.width() / 2) * (screen.height() / 2));
}

// The program's update service, with the download progress it reports
// kept for the test to read (the window shows each step only briefly).
class ProgressRecordingUpdates : public UpdateService {
 public:
  explicit ProgressRecordingUpdates(std::unique_ptr<UpdateService> real) : real_(std::move(real)) {}
  Result<protocol::Release> Check(const Context& ctx) override { return real_->Check(ctx); }
  Result<std::string> Download(const Context& ctx, const protocol::Release& release,
                               const std::function<void(int)>& progress) override {
    return real_->Download(ctx, release, [&](int percent) {
      {
        std::lock_guard lock(mu_);
        progress_.push_back(percent);
      }
      progress(percent);
    });
  }
  Result<void> Install(const std::string& downloaded, const protocol::Release& release) override {
    return real_->Install(downloaded, release);
  }
  std::vector<int> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }

 private:
  std::unique_ptr<UpdateService> real_;
  std::mutex mu_;
  std::vector<int> progress_;
};

class WindowAppEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    setenv("HOME", dir_->path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*dir_ / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_->path().c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("QV_PEER_LOOPBACK", "1", 1);  // the direct route stays on loopback

    auto a = test::Xvfb::Start(kWidth, kHeight);
    ASSERT_TRUE(a) << a.error().message();
    display_a_ = a->release();
    auto b = test::Xvfb::Start(kWidth, 900);
    ASSERT_TRUE(b) << b.error().message();
    display_b_ = b->release();

    screen_a_ = new Image(test::SyntheticScreen(kWidth, kHeight, 7));
    recorder_a_ = new test::XEventRecorder(display_a_->display(), {.motion = true, .picture = screen_a_});
    ASSERT_TRUE(recorder_a_->ok());

    // Sign-in by SMS code in test mode, and a newer release published.
    std::ofstream(*dir_ / "accounts.json")
        << R"({"secret": "an end-to-end secret, not a real one", "devCode": "246810"})";
    auto publish = ChildProcess::Start(QVRELAY_PATH, {"publish", "-release-dir", *dir_ / "release", "-version", "9.9.9",
                                                      "-sign-key", QV_TEST_RELEASE_KEY_FILE, "-notes", "更快的画面",
                                                      std::string("linux-amd64=") + INSTALLER_RECORDER_PATH});
    ASSERT_TRUE(publish) << publish.error().message();
    ASSERT_EQ((*publish)->Wait(kWait).value_or(-1), 0);
    auto relay = ChildProcess::Start(QVRELAY_PATH, {"-addr", "127.0.0.1:0", "-db", *dir_ / "relay.db", "-accounts",
                                                    *dir_ / "accounts.json", "-release-dir", *dir_ / "release"});
    ASSERT_TRUE(relay) << relay.error().message();
    relay_ = relay->release();
    auto listening = relay_->WaitForLine("listening on", kWait);
    ASSERT_TRUE(listening) << listening.error().message();
    server_ = "http://127.0.0.1:" + listening->substr(listening->rfind(':') + 1);

    setenv("DISPLAY", display_a_->display().c_str(), 1);
    auto agent =
        ChildProcess::Start(QVAGENT_PATH, {"-headless", "-e2e=false", "-server", server_, "-config", *dir_ / "a.json"});
    ASSERT_TRUE(agent) << agent.error().message();
    host_a_ = agent->release();
    auto pass = host_a_->WaitForLine("访问密码 = ", kWait);
    ASSERT_TRUE(pass) << pass.error().message();
    password_a_ = pass->substr(pass->rfind(' ') + 1);
    auto id = host_a_->WaitForLine("设备 ID = ", kWait);
    ASSERT_TRUE(id) << id.error().message();
    id_a_ = id->substr(id->rfind(' ') + 1);

    setenv("DISPLAY", display_b_->display().c_str(), 1);
    qt_ = MakeQtApplication(QtPlatform::kDisplay).release();
  }
  static void TearDownTestSuite() {
    delete qt_;
    delete host_a_;
    delete relay_;
    delete recorder_a_;
    delete screen_a_;
    delete display_b_;
    delete display_a_;
    delete dir_;
  }

  void SetUp() override { StartApp(false); }

  // This computer's window application; `e2e` as its -e2e flag sets it.
  void StartApp(bool e2e) {
    host::RelayOptions options;
    options.server_url = server_;
    options.e2e = e2e;
    options.allow_input = true;
    options.stream = {.fps = 15, .jpeg_quality = 80, .max_width = 1600, .max_kbps = 3000};
    Environment env;
    env.run_host = [](const host::RelayOptions& o) {
      host::RelayEnvironment host_env;
      host_env.peers = peertransport::LoopbackPeers();
      return host::RunRelayHost(o, host_env);
    };
    env.info = {.version = "1.2.1", .platform = "Linux · amd64", .host_name = "b", .test_code = "246810"};
    env.viewer_peers = peertransport::LoopbackPeers();
    env.warn = [this](const std::string& text) { warnings_.push_back(text); };
    Config config;  // not designated: GCC 12 at -O3 then takes its settings for uninitialised
    config.config_dir = *dir_ / "b-config";
    updates_ = std::make_shared<ProgressRecordingUpdates>(
        NewUpdateService(server_, config.config_dir + "/updates", env.info.version));
    env.updates = updates_;
    config.save_account = [this](const std::string& token) -> Result<void> {
      saved_token_ = token;
      return {};
    };
    config.save_pairing = [this](const std::string& device_id,
                                 const std::optional<viewer::Pairing>& pairing) -> Result<void> {
      std::lock_guard lock(pairings_mu_);
      saved_pairings_[device_id] = pairing.has_value();
      return {};
    };
    app_ = std::make_unique<WindowApp>(options, std::move(config), env);
    app_->Start();
  }
  void TearDown() override { StopApp(); }
  void StopApp() {
    app_->window().close();
    EXPECT_TRUE(app_->Stop());
    app_.reset();
  }

  QWidget* Element(unsigned id) { return app_->window().findChild<QWidget*>(QString::number(id)); }

  // Waits for the background task to end showing `message`. Tasks run one
  // at a time, so the next click waits for this.
  ::testing::AssertionResult TaskEndedWith(const std::string& message) {
    if (PumpUntil([&] {
          auto shared = app_->shell().Shared();
          return shared.message == message && !shared.busy;
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the window shows \"" << app_->shell().Shared().message << "\"";
  }

  // Clicks element `id` once the window shows it enabled, as a user would:
  // the window catches up with background results through posted events.
  void Click(unsigned id) {
    ASSERT_TRUE(PumpUntil([&] {
      QWidget* w = Element(id);
      return w != nullptr && w->isVisible() && w->isEnabled();
    })) << "element "
        << id << " never became clickable";
    QTest::mouseClick(Element(id), Qt::LeftButton);
  }

  // Signs in on the account page with the code of the service's test mode.
  void SignIn(const std::string& phone) {
    Click(element::kNavAccount);
    // The service runs in test mode: the code hint shows and Google is not offered.
    ASSERT_TRUE(PumpUntil([&] { return app_->shell().Shared().auth_config.dev_code; }));
    QTest::keyClicks(Element(element::kPhone), QString::fromStdString(phone));
    Click(element::kSendCode);
    ASSERT_TRUE(TaskEndedWith("测试验证码为 246810"));
    QTest::keyClicks(Element(element::kCode), QStringLiteral("246810"));
    Click(element::kSignIn);
    ASSERT_TRUE(TaskEndedWith("登录成功"));
    EXPECT_TRUE(
        PumpUntil([&] { return Element(element::kSignOut)->isVisible() && !Element(element::kPhone)->isVisible(); }));
    Click(element::kNavAssist);
  }

  // Waits until B is registered with the service; its device ID.
  std::string WaitForOwnId() {
    EXPECT_TRUE(PumpUntil([&] { return !app_->View().device_id.empty(); }));
    return app_->View().device_id;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline test::Xvfb* display_a_ = nullptr;
  static inline test::Xvfb* display_b_ = nullptr;
  static inline Image* screen_a_ = nullptr;
  static inline test::XEventRecorder* recorder_a_ = nullptr;
  static inline ChildProcess* relay_ = nullptr;
  static inline ChildProcess* host_a_ = nullptr;
  static inline QApplication* qt_ = nullptr;
  static inline std::string server_, id_a_, password_a_;
  std::unique_ptr<WindowApp> app_;
  std::vector<std::string> warnings_;
  std::string saved_token_;  // the account session the window saved
  std::mutex pairings_mu_;
  std::map<std::string, bool> saved_pairings_;  // whether the window keeps a pairing, by device ID
  std::shared_ptr<ProgressRecordingUpdates> updates_;
};

TEST_F(WindowAppEndToEnd, ConnectsToAnotherComputerAndControlsIt) {
  const std::string own = WaitForOwnId();
  ASSERT_TRUE(relay_->WaitForLine("host " + own + " registered", kWait));

  // Type A's ID (in groups, as people copy it) and password, then connect.
  QTest::keyClicks(Element(element::kTargetId), QString::fromStdString(id_a_.substr(0, 3) + " " + id_a_.substr(3)));
  QTest::keyClicks(Element(element::kTargetPassword), QString::fromStdString(password_a_));
  Click(element::kConnect);
  ASSERT_TRUE(PumpUntil([&] { return app_->viewer() != nullptr; }));
  ViewerWindow* viewer = app_->viewer();
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(app_->shell().Shared().recent, std::vector<std::string>{id_a_});

  // The painted picture is A's screen, up to JPEG's losses on its fine
  // detail (a swapped channel or a shifted picture is tens off).
  double error = 255;
  ASSERT_TRUE(PumpUntil([&] { return viewer->active() && (error = MeanError(viewer->Picture(), *screen_a_)) < 8; }))
      << "mean error " << error << "; status " << viewer->StatusLine();

  // A click in the middle of the picture moves A's pointer there and presses.
  recorder_a_->Take();
  Viewport v = viewer->CurrentViewport();
  QPoint centre(v.left + v.width / 2, v.top + v.height / 2);
  QTest::mouseClick(viewer, Qt::LeftButton, {}, centre);
  const int want_x = (centre.x() - v.left) * (kWidth - 1) / (v.width - 1);
  const int want_y = (centre.y() - v.top) * (kHeight - 1) / (v.height - 1);
  EXPECT_TRUE(recorder_a_->WaitFor(
      [&](const std::vector<test::Seen>& seen) {
        bool moved = false;
        for (const auto& s : seen) {
          if (s.type == kXMotionNotify && std::abs(s.x - want_x) <= 2 && std::abs(s.y - want_y) <= 2) moved = true;
          if (moved && s.type == kXButtonPress && s.detail == 1) return true;
        }
        return false;
      },
      kWait))
      << "no press at " << want_x << "," << want_y;

  // Text from the input method reaches the window on A as the characters.
  recorder_a_->Take();
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("中文"));
  QCoreApplication::sendEvent(viewer, &commit);
  EXPECT_TRUE(recorder_a_->WaitFor(
      [](const std::vector<test::Seen>& seen) {
        std::vector<unsigned long> typed;
        for (const auto& s : seen)
          if (s.type == kXKeyPress) typed.push_back(s.detail);
        return typed == std::vector<unsigned long>{0x1004E2D, 0x1006587};
      },
      kWait));
}

// Both ends end to end: the host on A checks the password itself, the window
// says why it was refused, and with the right password the session works;
// once A remembers this computer, it connects without the password, and
// the signed-in user adds A to the account through A itself.
TEST_F(WindowAppEndToEnd, ConnectsEndToEndShowsWhyAWrongPasswordFailedAndIsRemembered) {
  setenv("DISPLAY", display_a_->display().c_str(), 1);
  auto started = ChildProcess::Start(QVAGENT_PATH, {"-headless", "-server", server_, "-config", *dir_ / "a-e2e.json"});
  setenv("DISPLAY", display_b_->display().c_str(), 1);
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<ChildProcess> host = std::move(*started);
  auto pass = host->WaitForLine("访问密码 = ", kWait);
  ASSERT_TRUE(pass) << pass.error().message();
  const std::string password = pass->substr(pass->rfind(' ') + 1);
  auto id_line = host->WaitForLine("设备 ID = ", kWait);
  ASSERT_TRUE(id_line) << id_line.error().message();
  const std::string id = id_line->substr(id_line->rfind(' ') + 1);
  StopApp();
  StartApp(true);

  auto connect = [&](const std::string& with) {
    auto* target = qobject_cast<QLineEdit*>(Element(element::kTargetId));
    auto* secret = qobject_cast<QLineEdit*>(Element(element::kTargetPassword));
    ASSERT_TRUE(target && secret);
    target->clear();
    secret->clear();
    QTest::keyClicks(target, QString::fromStdString(id));
    QTest::keyClicks(secret, QString::fromStdString(with));
    Click(element::kConnect);
  };
  connect("00000000");
  ASSERT_TRUE(PumpUntil([&] {
    return app_->viewer() != nullptr &&
           app_->viewer()->StatusLine().find("连接失败：访问密码错误") != std::string::npos;
  })) << (app_->viewer() ? app_->viewer()->StatusLine() : "no viewer window");

  auto shows_a = [&] {
    double error = 255;
    return PumpUntil([&] {
             ViewerWindow* viewer = app_->viewer();
             return viewer != nullptr && viewer->active() && (error = MeanError(viewer->Picture(), *screen_a_)) < 8;
           }) ||
           (ADD_FAILURE() << "mean error " << error, false);
  };
  connect(password);
  ASSERT_TRUE(shows_a());

  QPushButton* remember = app_->viewer()->remember_button();
  ASSERT_TRUE(PumpUntil([&] { return remember->isVisible() && remember->isEnabled(); }));
  QTest::mouseClick(remember, Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(pairings_mu_);
    return saved_pairings_[id];
  }));
  EXPECT_TRUE(host->WaitForLine("this computer now trusts the viewer \"b\"", kWait));

  // Text copied here reaches A's clipboard, and text copied on A reaches this one.
  QGuiApplication::clipboard()->setText(QStringLiteral("从 B 复制"));
  // The window hears of the change through its event loop, so it runs while
  // A's log is read.
  ASSERT_TRUE(PumpUntil([&] {
    return host->WaitForLine("clipboard: the other side's text is on this computer's clipboard", 20ms).has_value();
  }));
  EXPECT_EQ(test::XclipPaste(display_a_->display(), kWait).value_or(""), "从 B 复制");
  const std::string copied = *dir_ / "copied-on-a";
  std::ofstream(copied) << "在 A 上复制";
  auto copier = test::XclipCopy(display_a_->display(), copied);
  ASSERT_TRUE(copier) << copier.error().message();
  EXPECT_TRUE(PumpUntil([] { return QGuiApplication::clipboard()->text() == QStringLiteral("在 A 上复制"); }));

  SignIn("13800000002");
  // The click reaches the window through its event queue; the new viewer
  // window replaces the old one.
  QPointer<ViewerWindow> before = app_->viewer();
  connect("");
  ASSERT_TRUE(PumpUntil([&] { return before.isNull(); }));
  ASSERT_TRUE(shows_a());
  EXPECT_FALSE(app_->viewer()->remember_button()->isVisible()) << "it is remembered already";

  QPushButton* add = app_->viewer()->add_to_account_button();
  ASSERT_TRUE(PumpUntil([&] { return add->isVisible() && add->isEnabled(); }));
  QTest::mouseClick(add, Qt::LeftButton);
  EXPECT_TRUE(PumpUntil([&] {
    const auto devices = app_->shell().Shared().devices;
    return std::any_of(devices.begin(), devices.end(), [&](const account::Device& d) { return d.id == id; });
  })) << "the account's devices do not list A";
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(WindowAppEndToEnd, DisconnectEndsTheSessionOnThisComputer) {
  const std::string own = WaitForOwnId();
  const std::string password = app_->View().password;
  ASSERT_FALSE(password.empty());
  ASSERT_FALSE(Element(element::kDisconnect)->isEnabled());

  // Another computer views this one.
  viewer::Options options{.server_url = server_, .device_id = own, .password = password, .disable_p2p = true};
  auto ctx = Context::WithCancel(Context::Background());
  viewer::Session remote(ctx.first, options);
  std::thread session([&] { (void)remote.Run(); });
  EXPECT_TRUE(PumpUntil([&] { return IncomingText(app_->View()).starts_with("正在被远程控制"); }));
  EXPECT_TRUE(PumpUntil([&] { return Element(element::kDisconnect)->isEnabled(); }));
  EXPECT_TRUE(app_->window().windowTitle().startsWith(QStringLiteral("quvela — 正在被远程控制")));

  Click(element::kDisconnect);
  EXPECT_TRUE(PumpUntil([&] { return IncomingText(app_->View()) == "等待授权连接"; }));
  EXPECT_TRUE(PumpUntil([&] { return !Element(element::kDisconnect)->isEnabled(); }));
  EXPECT_EQ(app_->window().windowTitle(), QStringLiteral("quvela — 远程协助"));
  remote.Close();
  session.join();
}

TEST_F(WindowAppEndToEnd, SignsInByCodeAndListsTheAccountsDevices) {
  WaitForOwnId();
  SignIn("13800000001");
  EXPECT_FALSE(Element(element::kGoogle)->isEnabled());

  // Computer A joins the account elsewhere, under the same session.
  ASSERT_FALSE(saved_token_.empty());
  account::Client elsewhere(server_, saved_token_, nullptr);
  ASSERT_TRUE(elsewhere.AddDevice(Context::Background(), id_a_, password_a_));

  Click(element::kNavDevices);
  ASSERT_TRUE(PumpUntil([&] {
    auto list = app_->shell().DisplayDevices(app_->View().device_id);
    return list.size() == 2 && list[1].id == id_a_;
  }));
  // Its row connects: the ID goes to the assist page's edit.
  Click(element::kDeviceRow + 1);
  ASSERT_TRUE(PumpUntil([&] { return app_->shell().page == "assist"; }));
  EXPECT_EQ(static_cast<QLineEdit*>(Element(element::kTargetId))->text().toStdString(), id_a_);

  Click(element::kNavAccount);
  Click(element::kSignOut);
  EXPECT_TRUE(TaskEndedWith("已退出登录"));
  EXPECT_EQ(app_->shell().Shared().user.id, 0);
}

TEST_F(WindowAppEndToEnd, FindsDownloadsAndInstallsAPublishedUpdate) {
  Click(element::kMenu);
  ASSERT_TRUE(PumpUntil([&] { return Element(element::kMenuCheckUpdate)->isVisible(); }));
  Click(element::kMenuCheckUpdate);
  ASSERT_TRUE(TaskEndedWith("发现新版本 9.9.9"));
  EXPECT_EQ(app_->shell().page, "update");
  ASSERT_TRUE(PumpUntil([&] { return Element(element::kDownload)->isEnabled(); }));

  Click(element::kDownload);
  ASSERT_TRUE(TaskEndedWith("校验通过，点击“退出并更新”安装"));
  const std::vector<int> progress = updates_->progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);
  const std::string file = app_->shell().Shared().download;
  EXPECT_TRUE(file.starts_with(*dir_ / "b-config/updates/")) << file;
  const std::string digest = HashFile(INSTALLER_RECORDER_PATH).value().sha256;
  EXPECT_EQ(HashFile(file).value_or(FileDigest{}).sha256, digest);
  ASSERT_TRUE(PumpUntil([&] { return Element(element::kDownload)->accessibleName() == QStringLiteral("退出并更新"); }));

  // Installing starts the verified download as the installer of this
  // program, to replace it once this process has ended, and closes the window.
  const std::string record = *dir_ / "installer-args";
  setenv("QV_INSTALLER_RECORD", record.c_str(), 1);
  Click(element::kDownload);
  EXPECT_TRUE(PumpUntil([&] { return !app_->window().isVisible(); }));
  ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(record); })) << "the installer was not started";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(
      ReadFileLimited(record, 1 << 16).value_or(""),
      "-apply-update\n" + self + "\n-wait-pid\n" + std::to_string(::getpid()) + "\n-update-sha256\n" + digest + "\n");
  EXPECT_TRUE(warnings_.empty());
}

}  // namespace
}  // namespace qv::desktop
