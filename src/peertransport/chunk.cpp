/*
 * Cuts a desktop frame into chunks with a 16-byte header and puts it back together. A sender
 * checks the frame with CheckFrameSize, then for each offset 0, 16384, 32768, and so on sizes a
 * buffer with ChunkSize and fills it with WriteChunk. A receiver feeds every chunk, in order, to
 * one Reassembler.
 */
#include "peertransport/chunk.h"

#include <algorithm>
#include <cstring>

namespace qv::peertransport {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'V', 'D', 'C'};

uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

Result<void> CheckFrameSize(size_t frame_size) {
  if (frame_size < kMinFrameSize || frame_size > kMaxFrameSize) return Fail(kInvalidFrameSize);
  return {};
}

size_t ChunkSize(size_t frame_size, size_t offset) {
  // Example: a 40000-byte frame at offset 32768 gives 16 + min(16384, 7232) = 7248 bytes; offset
  // must not exceed frame_size.
  return kChunkHeaderSize + std::min(kMaxChunkPayload, frame_size - offset);
}

void WriteChunk(std::span<const uint8_t> frame, size_t offset, std::span<uint8_t> out) {
  const size_t payload = out.size() - kChunkHeaderSize;
  uint8_t* p = out.data();
  std::memcpy(p, kMagic, 4);
  // The frame's own bytes 4-7 are copied unchanged as the sequence field, so the frame must be at
  // least 8 bytes long.
  std::memcpy(p + 4, frame.data() + 4, 4);
  WriteU32(p + 8, uint32_t(offset));
  WriteU32(p + 12, uint32_t(frame.size()));
  std::memcpy(p + kChunkHeaderSize, frame.data() + offset, payload);
}

Result<std::optional<std::vector<uint8_t>>> Reassembler::Feed(std::span<const uint8_t> chunk) {
  if (chunk.size() <= kChunkHeaderSize || chunk.size() > kMaxChunkSize || std::memcmp(chunk.data(), kMagic, 4) != 0) {
    return Fail(kInvalidChunk);
  }
  const uint32_t seq = ReadU32(chunk.data() + 4);
  const size_t offset = ReadU32(chunk.data() + 8);
  const size_t total = ReadU32(chunk.data() + 12);
  const auto payload = chunk.subspan(kChunkHeaderSize);
  if (!CheckFrameSize(total) || offset >= (size_t{1} << 31) || offset > total || total - offset < payload.size()) {
    return Fail(kChunkBounds);
  }
  if (offset == 0) {
    // A first chunk that arrives while another frame is still incomplete is an error, not a
    // restart.
    if (buf_) return Fail(kIncompleteFrameReplaced);
    seq_ = seq;
    buf_.emplace(total);
    offset_ = 0;
  }
  // Every later chunk must carry the same sequence and total and start exactly where the previous
  // one ended.
  if (!buf_ || seq != seq_ || total != buf_->size() || offset != offset_) return Fail(kOutOfOrderChunk);
  std::memcpy(buf_->data() + offset, payload.data(), payload.size());
  offset_ += payload.size();
  if (offset_ < total) return std::nullopt;
  std::optional<std::vector<uint8_t>> frame = std::move(buf_);
  // A moved-from optional stays engaged, so it is reset here; otherwise the next frame's first
  // chunk would be refused as replacing an incomplete one.
  buf_.reset();
  offset_ = 0;
  return frame;
}

}  // namespace qv::peertransport
