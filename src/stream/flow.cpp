/*
 * Does the arithmetic behind FlowControl. ByteLimit turns the smoothed round trip and the bit-rate
 * cap into a byte budget. Allow gates each new frame on the window, that budget and the age of the
 * oldest unacknowledged frame. Ack retires only the oldest pending frame, then updates base, rtt
 * and the window.
 */
#include "stream/flow.h"

#include <algorithm>

namespace qv::stream {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

int FlowControl::ByteLimit() const {
  constexpr int kMin = 64 * 1024, kMax = 1024 * 1024;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(rtt);
  // Splitting into whole seconds plus remainder gives fractional seconds. Example: 200 ms at 3000
  // kbps is 0.2 × 375000 × 1.5 = 112500 bytes.
  const double seconds = static_cast<double>(secs.count()) + static_cast<double>((rtt - secs).count()) / 1e9;
  const double limit = seconds * static_cast<double>(125 * int64_t{kbps}) * 1.5;
  // Clamped before converting, so a huge estimate cannot overflow the int.
  if (limit >= kMax) return kMax;
  return std::max(static_cast<int>(limit), kMin);
}

bool FlowControl::Allow(std::chrono::steady_clock::time_point now) const {
  thread.Check();
  if (pending.empty()) return true;
  if (static_cast<int>(pending.size()) >= window) return false;
  if (bytes >= ByteLimit()) return false;
  if (base == nanoseconds(0)) return true;
  // Once the oldest frame has waited 200 ms beyond the fastest round trip, the next frame is held
  // back.
  return now - pending.front().sent < base + milliseconds(200);
}

std::optional<nanoseconds> FlowControl::Ack(uint32_t seq, std::chrono::steady_clock::time_point now) {
  thread.Check();
  // A mismatched sequence number leaves every field unchanged.
  if (pending.empty() || pending.front().seq != seq) return std::nullopt;
  const PendingFrame f = pending.front();
  pending.pop_front();
  bytes -= f.bytes;

  const nanoseconds sample = now - f.sent;
  if (base == nanoseconds(0) || sample < base) base = sample;
  // Exponential average weighting the new sample by one eighth.
  rtt = rtt == nanoseconds(0) ? sample : (7 * rtt + sample) / 8;

  // Frames per round trip, rounded up, plus one. Example: 100 ms at 15 fps gives 2 + 1 = 3.
  const int64_t frames = (rtt.count() * fps + 999'999'999) / 1'000'000'000 + 1;
  window = static_cast<int>(std::clamp<int64_t>(frames, 2, 8));
  return std::max(sample - base, f.cost);
}

}  // namespace qv::stream
