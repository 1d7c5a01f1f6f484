#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/one_shot.h"

namespace qv::stream {

// What the stream loop is told, by the viewer or by the transport that carries it.

// A viewer joined: stream to it, in the legacy protocol until it says more.
struct ViewerJoin {
  int protocol = 0;
  std::string mode;
};
// The viewer starts the stream; a protocol above 1 means delta frames with
// acknowledgements. The mode is "smooth", "balanced" or "detail"; anything
// else acts as "balanced".
struct StreamStart {
  int protocol = 0;
  std::string mode;
};
// The viewer changes the mode; applied once no frame is in flight.
struct StreamConfig {
  int protocol = 0;
  std::string mode;
};
// The viewer has shown frame `seq`.
struct FrameAck {
  uint32_t seq = 0;
};
// The viewer left; stream nothing until the next one joins.
struct ViewerGone {};

using CommandMessage = std::variant<ViewerJoin, StreamStart, StreamConfig, FrameAck, ViewerGone>;

struct Command {
  CommandMessage message;
  // Fired by the stream loop once it has taken the command.
  std::optional<OneShot> applied;
};

}  // namespace qv::stream
