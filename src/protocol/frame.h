#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace qv::protocol {

// A frame the host sends under a session lease: "QVR1", the 24-byte lease
// (the session ID read as hexadecimal), then the frame itself.
inline constexpr std::string_view kFrameTag = "QVR1";
inline constexpr std::size_t kLeaseSize = 24;
inline constexpr std::size_t kWrapperSize = kFrameTag.size() + kLeaseSize;

// A session ID that is not exactly 48 hexadecimal digits.
inline const Error kInvalidFrameLease = Error::Sentinel("invalid frame lease");

// Replaces the content of `out` with the wrapped frame, reusing its capacity,
// so the frame is copied once and a sender that keeps `out` allocates only
// when frames grow.
Result<void> WrapFrame(std::string_view session_id, std::span<const uint8_t> frame, Bytes& out);

struct WrappedFrame {
  std::string session_id;          // lower-case hexadecimal
  std::span<const uint8_t> frame;  // points into the unwrapped message
};

// The service's side: splits a wrapped frame into its lease and the frame.
Result<WrappedFrame> UnwrapFrame(std::span<const uint8_t> message);

}  // namespace qv::protocol
