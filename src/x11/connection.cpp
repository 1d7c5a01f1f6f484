#include "x11/connection.h"

#include <X11/Xlib-xcb.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "x11/error_trap.h"

namespace qv::x11 {
namespace {

// The connections this process opened through Connection, so the process-wide
// handlers can tell them from other Xlib users' (a toolkit's, say).
std::mutex registry_mu;
std::vector<Connection*> registry;

Connection* Find(Display* dpy) {
  std::lock_guard lock(registry_mu);
  auto it = std::find_if(registry.begin(), registry.end(), [dpy](Connection* c) { return c->display() == dpy; });
  return it == registry.end() ? nullptr : *it;
}

thread_local ErrorTrap* current_trap = nullptr;
std::atomic<XErrorHandler> previous_error_handler{nullptr};
std::atomic<XIOErrorHandler> previous_io_handler{nullptr};

int HandleIOError(Display* dpy) {
  // Ours are reported by their exit handler; Xlib's default one would also
  // print a line per break.
  if (Find(dpy) != nullptr) return 0;
  XIOErrorHandler next = previous_io_handler.load();
  return next != nullptr ? next(dpy) : 0;
}

}  // namespace

int HandleError(Display* dpy, XErrorEvent* event) {
  for (ErrorTrap* t = current_trap; t != nullptr; t = t->outer_) {
    if (t->dpy_ != dpy) continue;
    if (t->code_ == 0) t->code_ = event->error_code;
    return 0;
  }
  if (Connection* c = Find(dpy)) {
    log::Printf("x11: X error {} on request {}.{} to {}", event->error_code, event->request_code, event->minor_code,
                Quote(c->name()));
    return 0;
  }
  XErrorHandler next = previous_error_handler.load();
  return next != nullptr ? next(dpy, event) : 0;
}

namespace {

// Installed again whenever a trap or connection is made, in case another
// library replaced it meanwhile; what it replaced still gets the errors that
// are not ours.
void InstallErrorHandler() {
  XErrorHandler previous = XSetErrorHandler(&HandleError);
  if (previous != &HandleError) previous_error_handler.store(previous);
}

void InstallIOErrorHandler() {
  XIOErrorHandler previous = XSetIOErrorHandler(&HandleIOError);
  if (previous != &HandleIOError) previous_io_handler.store(previous);
}

}  // namespace

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), outer_(current_trap) {
  InstallErrorHandler();
  current_trap = this;
}

ErrorTrap::~ErrorTrap() { current_trap = outer_; }

std::string ErrorTrap::Describe() const { return caught() ? ErrorText(dpy_, code_) : std::string(); }

std::string ErrorText(Display* dpy, int code) {
  char text[128] = {};
  XGetErrorText(dpy, code, text, sizeof text);
  return text;
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& name) {
  std::string display = name;
  if (display.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') return Fail("cannot open display: DISPLAY is not set");
    display = env;
  }
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return Fail(Error::Format("cannot open display {}", Quote(display)));
  std::unique_ptr<Connection> c(new Connection(dpy, std::move(display)));
  {
    std::lock_guard lock(registry_mu);
    registry.push_back(c.get());
  }
  InstallErrorHandler();
  InstallIOErrorHandler();
  XSetIOErrorExitHandler(dpy, &Connection::OnLost, c.get());
  return c;
}

Connection::~Connection() {
  XCloseDisplay(dpy_);
  std::lock_guard lock(registry_mu);
  registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
}

// Xlib calls this instead of exiting. The display stays allocated until
// XCloseDisplay; requests on it fail from now on.
void Connection::OnLost(Display*, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (!c->lost_.exchange(true)) log::Printf("x11: connection to {} lost", Quote(c->name_));
}

bool Connection::lost() const { return lost_.load() || xcb_connection_has_error(XGetXCBConnection(dpy_)) != 0; }

Error LostError(const Connection& c) { return Error::Format("connection to X server {} lost", Quote(c.name())); }

}  // namespace qv::x11
