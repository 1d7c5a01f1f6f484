#pragma once

#include <atomic>
#include <functional>

#include "base/image.h"
#include "capture/capturer.h"

namespace qv::test {

// What a fake capturer did; it outlives the capturer, which its user destroys.
struct CaptureCounts {
  std::atomic<int> captures = 0;
  std::atomic<int> closes = 0;
};

// A small synthetic screen; `change` may alter it before each capture.
class FakeCapturer : public capture::Capturer {
 public:
  FakeCapturer(CaptureCounts& counts, int width = 64, int height = 64) : counts_(counts), image_(width, height) {
    for (size_t i = 0; i < image_.size_bytes(); ++i) image_.data()[i] = static_cast<uint8_t>(i * 7);
  }
  std::pair<int, int> Bounds() override { return {image_.width(), image_.height()}; }
  Result<capture::Frame> Capture() override {
    int n = ++counts_.captures;
    if (fail) return Fail("capture: BitBlt failed");
    if (change) change(n, image_);
    return capture::Frame{image_.View(), image_.width(), image_.height()};
  }
  Result<void> Close() override {
    ++counts_.closes;
    return {};
  }

  bool fail = false;
  std::function<void(int, Image&)> change;

 private:
  CaptureCounts& counts_;
  Image image_;
};

}  // namespace qv::test
