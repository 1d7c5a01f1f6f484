#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/queue.h"
#include "capture/capturer.h"
#include "stream/command.h"
#include "stream/encoder.h"

namespace qv::stream {

inline constexpr size_t kCommandQueueSize = 64;
using CommandQueue = BoundedQueue<Command>;

// Delivers one text message to the viewer.
using SendText = std::function<Result<void>(std::string_view)>;
// Delivers one binary message (a frame) to the viewer.
using SendFrame = std::function<Result<void>(std::span<const uint8_t>)>;

// What the loop runs on; both default to the real thing.
struct Environment {
  capture::Factory capturer;  // default: capture::New
  Clock* clock = nullptr;  // paces the loop; default: Clock::Steady()
};

// The capture–encode–send loop for one viewer. It captures at the configured
// rate on the calling thread (which owns the capturer for the loop's life),
// sends legacy frames (a "meta" message, then a bare JPEG) until the viewer
// asks for delta frames with protocol 2 or more, then limits frames in flight
// by their acknowledgements and adapts quality and width to them.
//
// Stops with no error when `done` ends; otherwise returns the first capture,
// encoding or send error, or the acknowledgement time-out. The caller never
// closes `commands` while the loop runs.
Result<void> Run(const Context& done, CommandQueue& commands, Options opt, const SendText& send_text,
                 const SendFrame& send_frame, const Environment& env = {});

// How long the next capture waits after a frame of `bytes` so the stream
// keeps to `kbps` on average: bytes × 8 / (kbps × 1000) seconds.
std::chrono::nanoseconds PacingDelay(size_t bytes, int kbps);

// Settings for one viewing mode, derived from the normalised options.
struct ModeSettings {
  int quality;
  int width;
  int kbps;
};
ModeSettings SettingsForMode(const Options& normalised, const std::string& mode);

}  // namespace qv::stream
