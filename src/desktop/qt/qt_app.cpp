#include "desktop/qt/qt_app.h"

#include <QApplication>
#include <cstdlib>
#include <string>

namespace qv::desktop {

std::unique_ptr<QApplication> MakeQtApplication(QtPlatform platform) {
  if (QCoreApplication::instance() != nullptr) return nullptr;
  // Qt keeps references to argc and argv for the application's lifetime.
  // Without a fallback, Qt aborts the process when the display cannot be
  // reached; with it, the application renders offscreen and callers ask
  // ShowsWindows() whether anyone can see their windows.
  static std::string platforms;
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  platforms =
      platform == QtPlatform::kOffscreen ? "offscreen" : std::string(chosen && *chosen ? chosen : "xcb") + ";offscreen";
  // Qt takes the options it knows out of argv, so both are set afresh for
  // every application the process makes.
  static char name[] = "qvagent";
  static char platform_flag[] = "-platform";
  static char* argv[4];
  static int argc;
  argv[0] = name;
  argv[1] = platform_flag;
  argv[2] = platforms.data();
  argv[3] = nullptr;
  argc = 3;
  QApplication::setApplicationName(QStringLiteral("quvela"));
  QApplication::setDesktopFileName(QStringLiteral("quvela"));
  return std::make_unique<QApplication>(argc, argv);
}

bool ShowsWindows() {
  return QCoreApplication::instance() != nullptr && QGuiApplication::platformName() != QStringLiteral("offscreen");
}

}  // namespace qv::desktop
