#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/image.h"

namespace qv::stream {

// A delta desktop frame is a 40-byte header followed by one JPEG of the
// rectangle it names; anything else on the binary path is a legacy frame, a
// bare JPEG of the whole screen.
inline constexpr size_t kHeaderSize = 40;
inline constexpr uint8_t kMagic[4] = {'Q', 'V', 'D', '2'};

// The header's fields. They travel as big-endian unsigned 32-bit integers;
// the geometry is held as signed values because readers reject anything at
// or above 2^31, and a negative number makes that check plain.
struct Header {
  uint32_t seq = 0;
  int32_t frame_width = 0;  // size of the whole (scaled) screen image
  int32_t frame_height = 0;
  int32_t x = 0;  // the rectangle carried by the JPEG
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t capture_ms = 0;
  uint32_t encode_ms = 0;

  bool operator==(const Header&) const = default;
  Rect rect() const { return {x, y, width, height}; }
  // A whole frame covers the entire image and can be shown on its own.
  bool Whole() const { return x == 0 && y == 0 && width == frame_width && height == frame_height; }
};

// Writes the magic and the fields into the first kHeaderSize bytes of `out`.
void WriteHeader(std::span<uint8_t, kHeaderSize> out, const Header& h);

// True for a binary message of at least 40 bytes that starts with "QVD2".
bool IsDelta(std::span<const uint8_t> message);

// The header of a delta frame, or nothing for a legacy frame. Only the form
// is checked; each reader applies its own limits to the geometry.
std::optional<Header> ParseHeader(std::span<const uint8_t> message);

}  // namespace qv::stream
