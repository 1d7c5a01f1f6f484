#pragma once

#include <string>

namespace qv::desktop {

// Window-system probes on their own X connections, apart from the Qt tests
// because Xlib's macros clash with Qt.

// True once a window manager announces itself on the root window of `display`.
bool WindowManagerRunning(const std::string& display);

// Waits up to `limit_ms` for a top-level window titled `title` (its
// _NET_WM_NAME) to be shown (`shown`) or to be gone (!`shown`), woken by the
// root window's structure events; the window, or 0 when it is gone or the
// time ran out.
unsigned long AwaitWindowTitled(const std::string& display, const std::string& title, bool shown, int limit_ms);

// Asks `window` to close, as a window manager's close button does.
bool RequestClose(const std::string& display, unsigned long window);

}  // namespace qv::desktop
