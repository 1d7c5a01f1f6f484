#pragma once

// Desktop frames made for the viewer's tests: flat-colour JPEGs, whole or as
// rectangles under a delta header, and damaged ones.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <span>
#include <vector>

#include "stream/frame.h"

namespace qv::viewer::test_frames {

using Bytes = std::vector<uint8_t>;

struct Color {
  uint8_t r, g, b;
};
constexpr Color kRed{220, 30, 30}, kBlue{30, 30, 220}, kGreen{30, 200, 30};

// A baseline JPEG of one flat colour.
inline Bytes Jpeg(int w, int h, Color c) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = c.r;
    rgb[i + 1] = c.g;
    rgb[i + 2] = c.b;
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0), 0);
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// The same JPEG cut short inside its scan: its header still reads, its
// pixels do not.
inline Bytes Truncated(Bytes jpeg) {
  size_t sos = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xda) sos = i;
  }
  EXPECT_GT(sos, 0u);
  jpeg.resize(sos + (jpeg.size() - sos) / 2);
  return jpeg;
}

// Bytes no JPEG decoder accepts.
inline Bytes Garbage() { return Bytes(64, 0x5a); }

inline Bytes Delta(stream::Header h, const Bytes& jpeg) {
  Bytes out(stream::kHeaderSize);
  stream::WriteHeader(std::span<uint8_t, stream::kHeaderSize>(out.data(), stream::kHeaderSize), h);
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  return out;
}

inline stream::Header Geometry(int fw, int fh, int x, int y, int w, int h, uint32_t seq = 7) {
  stream::Header header;
  header.seq = seq;
  header.frame_width = fw;
  header.frame_height = fh;
  header.x = x;
  header.y = y;
  header.width = w;
  header.height = h;
  header.capture_ms = 11;
  header.encode_ms = 13;
  return header;
}

inline Bytes Whole(int w, int h, Color c) { return Delta(Geometry(w, h, 0, 0, w, h), Jpeg(w, h, c)); }

}  // namespace qv::viewer::test_frames
