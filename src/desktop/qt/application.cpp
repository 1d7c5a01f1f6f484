/*
 * Builds the Qt desktop program: WindowApp::Impl owns the shell state, main window, tray icon,
 * services, Tasks, the hosting loop and at most one viewer window. Construction makes a
 * cancellable root context and default services when the environment supplies none; Start shows
 * the window, begins listening for a second launch, and starts hosting, Commands and the account
 * fetch; Stop cancels the context, then waits for tasks and then hosting, each within a time
 * limit. Background threads call Post, which queues Refresh on the window thread, and alive_ stops
 * that once Stop begins. Run creates the QApplication, runs its event loop and returns Stop's
 * result.
 */
#include "desktop/qt/application.h"

#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QUrl>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/log.h"
#include "desktop/qt/main_window.h"
#include "desktop/qt/qt_app.h"
#include "desktop/qt/qt_painter.h"
#include "desktop/qt/single_instance.h"
#include "desktop/qt/theme_portal.h"
#include "desktop/qt/viewer_window.h"
#include "protocol/release_manifest.h"

#ifndef QV_TEST_SMS_CODE
#error "QV_TEST_SMS_CODE must be set by the build"
#endif

namespace qv::desktop {
namespace {

constexpr const char* kTitle = "quvela — 远程协助";
// How long Stop waits for the background tasks, then for the host.
constexpr auto kTasksStopTimeout = std::chrono::seconds(3);
constexpr auto kHostStopTimeout = std::chrono::seconds(5);

void WarnBox(QWidget* owner, const std::string& text) {
  QMessageBox::warning(owner, QStringLiteral("quvela"), QString::fromStdString(text));
}

}  // namespace

class WindowApp::Impl : public WindowOps {
 public:
  // Members initialise in declaration order, so theme_ and config_ exist before shell_ reads them,
  // and shell_ before window_ takes it.
  Impl(host::RelayOptions options, Config config, Environment env)
      : warn_(std::move(env.warn)),
        config_(std::move(config)),
        theme_([this](bool light) { SystemThemeChanged(light); }),
        shell_(config_.settings, config_.recent, theme_.prefers_light(), std::move(env.info)),
        window_(
            shell_, [this] { return View(); }, [this](unsigned id) { Command(id); }),
        run_host_(std::move(env.run_host)),
        viewer_peers_(std::move(env.viewer_peers)),
        account_(std::move(env.account)),
        updates_(std::move(env.updates)) {
    // Every task, the hosting loop and the viewer derive from ctx_, so cancel_ in Stop ends them
    // all.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    options_ = std::move(options);
    // Default services are built only when the environment supplied none.
    if (!account_) account_ = NewAccountService(options_.server_url, config_.account_token, config_.save_account);
    if (!updates_)
      updates_ = NewUpdateService(options_.server_url, config_.config_dir + "/updates", shell_.info.version);
    // Tasks call Post after each step, which returns to the window thread before touching widgets.
    tasks_ = std::make_unique<Tasks>(shell_, ctx_, *account_, *updates_, [this] { Post(); });
  }

  void Start() {
    window_.setWindowIcon(AppIcon());
    QApplication::setWindowIcon(AppIcon());
    // Another launch of the program asks this instance to restore its window.
    instance_ = InstanceServer::Listen([this] { Restore(); });
    AddTray();
    Refresh();
    window_.move(80, 80);
    window_.show();
    window_.raise();
    window_.activateWindow();

    // Set before the hosting loop starts, so the host ends with ctx_.
    options_.context = ctx_;
    if (options_.trusted) {
      ShowTrusted();
      // The trusted list is shown once now and then after every change; the change callback may
      // come from another thread, hence Post.
      options_.trusted->OnChange([this] {
        ShowTrusted();
        Post();
      });
    }
    hosting_ = std::make_unique<HostingLoop>(ctx_, options_, run_host_, [this] { Post(); });
    // Commands needs the hosting loop and Tasks, so it is made after both.
    commands_ = std::make_unique<Commands>(shell_, *hosting_, *tasks_, *this, config_);
    tasks_->FetchAccount();
  }

