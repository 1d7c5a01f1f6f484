#pragma once

#include <string>

namespace qv::desktop {

// True once a window manager announces itself on the root window of
// `display`. Apart from the Qt test because Xlib's macros clash with Qt.
bool WindowManagerRunning(const std::string& display);

}  // namespace qv::desktop
