/*
 * Decodes one text from a viewer into a stream start, a stream config, a frame acknowledgement, a
 * latency ping or an input event, and encodes the stream-start and frame-size messages.
 */
#include "protocol/viewer_message.h"

#include "base/json.h"

namespace qv::protocol {

Result<ViewerMessage> DecodeViewerMessage(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(Error::Wrap("decode viewer message", parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("decode viewer message: not a JSON object");
  std::string type, mode;
  uint32_t seq = 0;
  int32_t protocol = 0;
  // All four members are read before "type" is looked at, so a wrong-typed "seq" fails even a
  // stream-start.
  for (auto r : {ReadField(j, "type", type), ReadField(j, "seq", seq), ReadField(j, "protocol", protocol),
                 ReadField(j, "mode", mode)}) {
    if (!r) return Fail(Error::Wrap("decode viewer message", r.error()));
  }
  if (type == "stream-start") return StreamStart{protocol, std::move(mode)};
  if (type == "stream-config") return StreamConfig{.protocol = protocol, .mode = std::move(mode)};
  if (type == "frame-ack") return FrameAck{.seq = seq};
  if (type == "latency-ping") return LatencyPing{.seq = seq};
  // Any other type, or none at all, is handed whole to the input-event decoder.
  return InputMessage{DecodeParsedEvent(j)};
}

std::string Encode(const StreamStart& m) {
  return Json{{"type", "stream-start"}, {"protocol", m.protocol}, {"mode", m.mode}}.dump();
}

std::string Encode(const FrameSize& m) {
  // A frame size goes out as type "meta" with "w" and "h".
  return Json{{"type", "meta"}, {"w", m.width}, {"h", m.height}}.dump();
}

}  // namespace qv::protocol
