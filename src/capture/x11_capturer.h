#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/image.h"
#include "capture/capturer.h"

namespace qv::capture {

struct X11Options {
  // The X display to open; empty means the DISPLAY variable.
  std::string display;
  // Reads the screen with XGetImage as on a display without MIT-SHM.
  bool force_get_image = false;
  // Tracks changes with the DAMAGE extension when the server has it (and
  // MIT-SHM is in use), reading only the damaged rows; false reads the whole
  // screen every time.
  bool damage = true;
};

class X11Capturer : public Capturer {
 public:
  // True while captures go through an MIT-SHM segment, false on the XGetImage path.
  virtual bool shared_memory() const = 0;
  // True while changes are tracked with DAMAGE.
  virtual bool damage() const = 0;
};

// Captures the root window of the display's default screen, which spans every monitor.
Result<std::unique_ptr<X11Capturer>> NewX11(const X11Options& options = {});

// Rewrites pixels stored B, G, R, X (the layout of a 32-bit X image) as
// R, G, B, 255, in place.
void BgrxToRgba(const ImageView& img);

}  // namespace qv::capture
