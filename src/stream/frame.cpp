/*
 * Serialises and parses the delta-frame header: four magic bytes, then nine big-endian 32-bit
 * fields. WriteHeader and ParseHeader share one field order and offsets, so a change to one must
 * be matched in the other.
 */
#include "stream/frame.h"

#include <algorithm>

namespace qv::stream {
namespace {

// Most significant byte first, so 0x01020304 is written as 01 02 03 04.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

}  // namespace

void WriteHeader(std::span<uint8_t, kHeaderSize> out, const Header& h) {
  uint8_t* p = out.data();
  std::copy(std::begin(kMagic), std::end(kMagic), p);
  const uint32_t fields[] = {
      h.seq,
      static_cast<uint32_t>(h.frame_width),
      static_cast<uint32_t>(h.frame_height),
      static_cast<uint32_t>(h.x),
      static_cast<uint32_t>(h.y),
      static_cast<uint32_t>(h.width),
      static_cast<uint32_t>(h.height),
      h.capture_ms,
      h.encode_ms,
  };
  // The pointer advances before each write, so the first field lands after the 4-byte magic and
  // the ninth ends at byte 40, kHeaderSize.
  for (uint32_t v : fields) {
    p += 4;
    PutU32(p, v);
  }
}

bool IsDelta(std::span<const uint8_t> message) {
  return message.size() >= kHeaderSize && std::equal(std::begin(kMagic), std::end(kMagic), message.begin());
}

std::optional<Header> ParseHeader(std::span<const uint8_t> message) {
  if (!IsDelta(message)) return std::nullopt;
  const uint8_t* p = message.data();
  // Field i sits at byte 4 + 4 × i, matching WriteHeader's layout.
  auto field = [p](int i) { return GetU32(p + 4 + 4 * i); };
  Header h;
  h.seq = field(0);
  // Values of 2^31 or more become negative here, which lets readers reject them with one sign
  // check.
  h.frame_width = static_cast<int32_t>(field(1));
  h.frame_height = static_cast<int32_t>(field(2));
  h.x = static_cast<int32_t>(field(3));
  h.y = static_cast<int32_t>(field(4));
  h.width = static_cast<int32_t>(field(5));
  h.height = static_cast<int32_t>(field(6));
  h.capture_ms = field(7);
  h.encode_ms = field(8);
  return h;
}

}  // namespace qv::stream
