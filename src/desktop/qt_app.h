#pragma once

#include <memory>

class QApplication;

namespace qv::desktop {

// Makes the process's Qt application on the calling thread, which becomes
// the window thread, unless one exists (then it returns null and the
// existing one serves). `offscreen` renders without any display.
std::unique_ptr<QApplication> MakeQtApplication(bool offscreen);

}  // namespace qv::desktop
