#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "base/text.h"
#include "input/injector.h"
#include "input/x11_keymap.h"

namespace qv::input {
namespace {

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Synthesises input with XTest on one display connection. Text is typed by
// pointing key codes that have no keysyms at the characters' keysyms; they
// get their empty mapping back once typing pauses.
class X11Injector final : public Injector {
 public:
  X11Injector(Display* dpy, const std::vector<int>& spares, int syms_per_code)
      : dpy_(dpy), syms_per_code_(syms_per_code) {
    for (int code : spares) spares_.push_back(Spare{code});
    restorer_ = std::thread([this] { RestoreLoop(); });
  }
  ~X11Injector() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    restorer_.join();
    XCloseDisplay(dpy_);
  }

  Result<void> Move(int32_t dx, int32_t dy) override {
    std::lock_guard lock(mu_);
    Window root = DefaultRootWindow(dpy_);
    Window ignored_root;
    int ignored_pos;
    unsigned width = 0, height = 0, ignored;
    // Ask each time: the root window can be resized while we run.
    if (!XGetGeometry(dpy_, root, &ignored_root, &ignored_pos, &ignored_pos, &width, &height,
                      &ignored, &ignored)) {
      return Fail(Error::New("input: cannot read the screen size"));
    }
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), Scale(dx, width), Scale(dy, height), CurrentTime);
    XFlush(dpy_);
    return {};
  }

  Result<void> MouseButton(Button button, bool down) override {
    unsigned number = button == Button::kLeft ? 1 : button == Button::kMiddle ? 2 : 3;
    std::lock_guard lock(mu_);
    XTestFakeButtonEvent(dpy_, number, down ? True : False, CurrentTime);
    XFlush(dpy_);
    return {};
  }

  static constexpr int32_t kMaxWheelNotches = 100;

  Result<int32_t> Wheel(int32_t amount, bool horizontal) override {
    // X scrolls by whole notches, as presses of buttons 4/5 (up/down) and
    // 6/7 (left/right). One event turns at most kMaxWheelNotches: a viewer's
    // huge amount would otherwise tie up this thread and the X server with
    // millions of presses. The excess is dropped, not carried.
    int32_t notches = std::clamp(amount / 120, -kMaxWheelNotches, kMaxWheelNotches);
    unsigned number = horizontal ? (notches > 0 ? 7 : 6) : (notches > 0 ? 4 : 5);
    std::lock_guard lock(mu_);
    for (int32_t i = 0; i < std::abs(notches); ++i) {
      XTestFakeButtonEvent(dpy_, number, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, number, False, CurrentTime);
    }
    XFlush(dpy_);
    return amount % 120;
  }

  Result<uint32_t> KeyCode(uint16_t vk, bool extended) override {
    unsigned long sym = VirtualKeyToKeysym(vk, extended);
    if (sym == 0) return Fail(Error::Format("input: virtual key {} has no keysym", vk));
    std::lock_guard lock(mu_);
    ::KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (code == 0) {
      return Fail(Error::Format("input: virtual key {} ({}) has no key code", vk, KeysymName(sym)));
    }
    return code;
  }

  Result<void> Key(uint16_t, uint32_t code, bool down, bool) override {
    std::lock_guard lock(mu_);
    XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
    XFlush(dpy_);
    return {};
  }

  Result<void> Unicode(char16_t unit, bool down) override {
    std::unique_lock lock(mu_);
    if (IsHighSurrogate(unit)) {
      // Wait for the low half; the pair becomes one character.
      if (down) high_ = unit;
      return {};
    }
    char32_t codepoint = unit;
    if (IsLowSurrogate(unit)) {
      if (high_ == 0) return Fail(Error::New("input: unpaired surrogate in text"));
      codepoint = 0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (unit - 0xDC00);
    } else if (high_ != 0) {
      high_ = 0;
      return Fail(Error::New("input: unpaired surrogate in text"));
    }
    if (!down) high_ = 0;
    if (spares_.empty()) return Fail(Error::New("input: no spare key code to type text with"));
    int code = SpareFor(CodepointToKeysym(codepoint));
    XTestFakeKeyEvent(dpy_, static_cast<unsigned>(code), down ? True : False, CurrentTime);
    XFlush(dpy_);
    last_text_ = std::chrono::steady_clock::now();
    lock.unlock();
    wake_.notify_one();
    return {};
  }

 private:
  // 0..kAbsoluteMax onto pixels 0..size-1, rounded down: the pixel at
  // fraction f is f × (size − 1), where f arrives as v = f × 65535 truncated.
  // At exact pixel boundaries that truncation can land one pixel lower, as
  // for an even size−1 at f = 0.5; with ordinary even sizes f = 0.5 is exact.
  static int Scale(int32_t v, unsigned size) {
    if (size == 0) return 0;
    return static_cast<int>(static_cast<int64_t>(v) * (size - 1) / kAbsoluteMax);
  }

  static std::string KeysymName(unsigned long sym) {
    const char* name = XKeysymToString(sym);
    return name ? name : fmt::format("0x{:x}", sym);
  }

  struct Spare {
    int code;
    KeySym sym = NoSymbol;  // what it types now
    uint64_t used = 0;      // when it was last used, in uses of any spare
    std::chrono::steady_clock::time_point at{};  // the same in time
  };

  // The spare key code that types `sym`, mapping the least recently used one
  // when none does yet. Different characters get different codes so that a
  // client which reads the mapping only when it handles the press still finds
  // each character there.
  int SpareFor(KeySym sym) {
    Spare* pick = &spares_.front();
    for (auto& s : spares_) {
      if (s.sym == sym) {
        pick = &s;
        break;
      }
      if (s.used < pick->used) pick = &s;
    }
    if (pick->sym != sym) {
      if (pick->sym != NoSymbol) {
        // Every spare is taken: this one's last character may still be
        // waiting to be looked up. Make sure its press reached the server,
        // then give the client kReuseDelay from then to read it.
        XSync(dpy_, False);
        std::this_thread::sleep_until(pick->at + kReuseDelay);
      }
      MapCode(pick->code, sym);
      pick->sym = sym;
    }
    pick->used = ++uses_;
    pick->at = std::chrono::steady_clock::now();
    return pick->code;
  }

  void MapCode(int code, KeySym sym) {
    std::vector<KeySym> syms(static_cast<size_t>(syms_per_code_), NoSymbol);
    syms[0] = sym;
    if (syms.size() > 1) syms[1] = sym;
    XChangeKeyboardMapping(dpy_, code, syms_per_code_, syms.data(), 1);
  }

  // Gives every spare key code back its empty mapping. Called with mu_ held.
  void RestoreSpares() {
    bool changed = false;
    for (auto& s : spares_) {
      if (s.sym == NoSymbol) continue;
      MapCode(s.code, NoSymbol);
      s.sym = NoSymbol;
      changed = true;
    }
    if (changed) XSync(dpy_, False);
  }

  // Restores the spare key codes once text typing has paused for
  // kRestoreDelay: soon enough that the keyboard looks untouched afterwards,
  // late enough that the receiving client has read the characters.
  void RestoreLoop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      bool dirty = std::any_of(spares_.begin(), spares_.end(), [](const Spare& s) { return s.sym != NoSymbol; });
      if (!dirty) {
        wake_.wait(lock);
        continue;
      }
      auto due = last_text_ + kRestoreDelay;
      if (std::chrono::steady_clock::now() >= due) {
        RestoreSpares();
        continue;
      }
      wake_.wait_until(lock, due);
    }
    RestoreSpares();
  }

  static constexpr auto kRestoreDelay = std::chrono::milliseconds(200);
  static constexpr auto kReuseDelay = std::chrono::milliseconds(50);

  std::mutex mu_;
  std::condition_variable wake_;
  Display* dpy_;
  std::vector<Spare> spares_;
  int syms_per_code_;
  uint64_t uses_ = 0;
  char16_t high_ = 0;
  std::chrono::steady_clock::time_point last_text_;
  bool stopping_ = false;
  std::thread restorer_;
};

