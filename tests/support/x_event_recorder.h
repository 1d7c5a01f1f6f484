#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/image.h"
#include "input/injector.h"

// Xlib's display, declared here so that users need not include Xlib, whose
// macros clash with other headers.
struct _XDisplay;

namespace qv::test {

// What the recording window saw, as an ordinary client decodes it.
struct Seen {
  int type;              // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
  unsigned long detail;  // keysym for keys, button number for buttons, 0 for motion
  unsigned state;        // modifier state at the event
  int x = 0, y = 0;      // the pointer, for motion

  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s);

// Options for an injector that types text to this recorder. The recorder
// decodes a key when it gets to it, as toolkits do, so on a loaded test
// machine it can fall more than the usual 50 ms behind and read a spare key
// after it was remapped (or restored to nothing); it gets more time.
inline constexpr input::InjectorOptions kPatientClient{.key_reuse_delay = std::chrono::milliseconds(250),
                                                       .key_restore_delay = std::chrono::seconds(1)};

// A window covering the screen that holds the keyboard focus and records key
// and button events (and pointer motion when asked) on its own thread,
// decoding keys when they arrive the way toolkits do: follow the server's
// keymap notifications, then look the key up with XLookupString.
class XEventRecorder {
 public:
  struct Options {
    bool motion = false;             // record pointer motion too
    const Image* picture = nullptr;  // shown on the window, from its top left
  };
  explicit XEventRecorder(const std::string& display) : XEventRecorder(display, Options{}) {}
  XEventRecorder(const std::string& display, const Options& options);
  ~XEventRecorder();
  XEventRecorder(const XEventRecorder&) = delete;
  XEventRecorder& operator=(const XEventRecorder&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  // Waits up to `limit` until `done` holds for what was recorded so far.
  bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& done, std::chrono::milliseconds limit);
  // What was recorded so far, forgotten.
  std::vector<Seen> Take();
  // How many events were recorded so far.
  std::size_t Count();

 private:
  void Loop();

  ::_XDisplay* dpy_ = nullptr;
  unsigned long win_ = 0;
  int xkb_event_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Seen> seen_;
};

}  // namespace qv::test
