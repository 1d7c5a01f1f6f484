#pragma once

#include <QImage>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "desktop/model/viewer_input.h"
#include "desktop/model/viewer_status.h"
#include "viewer/session.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qv::desktop {

// One remote computer in an ordinary top-level window: a toolbar band with
// the status and figures, the quality list, the buttons and a text box, and
// below it the remote picture scaled to fit. Owns the viewer session, which
// starts with Open and ends with the window.
class ViewerWindow : public QWidget {
 public:
  // What the window can do with the program's help, end to end only; it
  // offers each only when given the functions for it.
  struct Services {
    // "记住此设备": the name the host lists this computer under, and where a
    // pairing the host granted is kept, or nullopt when the host no longer
    // knows the pairing the session offered (on the session's thread).
    std::string name;
    std::function<void(const std::optional<viewer::Pairing>&)> keep_pairing;
    // "添加到我的设备": a one-time claim for the device from the account
    // service (on a thread of the window's own; it may block), and what
    // follows once the host added the account (any thread).
    std::function<Result<std::string>(const Context&)> owner_claim;
    std::function<void()> owner_added;
    // The clipboards follow each other while this window controls.
    bool clipboard = false;
  };

  // `options` without callbacks; the window sets them.
  ViewerWindow(const Context& app, viewer::Options options, Services services);
  ViewerWindow(const Context& app, viewer::Options options);
  ~ViewerWindow() override;

  // Shows the window and starts the session on its own thread.
  void Open();
  // Ends the session and releases held input; only the first call acts.
  void CloseSession();

  // For tests: the session's state as the window shows it.
  std::string StatusLine() const;
  bool active() const;
  QImage Picture() const;
  QComboBox* quality() const { return quality_; }
  QLineEdit* text_box() const { return text_box_; }
  QPushButton* interrupt_button() const { return interrupt_; }
  QPushButton* remember_button() const { return remember_; }
  QPushButton* add_to_account_button() const { return add_to_account_; }
  Viewport CurrentViewport() const;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 private:
  void Layout();
  // Any thread: shows the new texts and picture on the window thread.
  void Post();
  ViewerInput::State InputState() const;
  void Send(viewer::Request request);
  void SendText();
  void AddToAccount();
  // Any thread: shows `text` beside the figures.
  void Notice(std::string text);

  const std::string device_id_;
  std::unique_ptr<viewer::Session> client_;
  std::thread session_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  // Forgets the pairing the session offered, when the host no longer knows it.
  std::function<void(const std::optional<viewer::Pairing>&)> forget_pairing_;
  std::function<Result<std::string>(const Context&)> owner_claim_;
  std::thread claiming_;  // gets a claim for "添加到我的设备"
  std::string from_remote_;  // the clipboard text the other computer sent last
  Context claim_ctx_ = Context::Background();
  Context::CancelFunc claim_cancel_;
  ViewerInput input_;

  mutable std::mutex mu_;  // guards the fields below
  QImage picture_;         // RGBA, the remote screen
  std::string status_ = kStartingText;
  std::string metrics_;
  std::string notice_;  // the answer to "记住此设备" or "添加到我的设备"
  bool remembered_ = false;
  bool remember_asked_ = false;  // waiting for the host's answer
  bool added_ = false;
  bool add_asked_ = false;  // waiting for the claim or the answer
  bool active_ = false;
  int connections_ = 0;

  QLabel* status_label_;
  QLabel* metrics_label_;
  QPushButton* disconnect_;
  QPushButton* interrupt_;
  QComboBox* quality_;
  QLineEdit* text_box_;
  QPushButton* send_text_;
  QLabel* hint_;
  QPushButton* remember_;        // hidden unless the host may be asked
  QPushButton* add_to_account_;  // hidden unless signed in, end to end
};

}  // namespace qv::desktop
