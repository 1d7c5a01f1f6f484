// A plain X window of one colour for end-to-end tests: it reports the key and
// button events it receives on stdout and repaints itself on request.
//
//   x_test_window X Y WIDTH HEIGHT RRGGBB
//
// stdout: "ready" once mapped and focused; then one line per event:
//   "ButtonPress|ButtonRelease <button> <root x> <root y>"
//   "KeyPress|KeyRelease <keysym name>"
//   "filled RRGGBB" after a repaint.
// stdin: "fill RRGGBB" repaints the window; "quit" or end of input exits.
#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool ParseColour(const std::string& hex, unsigned long* rgb) {
  if (hex.size() != 6) return false;
  char* end = nullptr;
  *rgb = std::strtoul(hex.c_str(), &end, 16);
  return end == hex.c_str() + 6;
}

unsigned long Pixel(Display* dpy, unsigned long rgb) {
  XColor c{};
  c.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 0x101);
  c.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 0x101);
  c.blue = static_cast<unsigned short>((rgb & 0xff) * 0x101);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &c);
  return c.pixel;
}

void Fill(Display* dpy, Window win, unsigned long rgb) {
  XSetWindowBackground(dpy, win, Pixel(dpy, rgb));
  XClearWindow(dpy, win);
  XSync(dpy, False);
}

const char* KeyName(XKeyEvent* ev) {
  KeySym sym = XLookupKeysym(ev, 0);
  const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
  return name ? name : "NoSymbol";
}

// Reads one command line from stdin; false on end of input or "quit".
bool HandleCommand(Display* dpy, Window win, std::string& pending) {
  char buf[256];
  ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n <= 0) return false;
  pending.append(buf, static_cast<size_t>(n));
  for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    unsigned long rgb;
    if (line == "quit") return false;
    if (line.rfind("fill ", 0) == 0 && ParseColour(line.substr(5), &rgb)) {
      Fill(dpy, win, rgb);
      std::printf("filled %s\n", line.substr(5).c_str());
    } else {
      std::fprintf(stderr, "x_test_window: unknown command %s\n", line.c_str());
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long rgb = 0;
  if (argc != 6 || !ParseColour(argv[5], &rgb)) {
    std::fprintf(stderr, "usage: x_test_window X Y WIDTH HEIGHT RRGGBB\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "x_test_window: cannot open display\n");
    return 1;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned w = static_cast<unsigned>(std::atoi(argv[3])), h = static_cast<unsigned>(std::atoi(argv[4]));
  // No window manager runs on the test display, so the window keeps exactly
  // this geometry and takes the focus itself.
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, 0, Pixel(dpy, rgb));
  XSelectInput(dpy, win,
               KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
  XMapRaised(dpy, win);
  for (XEvent ev;;) {
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
  Fill(dpy, win, rgb);
  std::printf("ready\n");

  std::string pending;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      switch (ev.type) {
        case ButtonPress:
        case ButtonRelease:
          std::printf("%s %u %d %d\n", ev.type == ButtonPress ? "ButtonPress" : "ButtonRelease", ev.xbutton.button,
                      ev.xbutton.x_root, ev.xbutton.y_root);
          break;
        case KeyPress:
        case KeyRelease:
          std::printf("%s %s\n", ev.type == KeyPress ? "KeyPress" : "KeyRelease", KeyName(&ev.xkey));
          break;
        default:
          break;
      }
    }
    if (poll(fds, 2, -1) < 0) break;
    if ((fds[1].revents & (POLLIN | POLLHUP)) && !HandleCommand(dpy, win, pending)) break;
  }
  XCloseDisplay(dpy);
  return 0;
}
