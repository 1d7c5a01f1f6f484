/*
 * Keeps a persistent RGBA canvas of the remote screen up to date from received frame bytes. Decode
 * first looks for a delta header: if one is found, its geometry is validated and the header is
 * stripped; otherwise the bytes are treated as a bare JPEG covering the whole screen. Before any
 * pixel is decoded, the JPEG's own size must match the header's rectangle. Whole frames decode
 * into a spare image that is swapped in only on success, while rectangles decode into a scratch
 * buffer and are then copied into place.
 */
#include "viewer/frame_decoder.h"

#include <turbojpeg.h>

#include <chrono>
#include <utility>

#include "stream/frame.h"

namespace qv::viewer {
namespace {

// The delta header's limits, in 64-bit arithmetic so no product overflows.
bool GeometryValid(const stream::Header& h) {
  // For example, 32768 × 32768 passes both side checks, but their product, 1,073,741,824, exceeds
  // kMaxFramePixels and is rejected.
  const int64_t w = h.frame_width, hh = h.frame_height;
  return w >= 1 && w <= kMaxFrameSide && hh >= 1 && hh <= kMaxFrameSide && w * hh <= kMaxFramePixels && h.x >= 0 &&
         h.y >= 0 && h.width >= 1 && h.height >= 1 && h.width <= w && h.height <= hh && int64_t{h.x} <= w - h.width &&
         int64_t{h.y} <= hh - h.height;
}

}  // namespace

// A null handle from the library is not fatal here; ReadJpegSize reports it as an error on each
// call.
FrameDecoder::FrameDecoder() : tj_(tjInitDecompress()) {}

FrameDecoder::~FrameDecoder() {
  if (tj_ != nullptr) tjDestroy(tj_);
}

Result<FrameDecoder::JpegSize> FrameDecoder::ReadJpegSize(std::span<const uint8_t> jpeg) {
  if (tj_ == nullptr) return Fail("jpeg: decoder unavailable");
  JpegSize size;
  int subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj_, jpeg.data(), jpeg.size(), &size.width, &size.height, &subsampling, &colorspace) != 0) {
    return Fail(JpegFailed());
  }
  return size;
}

Error FrameDecoder::JpegFailed() {
  Error err = Error::Format("jpeg: {}", tjGetErrorStr2(tj_));
  // After a failed read the library's handle keeps stale state: the next
  // header read of bytes that are no JPEG at all then "succeeds" without a
  // size. A fresh handle costs microseconds.
  tjDestroy(tj_);
  tj_ = tjInitDecompress();
  return err;
}

Result<void> FrameDecoder::DecodeJpeg(std::span<const uint8_t> jpeg, uint8_t* out, int width, int stride, int height) {
  // A warning such as a premature end of data fails too: the picture would
  // be partly grey.
  if (tjDecompress2(tj_, jpeg.data(), jpeg.size(), out, width, stride, height, TJPF_RGBA, 0) != 0) {
    return Fail(JpegFailed());
  }
  return {};
}

Result<Frame> FrameDecoder::Decode(std::span<const uint8_t> bytes) {
  const auto start = std::chrono::steady_clock::now();

  stream::Header h;
  std::span<const uint8_t> jpeg = bytes;
  if (auto delta = stream::ParseHeader(bytes)) {
    h = *delta;
    if (!GeometryValid(h)) return Fail(kInvalidFrameGeometry);
    jpeg = bytes.subspan(stream::kHeaderSize);
  } else {
    auto size = ReadJpegSize(bytes);
    if (!size) return Fail(size.error());
    // A legacy JPEG of 5000 × 4000 has 20,000,000 pixels, more than 16,777,216, so it is refused
    // before decoding.
    if (size->width <= 0 || size->height <= 0 || int64_t{size->width} * size->height > kMaxFramePixels) {
      return Fail(kFrameDimensionsTooLarge);
    }
    h.frame_width = h.width = size->width;
    h.frame_height = h.height = size->height;
  }

  const bool whole = h.Whole();
  // A rectangle can only be painted over a canvas that already holds a whole frame of the same
  // size and has no pending Reset.
  if (!whole && (wait_complete_ || canvas_.width() != h.frame_width || canvas_.height() != h.frame_height)) {
    return Fail(kWaitingForCompleteFrame);
  }

  auto size = ReadJpegSize(jpeg);
  if (!size) return Fail(size.error());
  // This match guarantees the decode writes exactly the width × height the buffers below were
  // sized for.
  if (size->width != h.width || size->height != h.height) return Fail(kJpegSizeMismatch);

  if (whole) {
    spare_.Resize(h.width, h.height);
    if (auto ok = DecodeJpeg(jpeg, spare_.data(), h.width, spare_.stride(), h.height); !ok) return Fail(ok.error());
    // The old canvas becomes the next spare, so Resize can reuse its memory.
    std::swap(canvas_, spare_);
  } else {
    // Four bytes per RGBA pixel; for example, a 100 × 50 rectangle needs a stride of 400 and
    // 20,000 bytes. The buffer only grows.
    const int stride = h.width * 4;
    const size_t need = static_cast<size_t>(stride) * static_cast<size_t>(h.height);
    if (rect_pixels_.size() < need) rect_pixels_.resize(need);
    if (auto ok = DecodeJpeg(jpeg, rect_pixels_.data(), h.width, stride, h.height); !ok) return Fail(ok.error());
    CopyImage(canvas_.View(), h.x, h.y, ImageView{rect_pixels_.data(), h.width, h.height, stride});
  }
  // While waiting, only a whole frame can get this far, so this is what ends a Reset.
  wait_complete_ = false;

  Frame frame;
  frame.image = &canvas_;
  frame.dirty = h.rect();
  frame.seq = h.seq;
  frame.capture_ms = static_cast<int>(h.capture_ms);
  frame.encode_ms = static_cast<int>(h.encode_ms);
  frame.decode_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return frame;
}

}  // namespace qv::viewer