// Key codes with no keysym that no modifier uses, free for typing text.
std::vector<int> FindSpareKeyCodes(Display* dpy, int& syms_per_code) {
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  std::vector<int> spares;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<::KeyCode>(min), max - min + 1, &syms_per_code);
  if (map == nullptr) return spares;
  XModifierKeymap* mods = XGetModifierMapping(dpy);
  for (int code = min; code <= max; ++code) {
    const KeySym* syms = map + static_cast<ptrdiff_t>(code - min) * syms_per_code;
    bool empty = std::all_of(syms, syms + syms_per_code, [](KeySym s) { return s == NoSymbol; });
    for (int i = 0; mods && i < 8 * mods->max_keypermod; ++i) empty = empty && mods->modifiermap[i] != code;
    if (empty) spares.push_back(code);
  }
  if (mods) XFreeModifiermap(mods);
  XFree(map);
  return spares;
}

}  // namespace

Result<std::unique_ptr<Injector>> OpenInjector(const std::string& display) {
  const char* env = std::getenv("DISPLAY");
  std::string name = display.empty() && env ? env : display;
  if (name.empty()) return Fail(Error::New("input: no display (DISPLAY is not set)"));
  Display* dpy = XOpenDisplay(name.c_str());
  if (dpy == nullptr) return Fail(Error::Format("input: cannot open display {}", Quote(name)));
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
    XCloseDisplay(dpy);
    return Fail(Error::Format("input: display {} has no XTEST extension", Quote(name)));
  }
  int syms_per_code = 0;
  auto spares = FindSpareKeyCodes(dpy, syms_per_code);
  return std::unique_ptr<Injector>(new X11Injector(dpy, spares, syms_per_code));
}

}  // namespace qv::input
