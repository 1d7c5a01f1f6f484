#include "stream/frame.h"

#include <algorithm>

namespace qv::stream {
namespace {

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
      h.Seq,
      static_cast<uint32_t>(h.FrameWidth),
      static_cast<uint32_t>(h.FrameHeight),
      static_cast<uint32_t>(h.X),
      static_cast<uint32_t>(h.Y),
      static_cast<uint32_t>(h.Width),
      static_cast<uint32_t>(h.Height),
      h.CaptureMs,
      h.EncodeMs,
  };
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
  auto field = [p](int i) { return GetU32(p + 4 + 4 * i); };
  Header h;
  h.Seq = field(0);
  h.FrameWidth = static_cast<int32_t>(field(1));
  h.FrameHeight = static_cast<int32_t>(field(2));
  h.X = static_cast<int32_t>(field(3));
  h.Y = static_cast<int32_t>(field(4));
  h.Width = static_cast<int32_t>(field(5));
  h.Height = static_cast<int32_t>(field(6));
  h.CaptureMs = field(7);
  h.EncodeMs = field(8);
  return h;
}

}  // namespace qv::stream
