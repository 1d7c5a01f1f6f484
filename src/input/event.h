#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::input {

// One input event as the viewers send it. Keys absent from the JSON keep
// these zero values.
struct Event {
  std::string kind{};       // "m", "d", "u", "w", "k" or "text"
  double x = 0;             // "m": fraction of the screen width, 0 = left edge
  double y = 0;             // "m": fraction of the height, 0 = top
  std::string button{};     // "d", "u": "left", "middle" or "right"
  int32_t delta = 0;        // "w": 120 per notch, positive away from the user or to the right
  bool horizontal = false;  // "w": horizontal wheel
  uint16_t vk = 0;          // "k": Windows virtual-key code
  bool down = false;        // "k": pressed rather than released
  bool extended = false;    // "k": extended key
  std::string text{};       // "text"

  bool operator==(const Event&) const = default;
};

// Decodes one event from a JSON object. Unknown keys are ignored and null
// counts as absent; a value of the wrong type (including a fraction or an
// out-of-range number for an integer field) is an error.
Result<Event> DecodeEvent(std::string_view json);

}  // namespace qv::input
