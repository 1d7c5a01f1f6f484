#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "input/injector.h"
#include "input/x11_keymap.h"
#include "input/x11_spare_keys.h"
#include "x11/connection.h"

namespace qv::input {
namespace {

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
char32_t FromSurrogates(char16_t high, char16_t low) {
  return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (low - 0xDC00);
}

// The X server's keyboard mapping, for the spare-key mapper.
class XKeyboard final : public SpareKeyboard {
 public:
  XKeyboard(Display* dpy, int syms_per_code) : dpy_(dpy), syms_per_code_(syms_per_code) {}
  void Map(int first_code, std::span<const unsigned long> syms) override {
    // The unshifted and shifted columns both type the character.
    std::vector<KeySym> table(syms.size() * static_cast<size_t>(syms_per_code_), NoSymbol);
    for (size_t i = 0; i < syms.size(); ++i) {
      KeySym* row = &table[i * static_cast<size_t>(syms_per_code_)];
      row[0] = syms[i];
      if (syms_per_code_ > 1) row[1] = syms[i];
    }
    XChangeKeyboardMapping(dpy_, first_code, syms_per_code_, table.data(), static_cast<int>(syms.size()));
  }
  void Sync() override { XSync(dpy_, False); }

 private:
  Display* dpy_;
  int syms_per_code_;
};

// Synthesises input with XTest on one display connection; text goes through
// spare key codes (SpareKeys). A connection that breaks fails every later
// call with an error instead of ending the process.
class X11Injector final : public Injector {
 public:
  X11Injector(std::unique_ptr<x11::Connection> conn, const std::vector<int>& spares, int syms_per_code,
              const InjectorOptions& options)
      : conn_(std::move(conn)),
        dpy_(conn_->display()),
        keyboard_(dpy_, syms_per_code),
        keys_(keyboard_, Clock::Steady(), spares, options.key_reuse_delay, options.key_restore_delay) {
    restorer_ = std::thread([this] { RestoreLoop(); });
  }
  ~X11Injector() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    restorer_.join();
  }

