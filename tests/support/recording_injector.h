#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "input/injector.h"

namespace qv::test {

// Records every call as text, e.g. "move 65535 0", "key 65 code=1065 down ext",
// "unicode 0x61 up"; fails the call numbered `fail_at` (0-based) instead, or
// every call while `fail_all` is set. Safe to read from another thread
// through Calls().
class RecordingInjector : public input::Injector {
 public:
  std::vector<std::string> calls;
  int fail_at = -1;
  bool fail_all = false;

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls;
  }
  // Waits up to `limit` until at least `n` calls were recorded; the calls
  // recorded by then.
  std::vector<std::string> WaitForCalls(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    recorded_.wait_for(lock, limit, [&] { return calls.size() >= n; });
    return calls;
  }

  Result<void> Move(int32_t dx, int32_t dy) override { return Note(fmt::format("move {} {}", dx, dy)); }
  Result<void> MouseButton(input::Button b, bool down) override {
    const char* name = b == input::Button::kLeft ? "left" : b == input::Button::kMiddle ? "middle" : "right";
    return Note(fmt::format("button {} {}", name, down ? "down" : "up"));
  }
  Result<int32_t> Wheel(int32_t amount, bool horizontal) override {
    // Like a wheel that scrolls whole notches only.
    if (auto r = Note(fmt::format("wheel {} {}", amount / 120, horizontal ? "h" : "v")); !r) {
      return Fail(r.error());
    }
    return amount % 120;
  }
  Result<uint32_t> KeyCode(uint16_t vk, bool) override { return vk + 1000u; }
  Result<void> Key(uint16_t vk, uint32_t code, bool down, bool ext) override {
    return Note(fmt::format("key {} code={} {}{}", vk, code, down ? "down" : "up", ext ? " ext" : ""));
  }
  Result<void> Unicode(char16_t unit, bool down) override {
    return Note(fmt::format("unicode 0x{:x} {}", static_cast<unsigned>(unit), down ? "down" : "up"));
  }

 private:
  Result<void> Note(std::string call) {
    std::lock_guard lock(mu_);
    if (fail_all || static_cast<int>(calls.size()) == fail_at) {
      fail_at = -1;
      return Fail(Error::Format("input: refused {}", call));
    }
    calls.push_back(std::move(call));
    recorded_.notify_all();
    return {};
  }

  mutable std::mutex mu_;
  std::condition_variable recorded_;
};

// Forwards every call to a recorder that the test owns and that outlives
// it, for code that takes ownership of the injector it is given.
struct SharedInjector : input::Injector {
  explicit SharedInjector(RecordingInjector& r) : r(r) {}
  Result<void> Move(int32_t x, int32_t y) override { return r.Move(x, y); }
  Result<void> MouseButton(input::Button b, bool d) override { return r.MouseButton(b, d); }
  Result<int32_t> Wheel(int32_t a, bool h) override { return r.Wheel(a, h); }
  Result<uint32_t> KeyCode(uint16_t vk, bool e) override { return r.KeyCode(vk, e); }
  Result<void> Key(uint16_t vk, uint32_t c, bool d, bool e) override { return r.Key(vk, c, d, e); }
  Result<void> Unicode(char16_t u, bool d) override { return r.Unicode(u, d); }
  RecordingInjector& r;
};

}  // namespace qv::test
