#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/image.h"
#include "capture/capturer.h"

namespace qv::test {

// What a fake capturer did; it outlives the capturer, which its user destroys.
struct CaptureCounts {
  std::atomic<int> captures = 0;
  std::atomic<int> closes = 0;

  // The regions given to CaptureChecking, in order.
  std::vector<Rect> Checked() {
    std::lock_guard lock(mu);
    return checked;
  }
  std::mutex mu;
  std::vector<Rect> checked;
};

// A small synthetic screen; `change` may alter it before each capture.
// With `tracks_changes` it reports changes as a damage-tracking capturer
// does: what Damage marked, through Changed, OnChange and Frame::updated.
class FakeCapturer : public capture::Capturer {
 public:
  FakeCapturer(CaptureCounts& counts, int width = 64, int height = 64) : counts_(counts), image_(width, height) {
    for (size_t i = 0; i < image_.size_bytes(); ++i) image_.data()[i] = static_cast<uint8_t>(i * 7);
  }
  std::pair<int, int> Bounds() override { return {image_.width(), image_.height()}; }
  Result<capture::Frame> Capture() override { return Grab(std::nullopt); }
  Result<capture::Frame> CaptureChecking(const Rect& region) override { return Grab(region); }
  Result<void> Close() override {
    ++counts_.closes;
    return {};
  }

  bool TracksChanges() const override { return tracks_changes; }
  bool Changed() override {
    std::lock_guard lock(mu_);
    return !tracks_changes || !damage_.empty();
  }
  void OnChange(std::function<void()> notify) override {
    std::lock_guard lock(mu_);
    notify_ = std::move(notify);
  }

  // Marks `r` changed; any thread. The first mark after a capture notifies.
  void Damage(const Rect& r) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu_);
      if (damage_.empty() && armed_) {
        notify = notify_;
        armed_ = false;
      }
      damage_.push_back(r);
    }
    if (notify) notify();
  }

  bool fail = false;
  // Which captures (numbered from 1) fail for now.
  std::function<bool(int)> fails_for_now;
  bool tracks_changes = false;
  std::function<void(int, Image&)> change;

 private:
  Result<capture::Frame> Grab(const std::optional<Rect>& check) {
    int n = ++counts_.captures;
    if (check) {
      std::lock_guard lock(counts_.mu);
      counts_.checked.push_back(*check);
    }
    if (fail) return Fail("capture: BitBlt failed");
    if (fails_for_now && fails_for_now(n)) return Fail(Error::Attach("capture: grab refused", capture::kErrCaptureTemporary));
    if (change) change(n, image_);
    std::optional<std::vector<Rect>> updated;
    {
      std::lock_guard lock(mu_);
      if (tracks_changes) {
        updated = damage_;
        if (check) updated->push_back(*check);
      }
      damage_.clear();
      armed_ = true;
    }
    return capture::Frame{image_.View(), image_.width(), image_.height(), std::move(updated)};
  }

  CaptureCounts& counts_;
  Image image_;
  std::mutex mu_;
  std::vector<Rect> damage_;
  std::function<void()> notify_;
  bool armed_ = true;
};

}  // namespace qv::test
