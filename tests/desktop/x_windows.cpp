#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace qv::desktop {
namespace {

struct CloseDisplay {
  void operator()(Display* dpy) const { XCloseDisplay(dpy); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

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
  if (data) XFree(data);
  return text;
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
  bool found = XGetWindowProperty(dpy.get(), DefaultRootWindow(dpy.get()), check, 0, 1, False, XA_WINDOW, &type,
                                  &format, &count, &after, &data) == Success &&
               count == 1;
  if (data) XFree(data);
  return found;
}

bool KeyboardGrabbed(const std::string& display) {
  DisplayPtr dpy(XOpenDisplay(display.c_str()));
  if (!dpy) return false;
  const int result =
      XGrabKeyboard(dpy.get(), DefaultRootWindow(dpy.get()), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (result == GrabSuccess) XUngrabKeyboard(dpy.get(), CurrentTime);
  XSync(dpy.get(), False);
  return result == AlreadyGrabbed;
}

unsigned long ShownWindowTitled(const std::string& display, const std::string& title) {
  DisplayPtr dpy(XOpenDisplay(display.c_str()));
  if (!dpy) return 0;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy.get(), DefaultRootWindow(dpy.get()), &root, &parent, &children, &count)) return 0;
  unsigned long found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(dpy.get(), children[i], &attributes) && attributes.map_state == IsViewable &&
        Utf8Name(dpy.get(), children[i]) == title)
      found = children[i];
  }
  if (children) XFree(children);
  return found;
}

bool RequestClose(const std::string& display, unsigned long window) {
  DisplayPtr dpy(XOpenDisplay(display.c_str()));
  if (!dpy) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(dpy.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(dpy.get(), window, False, NoEventMask, &event) != 0;
  XSync(dpy.get(), False);
  return sent;
}

}  // namespace qv::desktop
