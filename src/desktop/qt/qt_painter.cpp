/*
 * Implements the shell's Painter on top of QPainter. It maps boxes and text formats to Qt drawing
 * calls and provides the shared text font, the colour conversion and the application icon from
 * resources.
 */
#include "desktop/qt/qt_painter.h"

namespace qv::desktop {

QFont TextFont(int size) {
  QFont font(QStringLiteral("Noto Sans CJK SC"));
  font.setPixelSize(size);
  // The weight switches at 22: size 15 gives Normal and size 22 gives Medium.
  font.setWeight(size < 22 ? QFont::Normal : QFont::Medium);
  return font;
}

QColor ToQColor(Rgb c) { return QColor(c.r, c.g, c.b); }

QtPainter::QtPainter(QPainter& painter) : p_(painter) {
  p_.setRenderHint(QPainter::Antialiasing);
  p_.setRenderHint(QPainter::TextAntialiasing);
}

void QtPainter::Box(int x, int y, int w, int h, int r, Rgb colour) {
  p_.setPen(Qt::NoPen);
  p_.setBrush(ToQColor(colour));
  // A zero radius draws square corners; any other radius is used for both corner axes.
  if (r == 0)
    p_.drawRect(x, y, w, h);
  else
    p_.drawRoundedRect(QRectF(x, y, w, h), r, r);
}

void QtPainter::Text(std::string_view text, int x, int y, int w, int h, int size, Rgb colour, TextFormat format) {
  // Every format aligns to the top except kMiddle and kCentredMiddle, and only kWrap lets text
  // break over lines.
  int flags = 0;
  switch (format) {
    case TextFormat::kTop:
      flags = Qt::AlignLeft | Qt::AlignTop;
      break;
    case TextFormat::kWrap:
      flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
      break;
    case TextFormat::kLine:
      flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
      break;
    case TextFormat::kCentred:
      flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine;
      break;
    case TextFormat::kMiddle:
      flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
      break;
    case TextFormat::kCentredMiddle:
      flags = Qt::AlignCenter | Qt::TextSingleLine;
      break;
  }
  p_.setFont(TextFont(size));
  p_.setPen(ToQColor(colour));
  // The text is UTF-8 and is converted with its explicit length, so it needs no terminating zero.
  p_.drawText(QRect(x, y, w, h), flags, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

QIcon AppIcon() {
  QIcon icon;
  // One resource file per size; for example, 32 loads ":/icon/32x32/apps/quvela.png".
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/icon/%1x%1/apps/quvela.png").arg(size), QSize(size, size));
  return icon;
}

}  // namespace qv::desktop
