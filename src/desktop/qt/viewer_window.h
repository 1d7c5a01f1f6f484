#pragma once

#include <QImage>
#include <QWidget>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "viewer/session.h"
#include "desktop/model/viewer_input.h"
#include "desktop/model/viewer_status.h"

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
  // `options` without callbacks; the window sets them.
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

  const std::string device_id_;
  std::unique_ptr<viewer::Session> client_;
  std::thread session_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  ViewerInput input_;

  mutable std::mutex mu_;  // guards the fields below
  QImage picture_;         // RGBA, the remote screen
  std::string status_ = kStartingText;
  std::string metrics_;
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
};

}  // namespace qv::desktop
