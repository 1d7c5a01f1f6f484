/*
 * Converts input events between JSON and the Event variant. Decoding parses the text, reads every
 * known member into local defaults, then picks the alternative by the "t" member. Encoding builds
 * an object for each alternative and adds the session ID only when one is given.
 */
#include "protocol/input_event.h"

#include "base/overloaded.h"

namespace qv::protocol {

Result<Event> DecodeEvent(std::string_view json) {
  auto parsed = ParseJson(json);
  if (!parsed) return Fail(Error::Wrap("input: decode event", parsed.error()));
  return DecodeParsedEvent(*parsed);
}

Result<Event> DecodeParsedEvent(const Json& obj) {
  // A JSON null is an event that does nothing, not an error.
  if (obj.is_null()) return NoEvent{};
  if (!obj.is_object()) return Fail(Error::New("input: decode event: not a JSON object"));

  // Every member is checked whatever the kind, as the viewers have always
  // been held to it.
  std::string kind, button, text;
  // Members that are absent keep these defaults, so {"t":"m","x":0.5} moves the pointer to (0.5,
  // 0).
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
  // A missing "t" leaves kind empty and ends here too, as does any kind not listed above.
  return NoEvent{};
}

std::string Encode(const Event& event, std::string_view session_id) {
  Json obj = std::visit(Overloaded{
                            [](const NoEvent&) { return Json::object(); },
                            [](const MoveEvent& e) { return Json{{"t", "m"}, {"x", e.x}, {"y", e.y}}; },
                            [](const ButtonEvent& e) { return Json{{"t", e.down ? "d" : "u"}, {"b", e.button}}; },
                            [](const WheelEvent& e) { return Json{{"t", "w"}, {"d", e.delta}, {"h", e.horizontal}}; },
                            [](const KeyEvent& e) {
                              return Json{{"t", "k"}, {"vk", e.vk}, {"down", e.down}, {"ext", e.extended}};
                            },
                            [](const TextEvent& e) { return Json{{"t", "text"}, {"text", e.text}}; },
                        },
                        event);
  // This is added after the visit, so every kind carries the session ID when one is given; NoEvent
  // then becomes an object holding only sessionId.
  if (!session_id.empty()) obj["sessionId"] = session_id;
  // Text the viewer could not read as UTF-8 is sent with U+FFFD in its place
  // rather than failing the whole session.
  return obj.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qv::protocol