  Result<void> Stop() {
    // Cleared first, so Post requests from threads still finishing are ignored from here on.
    alive_ = false;
    if (options_.trusted) options_.trusted->OnChange(nullptr);
    cancel_();
    // Releasing rather than destroying the unfinished Tasks keeps its destructor from blocking on
    // threads that have not stopped.
    if (!tasks_->Wait(kTasksStopTimeout)) {
      (void)tasks_.release();  // still running; the process is about to end
      return Fail("account requests did not stop");
    }
    // The viewer window goes before the host is awaited.
    viewer_.reset();
    if (tray_) tray_->hide();
    auto deadline = std::chrono::steady_clock::now() + kHostStopTimeout;
    while (!hosting_->Finished() && std::chrono::steady_clock::now() < deadline)
      ctx_.WaitFor(std::chrono::milliseconds(20));  // ctx_ has ended: this returns at once
    if (!hosting_->Finished()) {
      (void)hosting_.release();  // its thread still runs; the process is about to end
      return Fail("host shutdown timed out");
    }
    hosting_.reset();
    return {};
  }

  // WindowOps
  void Minimise() override { window_.showMinimized(); }
  // Switches between maximised and normal size.
  void ToggleMaximised() override { window_.isMaximized() ? window_.showNormal() : window_.showMaximized(); }
  void Close() override { window_.close(); }
  void CopyText(const std::string& text) override {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  }
  Result<void> Open(const std::string& target) override {
    // The target is treated as a local file path, not a URL.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(target))))
      return Fail(Error::Format("cannot open {}", target));
    return {};
  }
  void Warn(const std::string& text) override {
    // A warn function from the environment takes every warning in place of the message box.
    if (warn_) return warn_(text);
    WarnBox(&window_, text);
  }
  std::string EditText(unsigned id) override {
    QLineEdit* edit = window_.Edit(id);
    // An id with no line edit reads as empty text.
    return edit ? edit->text().toStdString() : std::string();
  }
  void SetEditText(unsigned id, const std::string& text) override {
    if (QLineEdit* edit = window_.Edit(id)) edit->setText(QString::fromStdString(text));
  }
  void Focus(unsigned id) override {
    if (QWidget* w = window_.ElementWidget(id)) w->setFocus(Qt::OtherFocusReason);
  }
  void Refresh() override {
    HostingView view = View();
    const bool active = view.session.has_value();
    // The title names the incoming session while one is active and falls back to kTitle otherwise.
    window_.setWindowTitle(QString::fromStdString(active ? "quvela — " + IncomingText(view) : kTitle));
    // The window is restored only when a session first appears, not on every refresh while it
    // lasts.
    if (active && !was_incoming_) Restore();
    was_incoming_ = active;
    shell_.Refresh(view);
    window_.Sync();
  }

  HostingView View() const {
    // Empty until Start creates the hosting loop.
    if (!hosting_) return {};
    return hosting_->View();
  }

  // Any thread: asks the window thread to show the new state. Queued on the
  // main window, so Qt drops a request still pending when this is destroyed.
  void Post() {
    if (!alive_) return;
    QMetaObject::invokeMethod(
        &window_,
        [this] {
          // alive_ is checked again here because Stop may have begun after the request was queued.
          if (alive_) Refresh();
        },
        Qt::QueuedConnection);
  }

  void Command(unsigned id) {
    // Commands handles most ids; only connect and disconnect fall through to here.
    if (commands_ && commands_->Run(id)) return;
    if (id == element::kConnect) Connect();
    if (id == element::kDisconnect) hosting_->Disconnect();
  }

