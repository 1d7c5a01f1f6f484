#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/thread_checker.h"

namespace qv::stream {

// One frame handed to the transport and not yet acknowledged.
struct PendingFrame {
  uint32_t seq = 0;
  std::chrono::steady_clock::time_point sent;  // just before the send call
  int bytes = 0;
  // The larger of the send call's duration and the frame's pacing time.
  std::chrono::nanoseconds cost{0};
};

// Flow control for viewers that acknowledge frames: frames in flight are
// limited to a window and a byte budget that follow the round-trip time the
// acknowledgements reveal. Time is always passed in, never read. Used by the
// stream loop's thread only; make a new one per stream configuration.
struct FlowControl {
  FlowControl(int fps, int kbps) : fps(fps), kbps(kbps) {}

  // Whether one more frame may be captured and sent at `now`.
  bool Allow(std::chrono::steady_clock::time_point now) const;

  // Accounts the acknowledgement of `seq`, which must be the oldest frame in
  // flight (a later frame's acknowledgement releases nothing). Returns the
  // delay to feed the encoder, or nothing when it matched no frame.
  std::optional<std::chrono::nanoseconds> Ack(uint32_t seq, std::chrono::steady_clock::time_point now);

  // Bytes allowed in flight: one and a half round trips at the bit-rate cap,
  // clamped to 64 KiB .. 1 MiB.
  int ByteLimit() const;

  // Records a frame handed to the transport.
  void Record(const PendingFrame& f) {
    thread.Check();
    pending.push_back(f);
    bytes += f.bytes;
  }

  std::deque<PendingFrame> pending;  // oldest first
  int64_t bytes = 0;                 // sum over pending
  int window = 1;
  int fps;
  int kbps;
  std::chrono::nanoseconds base{0};  // smallest round trip seen; 0 = none yet
  std::chrono::nanoseconds rtt{0};   // smoothed round trip; 0 = none yet
  ThreadChecker thread;
};

}  // namespace qv::stream
