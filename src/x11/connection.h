#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"

namespace qv::x11 {

// One client connection to an X server. Xlib ends the process when a
// connection breaks and, by default, on any protocol error nobody traps;
// on this connection a break only marks it lost, so its owner ends its own
// session with an error, and an untrapped protocol error is logged.
class Connection {
 public:
  // Opens `name`, or the display DISPLAY names when it is empty. The error
  // texts ("cannot open display \":3\"") are for the caller to prefix.
  static Result<std::unique_ptr<Connection>> Open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return dpy_; }
  const std::string& name() const { return name_; }

  // True once the connection broke, whether Xlib or a direct XCB request
  // found out; every request after that fails.
  bool lost() const;

 private:
  Connection(Display* dpy, std::string name) : dpy_(dpy), name_(std::move(name)) {}
  static void OnLost(Display* dpy, void* self);

  Display* dpy_;
  std::string name_;
  std::atomic<bool> lost_{false};
};

// "connection to X server \":3\" lost", for the caller to prefix.
Error LostError(const Connection& c);

}  // namespace qv::x11