  void Connect() {
    const bool e2e = hosting_->Template().e2e;
    // ValidateConnect returns either a warning text or a ConnectRequest; paired devices are passed
    // only when e2e is on.
    auto checked = ValidateConnect(EditText(element::kTargetId), EditText(element::kTargetPassword), View().device_id,
                                   e2e ? PairedDevices() : std::set<std::string>{});
    if (auto* warning = std::get_if<std::string>(&checked)) {
      Warn(*warning);
      return;
    }
    const auto& request = std::get<ConnectRequest>(checked);
    // The new recent list is built under Update and returned, so it is saved outside the shared
    // state.
    auto recent = shell_.Update([&](SharedState& s) { return s.recent = UpdateRecent(s.recent, request.target); });
    if (config_.save_recent) {
      if (auto r = config_.save_recent(recent); !r) Warn("最近连接记录保存失败");
    }
    Refresh();
    viewer_.reset();  // one viewer window at a time
    viewer::Options options{.server_url = hosting_->Template().server_url,
                            .device_id = request.target,
                            .password = request.password,
                            .e2e = e2e,
                            .mode = shell_.settings.mode,
                            .disable_p2p = hosting_->Template().disable_p2p,
                            .peers = viewer_peers_};
    // A host that trusts this computer gets its pairing unless the user
    // typed a password.
    const std::optional<viewer::Pairing> kept = e2e ? PairingFor(request.target) : std::nullopt;
    // A kept pairing is used only when the user typed no password.
    if (request.password.empty()) options.pairing = kept;
    ViewerWindow::Services services;
    if (e2e) {
      services.name = shell_.info.host_name;
      services.clipboard = shell_.settings.clipboard;
      // A computer already remembered is not offered it again (which would
      // leave its old pairing behind on the host).
      if (config_.save_pairing && (options.pairing || !kept)) {
        services.keep_pairing = [this, target = request.target](const std::optional<viewer::Pairing>& pairing) {
          KeepPairing(target, pairing);
        };
      }
      // The owner claim is offered only while a user is signed in, that is, a non-zero user id.
      if (shell_.Shared().user.id != 0) {
        // Copies the shared account_, so the service stays alive as long as the viewer holds this
        // callback.
        services.owner_claim = [account = account_, target = request.target](const Context& ctx) {
          return account->OwnerClaim(ctx, target);
        };
        services.owner_added = [this] {
          // LoadDevices is a window-thread method, so the call is queued there from the session's
          // thread.
          QMetaObject::invokeMethod(
              &window_, [this] { tasks_->LoadDevices(); }, Qt::QueuedConnection);
        };
      }
    }
    viewer_ = std::make_unique<ViewerWindow>(ctx_, std::move(options), std::move(services));
    viewer_->setWindowIcon(AppIcon());
    viewer_->Open();
  }

  // Any thread.
  void ShowTrusted() {
    std::vector<TrustedDevice> rows;
    // Every trusted entry is copied into the shell's row type, replacing the shown list as a
    // whole.
    for (const auto& v : options_.trusted->List()) {
      rows.push_back({.id = v.id, .name = v.name, .first_used = v.first_used, .last_used = v.last_used});
    }
    shell_.Update([&](SharedState& s) { s.trusted = std::move(rows); });
  }

  std::set<std::string> PairedDevices() {
    // pairings_mu_ is needed because KeepPairing changes the map on the viewer session's thread.
    std::lock_guard lock(pairings_mu_);
    std::set<std::string> ids;
    for (const auto& [id, pairing] : config_.pairings) ids.insert(id);
    return ids;
  }

  std::optional<viewer::Pairing> PairingFor(const std::string& device_id) {
    std::lock_guard lock(pairings_mu_);
    auto it = config_.pairings.find(device_id);
    if (it == config_.pairings.end()) return std::nullopt;
    return it->second;
  }

