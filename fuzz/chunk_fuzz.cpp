// The direct route's media channel as a peer could fill it: the input is cut
// into messages (a two-byte length before each) fed to the reassembler. The
// input taken as one frame must also survive chunking and reassembly intact.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "peertransport/chunk.h"

namespace pt = qv::peertransport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);

  pt::Reassembler hostile;
  for (size_t at = 0; at + 2 <= input.size();) {
    const size_t len = (size_t{input[at]} << 8 | input[at + 1]) % (pt::kMaxChunkSize + 64);
    at += 2;
    auto message = input.subspan(at, std::min(len, input.size() - at));
    at += message.size();
    auto fed = hostile.Feed(message);
    if (!fed) hostile = pt::Reassembler();  // an error ends the route; a new one starts afresh
  }

  if (!pt::CheckFrameSize(input.size())) return 0;
  pt::Reassembler faithful;
  std::vector<uint8_t> chunk;
  for (size_t offset = 0; offset < input.size(); offset += pt::kMaxChunkPayload) {
    chunk.resize(pt::ChunkSize(input.size(), offset));
    pt::WriteChunk(input, offset, chunk);
    auto fed = faithful.Feed(chunk);
    if (!fed) __builtin_trap();
    const bool last = offset + pt::kMaxChunkPayload >= input.size();
    if (fed->has_value() != last) __builtin_trap();
    if (last && **fed != std::vector<uint8_t>(input.begin(), input.end())) __builtin_trap();
  }
  return 0;
}
