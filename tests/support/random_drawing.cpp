/*
 * Draws pseudo-random changes on an X display's root window through one graphics context. Every
 * choice, colour and coordinate comes from a generator seeded once. Step performs zero to three
 * operations and then calls XSync, so it returns after the server has processed them. Window keeps
 * the override-redirect windows it created and chooses between destroying the newest, moving the
 * oldest and creating another.
 */
#include "support/random_drawing.h"

#include <X11/Xlib.h>

namespace qv::test {

RandomDrawing::RandomDrawing(const std::string& display, uint32_t seed)
    : dpy_(XOpenDisplay(display.c_str())), rng_(seed) {
  // Without a display the other members keep their defaults, and ok() reports this case.
  if (dpy_ == nullptr) return;
  root_ = DefaultRootWindow(dpy_);
  gc_ = XCreateGC(dpy_, root_, 0, nullptr);
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy_, root_, &attrs);
  w_ = attrs.width;
  h_ = attrs.height;
}

RandomDrawing::~RandomDrawing() {
  if (dpy_ == nullptr) return;
  XFreeGC(dpy_, gc_);
  XCloseDisplay(dpy_);
}

// Both bounds are inclusive, so Pick(0, 3) yields 0, 1, 2 or 3, and an op count of 0 draws
// nothing.
int RandomDrawing::Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

void RandomDrawing::Fill(int x, int y, int w, int h, uint32_t rgb) {
  XSetForeground(dpy_, gc_, rgb);
  XFillRectangle(dpy_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSync(dpy_, False);
}

void RandomDrawing::Step() {
  const int ops = Pick(0, 3);
  for (int i = 0; i < ops; ++i) {
    // Masked to the low 24 bits, an RGB value.
    XSetForeground(dpy_, gc_, static_cast<unsigned long>(rng_()) & 0xffffff);
    switch (Pick(0, 5)) {
      case 0:
        XFillRectangle(dpy_, root_, gc_, Pick(-20, w_), Pick(-20, h_), static_cast<unsigned>(Pick(1, 80)),
                       static_cast<unsigned>(Pick(1, 80)));
        break;
      case 1:
        XDrawLine(dpy_, root_, gc_, Pick(0, w_), Pick(0, h_), Pick(0, w_), Pick(0, h_));
        break;
      case 2:
        XDrawString(dpy_, root_, gc_, Pick(0, w_), Pick(0, h_), "quvela 12345", 12);
        break;
      case 3:
        XCopyArea(dpy_, root_, root_, gc_, Pick(0, w_ / 2), Pick(0, h_ / 2), static_cast<unsigned>(Pick(1, w_ / 2)),
                  static_cast<unsigned>(Pick(1, h_ / 2)), Pick(0, w_ / 2), Pick(0, h_ / 2));
        break;
      case 4:
        XFillRectangle(dpy_, root_, gc_, Pick(0, w_ - 1), Pick(0, h_ - 1), 1, 1);
        break;
      case 5:
        Window();
        break;
    }
  }
  XSync(dpy_, False);
}

void RandomDrawing::Window() {
  // With windows present, a third of calls destroy the newest one, half the rest move the oldest,
  // and the remainder create a window; with none, a window is always created.
  if (!windows_.empty() && Pick(0, 2) == 0) {
    XDestroyWindow(dpy_, windows_.back());
    windows_.pop_back();
    return;
  }
  if (!windows_.empty() && Pick(0, 1) == 0) {
    XMoveWindow(dpy_, windows_.front(), Pick(-30, w_), Pick(-30, h_));
    return;
  }
  XSetWindowAttributes attrs{};
  attrs.background_pixel = static_cast<unsigned long>(rng_()) & 0xffffff;
  // Override-redirect keeps a window manager from placing or reparenting the window, so it appears
  // exactly where it was created.
  attrs.override_redirect = True;
  ::Window win = XCreateWindow(dpy_, root_, Pick(-30, w_), Pick(-30, h_), static_cast<unsigned>(Pick(1, 200)),
                               static_cast<unsigned>(Pick(1, 150)), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWOverrideRedirect, &attrs);
  XMapRaised(dpy_, win);
  windows_.push_back(win);
}

}  // namespace qv::test
