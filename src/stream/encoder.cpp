#include "stream/encoder.h"

#include <turbojpeg.h>

#include <algorithm>

#include "stream/dirty.h"
#include "stream/frame.h"

namespace qv::stream {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

Rect Bounds(const ImageView& img) { return {0, 0, img.width, img.height}; }

bool SameSize(const Image& a, const ImageView& b) { return a.width() == b.width && a.height() == b.height; }

uint32_t WholeMs(nanoseconds d) {
  const auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX));
}

}  // namespace

// The TurboJPEG compressor, created on first use so that building an encoder
// cannot fail.
struct Encoder::Jpeg {
  tjhandle handle = nullptr;
  ~Jpeg() {
    if (handle) tjDestroy(handle);
  }
};

Options Normalize(Options opt) {
  auto norm = [](int v, int def, int lo, int hi) { return v <= 0 ? def : std::clamp(v, lo, hi); };
  opt.fps = norm(opt.fps, 15, 1, 60);
  opt.jpeg_quality = norm(opt.jpeg_quality, 65, 1, 100);
  opt.max_width = norm(opt.max_width, 1600, 320, 16384);
  opt.max_kbps = norm(opt.max_kbps, 3000, 1, 1'000'000);
  return opt;
}

Encoder::Encoder(Options opt, Clock& clock)
    : opt_(Normalize(opt)),
      quality_(opt_.jpeg_quality),
      width_(opt_.max_width),
      clock_(&clock) {}

Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

Result<EncodedFrame> Encoder::Encode(const ImageView& image, bool whole, nanoseconds capture,
                                     std::optional<std::span<const Rect>> updated) {
  thread_.Check();
  const auto start = clock_->Now();
  const bool scaling = width_ < image.width;
  const Rect bounds = Bounds(image);
  const std::span<const Rect> compare = updated ? *updated : std::span<const Rect>(&bounds, 1);

  // With scaling, comparing the capture with the last one first limits the
  // rescale to the neighbourhood of the change.
  Rect region = bounds;
  Rect raw_changed = region;
  if (scaling && !whole && !refresh_ && have_raw_prev_ && SameSize(raw_prev_, image)) {
    region = DirtyRect(image, raw_prev_.View(), compare);
    if (region.Empty()) return EncodedFrame{};
    raw_changed = region;
  }

  Rect recomputed;
  const ImageView s = Resize(image, region, &recomputed);
  const Rect all = Bounds(s);

  // What differs from prev_; copying just that keeps prev_ equal to s.
  Rect changed = all;
  Rect send = all;
  if (!whole && !refresh_ && have_prev_ && SameSize(prev_, s)) {
    // Unscaled, prev_ holds the previous image, which differs from this one
    // only where `updated` says.
    const Rect d =
        scaling ? DirtyRect(s, prev_.View(), prev_is_scaled_ ? recomputed : all) : DirtyRect(s, prev_.View(), compare);
    if (d.Empty()) {
      prev_is_scaled_ = scaling;
      RememberRaw(image, raw_changed);
      return EncodedFrame{};
    }
    changed = d;
    const bool most = int64_t{d.w} * d.h * 10 > int64_t{s.width} * s.height * 6;
    send = most ? all : d;
  }

  // scaled_ may already hold the new capture while raw_prev_ still holds the
  // old one; after a failure it is rebuilt in full rather than trusted.
  auto fail = [&](tjhandle handle) -> Result<EncodedFrame> {
    if (scaling) have_scaled_ = false;
    return Fail(Error::Format("encode jpeg: {}", tjGetErrorStr2(handle)));
  };
  if (!jpeg_) jpeg_ = std::make_unique<Jpeg>();
  if (!jpeg_->handle) jpeg_->handle = tjInitCompress();
  if (!jpeg_->handle) return fail(nullptr);
  // Room for the worst case of the whole image, so the buffer is sized once
  // per image size and TurboJPEG never reallocates it.
  const unsigned long bound = tjBufSize(s.width, s.height, TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) return fail(nullptr);
  if (out_.size() != kHeaderSize + bound) out_.resize(kHeaderSize + bound);
  unsigned char* jpeg = out_.data() + kHeaderSize;
  unsigned long jpeg_size = bound;
  if (tjCompress2(jpeg_->handle, s.At(send.x, send.y), send.w, s.stride, send.h, TJPF_RGBA, &jpeg, &jpeg_size,
                  TJSAMP_420, quality_, TJFLAG_NOREALLOC) != 0) {
    return fail(jpeg_->handle);
  }

  if (!have_prev_ || !SameSize(prev_, s)) {
    prev_.Resize(s.width, s.height);
    changed = all;
  }
  CopyImage(prev_.View(), changed.x, changed.y, s.Sub(changed));
  have_prev_ = true;
  prev_is_scaled_ = scaling;

  refresh_ = false;
  RememberRaw(image, raw_changed);
  ++seq_;

  Header h;
  h.seq = seq_;
  h.frame_width = s.width;
  h.frame_height = s.height;
  h.x = send.x;
  h.y = send.y;
  h.width = send.w;
  h.height = send.h;
  h.capture_ms = WholeMs(capture);
  h.encode_ms = WholeMs(clock_->Now() - start);
  WriteHeader(std::span<uint8_t, kHeaderSize>(out_.data(), kHeaderSize), h);
  return EncodedFrame{h, std::span<const uint8_t>(out_.data(), kHeaderSize + jpeg_size)};
}

