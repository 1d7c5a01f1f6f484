/*
 * Probes an X display over short-lived Xlib connections, each opened and closed within one call
 * through DisplayPtr, so nothing is kept between calls and a window ID from one call is used
 * against a fresh connection in the next. WindowManagerRunning reads one root-window property.
 * AwaitWindowTitled scans the root's children through FindShown, which compares each viewable
 * child's UTF-8 title from Utf8Name, and between scans blocks on the connection's socket for
 * structure events. RequestClose sends a WM_DELETE_WINDOW client message.
 */
#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <memory>

namespace qv::desktop {
namespace {

// Deleter for DisplayPtr, so every early return in the public functions still closes its
// connection.
struct CloseDisplay {
  void operator()(Display* dpy) const { XCloseDisplay(dpy); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

// Reads up to 1024 32-bit units of _NET_WM_NAME as UTF8_STRING; a failed read, a missing property
// or a format other than 8 bits per item leaves the text empty.
std::string Utf8Name(Display* dpy, Window w) {
  Atom name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(dpy, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8)
    text.assign(reinterpret_cast<char*>(data), count);
  // Freed whenever it was set, whether or not the text was taken from it.
  if (data) XFree(data);
  return text;
}

// The shown top-level window titled `title` on `dpy`, or 0.
unsigned long FindShown(Display* dpy, const std::string& title) {
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  // Only direct children of the root are scanned, so a window reparented into a window manager's
  // frame is no longer among them.
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return 0;
  unsigned long found = 0;
  // Stops at the first match, taken in the stacking order XQueryTree reports, bottom first.
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(dpy, children[i], &attributes) && attributes.map_state == IsViewable &&
        Utf8Name(dpy, children[i]) == title)
      found = children[i];
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

bool WindowManagerRunning(const std::string& display) {
  DisplayPtr dpy(XOpenDisplay(display.c_str()));
  if (!dpy) return false;
  Atom check = XInternAtom(dpy.get(), "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // A window manager counts as running when the root holds exactly one window ID under
  // _NET_SUPPORTING_WM_CHECK; that window itself is not looked at.
  bool found = XGetWindowProperty(dpy.get(), DefaultRootWindow(dpy.get()), check, 0, 1, False, XA_WINDOW, &type,
                                  &format, &count, &after, &data) == Success &&
               count == 1;
  if (data) XFree(data);
  return found;
}

unsigned long AwaitWindowTitled(const std::string& display, const std::string& title, bool shown, int limit_ms) {
  DisplayPtr dpy(XOpenDisplay(display.c_str()));
  if (!dpy) return 0;
  // Listening first, then looking: nothing that happens in between is missed.
  XSelectInput(dpy.get(), DefaultRootWindow(dpy.get()), SubstructureNotifyMask);
  // Flushes the event selection so the server applies it before the first scan.
  XSync(dpy.get(), False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    const unsigned long window = FindShown(dpy.get(), title);
    // Returns once presence matches what is awaited: the window when shown, 0 once it is gone.
    if ((window != 0) == shown) return window;
    // Sleeps until the server reports a change below the root, or the time is up.
    while (XPending(dpy.get()) == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // At the deadline: 0 when waiting for it to show; when waiting for it to go, the window
      // still there.
      if (left <= 0) return shown ? 0 : window;
      pollfd p{ConnectionNumber(dpy.get()), POLLIN, 0};
      // Wakes on socket data or at the deadline; the outer loop checks XPending again, since a
      // wake may bring no whole event.
      poll(&p, 1, static_cast<int>(left));
    }
    // Events are drained unread; they only mean a rescan is due.
    while (XPending(dpy.get()) > 0) {
      XEvent event;
      XNextEvent(dpy.get(), &event);
    }
  }
}

bool RequestClose(const std::string& display, unsigned long window) {
  DisplayPtr dpy(XOpenDisplay(display.c_str()));
  if (!dpy) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(dpy.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // l[1] carries the timestamp, here CurrentTime.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask the event goes to the client that created the window; true only means the
  // request was converted and queued, not that the window closed.
  const bool sent = XSendEvent(dpy.get(), window, False, NoEventMask, &event) != 0;
  // Pushes the request to the server before the connection is closed on return.
  XSync(dpy.get(), False);
  return sent;
}

}  // namespace qv::desktop
