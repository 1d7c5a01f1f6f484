#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "protocol/input_event.h"
#include "stream/command.h"

namespace qv::protocol {

// {"type":"latency-ping","seq"}: answered at once with a pong of the same seq.
struct LatencyPing {
  uint32_t seq = 0;
};

// An object without a type the host acts on: an input event, or the reason it
// could not be read as one (which the viewer is told about).
struct InputMessage {
  Result<protocol::Event> event;
};

// One text message from a viewer, decoded once.
using ViewerMessage =
    std::variant<stream::StreamStart, stream::StreamConfig, stream::FrameAck, LatencyPing, InputMessage>;

// Decodes a viewer's text message. Members other than those read are
// ignored. Fails, and the message is to be ignored, when it is not a JSON
// object or "type", "seq", "protocol" or "mode" has the wrong type.
Result<ViewerMessage> DecodeViewerMessage(std::string_view text);

}  // namespace qv::protocol
