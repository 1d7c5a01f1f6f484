/*
 * Records the input events the X server delivers to a window that covers the screen. The
 * constructor opens the display and asks for XKB keymap notifications. It then creates an
 * override-redirect window, which it can paint with a picture, maps it, gives it the focus and
 * starts Loop on its own thread. Loop turns keys, buttons and motion into Seen records and appends
 * them to seen_ under mu_, waking WaitFor through arrived_. Take and Count read the same vector
 * under that lock. The destructor sets stop_ and joins the thread before it closes the display the
 * thread was using.
 */
#include "support/x_event_recorder.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <utility>

namespace qv::test {

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  // std::dec restores decimal, so later output on os is not left in hex.
  return os << "{type " << s.type << ", 0x" << std::hex << s.detail << std::dec << ", state " << s.state << ", at "
            << s.x << "," << s.y << "}";
}

XEventRecorder::XEventRecorder(const std::string& display, const Options& options) {
  dpy_ = XOpenDisplay(display.c_str());
  // On failure no window or thread exists: ok() is false and the destructor skips the join,
  // because thread_ is not joinable.
  if (dpy_ == nullptr) return;
  int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  XkbQueryExtension(dpy_, &opcode, &xkb_event_, &error, &major, &minor);
  // Asks only for keymap-change notifications, which Loop uses to refresh its keymap before it
  // decodes later keys.
  XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  int screen = DefaultScreen(dpy_);
  XSetWindowAttributes attrs{};
  // With override-redirect set, no window manager can move or decorate the window, so it stays at
  // 0,0 at full screen size.
  attrs.override_redirect = True;
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
  if (options.motion) attrs.event_mask |= PointerMotionMask;
  unsigned long mask = CWOverrideRedirect | CWEventMask;
  const int width = DisplayWidth(dpy_, screen), height = DisplayHeight(dpy_, screen);
  if (options.picture != nullptr) {
    // The picture as the window's background, in the server's 24-bit
    // little-endian layout (blue, green, red, unused).
    const Image& picture = *options.picture;
    std::vector<char> bgrx(static_cast<size_t>(picture.width()) * picture.height() * 4);
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x) {
        const uint8_t* p = picture.View().At(x, y);
        char* q = &bgrx[(static_cast<size_t>(y) * picture.width() + x) * 4];
        // Source pixel bytes are read as red, green, blue and stored in reverse order, followed by
        // a zero pad byte.
        q[0] = static_cast<char>(p[2]), q[1] = static_cast<char>(p[1]), q[2] = static_cast<char>(p[0]), q[3] = 0;
      }
    const int depth = DefaultDepth(dpy_, screen);
    Pixmap pixmap = XCreatePixmap(dpy_, RootWindow(dpy_, screen), picture.width(), picture.height(), depth);
    XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, screen), depth, ZPixmap, 0, bgrx.data(), picture.width(),
                                 picture.height(), 32, 0);
    XPutImage(dpy_, pixmap, DefaultGC(dpy_, screen), image, 0, 0, 0, 0, picture.width(), picture.height());
    image->data = nullptr;  // owned by the vector
    XDestroyImage(image);
    attrs.background_pixmap = pixmap;
    mask |= CWBackPixmap;
  }
  win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                       CopyFromParent, mask, &attrs);
  if (options.picture != nullptr) XFreePixmap(dpy_, attrs.background_pixmap);
  XMapRaised(dpy_, win_);
  // The first sync makes sure the window is mapped before the focus is set on it. The second makes
  // sure the focus is in place before the constructor returns.
  XSync(dpy_, False);
  XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
  XSync(dpy_, False);
  // Started last, once dpy_ and win_ are set; from here on only Loop uses the display, until the
  // destructor joins it.
  thread_ = std::thread([this] { Loop(); });
}

XEventRecorder::~XEventRecorder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (dpy_) XCloseDisplay(dpy_);
}

bool XEventRecorder::WaitFor(const std::function<bool(const std::vector<Seen>&)>& done,
                             std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate is checked before the first wait and after each wake, so events recorded earlier
  // count too. The result is false only when the limit passes and done still does not hold.
  return arrived_.wait_for(lock, limit, [&] { return done(seen_); });
}

std::size_t XEventRecorder::Count() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

std::vector<Seen> XEventRecorder::Take() {
  std::lock_guard lock(mu_);
  // Leaves seen_ empty, so the next Take returns only later events.
  return std::exchange(seen_, {});
}

void XEventRecorder::Loop() {
  while (!stop_) {
    if (XPending(dpy_) == 0) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      // Waits at most 10 ms for data, so a set stop_ is noticed soon instead of the thread
      // blocking in XNextEvent.
      poll(&p, 1, 10);
      continue;
    }
    XEvent ev;
    XNextEvent(dpy_, &ev);
    Seen s{ev.type, 0, 0};
    if (ev.type == xkb_event_) {
      auto* xkb = reinterpret_cast<XkbEvent*>(&ev);
      // XKB events are never recorded; they only update the keymap that XLookupString uses next.
      if (xkb->any.xkb_type == XkbMapNotify) XkbRefreshKeyboardMapping(&xkb->map);
      continue;
    }
    switch (ev.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      case KeyPress:
      case KeyRelease: {
        char buf[16];
        KeySym sym = NoSymbol;
        // The decoded text in buf is discarded; only the keysym is kept.
        XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        s.detail = sym;
        s.state = ev.xkey.state;
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        s.detail = ev.xbutton.button;
        s.state = ev.xbutton.state;
        break;
      case MotionNotify:
        s.x = ev.xmotion.x;
        s.y = ev.xmotion.y;
        s.state = ev.xmotion.state;
        break;
      // Any other event type is dropped without a record.
      default:
        continue;
    }
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    arrived_.notify_all();
  }
}

}  // namespace qv::test
