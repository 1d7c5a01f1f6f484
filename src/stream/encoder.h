#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/image.h"
#include "base/thread_checker.h"
#include "stream/frame.h"
#include "stream/scale.h"

namespace qv::stream {

// Stream settings as configured; Normalize fills defaults and clamps.
struct Options {
  int fps = 0;           // capture rate: default 15, at most 60
  int jpeg_quality = 0;  // best JPEG quality to use: default 65, at most 100
  int max_width = 0;     // widest image sent: default 1600, 320 to 16384
  int max_kbps = 0;      // bit-rate cap: default 3000, at most 1,000,000
};

Options Normalize(Options opt);

// One delta frame as the encoder made it: its header, and the message
// (header then JPEG) in the encoder's buffer, valid until its next Encode.
// Empty when the screen did not change.
struct EncodedFrame {
  Header header;
  std::span<const uint8_t> message;

  bool empty() const { return message.empty(); }
  std::span<const uint8_t> Jpeg() const { return message.subspan(kHeaderSize); }
};

// Turns successive full-screen captures into delta frames for one viewer:
// finds the 32 × 32 tiles that changed since the last frame, scales the screen
// down to the width limit, compresses the changed rectangle as JPEG and writes
// the header. Quality and width follow the viewer's acknowledgement delays.
//
// A stream start or reconfiguration gets a new encoder; carry the sequence
// number over with `next.set_seq(old.seq())` so numbering continues.
// Used by one thread only; the captured image must not change during Encode.
class Encoder {
 public:
  // `clock` times the encoding for the header.
  explicit Encoder(Options opt, Clock& clock = Clock::Steady());
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  // Encodes `image` (read only) into a frame. `whole` forces a whole frame
  // (legacy viewers); `capture` is how long the capture took. `updated`, when
  // given, holds every place where `image` can differ from the image of the
  // previous Encode (a capturer's change report), and comparisons look only
  // there; the frame is the same as without it. Returns an empty frame when
  // nothing changed. On a JPEG error the encoder is left as it was.
  Result<EncodedFrame> Encode(const ImageView& image, bool whole, std::chrono::nanoseconds capture,
                              std::optional<std::span<const Rect>> updated = std::nullopt);

  // Adapts quality, then width, to one acknowledged frame's delay.
  void Feedback(std::chrono::nanoseconds delay);

  // Returns quality and width to the configured values and makes the next
  // frame whole, when they were cut; for a still screen on a link that is not
  // slow, where adaptation has nothing more to learn. If the link is slow
  // after all, Feedback cuts them again. True when it did.
  bool Recover();

  // Forgets what the viewer shows; the next frame is whole.
  void Reset();

  const Options& options() const { return opt_; }
  int quality() const { return quality_; }
  int width() const { return width_; }
  uint32_t seq() const { return seq_; }
  void set_seq(uint32_t seq) { seq_ = seq; }

 private:
  struct Jpeg;

  ImageView Resize(const ImageView& image, const Rect& region, Rect* recomputed);
  void RememberRaw(const ImageView& image, const Rect& changed);

  Options opt_;
  int quality_;
  int width_;
  int fast_ = 0;
  int bad_ = 0;
  uint32_t seq_ = 0;
  bool refresh_ = true;

  // Buffers keep their memory while absent, so a size seen before costs no
  // new allocation.
  Image prev_, scaled_, raw_prev_;
  bool have_prev_ = false, have_scaled_ = false, have_raw_prev_ = false;
  // prev_ holds exactly scaled_'s pixels: after a partial rescale the two can
  // differ only where it recomputed, so only that area is compared.
  bool prev_is_scaled_ = false;

  Scaler scaler_;
  std::vector<uint8_t> out_;
  std::unique_ptr<Jpeg> jpeg_;
  Clock* clock_;
  ThreadChecker thread_;
};

}  // namespace qv::stream
