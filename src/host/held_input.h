#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "input/injector.h"
#include "protocol/input_event.h"

namespace qv::host {

inline constexpr size_t kMaxTextRunes = 2000;

// The input state of one viewer connection: carries out its events through
// an injector and remembers what the viewer holds down, so that Release can
// let go of it all. Not locked; it belongs to one thread at a time.
class HeldInput {
 public:
  explicit HeldInput(input::Injector& injector) : injector_(&injector) {}

  // Decodes one event and applies it. Held keys and buttons change only when
  // the injection succeeded.
  Result<void> ApplyJSON(std::string_view message);
  // Releases every held key and button; the held state is empty afterwards
  // even when some releases failed, and the error carries every failure.
  Result<void> Release();

  // Applies a decoded event; protocol::NoEvent changes nothing. Held keys and buttons
  // change only when the injection succeeded. `stop` ends a text early.
  Result<void> Apply(const protocol::Event& ev, std::stop_token stop = {});

  // x and y are fractions of the desktop, clamped to [0, 1].
  Result<void> MoveMouse(double x, double y);
  Result<void> MouseButton(std::string_view name, bool down);
  Result<void> Wheel(int32_t amount, bool horizontal);
  Result<void> Key(uint16_t vk, bool down, bool extended);
  // Types at most kMaxTextRunes code points; a line feed presses Enter and a
  // carriage return is skipped. Stops early (input::kTypingStopped) when `stop` is
  // requested.
  Result<void> Text(std::string_view text, std::stop_token stop = {});

  // Held keys with their extended flag, and held buttons.
  const std::map<uint16_t, bool>& keys() const { return keys_; }
  const std::map<std::string, bool>& buttons() const { return buttons_; }

 private:
  void Track(const protocol::Event& ev);

  input::Injector* injector_;
  std::map<uint16_t, bool> keys_;
  std::map<std::string, bool> buttons_;
  // Wheel amounts the platform could not express yet: vertical, horizontal.
  int32_t wheel_carry_[2] = {0, 0};
};

}  // namespace qv::host
