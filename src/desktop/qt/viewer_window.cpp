/*
 * Shows a remote computer's picture in a window and forwards local keyboard, mouse, wheel, text
 * and clipboard input to it through a viewer::Session. The session runs on a thread started by
 * Open and calls back from there. The callbacks write the shared fields under mu_ and call Post,
 * which queues a refresh of labels and buttons onto the window thread. Dirty rectangles update
 * picture_ in place. CloseSession runs only once; the destructor closes, clears alive_ and joins
 * both worker threads.
 */
#include "desktop/qt/viewer_window.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QWheelEvent>
#include <cstring>
#include <tuple>

#include "base/log.h"
#include "desktop/model/viewer_status.h"

namespace qv::desktop {
namespace {

// Indexed by the quality box's item index, so the order must match its three items.
const char* const kModes[] = {"smooth", "balanced", "detail"};

// Other buttons map to an empty name, which the press and release handlers skip.
std::string ButtonName(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return "left";
    case Qt::RightButton:
      return "right";
    case Qt::MiddleButton:
      return "middle";
    default:
      return "";
  }
}

KeyInput ToKeyInput(const QKeyEvent* e) {
  return {.native_scan_code = e->nativeScanCode(),
          .qt_key = e->key(),
          .keypad = e->modifiers().testFlag(Qt::KeypadModifier)};
}

}  // namespace

