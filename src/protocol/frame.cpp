/*
 * Adds and strips the lease wrapper on frames sent under a session: the tag, then the session ID
 * decoded from hex. Unwrapping encodes those 24 bytes as hex again to give the ID back.
 */
#include "protocol/frame.h"

#include <algorithm>
#include <cstring>

namespace qv::protocol {

Result<void> WrapFrame(std::string_view session_id, std::span<const uint8_t> frame, Bytes& out) {
  // The length test comes first; HexDecode then refuses the ID if any of its 48 characters is not
  // a hex digit.
  if (session_id.size() != 2 * kLeaseSize) return Fail(kInvalidFrameLease);
  auto lease = HexDecode(session_id);
  if (!lease) return Fail(kInvalidFrameLease);
  // A 1000-byte frame gives 1028 bytes: 4 of tag, 24 of lease, then the frame.
  out.resize(kWrapperSize + frame.size());
  std::memcpy(out.data(), kFrameTag.data(), kFrameTag.size());
  std::copy(lease->begin(), lease->end(), out.begin() + kFrameTag.size());
  if (!frame.empty()) std::memcpy(out.data() + kWrapperSize, frame.data(), frame.size());
  return {};
}

Result<WrappedFrame> UnwrapFrame(std::span<const uint8_t> message) {
  if (message.size() < kWrapperSize || !std::equal(kFrameTag.begin(), kFrameTag.end(), message.begin(),
                                                   [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
    return Fail("not a wrapped frame");
  }
  return WrappedFrame{
      .session_id = HexEncode(message.subspan(kFrameTag.size(), kLeaseSize)),
      .frame = message.subspan(kWrapperSize),
  };
}

}  // namespace qv::protocol
