#include "desktop/qt/update_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QWidget>
#include <future>
#include <thread>

#include "desktop/qt/qt_app.h"
#include "desktop/qt/qt_painter.h"

namespace qv::desktop {
namespace {

// Ends the window's loop when it closes, by the user or by the finished update.
class ProgressWindow : public QWidget {
 public:
  explicit ProgressWindow(QEventLoop& loop)
      : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                             Qt::WindowCloseButtonHint),
        loop_(loop) {
    setWindowTitle(QStringLiteral("quvela — 正在更新"));
    setWindowIcon(AppIcon());
    setGeometry(180, 180, 480, 160);
    setFixedSize(480, 160);
    auto* text = new QLabel(QStringLiteral("正在更新 quvela，请稍候…\n本地设备 ID 和配置会保留。"), this);
    text->setGeometry(24, 24, 430, 70);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setFont(TextFont(15));
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    loop_.quit();
  }

 private:
  QEventLoop& loop_;
};

}  // namespace

Result<void> RunUpdateWindow(const std::function<Result<void>()>& apply) {
  auto qt = MakeQtApplication(QtPlatform::kDisplay);
  if (!ShowsWindows()) return apply();

  QEventLoop loop;
  ProgressWindow window(loop);
  // One slot for the result: the background thread never waits for the window.
  std::promise<Result<void>> result;
  std::thread worker([&] {
    result.set_value(apply());
    // Posted to the window, so it is dropped if the window is already gone.
    QMetaObject::invokeMethod(
        &window, [&] { window.close(); }, Qt::QueuedConnection);
  });
  window.show();
  loop.exec();
  worker.join();
  return result.get_future().get();
}

}  // namespace qv::desktop
