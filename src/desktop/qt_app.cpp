#include "desktop/qt_app.h"

#include <QApplication>

namespace qv::desktop {

std::unique_ptr<QApplication> MakeQtApplication(bool offscreen) {
  if (QCoreApplication::instance() != nullptr) return nullptr;
  // Qt keeps references to argc and argv for the application's lifetime.
  static char name[] = "qvagent";
  static char platform_flag[] = "-platform";
  static char platform[] = "offscreen";
  static char* argv[] = {name, platform_flag, platform, nullptr};
  static int argc;
  argc = offscreen ? 3 : 1;
  QApplication::setApplicationName(QStringLiteral("quvela"));
  QApplication::setDesktopFileName(QStringLiteral("quvela"));
  return std::make_unique<QApplication>(argc, argv);
}

}  // namespace qv::desktop
