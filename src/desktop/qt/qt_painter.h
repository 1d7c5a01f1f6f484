#pragma once

#include <QFont>
#include <QIcon>
#include <QPainter>

#include "desktop/model/paint.h"

namespace qv::desktop {

// The shell's text face at `size` pixels of character height (96 DPI):
// the system's CJK sans face, medium from 22 up.
QFont TextFont(int size);

QColor ToQColor(Rgb c);

// Paints on a QPainter in logical pixels; Qt's device pixel ratio carries
// the screen's DPI.
class QtPainter : public Painter {
 public:
  explicit QtPainter(QPainter& painter);
  void Box(int x, int y, int w, int h, int r, Rgb colour) override;
  void Text(std::string_view text, int x, int y, int w, int h, int size, Rgb colour, TextFormat format) override;

 private:
  QPainter& p_;
};

// The application's icon, at the sizes the window system asks for.
QIcon AppIcon();

}  // namespace qv::desktop
