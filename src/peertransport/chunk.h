#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace qv::peertransport {

// A desktop frame travels on the media channel as chunks: "QVDC", the frame's
// sequence field (its bytes 4-7), the payload's offset and the frame's total
// length, all big-endian 32-bit, then up to kMaxChunkPayload bytes.
inline constexpr size_t kChunkHeaderSize = 16;
inline constexpr size_t kMaxChunkPayload = 16384;
inline constexpr size_t kMaxChunkSize = kChunkHeaderSize + kMaxChunkPayload;
// A frame must hold its sequence field and stay below what a viewer buffers.
inline constexpr size_t kMinFrameSize = 8;
inline constexpr size_t kMaxFrameSize = 4194304;

inline const Error kInvalidFrameSize = Error::Sentinel("invalid frame size");
inline const Error kInvalidChunk = Error::Sentinel("invalid media chunk");
inline const Error kChunkBounds = Error::Sentinel("media chunk bounds");
inline const Error kIncompleteFrameReplaced = Error::Sentinel("incomplete frame replaced");
inline const Error kOutOfOrderChunk = Error::Sentinel("out of order media chunk");

Result<void> CheckFrameSize(size_t frame_size);

// Length of the chunk that carries the frame's bytes from `offset` on.
size_t ChunkSize(size_t frame_size, size_t offset);

// Writes the chunk starting at `offset` (a multiple of kMaxChunkPayload below
// the frame's size) into `out`, which is exactly ChunkSize long. This is the
// one copy the frame's bytes go through on the way to the channel.
void WriteChunk(std::span<const uint8_t> frame, size_t offset, std::span<uint8_t> out);

// Puts a frame back together from its chunks, which must arrive in order.
// Any error ends the route, so the state is not repaired after one.
class Reassembler {
 public:
  // The completed frame, nothing while one is still incomplete, or an error.
  Result<std::optional<std::vector<uint8_t>>> Feed(std::span<const uint8_t> chunk);

 private:
  uint32_t seq_ = 0;
  std::optional<std::vector<uint8_t>> buf_;
  size_t offset_ = 0;
};

}  // namespace qv::peertransport
