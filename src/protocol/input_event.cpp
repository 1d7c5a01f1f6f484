#include "protocol/input_event.h"

namespace qv::protocol {

Result<Event> DecodeEvent(std::string_view json) {
  auto parsed = ParseJson(json);
  if (!parsed) return Fail(Error::Wrap("input: decode event", parsed.error()));
  return DecodeParsedEvent(*parsed);
}

Result<Event> DecodeParsedEvent(const Json& obj) {
  if (obj.is_null()) return NoEvent{};
  if (!obj.is_object()) return Fail(Error::New("input: decode event: not a JSON object"));

  // Every member is checked whatever the kind, as the viewers have always
  // been held to it.
  std::string kind, button, text;
  double x = 0, y = 0;
  int32_t delta = 0;
  bool horizontal = false, down = false, extended = false;
  uint16_t vk = 0;
  for (auto r : {ReadField(obj, "t", kind), ReadField(obj, "x", x), ReadField(obj, "y", y), ReadField(obj, "b", button),
                 ReadField(obj, "d", delta), ReadField(obj, "h", horizontal), ReadField(obj, "vk", vk),
                 ReadField(obj, "down", down), ReadField(obj, "ext", extended), ReadField(obj, "text", text)}) {
    if (!r) return Fail(Error::Wrap("input: decode event", r.error()));
  }
  if (kind == "m") return MoveEvent{x, y};
  if (kind == "d") return ButtonEvent{std::move(button), true};
  if (kind == "u") return ButtonEvent{std::move(button), false};
  if (kind == "w") return WheelEvent{delta, horizontal};
  if (kind == "k") return KeyEvent{vk, down, extended};
  if (kind == "text") return TextEvent{std::move(text)};
  return NoEvent{};
}

}  // namespace qv::protocol
