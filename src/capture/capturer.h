#pragma once

#include <functional>
#include <memory>
#include <utility>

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
};

// Grabs the virtual screen as RGBA, alpha 255. A capturer belongs to the
// thread that created it; use it and close it there.
class Capturer {
 public:
  virtual ~Capturer() = default;

  // The current capture size in pixels (width, height).
  virtual std::pair<int, int> Bounds() = 0;
  // Follows a change of the screen size by itself: the frame then has the new size.
  virtual Result<Frame> Capture() = 0;
  // Releases everything; closing twice is harmless.
  virtual Result<void> Close() = 0;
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
