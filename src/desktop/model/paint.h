#pragma once

#include <string_view>

#include "desktop/model/hosting.h"
#include "desktop/model/shell.h"

// How the shell looks, drawn through two primitives so that the window,
// the previews and tests share one painting code.
namespace qv::desktop {

enum class TextFormat {
  kTop,            // top left, no wrapping
  kWrap,           // top left, wrapped at word boundaries
  kLine,           // one line, top left
  kCentred,        // one line, centred horizontally, at the top
  kMiddle,         // one line, centred vertically, left-aligned
  kCentredMiddle,  // one line, centred both ways
};

// Draws in design units (96 DPI); an implementation maps them to pixels.
// Text is clipped to its rectangle.
class Painter {
 public:
  virtual ~Painter() = default;
  // A filled rounded rectangle without outline; r = 0 is a plain one.
  virtual void Box(int x, int y, int w, int h, int r, Rgb colour) = 0;
  // `size` is the font's character height at 96 DPI; from 22 up the face is
  // drawn medium instead of regular.
  virtual void Text(std::string_view text, int x, int y, int w, int h, int size, Rgb colour, TextFormat format) = 0;
};

// Paints the whole window for a client area of w × h design units. With
// `with_elements` (previews) the visible elements are drawn too, edits as
// their hints.
void PaintShell(Painter& p, const Shell& shell, const HostingView& host, int w, int h, bool with_elements);

// Draws one element at (x, y).
void PaintElement(Painter& p, const Palette& palette, const Element& e, int x, int y);

}  // namespace qv::desktop
