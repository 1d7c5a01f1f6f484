#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace qv::protocol {

// The input events viewers send, one record per kind ("t" on the wire).

// "m": the pointer moves to a fraction of the desktop, (0, 0) being the top left.
struct MoveEvent {
  double x = 0;
  double y = 0;
  bool operator==(const MoveEvent&) const = default;
};

// "d" and "u": a mouse button ("left", "middle" or "right") goes down or up.
struct ButtonEvent {
  std::string button;
  bool down = false;
  bool operator==(const ButtonEvent&) const = default;
};

// "w": 120 per notch, positive away from the user or to the right.
struct WheelEvent {
  int32_t delta = 0;
  bool horizontal = false;
  bool operator==(const WheelEvent&) const = default;
};

// "k": a key by its Windows virtual-key code.
struct KeyEvent {
  uint16_t vk = 0;
  bool down = false;
  bool extended = false;
  bool operator==(const KeyEvent&) const = default;
};

// "text": text typed at the remote cursor.
struct TextEvent {
  std::string text;
  bool operator==(const TextEvent&) const = default;
};

// An empty object, a latency ping, or a kind this program does not know:
// applying it changes nothing.
struct NoEvent {
  bool operator==(const NoEvent&) const = default;
};

using Event = std::variant<NoEvent, MoveEvent, ButtonEvent, WheelEvent, KeyEvent, TextEvent>;

// Decodes one event from a JSON object. Unknown keys are ignored and null
// counts as absent; a value of the wrong type (including a fraction or an
// out-of-range number for an integer field), in any member the events use,
// is an error.
Result<Event> DecodeEvent(std::string_view json);
Result<Event> DecodeParsedEvent(const Json& json);

// One event as sent on the wire; the direct route adds the session's ID.
// NoEvent is an empty object.
std::string Encode(const Event& event, std::string_view session_id = {});

}  // namespace qv::protocol
