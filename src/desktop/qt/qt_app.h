#pragma once

#include <memory>

class QApplication;

namespace qv::desktop {

enum class QtPlatform {
  kDisplay,    // the desktop's display, or offscreen when none can be reached
  kOffscreen,  // rendering only, with or without a display
};

// Makes the process's Qt application on the calling thread, which becomes
// the window thread, unless one exists (then it returns null and the
// existing one serves).
std::unique_ptr<QApplication> MakeQtApplication(QtPlatform platform);

// True when the Qt application shows its windows on a display.
bool ShowsWindows();

}  // namespace qv::desktop
