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

  for (auto r : {ReadField(obj, "t", ev.T), ReadField(obj, "x", ev.X), ReadField(obj, "y", ev.Y),
                 ReadField(obj, "b", ev.B), ReadField(obj, "d", ev.D), ReadField(obj, "h", ev.H),
                 ReadField(obj, "vk", ev.VK), ReadField(obj, "down", ev.Down), ReadField(obj, "ext", ev.Ext),
                 ReadField(obj, "text", ev.Text)}) {
    if (!r) return Fail(Error::Wrap("input: decode event", r.error()));
  }
  return ev;
}

}  // namespace qv::input
