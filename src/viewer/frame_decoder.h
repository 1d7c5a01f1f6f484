#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/image.h"

namespace qv::viewer {

// A rectangle frame arrived before a whole frame of the canvas's size; the
// caller drops it silently. Recognise it with Error::Is.
inline const Error kWaitingForCompleteFrame = Error::Sentinel("waiting for complete frame");

inline const Error kInvalidFrameGeometry = Error::Sentinel("invalid frame geometry");
inline const Error kFrameDimensionsTooLarge = Error::Sentinel("frame dimensions too large");
inline const Error kJpegSizeMismatch = Error::Sentinel("JPEG rectangle dimensions do not match header");

// Largest screen a frame may describe, in pixels (4096 × 4096).
inline constexpr int64_t kMaxFramePixels = 16'777'216;
inline constexpr int32_t kMaxFrameSide = 32'768;

// What one decoded frame changed.
struct Frame {
  // The decoder's canvas itself, not a copy: the next decode changes it, so
  // a receiver copies what it needs (normally `dirty`) before then.
  const Image* image = nullptr;
  Rect dirty;
  uint32_t seq = 0;  // 0 for a legacy frame, which is never acknowledged
  int capture_ms = 0;
  int encode_ms = 0;
  int decode_ms = 0;  // from the start of Decode until the canvas was painted
};

// Keeps the viewer's image of the remote screen up to date from the desktop
// frames it receives, delta ("QVD2" header and a JPEG of one rectangle) or
// legacy (a bare JPEG of the whole screen). A frame's geometry and its JPEG's
// size are checked before any pixel is decoded, and a failed decode leaves
// the canvas exactly as it was. Used from one thread.
class FrameDecoder {
 public:
  FrameDecoder();
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  Result<Frame> Decode(std::span<const uint8_t> bytes);
  // Drops rectangle frames until the next whole frame, as after the route
  // changed and frames in flight may belong to another stream.
  void Reset() { wait_complete_ = true; }

  // Empty (0 × 0) until the first whole frame.
  const Image& canvas() const { return canvas_; }

 private:
  struct JpegSize {
    int width = 0;
    int height = 0;
  };
  Result<JpegSize> ReadJpegSize(std::span<const uint8_t> jpeg);
  // The library's error for the last call, after which the handle is renewed.
  Error JpegFailed();
  Result<void> DecodeJpeg(std::span<const uint8_t> jpeg, uint8_t* out, int width, int stride, int height);

  void* tj_ = nullptr;  // tjhandle
  Image canvas_;
  // Whole frames decode here and then trade places with the canvas, so a
  // damaged JPEG never shows and a good one costs no copy.
  Image spare_;
  // Rectangles decode here and are then copied into the canvas.
  std::vector<uint8_t> rect_pixels_;
  bool wait_complete_ = false;
};

}  // namespace qv::viewer
