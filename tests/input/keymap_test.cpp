/*
 * Checks the two lookups that turn input into X keysyms: VirtualKeyToKeysym for a virtual key plus
 * its extended flag, and CodepointToKeysym for a Unicode code point.
 */
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include "input/x11_keymap.h"

namespace qv::input {
namespace {

TEST(Keymap, VirtualKeysMapToKeysyms) {
  struct Case {
    uint16_t vk;
    bool ext;
    unsigned long want;
  };
  // The ext flag picks between a key pair: 0x0D gives Return or KP_Enter, and 0x24 gives Home with
  // ext but KP_Home without it. The last two cases expect 0 for keys with no keysym.
  const Case cases[] = {
      {'A', false, XK_a},
      {'Z', false, XK_z},
      {'0', false, XK_0},
      {'9', false, XK_9},
      {0x60, false, XK_KP_0},
      {0x69, false, XK_KP_9},
      {0x70, false, XK_F1},
      {0x87, false, XK_F24},
      {0x0D, false, XK_Return},
      {0x0D, true, XK_KP_Enter},
      {0x11, false, XK_Control_L},
      {0x11, true, XK_Control_R},
      {0x12, false, XK_Alt_L},
      {0x12, true, XK_Alt_R},
      {0xA1, false, XK_Shift_R},
      {0x5C, true, XK_Super_R},
      {0x24, true, XK_Home},
      {0x24, false, XK_KP_Home},
      {0x21, true, XK_Prior},
      {0x22, false, XK_KP_Next},
      {0x2D, true, XK_Insert},
      {0x2D, false, XK_KP_Insert},
      {0x6F, true, XK_KP_Divide},
      {0x6E, false, XK_KP_Decimal},
      {0xBB, false, XK_equal},
      {0xDE, false, XK_apostrophe},
      {0xAD, false, XF86XK_AudioMute},
      {0xB3, false, XF86XK_AudioPlay},
      {0xA8, true, XF86XK_Reload},
      {0x07, false, 0},
      {0xFF, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VirtualKeyToKeysym(c.vk, c.ext), c.want) << "vk 0x" << std::hex << c.vk << " ext " << c.ext;
  }
}

TEST(Keymap, CodepointsMapToKeysyms) {
  EXPECT_EQ(CodepointToKeysym(U'a'), XK_a);
  // Latin-1 letters and control characters such as tab have named keysyms. The others map to
  // 0x1000000 plus the code point: for 中 (U+4E2D) that is 0x1004E2D.
  EXPECT_EQ(CodepointToKeysym(U'é'), XK_eacute);
  EXPECT_EQ(CodepointToKeysym(U'\t'), XK_Tab);
  EXPECT_EQ(CodepointToKeysym(U'中'), 0x1004E2Du);
  EXPECT_EQ(CodepointToKeysym(U'\U0001F600'), 0x101F600u);
}

}  // namespace
}  // namespace qv::input