// The input translator sends through Send, so its events stop once the session is closed.
ViewerWindow::ViewerWindow(const Context& app, viewer::Options options, Services services)
    : QWidget(nullptr, Qt::Window),
      device_id_(options.device_id),
      input_([this](protocol::Event ev) { Send(std::move(ev)); }) {
  // Closing does not delete the window; the destructor, which joins the threads, runs when the
  // owner releases it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_InputMethodEnabled);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setWindowTitle(QString::fromStdString("quvela — 连接 " + device_id_));

  status_label_ = new QLabel(this);
  metrics_label_ = new QLabel(this);
  disconnect_ = new QPushButton(QStringLiteral("断开连接"), this);
  interrupt_ = new QPushButton(QStringLiteral("中断其他设备"), this);
  quality_ = new QComboBox(this);
  quality_->addItems({QStringLiteral("流畅"), QStringLiteral("均衡"), QStringLiteral("清晰")});
  // Index 1 is "balanced" in kModes; no StreamConfig is sent until the user picks an item.
  quality_->setCurrentIndex(1);
  text_box_ = new QLineEdit(this);
  send_text_ = new QPushButton(QStringLiteral("发送文字"), this);
  hint_ = new QLabel(QStringLiteral("中文可在此输入后发送到远程光标位置"), this);
  remember_ = new QPushButton(QStringLiteral("记住此设备"), this);
  remember_->setToolTip(QStringLiteral("对方电脑记住这台电脑后，以后连接无需输入访问密码"));
  // Only an end-to-end session can be remembered, and one that came in
  // through a pairing already is.
  remember_->setVisible(services.keep_pairing && options.e2e && !options.pairing);
  // Both action buttons start disabled; Post enables them once this viewer controls the host.
  remember_->setEnabled(false);
  add_to_account_ = new QPushButton(QStringLiteral("添加到我的设备"), this);
  add_to_account_->setToolTip(QStringLiteral("把对方电脑添加到已登录账号的设备列表，无需向服务器透露访问密码"));
  add_to_account_->setVisible(services.owner_claim && options.e2e);
  add_to_account_->setEnabled(false);
  owner_claim_ = services.owner_claim;
  // The claim's request ends with the window, which waits for it.
  std::tie(claim_ctx_, claim_cancel_) = Context::WithCancel(app);
  status_label_->setText(QString::fromStdString(ViewerStatusLine(device_id_, status_, 0)));

  QObject::connect(disconnect_, &QPushButton::clicked, this, [this] { close(); });
  QObject::connect(interrupt_, &QPushButton::clicked, this, [this] { Send(protocol::InterruptOthers{}); });
  QObject::connect(quality_, &QComboBox::activated, this, [this](int index) {
    // Indexes outside kModes are ignored. Focus then goes back to the picture so keys reach the
    // remote computer again.
    if (index < 0 || index > 2) return;
    Send(protocol::StreamConfig{.protocol = 2, .mode = kModes[index]});
    setFocus(Qt::OtherFocusReason);
  });
  QObject::connect(send_text_, &QPushButton::clicked, this, [this] { SendText(); });
  QObject::connect(add_to_account_, &QPushButton::clicked, this, [this] { AddToAccount(); });
  QObject::connect(remember_, &QPushButton::clicked, this, [this, name = services.name] {
    remember_->setEnabled(false);
    {
      std::lock_guard lock(mu_);
      remember_asked_ = true;
    }
    Send(protocol::PairRequest{name});
    setFocus(Qt::OtherFocusReason);
  });
  QObject::connect(text_box_, &QLineEdit::returnPressed, this, [this] { SendText(); });

  // Every callback is set on options before options is moved into the Session, which happens at
  // the end of the constructor.
  options.on_status = [this, end_to_end = options.e2e](viewer::SessionStatus status) {
    {
      std::lock_guard lock(mu_);
      status_ = StatusText(status, end_to_end);
    }
    Post();
  };
  options.on_state = [this](bool controlling, int connections) {
    {
      std::lock_guard lock(mu_);
      active_ = controlling;
      connections_ = connections;
      // A request the host had not answered when this viewer lost control
      // is never answered; the buttons may be pressed again.
      if (!controlling) remember_asked_ = add_asked_ = false;
    }
    Post();
  };
  if (services.keep_pairing) {
    options.on_paired = [this, keep = services.keep_pairing](const protocol::PairResult& result) {
      if (result.ok) keep(viewer::Pairing{.id = result.pairing_id, .secret = result.secret});
      {
        std::lock_guard lock(mu_);
        remembered_ = result.ok;
        remember_asked_ = false;
      }
      Notice(result.ok ? "对方已记住此设备，以后连接无需输入访问密码" : result.message);
    };
  }
  options.on_add_owner = [this, added = services.owner_added](const protocol::AddOwnerResult& result) {
    {
      std::lock_guard lock(mu_);
      added_ = result.ok;
      add_asked_ = false;
    }
    if (result.ok && added) added();
    Notice(result.ok ? "已添加到我的设备" : "添加失败：" + result.message);
  };
  // Set only when this session came in through a pairing and keep_pairing exists. Open calls it
  // with no pairing when the host no longer knows that pairing.
  forget_pairing_ = options.pairing && services.keep_pairing ? services.keep_pairing : nullptr;
  if (options.e2e && services.clipboard) {
    // The clipboards follow each other while this window controls the
    // other computer; sealed, so only end to end.
    options.on_clipboard = [this](std::string text) {
      std::weak_ptr<std::atomic<bool>> alive = alive_;
      QMetaObject::invokeMethod(
          this,
          [this, alive, text = std::move(text)] {
            auto a = alive.lock();
            if (!a || !*a) return;
            from_remote_ = text;
            QGuiApplication::clipboard()->setText(QString::fromStdString(text));
          },
          Qt::QueuedConnection);
    };
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] {
      const std::string text = QGuiApplication::clipboard()->text().toStdString();
      // What the other computer just sent is not sent back (once: the same
      // text copied again later is the user's).
      if (!from_remote_.empty() && text == from_remote_) {
        from_remote_.clear();
        return;
      }
      if (text.empty() || !InputState().active) return;
      Send(viewer::ClipboardText{text});
    });
  }
  options.on_metrics = [this](const viewer::Metrics& m) {
    {
      std::lock_guard lock(mu_);
      metrics_ = FormatMetrics(m);
    }
    Post();
  };
  options.on_frame = [this](const viewer::Frame& frame) {
    // Runs on the session's thread. Frames that arrive after close, or without an image, are
    // dropped.
    if (closed_ || frame.image == nullptr) return;
    {
      std::lock_guard lock(mu_);
      const Image& image = *frame.image;
      // On a size change the buffer is replaced and filled with black until dirty rectangles paint
      // over it.
      if (picture_.width() != image.width() || picture_.height() != image.height()) {
        picture_ = QImage(image.width(), image.height(), QImage::Format_RGBX8888);
        picture_.fill(Qt::black);
      }
      const Rect& d = frame.dirty;
      // Copies 4 bytes per pixel of each dirty row. For example, a dirty rect with x 10 and w 20
      // copies 80 bytes starting at byte 40 of each row.
      for (int y = d.y; y < d.y + d.h; ++y)
        std::memcpy(picture_.scanLine(y) + static_cast<size_t>(d.x) * 4, image.View().At(d.x, y),
                    static_cast<size_t>(d.w) * 4);
    }
    Post();
  };
  // The Session is built last, once every callback captures a fully built window.
  client_ = std::make_unique<viewer::Session>(app, std::move(options));
  resize(1280, 800);
  move(120, 100);
  Layout();
}

ViewerWindow::ViewerWindow(const Context& app, viewer::Options options)
    : ViewerWindow(app, std::move(options), Services{}) {}

ViewerWindow::~ViewerWindow() {
  // Close first so the session and claim threads end, then clear alive_ so queued refreshes do
  // nothing, then join.
  CloseSession();
  *alive_ = false;
  if (session_.joinable()) session_.join();
  if (claiming_.joinable()) claiming_.join();
}