ImageView Encoder::Resize(const ImageView& image, const Rect& region, Rect* recomputed) {
  if (width_ >= image.width) {
    *recomputed = Bounds(image);
    return image;
  }
  const int w = width_;
  const int h = ScaledHeight(w, image.width, image.height);
  Rect area;
  if (have_scaled_ && scaled_.width() == w && scaled_.height() == h) {
    area = ScaledArea(region, image.width, image.height, w, h);
  } else {
    scaled_.Resize(w, h);
    have_scaled_ = true;
    area = {0, 0, w, h};
  }
  scaler_.Scale(image, scaled_.View(), area);
  *recomputed = area;
  return scaled_.View();
}

// `changed` bounds every difference between `image` and raw_prev_ when the
// two were compared, and is the whole image otherwise.
void Encoder::RememberRaw(const ImageView& image, const Rect& changed) {
  if (width_ >= image.width) return;
  Rect area = changed;
  if (!have_raw_prev_ || !SameSize(raw_prev_, image)) {
    raw_prev_.Resize(image.width, image.height);
    area = Bounds(image);
  }
  CopyImage(raw_prev_.View(), area.x, area.y, image.Sub(area));
  have_raw_prev_ = true;
}

void Encoder::Feedback(nanoseconds delay) {
  thread_.Check();
  if (delay > milliseconds(220)) {
    fast_ = 0;
    if (++bad_ < 3) return;
    bad_ = 0;
    const int floor = std::min(opt_.jpeg_quality, 30);
    if (quality_ > floor) {
      quality_ = std::max(quality_ - 8, floor);
    } else if (width_ > 960) {
      width_ = std::max(width_ * 3 / 4, 960);
      refresh_ = true;
    }
  } else if (delay < milliseconds(120)) {
    bad_ = 0;
    if (++fast_ < 20) return;
    fast_ = 0;
    if (quality_ < opt_.jpeg_quality) {
      quality_ = std::min(quality_ + 4, opt_.jpeg_quality);
      refresh_ = true;
    } else if (width_ < opt_.max_width) {
      width_ = std::min(width_ * 5 / 4, opt_.max_width);
      refresh_ = true;
    }
  } else {
    fast_ = 0;
    bad_ = 0;
  }
}

bool Encoder::Recover() {
  thread_.Check();
  if (quality_ >= opt_.jpeg_quality && width_ >= opt_.max_width) return false;
  quality_ = opt_.jpeg_quality;
  width_ = opt_.max_width;
  fast_ = 0;
  bad_ = 0;
  refresh_ = true;
  return true;
}

void Encoder::Reset() {
  thread_.Check();
  have_prev_ = false;
  refresh_ = true;
}

}  // namespace qv::stream
