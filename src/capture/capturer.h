#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/image.h"

namespace qv::capture {

// One capture of the whole virtual screen (every monitor together). `Img`
// points into the capturer's own buffer (its rows may be padded: use its
// stride): the next Capture overwrites it, so the frame is valid until the
// next Capture or Close.
struct Frame {
  ImageView image;
  int width = 0;
  int height = 0;
  // Where this capture can differ from the same capturer's previous one, as
  // rectangles inside the image. Nothing means anywhere (capturers that do
  // not track changes, whole captures, a new size); an empty list, nowhere.
  std::optional<std::vector<Rect>> updated;
};

// Marks a capture that failed for now, such as a grab the server refused
// while the screen was being resized: the next capture may well succeed.
// Any other capture error is permanent.
inline const Error kErrCaptureTemporary = Error::Sentinel("capture failed for now");

// Grabs the virtual screen as RGBA, alpha 255. A capturer belongs to the
// thread that created it; use it and close it there.
class Capturer {
 public:
  virtual ~Capturer() = default;

  // The current capture size in pixels (width, height).
  virtual std::pair<int, int> Bounds() = 0;
  // Follows a change of the screen size by itself: the frame then has the new size.
  // A capturer that tracks changes reads only what changed since its previous
  // capture, keeps the rest of the image, and says where in `updated`.
  virtual Result<Frame> Capture() = 0;
  // As Capture, and also reads and reports `region` as updated whatever the
  // change reports say: a check that nothing slipped past them there. The
  // region is clipped to the screen.
  virtual Result<Frame> CaptureChecking(const Rect& region) {
    (void)region;
    return Capture();
  }
  // CaptureChecking over the whole screen.
  Result<Frame> CaptureWhole() {
    auto [w, h] = Bounds();
    return CaptureChecking({0, 0, w, h});
  }
  // Releases everything; closing twice is harmless.
  virtual Result<void> Close() = 0;

  // Change tracking. A capturer that tracks changes learns of them by itself,
  // so a still screen needs no captures: it reports them through Changed and
  // the callback given to OnChange.
  virtual bool TracksChanges() const { return false; }
  // Whether the screen changed since the last capture began (always true
  // without tracking).
  virtual bool Changed() { return true; }
  // `notify` is called from another thread when the screen changes after a
  // capture, at most once until the next capture; it must only wake the
  // owner, which then asks Changed and captures. Empty stops the calls.
  virtual void OnChange(std::function<void()> notify) { (void)notify; }
};

using Factory = std::function<Result<std::unique_ptr<Capturer>>()>;
using Body = std::function<Result<void>(Capturer&)>;

// The platform's capturer for the local screen (on X11 the display named by DISPLAY).
Result<std::unique_ptr<Capturer>> New();

// Creates a capturer with New, runs `fn` with it on the calling thread and
// closes it on every way out, an exception from `fn` included. Returns the
// creation error, else fn's result, else the close error.
Result<void> WithThread(const Body& fn);
// The same with the capturer made by `make`, so callers can run against a fake.
Result<void> WithThread(const Factory& make, const Body& fn);

}  // namespace qv::capture
