#include "input/event.h"

#include "base/json.h"

namespace qv::input {

Result<Event> DecodeEvent(std::string_view json) {
  auto parsed = ParseJson(json);
  if (!parsed) return Fail(Error::Wrap("input: decode event", parsed.error()));
  const Json& obj = *parsed;
  Event ev;
  if (obj.is_null()) return ev;
  if (!obj.is_object()) return Fail(Error::New("input: decode event: not a JSON object"));

  for (auto r : {ReadField(obj, "t", ev.kind), ReadField(obj, "x", ev.x), ReadField(obj, "y", ev.y),
                 ReadField(obj, "b", ev.button), ReadField(obj, "d", ev.delta), ReadField(obj, "h", ev.horizontal),
                 ReadField(obj, "vk", ev.vk), ReadField(obj, "down", ev.down), ReadField(obj, "ext", ev.extended),
                 ReadField(obj, "text", ev.text)}) {
    if (!r) return Fail(Error::Wrap("input: decode event", r.error()));
  }
  return ev;
}

}  // namespace qv::input
