// A plain X window of one colour for end-to-end tests: it reports the key and
// button events it receives on stdout and repaints itself on request.
//
//   x_test_window X Y WIDTH HEIGHT RRGGBB
//
// stdout: "ready" once mapped and focused; then one line per event:
//   "ButtonPress|ButtonRelease <button> <root x> <root y>"
//   "Motion <root x> <root y>"
//   "KeyPress|KeyRelease <keysym name>"
//   "filled RRGGBB" after a repaint;
//   "held <keysym names and buttonN>" (or "held none") on request.
// stdin: "fill RRGGBB" repaints the window; "held" reports the keys and
// pointer buttons the server holds down; "quit" or end of input exits.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// Every key and pointer button the server holds down, whoever pressed it.
std::string Held(Display* dpy) {
  std::vector<std::string> names;
  char keys[32];
  XQueryKeymap(dpy, keys);
  for (int code = 0; code < 256; ++code) {
    if (!(keys[code / 8] & (1 << (code % 8)))) continue;
    KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), 0, 0);
    const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
    names.push_back(name ? name : "keycode" + std::to_string(code));
  }
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  const unsigned buttons[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
  for (int i = 0; i < 5; ++i) {
    if (mask & buttons[i]) names.push_back("button" + std::to_string(i + 1));
  }
  std::string out = "held";
  if (names.empty()) out += " none";
  for (const auto& n : names) out += " " + n;
  return out;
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
    if (line == "held") {
      std::printf("%s\n", Held(dpy).c_str());
      continue;
    }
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
  XSelectInput(
      dpy, win,
      KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask);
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
        case MotionNotify:
          std::printf("Motion %d %d\n", ev.xmotion.x_root, ev.xmotion.y_root);
          break;
        case MappingNotify:
          // Text arrives on key codes remapped just before the press.
          XRefreshKeyboardMapping(&ev.xmapping);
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
