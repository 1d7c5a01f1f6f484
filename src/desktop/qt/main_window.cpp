/*
 * Builds the borderless main window from the shell's element table. Each element gets one child
 * widget, keyed by element id in widgets_: a line edit, or an ElementButton that paints itself
 * through the shell's element painter. The window paints the shell's background and title bar
 * itself, without the elements. Sync copies the shell's palette, enabled state and names into the
 * children and then places them. A left press in the drag band moves the window, through the
 * window manager when it can.
 */
#include "desktop/qt/main_window.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWindow>

#include "desktop/model/paint.h"
#include "desktop/qt/qt_painter.h"

namespace qv::desktop {
namespace {

// Qt's logical pixels are the design's 96-DPI units; the device pixel ratio
// carries the screen's DPI.
constexpr int kLogicalDpi = 96;

// One element of a button kind, painted by the shell's element painter.
class ElementButton : public QWidget {
 public:
  // The button keeps a reference to the shell, which must outlive it. It looks its element up by
  // id on every paint, so it always shows the shell's current state for that id.
  ElementButton(QWidget* parent, const Shell& shell, unsigned id, MainWindow::CommandHandler click)
      : QWidget(parent), shell_(shell), id_(id), click_(std::move(click)) {
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Element* e = shell_.Find(id_);
    // An id the shell cannot find paints nothing instead of failing.
    if (e == nullptr) return;
    QPainter painter(this);
    QtPainter p(painter);
    // Painted at 0,0 in the button's own coordinates, because Place has already given the button
    // the element's rectangle.
    PaintElement(p, shell_.palette, *e, 0, 0);
  }
  // Focus changes only trigger a repaint; whatever the element painter draws then reflects the new
  // focus.
  void focusInEvent(QFocusEvent*) override { update(); }
  void focusOutEvent(QFocusEvent*) override { update(); }
  void keyPressEvent(QKeyEvent* event) override {
    int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)
      Click();
    else
      QWidget::keyPressEvent(event);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // A click needs both a left press on this button and a left release; pressed_ marks that the
    // press happened here.
    if (event->button() != Qt::LeftButton) return;
    setFocus(Qt::MouseFocusReason);
    pressed_ = true;
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A release without a press here is ignored. A release outside the rectangle clears pressed_
    // without clicking, which cancels the click.
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    if (rect().contains(event->position().toPoint())) Click();
  }

 private:
  void Click() {
    // A disabled button ignores keys and clicks alike. The lambda captures copies of the handler
    // and the id, so it does not touch the button when it runs.
    if (!isEnabled()) return;
    // Handled after this event returns: the command may hide or close the
    // widget that was clicked.
    QMetaObject::invokeMethod(
        parentWidget(), [click = click_, id = id_] { click(id); }, Qt::QueuedConnection);
  }

  const Shell& shell_;
  unsigned id_;
  MainWindow::CommandHandler click_;
  bool pressed_ = false;
};

}  // namespace

// Children are made in table order, which is also the Tab order. Each child's object name is its
// element id in decimal.
MainWindow::MainWindow(Shell& shell, HostView host, CommandHandler on_command)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), shell_(shell), host_(std::move(host)) {
  setWindowTitle(QStringLiteral("quvela — 远程协助"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::ClickFocus);
  for (const auto& e : shell_.elements) {
    QWidget* w;
    if (e.IsEdit()) {
      auto* edit = new QLineEdit(this);
      edit->setFrame(false);
      edit->setPlaceholderText(QString::fromStdString(e.hint));
      // Only the password kind masks its text; other edit kinds echo normally.
      if (e.kind == Kind::kPassword) edit->setEchoMode(QLineEdit::Password);
      w = edit;
    } else {
      w = new ElementButton(this, shell_, e.id, on_command);
    }
    w->setFont(TextFont(15));
    w->setObjectName(QString::number(e.id));
    // widgets_ gets one entry per element id. ApplyPalette, Sync and Place index it with
    // operator[], so they rely on the shell's element list being the one seen here.
    widgets_[e.id] = w;
  }
  // Starts at the design size; Place scales the children to whatever size the window later has.
  resize(kDesignWidth, kDesignHeight);
}

// Null both for an unknown id and for an id whose widget is a button, since the cast fails on
// buttons.
QLineEdit* MainWindow::Edit(unsigned id) const { return dynamic_cast<QLineEdit*>(ElementWidget(id)); }

QWidget* MainWindow::ElementWidget(unsigned id) const {
  auto it = widgets_.find(id);
  return it == widgets_.end() ? nullptr : it->second;
}

void MainWindow::ApplyPalette() {
  const Palette& c = shell_.palette;
  for (const auto& e : shell_.elements) {
    // Only line edits take a Qt palette; buttons paint with the shell's palette directly.
    if (!e.IsEdit()) continue;
    QPalette pal = widgets_[e.id]->palette();
    pal.setColor(QPalette::Base, ToQColor(c.field));
    pal.setColor(QPalette::Text, ToQColor(c.text));
    pal.setColor(QPalette::PlaceholderText, ToQColor(c.muted));
    widgets_[e.id]->setPalette(pal);
  }
}

void MainWindow::Sync() {
  ApplyPalette();
  for (const auto& e : shell_.elements) {
    QWidget* w = widgets_[e.id];
    w->setEnabled(e.enabled);
    if (!e.IsEdit()) w->setAccessibleName(QString::fromStdString(e.text));
    w->update();
  }
  // Place runs after the enabled state is pushed and also decides each child's visibility, so a
  // page change shows up here.
  Place();
  update();
}

void MainWindow::Place() {
  // The own device id is read once per pass, so every element in one pass is judged against the
  // same hosting view.
  const std::string own_id = host_().device_id;
  for (const auto& e : shell_.elements) {
    QWidget* w = widgets_[e.id];
    // Element rectangles come from the design layout at 96 DPI, scaled to the current width and
    // height.
    Rect r = PlacePixels(e, width(), height(), kLogicalDpi);
    w->setGeometry(r.x, r.y, r.w, r.h);
    w->setVisible(shell_.IsVisible(e, own_id));
  }
}

void MainWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QtPainter p(painter);
  // Elements are left out because the child widgets draw them; painting them here too would draw
  // them twice.
  PaintShell(p, shell_, host_(), width(), height(), /*with_elements=*/false);
}

// A resize only moves the children; Qt repaints the window itself.
void MainWindow::resizeEvent(QResizeEvent*) { Place(); }

void MainWindow::mousePressEvent(QMouseEvent* event) {
  QPoint pos = event->position().toPoint();
  // Only a left press inside the title drag band starts a move; any other press is ignored.
  if (event->button() != Qt::LeftButton || !InDragBand(pos.x(), pos.y(), width(), kLogicalDpi)) return;
  // When the window system takes the move, no manual drag is tracked.
  if (windowHandle() != nullptr && windowHandle()->startSystemMove()) return;
  dragging_ = true;
  // Offset from the frame's corner to the cursor. For example, a press at global (500, 300) with
  // the frame at (400, 250) gives (100, 50); a move to (600, 320) then places the window at (500,
  // 270).
  drag_offset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
  // Moves happen only between a fallback press and its release.
  if (dragging_) move(event->globalPosition().toPoint() - drag_offset_);
}

void MainWindow::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

}  // namespace qv::desktop
