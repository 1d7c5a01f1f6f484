#pragma once

#include <QLineEdit>
#include <QPoint>
#include <QWidget>
#include <functional>
#include <map>

#include "desktop/model/hosting.h"
#include "desktop/model/shell.h"

namespace qv::desktop {

// The borderless main window: paints the shell's pages and title bar, and
// holds one child widget per element (a self-painted button, or a line
// edit for the edit kinds), created in table order so Tab follows it.
class MainWindow : public QWidget {
 public:
  using HostView = std::function<HostingView()>;
  using CommandHandler = std::function<void(unsigned id)>;

  MainWindow(Shell& shell, HostView host, CommandHandler on_command);

  // Pushes the shell's element state and palette into the widgets, places
  // and shows them, and repaints. Call after Shell::Refresh.
  void Sync();

  QLineEdit* Edit(unsigned id) const;
  QWidget* ElementWidget(unsigned id) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void ApplyPalette();
  void Place();

  Shell& shell_;
  HostView host_;
  std::map<unsigned, QWidget*> widgets_;
  // A drag of the title bar this window moves itself, when the window
  // manager cannot (or there is none).
  bool dragging_ = false;
  QPoint drag_offset_;
};

}  // namespace qv::desktop