void ViewerWindow::Open() {
  show();
  raise();
  activateWindow();
  // Open must run once: assigning to a still-joinable session_ would terminate the process.
  session_ = std::thread([this] {
    auto result = client_->Run();
    if (!result && result.error().Is(viewer::kErrUnknownPairing) && forget_pairing_) forget_pairing_(std::nullopt);
    // After the window closed, the end status is not written, so nothing is shown for a session
    // the user ended.
    if (closed_) return;
    if (!result) log::Printf("viewer: {}", result.error().message());
    {
      std::lock_guard lock(mu_);
      status_ = EndedText(result);
      active_ = false;
    }
    Post();
  });
}

void ViewerWindow::CloseSession() {
  // exchange lets only the first call proceed. Held keys and buttons are released while the
  // session can still send them.
  if (closed_.exchange(true)) return;
  input_.ReleaseAll();
  client_->Close();
  claim_cancel_();
}

void ViewerWindow::Send(viewer::Request request) {
  // Every request after close is dropped here, including late input and clipboard changes.
  if (!closed_) client_->Send(std::move(request));
}

void ViewerWindow::SendText() {
  std::string text = text_box_->text().toStdString();
  // Empty text is not sent. The text goes out marked active whatever the control state is.
  if (text.empty()) return;
  input_.Text(/*active=*/true, text);
  text_box_->clear();
  setFocus(Qt::OtherFocusReason);
}

void ViewerWindow::AddToAccount() {
  {
    std::lock_guard lock(mu_);
    // A claim already in flight, or no claim service, ignores the click.
    if (add_asked_ || !owner_claim_) return;
    add_asked_ = true;
  }
  add_to_account_->setEnabled(false);
  setFocus(Qt::OtherFocusReason);
  if (claiming_.joinable()) claiming_.join();  // an earlier attempt, finished
  // The claim comes from the account service, which may take a while: not on
  // the window's thread. The session hands it to the host sealed.
  claiming_ = std::thread([this] {
    auto claim = owner_claim_(claim_ctx_);
    // On success add_asked_ stays set until the host's answer arrives in on_add_owner.
    if (claim) {
      Send(protocol::AddOwner{*claim});
      return;
    }
    {
      std::lock_guard lock(mu_);
      add_asked_ = false;
    }
    Notice("添加失败：" + claim.error().message());
  });
}

void ViewerWindow::Notice(std::string text) {
  {
    std::lock_guard lock(mu_);
    notice_ = std::move(text);
  }
  Post();
}

void ViewerWindow::Post() {
  // A weak reference to the alive flag: once the destructor clears it, queued refreshes return
  // without touching the widgets.
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  QMetaObject::invokeMethod(
      this,
      [this, alive] {
        auto a = alive.lock();
        if (!a || !*a) return;
        std::lock_guard lock(mu_);
        status_label_->setText(QString::fromStdString(ViewerStatusLine(device_id_, status_, connections_)));
        metrics_label_->setText(QString::fromStdString(notice_.empty() ? metrics_ : metrics_ + "　" + notice_));
        // Each button is enabled only while this viewer controls the host, the action has not
        // succeeded and no request is pending.
        remember_->setEnabled(active_ && !remembered_ && !remember_asked_);
        add_to_account_->setEnabled(active_ && !added_ && !add_asked_);
        update();
      },
      Qt::QueuedConnection);
}

// Read from the label, so it shows the last refresh that ran on the window thread.
std::string ViewerWindow::StatusLine() const { return status_label_->text().toStdString(); }

bool ViewerWindow::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

QImage ViewerWindow::Picture() const {
  std::lock_guard lock(mu_);
  // A deep copy, so callers keep a stable picture while the session keeps writing.
  return picture_.copy();
}

Viewport ViewerWindow::CurrentViewport() const {
  std::lock_guard lock(mu_);
  // The picture is fitted below the toolbar, with the same call that paintEvent and InputState
  // use.
  return FitImage(width(), height(), kViewerToolbar, picture_.width(), picture_.height());
}

ViewerInput::State ViewerWindow::InputState() const {
  std::lock_guard lock(mu_);
  return {active_, FitImage(width(), height(), kViewerToolbar, picture_.width(), picture_.height())};
}

void ViewerWindow::Layout() {
  // Right-hand controls are anchored to the width. At 1280 the disconnect button starts at x 1168
  // and the quality box at 900, and the status label is 865 wide.
  const int r = width();
  auto place = [](QWidget* w, int x, int y, int width, int height) {
    // Sizes are clamped to at least one pixel, so a very narrow window never gives a negative
    // geometry.
    w->setGeometry(x, y, std::max(1, width), std::max(1, height));
  };
  place(status_label_, 12, 8, std::max(200, r - 415), 24);
  place(metrics_label_, 12, 36, r - 24, 25);
  place(disconnect_, r - 112, 5, 100, 28);
  place(interrupt_, r - 270, 5, 150, 28);
  place(quality_, r - 380, 5, 100, 28);
  place(text_box_, 12, 68, 320, 28);
  place(send_text_, 342, 68, 100, 28);
  place(hint_, 454, 68, 320, 28);
  place(remember_, r - 132, 68, 120, 28);
  place(add_to_account_, r - 282, 68, 140, 28);
}

