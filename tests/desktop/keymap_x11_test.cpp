// gtest comes before Xlib, whose macros (None, Bool) break its headers.
// clang-format off
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "desktop/model/keymap.h"
#include "input/x11_keymap.h"
#include "support/child_process.h"
#include "support/xvfb.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// One X key code's symbols at every level.
std::vector<KeySym> SymbolsOf(Display* dpy, int code) {
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(code), 1, &per_code);
  std::vector<KeySym> syms;
  for (int i = 0; map && i < per_code; ++i) {
    if (map[i] != NoSymbol) syms.push_back(map[i]);
  }
  if (map) XFree(map);
  return syms;
}

// What the window would get for a key with Num Lock on and no modifier:
// the key value Qt derives from the key's first symbol (letters in upper
// case, keypad digits as digits); other keys are decided by position alone.
KeyInput PressOf(int code, const std::vector<KeySym>& syms) {
  KeyInput key{static_cast<uint32_t>(code), 0, false};
  for (KeySym s : syms) {
    if (IsKeypadKey(s)) key.keypad = true;
    if (s >= XK_KP_0 && s <= XK_KP_9) key.qt_key = static_cast<int>('0' + (s - XK_KP_0));
  }
  if (syms[0] >= XK_a && syms[0] <= XK_z) key.qt_key = static_cast<int>('A' + (syms[0] - XK_a));
  return key;
}

class KeymapX11 : public testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = test::Xvfb::Start(320, 240);
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::move(*xvfb);
  }

  void SetLayout(const std::string& layout) {
    auto child = test::ChildProcess::Start("/usr/bin/setxkbmap", {"-display", xvfb_->display(), layout});
    ASSERT_TRUE(child) << child.error().message();
    auto status = (*child)->Wait(10s);
    ASSERT_TRUE(status) << status.error().message();
    ASSERT_EQ(*status, 0);
  }

  // Opened after any layout change, so the keyboard mapping is current.
  DisplayPtr Open() { return DisplayPtr(XOpenDisplay(xvfb_->display().c_str())); }

  std::unique_ptr<test::Xvfb> xvfb_;
};

// The host types a virtual key by looking its US symbol up on its keyboard.
// With the same US layout on both sides, every key the window maps must come
// back to the key the user pressed: its symbol sits on that key.
TEST_F(KeymapX11, UsKeysComeBackToTheKeyPressed) {
  auto dpy = Open();
  ASSERT_TRUE(dpy);
  int min = 0, max = 0;
  XDisplayKeycodes(dpy.get(), &min, &max);
  int checked = 0;
  for (int code = min; code <= max; ++code) {
    // X layouts give F13-F24 launcher symbols; they are sent as F13-F24.
    if (code >= 191 && code <= 202) continue;
    auto syms = SymbolsOf(dpy.get(), code);
    if (syms.empty()) continue;
    VirtualKey vk = ToVirtualKey(PressOf(code, syms));
    if (vk.vk == 0) continue;
    unsigned long host = input::VirtualKeyToKeysym(vk.vk, vk.extended);
    EXPECT_NE(std::find(syms.begin(), syms.end(), host), syms.end())
        << "key code " << code << " (" << XKeysymToString(syms[0]) << ") sent as vk 0x" << std::hex << vk.vk
        << (vk.extended ? " ext" : "") << ", which the host types as " << XKeysymToString(host);
    ++checked;
  }
  // A whole pc105 keyboard and its media keys, not a map that failed to load.
  EXPECT_GE(checked, 120);
}

// On a German layout a letter key is sent as the letter it shows, so a host
// with a US layout types that letter, and a host with the German layout
// presses the same key.
TEST_F(KeymapX11, GermanLettersTypeWhatTheKeyShows) {
  SetLayout("de");
  auto dpy = Open();
  ASSERT_TRUE(dpy);
  // Z where a US keyboard has Y: the swap a positional mapping gets wrong.
  ASSERT_EQ(XKeysymToKeycode(dpy.get(), XK_z), 29) << "the German layout did not load";
  for (KeySym sym = XK_a; sym <= XK_z; ++sym) {
    int code = XKeysymToKeycode(dpy.get(), sym);
    ASSERT_NE(code, 0) << XKeysymToString(sym);
    VirtualKey vk = ToVirtualKey({static_cast<uint32_t>(code), static_cast<int>('A' + (sym - XK_a)), false});
    unsigned long host = input::VirtualKeyToKeysym(vk.vk, vk.extended);
    EXPECT_EQ(host, sym) << "the key showing " << XKeysymToString(sym);
    EXPECT_EQ(XKeysymToKeycode(dpy.get(), host), code) << "the key showing " << XKeysymToString(sym);
  }
}

}  // namespace
}  // namespace qv::desktop
