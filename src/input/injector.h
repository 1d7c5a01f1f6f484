#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::input {

enum class Button { kLeft, kMiddle, kRight };

// What TypeText returns when it was stopped before the end of its text.
inline const Error kTypingStopped = Error::Sentinel("input: typing stopped");

// Absolute pointer positions span 0..kAbsoluteMax on each axis, covering the
// whole desktop the host captures: 0 is the left (top) edge and kAbsoluteMax
// the last pixel column (row).
inline constexpr int32_t kAbsoluteMax = 65535;

// The operations input synthesis needs from the platform. Every failure is an
// error value whose text starts with "input: ". Implementations serialise
// their own calls, so any thread may use one.
class Injector {
 public:
  virtual ~Injector() = default;

  // Moves the pointer to (dx, dy), each in 0..kAbsoluteMax.
  virtual Result<void> Move(int32_t dx, int32_t dy) = 0;
  virtual Result<void> MouseButton(Button button, bool down) = 0;
  // Turns the wheel by `amount` (120 per notch, positive away from the user
  // or to the right). Returns the part of the amount the platform could not
  // express (a wheel that only scrolls whole notches returns the remainder);
  // the caller adds it to the next amount.
  virtual Result<int32_t> Wheel(int32_t amount, bool horizontal) = 0;
  // The platform's code for a Windows virtual key, to pass to Key.
  virtual Result<uint32_t> KeyCode(uint16_t vk, bool extended) = 0;
  virtual Result<void> Key(uint16_t vk, uint32_t code, bool down, bool extended) = 0;
  // Types one UTF-16 code unit. Text arrives as down and up of each unit in
  // order, so a character outside the BMP is high-down, high-up, low-down,
  // low-up; a platform that needs whole code points pairs the halves itself.
  virtual Result<void> Unicode(char16_t unit, bool down) = 0;
  // Types a run of UTF-16 code units, each pressed and released, until
  // `stop` is requested (then it fails). A platform that can type many
  // characters at once does so; by default each unit goes through Unicode.
  virtual Result<void> TypeText(std::u16string_view units, std::stop_token stop);
};

// Where text is typed by remapping spare keys (X11), how long a client is
// given to read a character before its key is remapped: for another
// character once the key has not been used for `key_reuse_delay`, back to
// nothing once typing has paused for `key_restore_delay`. A client that
// falls further behind reads the new mapping instead; tests whose client
// runs on a loaded machine give it more time.
struct InjectorOptions {
  std::chrono::milliseconds key_reuse_delay{50};
  std::chrono::milliseconds key_restore_delay{200};
};

// Opens the platform injector on `display`, or on the session's default
// display when it is empty.
Result<std::unique_ptr<Injector>> OpenInjector(const std::string& display = {}, const InjectorOptions& options = {});

}  // namespace qv::input