bool ViewerWindow::event(QEvent* e) {
  // Tab and Shift+Tab belong to the remote computer while the picture has
  // the keyboard, not to focus movement.
  if (e->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(e);
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
      // Tab goes straight to keyPressEvent instead of moving focus between the toolbar widgets.
      keyPressEvent(key);
      return true;
    }
  }
  if (e->type() == QEvent::ShortcutOverride) {
    e->accept();  // no local shortcut while the picture has the keyboard
    return true;
  }
  return QWidget::event(e);
}

void ViewerWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The toolbar strip takes the window palette; the area below is filled dark wherever the picture
  // does not cover it.
  p.fillRect(0, 0, width(), kViewerToolbar, palette().window());
  p.fillRect(0, kViewerToolbar, width(), height() - kViewerToolbar, QColor(13, 17, 23));
  // Locked because the session thread writes picture_.
  std::lock_guard lock(mu_);
  if (picture_.isNull()) return;
  Viewport v = FitImage(width(), height(), kViewerToolbar, picture_.width(), picture_.height());
  // Nothing is drawn when the fitted picture is less than one pixel wide.
  if (v.width < 1) return;
  p.drawImage(QRect(v.left, v.top, v.width, v.height), picture_);
}

void ViewerWindow::resizeEvent(QResizeEvent*) { Layout(); }

void ViewerWindow::closeEvent(QCloseEvent* event) {
  CloseSession();
  QWidget::closeEvent(event);
}

void ViewerWindow::focusOutEvent(QFocusEvent* event) {
  // Keys held while focus leaves are released, so none stays down on the remote computer.
  input_.ReleaseAll();
  QWidget::focusOutEvent(event);
}

void ViewerWindow::keyPressEvent(QKeyEvent* e) {
  bool active = InputState().active;
  KeyInput key = ToKeyInput(e);
  // A printable character with no virtual key is sent as text; everything else goes as a key
  // press.
  if (ToVirtualKey(key).vk == 0 && !e->text().isEmpty() && e->text().at(0).isPrint()) {
    input_.Text(active, e->text().toStdString());  // a character no key position stands for
    return;
  }
  input_.Key(active, key, /*down=*/true);
}

void ViewerWindow::keyReleaseEvent(QKeyEvent* e) {
  // Auto-repeat releases are skipped, so the remote key stays down through the repeats.
  if (e->isAutoRepeat()) return;  // the key stays down; repeats arrive as presses
  input_.Key(InputState().active, ToKeyInput(e), /*down=*/false);
}

void ViewerWindow::mouseMoveEvent(QMouseEvent* e) {
  QPoint p = e->position().toPoint();
  // Passes the current time along with the position to the input translator.
  input_.Move(InputState(), p.x(), p.y(), ViewerInput::Clock::now());
}

void ViewerWindow::mousePressEvent(QMouseEvent* e) {
  std::string name = ButtonName(e->button());
  QPoint p = e->position().toPoint();
  // The picture takes keyboard focus only when the translator accepts the press.
  if (!name.empty() && input_.Press(InputState(), name, p.x(), p.y())) setFocus(Qt::MouseFocusReason);
}

void ViewerWindow::mouseReleaseEvent(QMouseEvent* e) {
  std::string name = ButtonName(e->button());
  QPoint p = e->position().toPoint();
  if (!name.empty()) input_.Release(InputState(), name, p.x(), p.y());
}

void ViewerWindow::wheelEvent(QWheelEvent* e) {
  QPoint p = e->position().toPoint();
  QPoint delta = e->angleDelta();
  // Qt counts a tilt to the left as positive; the remote side the opposite.
  if (delta.y() != 0) input_.Wheel(InputState(), delta.y(), /*horizontal=*/false, p.x(), p.y());
  if (delta.x() != 0) input_.Wheel(InputState(), -delta.x(), /*horizontal=*/true, p.x(), p.y());
}

void ViewerWindow::inputMethodEvent(QInputMethodEvent* e) {
  // Only committed text is sent; text still being composed stays local.
  input_.Text(InputState().active, e->commitString().toStdString());
  e->accept();
}

QVariant ViewerWindow::inputMethodQuery(Qt::InputMethodQuery query) const {
  // Reporting the input method as enabled lets input methods attach to the picture widget itself.
  if (query == Qt::ImEnabled) return true;
  return QWidget::inputMethodQuery(query);
}

}  // namespace qv::desktop
