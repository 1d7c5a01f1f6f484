/*
 * Reports whether the root window carries the _NET_SUPPORTING_WM_CHECK property holding exactly
 * one window. A failed display open or property read counts as none, and the property data and
 * display are freed before returning.
 */
#include "window_manager_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qv::desktop {

bool WindowManagerRunning(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                  &after, &data) == Success &&
               count == 1;
  if (data) XFree(data);
  XCloseDisplay(dpy);
  return found;
}

}  // namespace qv::desktop
