#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "protocol/input_event.h"
#include "protocol/relay_messages.h"

namespace qv::protocol {

// The messages of a viewer session itself, beside the relay's (relay_messages.h):
// the LAN and direct routes carry them bare, the relay route in its envelope.

// {"type":"stream-start"}: the viewer starts the stream; a protocol above 1
// means delta frames with acknowledgements.
struct StreamStart {
  int32_t protocol = 0;
  std::string mode;
  bool operator==(const StreamStart&) const = default;
};

// {"type":"meta"}: the size of the frames that follow.
struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// An object without a type the host acts on: an input event, or the reason it
// could not be read as one (which the viewer is told about).
struct InputMessage {
  Result<Event> event;
};

// One text message from a viewer, decoded once.
using ViewerMessage = std::variant<StreamStart, StreamConfig, FrameAck, LatencyPing, InputMessage>;

// Decodes a viewer's text message. Members other than those read are
// ignored. Fails, and the message is to be ignored, when it is not a JSON
// object or "type", "seq", "protocol" or "mode" has the wrong type.
Result<ViewerMessage> DecodeViewerMessage(std::string_view text);

std::string Encode(const StreamStart& m);
std::string Encode(const FrameSize& m);

}  // namespace qv::protocol