  // On the viewer session's thread.
  void KeepPairing(const std::string& device_id, const std::optional<viewer::Pairing>& pairing) {
    // The save runs while the lock is held, so saves and in-memory changes follow the same order.
    std::lock_guard lock(pairings_mu_);
    if (pairing) {
      config_.pairings[device_id] = *pairing;
    } else {
      config_.pairings.erase(device_id);
    }
    if (auto kept = config_.save_pairing(device_id, pairing); !kept) {
      // A failed save is only logged; the in-memory pairing stays changed.
      log::Printf("viewer: keeping the pairing with {}: {}", device_id, kept.error());
    }
  }

  void Restore() {
    window_.showNormal();
    window_.raise();
    window_.activateWindow();
  }

  void AddTray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    tray_ = std::make_unique<QSystemTrayIcon>(AppIcon());
    tray_->setToolTip(QStringLiteral("quvela — 点击打开，关闭主窗口停止访问"));
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      // Each activation reason listed restores the main window.
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
          reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::MiddleClick)
        Restore();
    });
    tray_->show();
  }

  void SystemThemeChanged(bool prefers_light) {
    // The system preference is always remembered, so switching to the system theme later uses it.
    shell_.system_prefers_light = prefers_light;
    if (shell_.settings.theme != "system") return;
    shell_.SetTheme("system", prefers_light);
    Refresh();
  }

  std::function<void(const std::string&)> warn_;
  Config config_;
  std::mutex pairings_mu_;  // guards config_.pairings
  PortalTheme theme_;
  Shell shell_;
  MainWindow window_;
  HostingLoop::HostRunner run_host_;
  peertransport::Factory viewer_peers_;
  // Shared so the owner-claim callbacks given to the viewer can keep the account service alive.
  std::shared_ptr<AccountService> account_;
  std::shared_ptr<UpdateService> updates_;
  std::unique_ptr<Tasks> tasks_;
  std::unique_ptr<ViewerWindow> viewer_;
  host::RelayOptions options_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  // Atomic because Post reads it on any thread.
  std::atomic<bool> alive_{true};
  bool was_incoming_ = false;
  std::unique_ptr<InstanceServer> instance_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  // Declared after tasks_ and shell_, so it is destroyed before them.
  std::unique_ptr<HostingLoop> hosting_;
  std::unique_ptr<Commands> commands_;
};

WindowApp::WindowApp(host::RelayOptions options, Config config, Environment env)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(config), std::move(env))) {}

WindowApp::~WindowApp() = default;

void WindowApp::Start() { impl_->Start(); }
Result<void> WindowApp::Stop() { return impl_->Stop(); }
QWidget& WindowApp::window() { return impl_->window_; }
Shell& WindowApp::shell() { return impl_->shell_; }
HostingView WindowApp::View() const { return impl_->View(); }
QSystemTrayIcon* WindowApp::tray() { return impl_->tray_.get(); }
ViewerWindow* WindowApp::viewer() { return impl_->viewer_.get(); }
void WindowApp::Refresh() { impl_->Refresh(); }

Result<void> Run(host::RelayOptions options, Config config, Environment env) {
  // The Qt application object must outlive the event loop, so it is held until Run returns.
  auto qt = MakeQtApplication(QtPlatform::kDisplay);
  if (!ShowsWindows())
    return Fail("no display to show the window on (DISPLAY unset or unreachable); -headless runs without one");
  // Closing the last window ends exec, after which Stop runs.
  QApplication::setQuitOnLastWindowClosed(true);
  WindowApp app(std::move(options), std::move(config), std::move(env));
  app.Start();
  QApplication::exec();
  return app.Stop();
}

ShellInfo CurrentShellInfo(std::string version) {
  char host[256] = {};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even when
  // truncated; on failure it is empty.
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  return ShellInfo{.version = std::move(version),
                   .platform = "Linux · " + protocol::Platform::Current().arch,
                   .host_name = host,
                   .test_code = QV_TEST_SMS_CODE};
}

void ShowError(const std::string& text) {
  auto qt = MakeQtApplication(QtPlatform::kDisplay);
  // Without a display the error is not shown at all.
  if (ShowsWindows()) WarnBox(nullptr, text);
}

}  // namespace qv::desktop
