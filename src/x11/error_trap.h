#pragma once

#include <X11/Xlib.h>

#include <string>

namespace qv::x11 {

// Xlib sends protocol errors to one process-wide handler. A trap collects
// the errors of its display on this thread while it lives; errors arrive
// with the replies, so sync (XSync) before reading caught(). Errors nobody
// traps go to the handler that was installed before ours, except on our own
// connections (see Connection), where they are logged.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  bool caught() const { return code_ != 0; }
  int code() const { return code_; }

  // "BadMatch (invalid parameter attributes)"; empty when nothing was caught.
  std::string Describe() const;

 private:
  friend int HandleError(Display* dpy, XErrorEvent* event);

  Display* dpy_;
  ErrorTrap* outer_;
  int code_ = 0;
};

// The text of X error `code` on `dpy`, as Describe gives it.
std::string ErrorText(Display* dpy, int code);

}  // namespace qv::x11