  Result<void> Move(int32_t dx, int32_t dy) override {
    std::lock_guard lock(mu_);
    if (conn_->lost()) return Lost();
    Window root = DefaultRootWindow(dpy_);
    Window ignored_root;
    int ignored_pos;
    unsigned width = 0, height = 0, ignored;
    // Ask each time: the root window can be resized while we run.
    if (!XGetGeometry(dpy_, root, &ignored_root, &ignored_pos, &ignored_pos, &width, &height,
                      &ignored, &ignored)) {
      if (conn_->lost()) return Lost();
      return Fail(Error::New("input: cannot read the screen size"));
    }
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), Scale(dx, width), Scale(dy, height), CurrentTime);
    return Flush();
  }

  Result<void> MouseButton(Button button, bool down) override {
    unsigned number = button == Button::kLeft ? 1 : button == Button::kMiddle ? 2 : 3;
    std::lock_guard lock(mu_);
    XTestFakeButtonEvent(dpy_, number, down ? True : False, CurrentTime);
    return Flush();
  }

  static constexpr int32_t kMaxWheelNotches = 100;
  // Characters typed under one hold of the lock at most.
  static constexpr size_t kMaxBatch = 256;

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
    if (auto r = Flush(); !r) return Fail(r.error());
    return amount % 120;
  }

  Result<uint32_t> KeyCode(uint16_t vk, bool extended) override {
    unsigned long sym = VirtualKeyToKeysym(vk, extended);
    if (sym == 0) return Fail(Error::Format("input: virtual key {} has no keysym", vk));
    std::lock_guard lock(mu_);
    if (conn_->lost()) return Lost();
    ::KeyCode code = 0;
    for (unsigned long s = sym; s != 0 && code == 0; s = FallbackKeysym(s)) code = XKeysymToKeycode(dpy_, s);
    if (code == 0) {
      return Fail(Error::Format("input: virtual key {} ({}) has no key code", vk, KeysymName(sym)));
    }
    return code;
  }

  Result<void> Key(uint16_t, uint32_t code, bool down, bool) override {
    std::lock_guard lock(mu_);
    XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
    return Flush();
  }

  // Types in batches (SpareKeys::CodesFor): each batch is mapped in one
  // keyboard change and typed at once. The lock is let go between batches,
  // so pointer input from other threads is not held up by a long text.
  Result<void> TypeText(std::u16string_view units, std::stop_token stop) override {
    std::vector<unsigned long> syms;
    syms.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      char32_t codepoint = units[i];
      if (IsHighSurrogate(units[i]) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
        codepoint = FromSurrogates(units[i], units[i + 1]);
        ++i;
      } else if (IsHighSurrogate(units[i]) || IsLowSurrogate(units[i])) {
        return Fail(Error::New("input: unpaired surrogate in text"));
      }
      syms.push_back(CodepointToKeysym(codepoint));
    }
    std::span<const unsigned long> left(syms);
    while (!left.empty()) {
      if (stop.stop_requested()) return Fail(kTypingStopped);
      std::unique_lock lock(mu_);
      if (keys_.empty()) return Fail(Error::New("input: no spare key code to type text with"));
      if (conn_->lost()) return Lost();
      const std::vector<int> codes = keys_.CodesFor(left.first(std::min(left.size(), kMaxBatch)));
      for (int code : codes) {
        XTestFakeKeyEvent(dpy_, static_cast<unsigned>(code), True, CurrentTime);
        XTestFakeKeyEvent(dpy_, static_cast<unsigned>(code), False, CurrentTime);
      }
      auto flushed = Flush();
      if (flushed) keys_.Typed();
      lock.unlock();
      wake_.notify_one();
      if (!flushed) return flushed;
      left = left.subspan(codes.size());
    }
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
      codepoint = FromSurrogates(high_, unit);
    } else if (high_ != 0) {
      high_ = 0;
      return Fail(Error::New("input: unpaired surrogate in text"));
    }
    if (!down) high_ = 0;
    if (keys_.empty()) return Fail(Error::New("input: no spare key code to type text with"));
    if (conn_->lost()) return Lost();
    int code = keys_.CodeFor(CodepointToKeysym(codepoint));
    XTestFakeKeyEvent(dpy_, static_cast<unsigned>(code), down ? True : False, CurrentTime);
    auto flushed = Flush();
    if (flushed) keys_.Typed();
    lock.unlock();
    wake_.notify_one();
    return flushed;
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

  std::unexpected<Error> Lost() const { return Fail(Error::Wrap("input", x11::LostError(*conn_))); }

  // Sends what is buffered; a broken connection shows here first.
  Result<void> Flush() {
    XFlush(dpy_);
    if (conn_->lost()) return Lost();
    return {};
  }

  // Gives the spare key codes back their empty mapping once typing pauses.
  void RestoreLoop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      auto due = keys_.RestoreDue();
      if (!due) {
        wake_.wait(lock);
      } else if (conn_->lost()) {
        wake_.wait(lock);
      } else if (!keys_.RestoreIfDue()) {
        wake_.wait_until(lock, *due);
      }
    }
    if (!conn_->lost()) keys_.RestoreAll();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_;
  XKeyboard keyboard_;
  SpareKeys keys_;
  char16_t high_ = 0;
  bool stopping_ = false;
  // Last, so it stops before the members it uses go.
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

Result<std::unique_ptr<Injector>> OpenInjector(const std::string& display, const InjectorOptions& options) {
  auto conn = x11::Connection::Open(display);
  if (!conn) return Fail(Error::Wrap("input", conn.error()));
  Display* dpy = (*conn)->display();
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
    return Fail(Error::Format("input: display {} has no XTEST extension", Quote((*conn)->name())));
  }
  int syms_per_code = 0;
  auto spares = FindSpareKeyCodes(dpy, syms_per_code);
  return std::unique_ptr<Injector>(new X11Injector(std::move(*conn), spares, syms_per_code, options));
}

}  // namespace qv::input
