#include "desktop/model/keymap.h"

#include <QtCore/qnamespace.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

namespace qv::desktop {

std::ostream& operator<<(std::ostream& os, const VirtualKey& k) {
  return os << "{vk 0x" << std::hex << k.vk << std::dec << (k.extended ? ", ext}" : "}");
}

namespace {

// Qt::Key values from the toolkit's own header: the unit under test keeps
// a copy of them so that it needs no Qt, and these cases check that copy.
constexpr int kQtEscape = Qt::Key_Escape, kQtTab = Qt::Key_Tab, kQtBackspace = Qt::Key_Backspace,
              kQtReturn = Qt::Key_Return, kQtEnter = Qt::Key_Enter, kQtInsert = Qt::Key_Insert,
              kQtDelete = Qt::Key_Delete, kQtPause = Qt::Key_Pause, kQtPrint = Qt::Key_Print, kQtClear = Qt::Key_Clear,
              kQtHome = Qt::Key_Home, kQtEnd = Qt::Key_End, kQtLeft = Qt::Key_Left, kQtUp = Qt::Key_Up,
              kQtRight = Qt::Key_Right, kQtDown = Qt::Key_Down, kQtPageUp = Qt::Key_PageUp,
              kQtPageDown = Qt::Key_PageDown, kQtShift = Qt::Key_Shift, kQtControl = Qt::Key_Control,
              kQtMeta = Qt::Key_Meta, kQtAlt = Qt::Key_Alt, kQtCapsLock = Qt::Key_CapsLock,
              kQtNumLock = Qt::Key_NumLock, kQtF1 = Qt::Key_F1, kQtF5 = Qt::Key_F5, kQtF12 = Qt::Key_F12,
              kQtF13 = Qt::Key_F13, kQtF24 = Qt::Key_F24, kQtSuperR = Qt::Key_Super_R, kQtMenu = Qt::Key_Menu,
              kQtVolumeMute = Qt::Key_VolumeMute, kQtMediaTogglePlayPause = Qt::Key_MediaTogglePlayPause,
              kQtAltGr = Qt::Key_AltGr, kQtTools = Qt::Key_Tools, kQtMuhenkan = Qt::Key_Muhenkan,
              kQtSsharp = Qt::Key_ssharp, kQtOdiaeresis = Qt::Key_Odiaeresis;
// Other symbols are their Unicode value.
constexpr int kQtCyrillicEf = 0x424, kQtLeftArrowSign = 0x2190;

struct Case {
  const char* what;
  KeyInput key;
  VirtualKey want;
};

TEST(Keymap, KeysMapToVirtualKeys) {
  const Case cases[] = {
      // Letters and digits on a US layout.
      {"A", {38, 'A', false}, {'A', false}},
      {"Q", {24, 'Q', false}, {'Q', false}},
      {"M", {58, 'M', false}, {'M', false}},
      {"1", {10, '1', false}, {'1', false}},
      {"0", {19, '0', false}, {'0', false}},
      {"shift+1 is still the 1 key", {10, '!', false}, {'1', false}},
      {"comma", {59, ',', false}, {0xBC, false}},
      {"grave", {49, '`', false}, {0xC0, false}},
      {"backslash", {51, '\\', false}, {0xDC, false}},
      {"slash", {61, '/', false}, {0xBF, false}},

      {"F1", {67, kQtF1, false}, {0x70, false}},
      {"F10", {76, 0x01000039, false}, {0x79, false}},
      {"F11", {95, 0x0100003a, false}, {0x7A, false}},
      {"F12", {96, kQtF12, false}, {0x7B, false}},
      // The X layouts give F13 and up launcher symbols; the position decides.
      {"F13", {191, kQtTools, false}, {0x7C, false}},
      {"F24", {202, 0, false}, {0x87, false}},

      // Numpad with Num Lock on.
      {"numpad 0", {90, '0', true}, {0x60, false}},
      {"numpad 7", {79, '7', true}, {0x67, false}},
      {"numpad 5", {84, '5', true}, {0x65, false}},
      {"numpad decimal", {91, '.', true}, {0x6E, false}},
      {"numpad Enter", {104, kQtEnter, true}, {0x0D, true}},
      {"numpad /", {106, '/', true}, {0x6F, true}},
      {"numpad *", {63, '*', true}, {0x6A, false}},
      {"numpad -", {82, '-', true}, {0x6D, false}},
      {"numpad +", {86, '+', true}, {0x6B, false}},
      // Numpad with Num Lock off: the navigation keys, not extended.
      {"numpad 7 as Home", {79, kQtHome, true}, {0x24, false}},
      {"numpad 8 as Up", {80, kQtUp, true}, {0x26, false}},
      {"numpad 9 as PgUp", {81, kQtPageUp, true}, {0x21, false}},
      {"numpad 4 as Left", {83, kQtLeft, true}, {0x25, false}},
      {"numpad 5 as Clear", {84, kQtClear, true}, {0x0C, false}},
      {"numpad 6 as Right", {85, kQtRight, true}, {0x27, false}},
      {"numpad 1 as End", {87, kQtEnd, true}, {0x23, false}},
      {"numpad 2 as Down", {88, kQtDown, true}, {0x28, false}},
      {"numpad 3 as PgDn", {89, kQtPageDown, true}, {0x22, false}},
      {"numpad 0 as Insert", {90, kQtInsert, true}, {0x2D, false}},
      {"numpad decimal as Delete", {91, kQtDelete, true}, {0x2E, false}},
      // Num Lock off changes nothing for the operator keys.
      {"numpad Enter, Num Lock off", {104, kQtEnter, true}, {0x0D, true}},

      // The navigation block and arrows: extended.
      {"Insert", {118, kQtInsert, false}, {0x2D, true}},
      {"Delete", {119, kQtDelete, false}, {0x2E, true}},
      {"Home", {110, kQtHome, false}, {0x24, true}},
      {"End", {115, kQtEnd, false}, {0x23, true}},
      {"PgUp", {112, kQtPageUp, false}, {0x21, true}},
      {"PgDn", {117, kQtPageDown, false}, {0x22, true}},
      {"Left", {113, kQtLeft, false}, {0x25, true}},
      {"Up", {111, kQtUp, false}, {0x26, true}},
      {"Right", {114, kQtRight, false}, {0x27, true}},
      {"Down", {116, kQtDown, false}, {0x28, true}},

      // Modifiers by side.
      {"left Ctrl", {37, kQtControl, false}, {0xA2, false}},
      {"right Ctrl", {105, kQtControl, false}, {0xA3, true}},
      {"left Shift", {50, kQtShift, false}, {0xA0, false}},
      {"right Shift", {62, kQtShift, false}, {0xA1, false}},
      {"left Alt", {64, kQtAlt, false}, {0xA4, false}},
      {"right Alt", {108, kQtAlt, false}, {0xA5, true}},
      {"left Win", {133, kQtMeta, false}, {0x5B, true}},
      {"right Win", {134, kQtSuperR, false}, {0x5C, true}},

      // A German layout: letters follow the layout, the rest the position.
      {"de: the key labelled Z", {29, 'Z', false}, {'Z', false}},
      {"de: the key labelled Y", {52, 'Y', false}, {'Y', false}},
      {"de: sharp s", {20, kQtSsharp, false}, {0xBD, false}},
      {"de: o umlaut", {47, kQtOdiaeresis, false}, {0xBA, false}},
      {"de: < > |", {94, '<', false}, {0xE2, false}},
      {"de: AltGr", {108, kQtAltGr, false}, {0xA5, true}},
      {"de: AltGr+Q types @", {24, '@', false}, {'Q', false}},
      {"de: numpad separator", {91, ',', true}, {0x6E, false}},
      // A layout without Latin letters keeps the US positions.
      {"ru: ef on the A key", {38, kQtCyrillicEf, false}, {'A', false}},
      // A French layout: A sits where US has Q.
      {"fr: A on the Q key", {24, 'A', false}, {'A', false}},

      {"Escape", {9, kQtEscape, false}, {0x1B, false}},
      {"Tab", {23, kQtTab, false}, {0x09, false}},
      {"Backspace", {22, kQtBackspace, false}, {0x08, false}},
      {"Enter", {36, kQtReturn, false}, {0x0D, false}},
      {"Space", {65, ' ', false}, {0x20, false}},
      {"Caps Lock", {66, kQtCapsLock, false}, {0x14, false}},
      {"Num Lock", {77, kQtNumLock, false}, {0x90, true}},
      {"Print Screen", {107, kQtPrint, false}, {0x2C, true}},
      {"Pause", {127, kQtPause, false}, {0x13, false}},
      {"Menu", {135, kQtMenu, false}, {0x5D, true}},
      {"mute", {121, kQtVolumeMute, false}, {0xAD, true}},
      {"play", {172, kQtMediaTogglePlayPause, false}, {0xB3, true}},
      {"Muhenkan", {102, kQtMuhenkan, false}, {0x1D, false}},

      // No key code (synthesised events): the key value decides.
      {"synthesised A", {0, 'A', false}, {'A', false}},
      {"synthesised 5", {0, '5', false}, {'5', false}},
      {"synthesised F5", {0, kQtF5, false}, {0x74, false}},
      {"synthesised F24", {0, kQtF24, false}, {0x87, false}},
      {"synthesised F13", {0, kQtF13, false}, {0x7C, false}},
      {"synthesised Home", {0, kQtHome, false}, {0x24, true}},
      {"synthesised numpad Home", {0, kQtHome, true}, {0x24, false}},
      {"synthesised numpad 7", {0, '7', true}, {0x67, false}},
      {"synthesised numpad /", {0, '/', true}, {0x6F, true}},
      {"synthesised numpad Enter", {0, kQtEnter, true}, {0x0D, true}},
      {"synthesised Return", {0, kQtReturn, false}, {0x0D, false}},
      {"synthesised Ctrl", {0, kQtControl, false}, {0xA2, false}},
      {"synthesised AltGr", {0, kQtAltGr, false}, {0xA5, true}},
      {"synthesised comma", {0, ',', false}, {0xBC, false}},
      {"synthesised apostrophe", {0, '\'', false}, {0xDE, false}},
      {"synthesised Escape", {0, kQtEscape, false}, {0x1B, false}},
      {"synthesised mute", {0, kQtVolumeMute, false}, {0xAD, true}},
      {"synthesised sharp s has no key", {0, kQtSsharp, false}, {0, false}},
      {"synthesised shifted ! has no key", {0, '!', false}, {0, false}},
      // A key code outside the table falls back to the key value too.
      {"unknown key code", {250, kQtEscape, false}, {0x1B, false}},
      {"key code past the table", {300, 'B', false}, {'B', false}},
      {"nothing known", {250, 0, false}, {0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToVirtualKey(c.key), c.want) << c.what;
}

TEST(Keymap, ReleaseSendsWhatThePressSent) {
  // Each: a press, then the same key's release after its symbol changed.
  const Case cases[] = {
      {"de: Z, then AltGr makes it an arrow sign", {29, 'Z', false}, {'Z', false}},
      {"numpad 7, then Shift makes it Home", {79, '7', true}, {0x67, false}},
      {"synthesised 7, then Shift makes it &", {0, '7', false}, {'7', false}},
  };
  const KeyInput releases[] = {{29, kQtLeftArrowSign, false}, {79, kQtHome, true}, {0, '7', false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    HeldKeys held;
    EXPECT_EQ(held.Press(cases[i].key), cases[i].want) << cases[i].what;
    EXPECT_EQ(held.Release(releases[i]), cases[i].want) << cases[i].what;
    EXPECT_THAT(held.ReleaseAll(), testing::IsEmpty()) << cases[i].what;
  }
}

TEST(Keymap, HeldKeysAreReleasedOnce) {
  HeldKeys held;
  EXPECT_EQ(held.Press({37, kQtControl, false}), (VirtualKey{0xA2, false}));
  EXPECT_EQ(held.Press({105, kQtControl, false}), (VirtualKey{0xA3, true}));
  // Auto-repeat presses the key again without a release in between.
  EXPECT_EQ(held.Press({38, 'A', false}), (VirtualKey{'A', false}));
  EXPECT_EQ(held.Press({38, 'A', false}), (VirtualKey{'A', false}));
  // A key with no virtual key sends nothing and is not held.
  EXPECT_EQ(held.Press({250, 0, false}), (VirtualKey{}));
  EXPECT_EQ(held.Release({38, 'A', false}), (VirtualKey{'A', false}));
  EXPECT_THAT(held.ReleaseAll(), testing::UnorderedElementsAre(VirtualKey{0xA2, false}, VirtualKey{0xA3, true}));
  EXPECT_THAT(held.ReleaseAll(), testing::IsEmpty());
  // A key pressed before the window had the keyboard is released as it is.
  EXPECT_EQ(held.Release({110, kQtHome, false}), (VirtualKey{0x24, true}));
}

}  // namespace
}  // namespace qv::desktop
