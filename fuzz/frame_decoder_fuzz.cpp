// Desktop frames as a viewer receives them from the network: each input is
// decoded once onto a fresh canvas and once onto an existing one, so both the
// whole-frame and the rectangle paths see it.

#include <turbojpeg.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "viewer/frame_decoder.h"
#include "stream/frame.h"

namespace {

// A whole 64 × 48 frame that gives the decoder a canvas to paint on.
std::vector<uint8_t> WholeFrame() {
  std::vector<uint8_t> rgb(64 * 48 * 3, 0x80);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), 64, 0, 48, TJPF_RGB, &jpeg, &size, TJSAMP_420, 80, 0);
  std::vector<uint8_t> frame(qv::stream::kHeaderSize);
  qv::stream::Header h{.seq = 1, .frame_width = 64, .frame_height = 48, .width = 64, .height = 48};
  qv::stream::WriteHeader(std::span<uint8_t, qv::stream::kHeaderSize>(frame.data(), qv::stream::kHeaderSize), h);
  frame.insert(frame.end(), jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> whole = WholeFrame();
  std::span<const uint8_t> input(data, size);
  {
    qv::viewer::FrameDecoder fresh;
    (void)fresh.Decode(input);
  }
  qv::viewer::FrameDecoder painted;
  if (!painted.Decode(whole)) __builtin_trap();
  auto before = painted.canvas().size_bytes();
  auto frame = painted.Decode(input);
  // A failed decode must leave the canvas as it was.
  if (!frame && painted.canvas().size_bytes() != before) __builtin_trap();
  return 0;
}
