#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/one_shot.h"

namespace qv::stream {

// Stream control messages from the viewer (and from the transport that
// carries it), e.g. {"type":"stream-config","protocol":2,"mode":"smooth"}.
struct Command {
  std::string type;  // "stream-start", "stream-config", "viewer-join", "viewer-gone", "frame-ack"
  uint32_t seq = 0;  // "frame-ack": the acknowledged frame
  int protocol = 0;  // above 1: delta frames with acknowledgements
  std::string mode;  // "smooth", "balanced" or "detail"; anything else acts as "balanced"
  // Fired by the stream loop once it has taken the command.
  std::optional<OneShot> applied;
};

// Decodes a command from its JSON object; other members are ignored, absent
// ones stay zero, and a member of the wrong type is an error.
Result<Command> DecodeCommand(std::string_view json);

}  // namespace qv::stream
