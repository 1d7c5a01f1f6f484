/*
 * Tests the media chunk format. A frame is cut into chunks, each a 16-byte header (magic, then
 * big-endian sequence, offset and total) followed by up to kMaxChunkPayload bytes.
 * Reassembler.Feed takes chunks one at a time and returns an error, nothing yet, or the completed
 * frame. Chunks builds chunks with the library's own ChunkSize and WriteChunk, while Raw writes
 * headers by hand so that malformed chunks can be fed. One test maps frame sizes to chunk sizes
 * and round-trips them; the other feeds good, broken and misordered sequences and checks the
 * frames produced and the error text.
 */
#include "peertransport/chunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::peertransport {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame whose sequence field is `seq` and whose other bytes count up.
Bytes Frame(size_t size, uint32_t seq) {
  Bytes f(size);
  for (size_t i = 0; i < size; ++i) f[i] = uint8_t(i * 7 + seq);
  // Writes seq big-endian into bytes 4 to 7, overwriting the pattern; this needs size of at least
  // 8, which holds because the 7-byte case is refused before Frame is called.
  f[4] = uint8_t(seq >> 24), f[5] = uint8_t(seq >> 16), f[6] = uint8_t(seq >> 8), f[7] = uint8_t(seq);
  return f;
}

std::vector<Bytes> Chunks(const Bytes& frame) {
  std::vector<Bytes> out;
  // Offsets step by kMaxChunkPayload; for example, 40000 gives offsets 0, 16384 and 32768, and the
  // last chunk carries 7232 bytes.
  for (size_t off = 0; off < frame.size(); off += kMaxChunkPayload) {
    Bytes c(ChunkSize(frame.size(), off));
    WriteChunk(frame, off, c);
    out.push_back(std::move(c));
  }
  return out;
}

// A chunk written field by field, for the ones a correct sender never makes.
Bytes Raw(uint32_t seq, uint32_t offset, uint32_t total, size_t payload, std::string magic = "QVDC") {
  // With the default magic the header is 16 bytes: magic, then seq, offset and total, each
  // big-endian, followed by `payload` bytes of 0xAB.
  Bytes c(magic.begin(), magic.end());
  for (uint32_t v : {seq, offset, total}) {
    for (int s = 24; s >= 0; s -= 8) c.push_back(uint8_t(v >> s));
  }
  c.resize(c.size() + payload, 0xAB);
  return c;
}

TEST(Chunk, FrameSizesGiveTheirChunks) {
  struct Case {
    size_t frame;
    std::vector<size_t> chunk_sizes;  // empty: refused
  };
  // Each chunk size is payload plus 16: 8 gives 24, 16385 gives 16384+16 and 1+16, and
  // kMaxFrameSize gives 256 full chunks.
  const Case cases[] = {
      {7, {}},
      {8, {24}},
      {16384, {16400}},
      {16385, {16400, 17}},
      {40000, {16400, 16400, 7248}},
      {kMaxFrameSize, std::vector<size_t>(256, kMaxChunkSize)},
      {kMaxFrameSize + 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto ok = CheckFrameSize(c.frame);
    if (c.chunk_sizes.empty()) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), "invalid frame size");
      continue;
    }
    ASSERT_TRUE(ok);
    const Bytes frame = Frame(c.frame, 0x01020304);
    const auto chunks = Chunks(frame);
    std::vector<size_t> sizes;
    Reassembler r;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const Bytes& ch = chunks[i];
      sizes.push_back(ch.size());
      // The header of chunk i must equal a hand-built one with offset i*16384 and the frame's
      // total, which checks the byte layout independently of WriteChunk.
      EXPECT_EQ(Bytes(ch.begin(), ch.begin() + 16), Raw(0x01020304, uint32_t(i * 16384), uint32_t(c.frame), 0));
      auto got = r.Feed(ch);
      ASSERT_TRUE(got) << got.error().message();
      // Feed yields the frame only on the last chunk and nothing before it.
      EXPECT_EQ(got->has_value(), i + 1 == chunks.size());
      if (got->has_value()) {
        EXPECT_EQ(**got, frame);
      }
    }
    EXPECT_EQ(sizes, c.chunk_sizes);
  }
}

TEST(Chunk, ReassemblerTakesOnlyWholeOrderedFrames) {
  const Bytes big = Frame(16385, 9);
  const auto big_chunks = Chunks(big);
  const Bytes small = Frame(8, 10);
  struct Case {
    std::string name;
    std::vector<Bytes> feed;
    std::vector<Bytes> frames;  // completed, in order
    std::string error;          // of the last chunk; empty: none
  };
  // "chunk repeated" and "incomplete frame replaced" both feed a new offset-0 chunk while a frame
  // is still in progress; "16-byte chunk" is a bare header with no payload.
  const Case cases[] = {
      {"two frames back to back", {big_chunks[0], big_chunks[1], Chunks(small)[0]}, {big, small}, ""},
      {"16-byte chunk", {Raw(1, 0, 8, 0)}, {}, "invalid media chunk"},
      {"chunk above 16,400 bytes", {Raw(1, 0, 40000, 16385)}, {}, "invalid media chunk"},
      {"wrong magic", {Raw(1, 0, 8, 8, "QVDX")}, {}, "invalid media chunk"},
      {"payload past total", {Raw(1, 0, 8, 9)}, {}, "media chunk bounds"},
      {"payload past total at an offset", {Raw(1, 16384, 16390, 7)}, {}, "media chunk bounds"},
      {"offset past total", {Raw(1, 20, 16, 1)}, {}, "media chunk bounds"},
      {"offset of 2^31", {Raw(1, 0x80000000u, kMaxFrameSize, 1)}, {}, "media chunk bounds"},
      {"total below 8", {Raw(1, 0, 7, 7)}, {}, "media chunk bounds"},
      {"total above 4 MiB", {Raw(1, 0, kMaxFrameSize + 1, 16384)}, {}, "media chunk bounds"},
      {"later chunk with no frame in progress", {big_chunks[1]}, {}, "out of order media chunk"},
      {"chunk repeated", {big_chunks[0], big_chunks[0]}, {}, "incomplete frame replaced"},
      {"incomplete frame replaced", {big_chunks[0], Chunks(small)[0]}, {}, "incomplete frame replaced"},
      {"sequence changes mid-frame", {big_chunks[0], Raw(10, 16384, 16385, 1)}, {}, "out of order media chunk"},
      {"total changes mid-frame", {big_chunks[0], Raw(9, 16384, 16386, 1)}, {}, "out of order media chunk"},
      {"chunk skipped", {Chunks(Frame(40000, 3))[0], Chunks(Frame(40000, 3))[2]}, {}, "out of order media chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    std::vector<Bytes> frames;
    std::string error;
    for (size_t i = 0; i < c.feed.size(); ++i) {
      auto got = r.Feed(c.feed[i]);
      if (!got) {
        // The earlier chunks in each case are valid, so the error must come from the last chunk
        // fed.
        EXPECT_EQ(i + 1, c.feed.size()) << "failed early: " << got.error().message();
        error = got.error().message();
        break;
      }
      if (got->has_value()) frames.push_back(std::move(**got));
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(frames, c.frames);
  }
}

}  // namespace
}  // namespace qv::peertransport
