/*
 * Tests the 40-byte frame header: WriteHeader emits a fixed four-byte tag followed by nine 32-bit
 * big-endian fields. ParseHeader and IsDelta accept a message only when it holds at least 40 bytes
 * and starts with the exact tag. Whole reports whether the rectangle covers the full frame.
 * Written is the shared helper that serializes a header into a guarded buffer, which the other
 * tests then parse or alter byte by byte.
 */
#include "stream/frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/encoding.h"

namespace qv::stream {
namespace {

std::vector<uint8_t> Written(const Header& h) {
  // Two bytes past the header are filled with 0xEE, so any write beyond kHeaderSize shows up as a
  // changed byte.
  std::vector<uint8_t> out(kHeaderSize + 2, 0xEE);
  WriteHeader(std::span<uint8_t, kHeaderSize>(out.data(), kHeaderSize), h);
  return out;
}

TEST(FrameHeader, BytesAreBigEndianAfterTheMagic) {
  struct Case {
    Header header;
    std::string hex;
  };
  // Field order after the tag is seq, frame width, frame height, x, y, width, height, capture_ms
  // and encode_ms; the second case covers top-bit and all-ones values.
  const Case cases[] = {
      {{1, 1600, 900, 32, 64, 32, 32, 12, 3},
       "51564432"
       "00000001"
       "00000640"
       "00000384"
       "00000020"
       "00000040"
       "00000020"
       "00000020"
       "0000000c"
       "00000003"},
      {{0xfedcba98, 1, 2, 0x01020304, 0, 0x7fffffff, 5, 0xffffffff, 0x80000000},
       "51564432"
       "fedcba98"
       "00000001"
       "00000002"
       "01020304"
       "00000000"
       "7fffffff"
       "00000005"
       "ffffffff"
       "80000000"},
  };
  for (const auto& c : cases) {
    const auto out = Written(c.header);
    EXPECT_EQ(HexEncode(std::span(out).first(kHeaderSize)), c.hex);
    EXPECT_EQ(out[kHeaderSize], 0xEE) << "wrote past the header";
    // The whole 42-byte buffer is parsed, so bytes after the header must not stop it being read.
    auto back = ParseHeader(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seq, c.header.seq);
    EXPECT_EQ(back->rect(), c.header.rect());
    EXPECT_EQ(back->frame_width, c.header.frame_width);
    EXPECT_EQ(back->frame_height, c.header.frame_height);
    EXPECT_EQ(back->capture_ms, c.header.capture_ms);
    EXPECT_EQ(back->encode_ms, c.header.encode_ms);
  }
}

TEST(FrameHeader, GeometryAtOrAbove2To31ReadsNegative) {
  // From the field order, the tag takes bytes 0–3 and seq 4–7, so x starts at byte 16 and width at
  // byte 24. Geometry parses as signed 32-bit, so 0x80000000 reads negative and 0xffffffff reads
  // as −1.
  auto bytes = Written({7, 10, 10, 0, 0, 10, 10, 0, 0});
  bytes[16] = 0x80;                                                        // x = 2^31
  bytes[24] = 0xff, bytes[25] = 0xff, bytes[26] = 0xff, bytes[27] = 0xff;  // width = 2^32 - 1
  auto h = ParseHeader(bytes);
  ASSERT_TRUE(h);
  EXPECT_LT(h->x, 0);
  EXPECT_EQ(h->width, -1);
}

TEST(FrameHeader, DeltaOrLegacy) {
  std::vector<uint8_t> jpeg_like = {0xff, 0xd8, 0xff, 0xe0};
  jpeg_like.resize(100);
  std::vector<uint8_t> short_delta = Written({1, 1, 1, 0, 0, 1, 1, 0, 0});
  short_delta.resize(39);
  std::vector<uint8_t> bare_header = Written({1, 1, 1, 0, 0, 1, 1, 0, 0});
  bare_header.resize(40);
  std::vector<uint8_t> wrong_magic = bare_header;
  // A single changed byte anywhere in the tag, including a change of letter case, must make the
  // message legacy.
  wrong_magic[3] = '1';
  std::vector<uint8_t> lower_magic = bare_header;
  lower_magic[0] = 'q';
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    bool delta;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"jpeg", jpeg_like, false},
      {"39 bytes with magic", short_delta, false},
      {"40 bytes with magic", bare_header, true},
      {"40 bytes, other tag", wrong_magic, false},
      {"40 bytes, lower-case tag", lower_magic, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDelta(c.message), c.delta) << c.name;
    // IsDelta and ParseHeader must agree on every message, so a header is parsed exactly when the
    // message is a delta frame.
    EXPECT_EQ(ParseHeader(c.message).has_value(), c.delta) << c.name;
  }
}

TEST(FrameHeader, WholeOnlyWhenTheRectangleIsTheImage) {
  struct Case {
    Header h;
    bool whole;
  };
  // Any non-zero offset, or either dimension one short of the frame, makes the header partial.
  const Case cases[] = {
      {{1, 1600, 900, 0, 0, 1600, 900, 0, 0}, true},  {{1, 1600, 900, 0, 0, 1600, 899, 0, 0}, false},
      {{1, 1600, 900, 0, 0, 1599, 900, 0, 0}, false}, {{1, 1600, 900, 1, 0, 1600, 900, 0, 0}, false},
      {{1, 1600, 900, 0, 1, 1600, 900, 0, 0}, false}, {{1, 1600, 900, 32, 64, 32, 32, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.h.Whole(), c.whole) << c.h.x << "," << c.h.y << " " << c.h.width << "x" << c.h.height;
  }
}

}  // namespace
}  // namespace qv::stream
