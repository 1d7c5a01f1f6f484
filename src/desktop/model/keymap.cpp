#include "desktop/model/keymap.h"

#include <array>
#include <span>

namespace qv::desktop {
namespace {

// Windows virtual-key codes used below by name.
constexpr uint16_t kVkClear = 0x0C, kVkReturn = 0x0D, kVkPrior = 0x21, kVkNext = 0x22, kVkEnd = 0x23, kVkHome = 0x24,
                   kVkLeft = 0x25, kVkUp = 0x26, kVkRight = 0x27, kVkDown = 0x28, kVkInsert = 0x2D, kVkDelete = 0x2E,
                   kVkNumpad0 = 0x60, kVkMultiply = 0x6A, kVkAdd = 0x6B, kVkSubtract = 0x6D, kVkDecimal = 0x6E,
                   kVkDivide = 0x6F, kVkF1 = 0x70;

// Qt::Key values (the toolkit's header is kept out of this plain unit).
constexpr int kQtEscape = 0x01000000, kQtTab = 0x01000001, kQtBacktab = 0x01000002, kQtBackspace = 0x01000003,
              kQtReturn = 0x01000004, kQtEnter = 0x01000005, kQtInsert = 0x01000006, kQtDelete = 0x01000007,
              kQtPause = 0x01000008, kQtPrint = 0x01000009, kQtSysReq = 0x0100000a, kQtClear = 0x0100000b,
              kQtHome = 0x01000010, kQtEnd = 0x01000011, kQtLeft = 0x01000012, kQtUp = 0x01000013,
              kQtRight = 0x01000014, kQtDown = 0x01000015, kQtPageUp = 0x01000016, kQtPageDown = 0x01000017,
              kQtShift = 0x01000020, kQtControl = 0x01000021, kQtMeta = 0x01000022, kQtAlt = 0x01000023,
              kQtCapsLock = 0x01000024, kQtNumLock = 0x01000025, kQtScrollLock = 0x01000026, kQtF1 = 0x01000030,
              kQtF24 = 0x01000047, kQtSuperL = 0x01000053, kQtSuperR = 0x01000054, kQtMenu = 0x01000055,
              kQtBack = 0x01000061, kQtForward = 0x01000062, kQtStop = 0x01000063, kQtRefresh = 0x01000064,
              kQtVolumeDown = 0x01000070, kQtVolumeMute = 0x01000071, kQtVolumeUp = 0x01000072,
              kQtMediaPlay = 0x01000080, kQtMediaStop = 0x01000081, kQtMediaPrevious = 0x01000082,
              kQtMediaNext = 0x01000083, kQtMediaTogglePlayPause = 0x01000086, kQtHomePage = 0x01000090,
              kQtFavorites = 0x01000091, kQtSearch = 0x01000092, kQtLaunchMail = 0x010000a0,
              kQtLaunchMedia = 0x010000a1, kQtCalculator = 0x010000cb, kQtAltGr = 0x01001103, kQtMuhenkan = 0x01001122,
              kQtHenkan = 0x01001123, kQtHangul = 0x01001131, kQtHangulHanja = 0x01001134, kQtSleep = 0x01020004;

enum class Kind : uint8_t {
  kPlain,
  kCharacter,  // types a character: a letter on the local layout overrides the position
  kNumpad,     // `vk` with Num Lock on, `nav` (not extended) with it off
};

struct Position {
  uint16_t vk = 0;
  bool ext = false;
  Kind kind = Kind::kPlain;
  uint16_t nav = 0;
};

constexpr Position Char(uint16_t vk) { return {vk, false, Kind::kCharacter, 0}; }
constexpr Position Plain(uint16_t vk) { return {vk, false, Kind::kPlain, 0}; }
constexpr Position Ext(uint16_t vk) { return {vk, true, Kind::kPlain, 0}; }
constexpr Position Pad(uint16_t vk, uint16_t nav) { return {vk, false, Kind::kNumpad, nav}; }

// The keys of a pc105 keyboard and its common extra keys by X key code, as
// the evdev driver numbers them.
constexpr std::array<Position, 256> MakePositions() {
  std::array<Position, 256> p{};
  const char row1[] = "1234567890";
  for (int i = 0; i < 10; ++i) p[10 + i] = Char(static_cast<uint16_t>(row1[i]));
  const char row2[] = "QWERTYUIOP";
  for (int i = 0; i < 10; ++i) p[24 + i] = Char(static_cast<uint16_t>(row2[i]));
  const char row3[] = "ASDFGHJKL";
  for (int i = 0; i < 9; ++i) p[38 + i] = Char(static_cast<uint16_t>(row3[i]));
  const char row4[] = "ZXCVBNM";
  for (int i = 0; i < 7; ++i) p[52 + i] = Char(static_cast<uint16_t>(row4[i]));
  for (int i = 0; i < 10; ++i) p[67 + i] = Plain(static_cast<uint16_t>(kVkF1 + i));        // F1-F10
  for (int i = 0; i < 12; ++i) p[191 + i] = Plain(static_cast<uint16_t>(kVkF1 + 12 + i));  // F13-F24
  p[95] = Plain(kVkF1 + 10);
  p[96] = Plain(kVkF1 + 11);

  p[20] = Char(0xBD);  // - _
  p[21] = Char(0xBB);  // = +
  p[34] = Char(0xDB);  // [ {
  p[35] = Char(0xDD);  // ] }
  p[47] = Char(0xBA);  // ; :
  p[48] = Char(0xDE);  // ' "
  p[49] = Char(0xC0);  // ` ~
  p[51] = Char(0xDC);  // backslash |
  p[59] = Char(0xBC);  // , <
  p[60] = Char(0xBE);  // . >
  p[61] = Char(0xBF);  // / ?
  p[94] = Char(0xE2);  // the extra key left of Z on ISO keyboards

  p[9] = Plain(0x1B);   // Escape
  p[22] = Plain(0x08);  // Backspace
  p[23] = Plain(0x09);  // Tab
  p[36] = Plain(kVkReturn);
  p[37] = Plain(0xA2);   // left Ctrl
  p[50] = Plain(0xA0);   // left Shift
  p[62] = Plain(0xA1);   // right Shift: told apart by scan code, not extended
  p[64] = Plain(0xA4);   // left Alt
  p[65] = Plain(0x20);   // Space
  p[66] = Plain(0x14);   // Caps Lock
  p[78] = Plain(0x91);   // Scroll Lock
  p[127] = Plain(0x13);  // Pause
  p[105] = Ext(0xA3);    // right Ctrl
  p[108] = Ext(0xA5);    // right Alt, AltGr on many layouts
  p[133] = Ext(0x5B);    // left Win
  p[134] = Ext(0x5C);    // right Win
  p[135] = Ext(0x5D);    // Menu
  p[107] = Ext(0x2C);    // Print Screen
  p[77] = Ext(0x90);     // Num Lock

  p[110] = Ext(kVkHome);
  p[111] = Ext(kVkUp);
  p[112] = Ext(kVkPrior);
  p[113] = Ext(kVkLeft);
  p[114] = Ext(kVkRight);
  p[115] = Ext(kVkEnd);
  p[116] = Ext(kVkDown);
  p[117] = Ext(kVkNext);
  p[118] = Ext(kVkInsert);
  p[119] = Ext(kVkDelete);

  p[79] = Pad(kVkNumpad0 + 7, kVkHome);
  p[80] = Pad(kVkNumpad0 + 8, kVkUp);
  p[81] = Pad(kVkNumpad0 + 9, kVkPrior);
  p[83] = Pad(kVkNumpad0 + 4, kVkLeft);
  p[84] = Pad(kVkNumpad0 + 5, kVkClear);
  p[85] = Pad(kVkNumpad0 + 6, kVkRight);
  p[87] = Pad(kVkNumpad0 + 1, kVkEnd);
  p[88] = Pad(kVkNumpad0 + 2, kVkDown);
  p[89] = Pad(kVkNumpad0 + 3, kVkNext);
  p[90] = Pad(kVkNumpad0, kVkInsert);
  p[91] = Pad(kVkDecimal, kVkDelete);
  p[63] = Plain(kVkMultiply);
  p[82] = Plain(kVkSubtract);
  p[86] = Plain(kVkAdd);
  p[106] = Ext(kVkDivide);
  p[104] = Ext(kVkReturn);  // numpad Enter

  p[100] = Plain(0x1C);  // Henkan
  p[102] = Plain(0x1D);  // Muhenkan
  p[130] = Plain(0x15);  // Hangul
  p[131] = Plain(0x19);  // Hanja

  // Media and browser keys, all extended on Windows.
  p[121] = Ext(0xAD);  // mute
  p[122] = Ext(0xAE);  // volume down
  p[123] = Ext(0xAF);  // volume up
  p[171] = Ext(0xB0);  // next track
  p[173] = Ext(0xB1);  // previous track
  p[174] = Ext(0xB2);  // stop
  p[172] = Ext(0xB3);  // play/pause
  p[166] = Ext(0xA6);  // browser back
  p[167] = Ext(0xA7);  // browser forward
  p[181] = Ext(0xA8);  // refresh
  p[225] = Ext(0xAA);  // search
  p[164] = Ext(0xAB);  // favourites
  p[180] = Ext(0xAC);  // home page
  p[163] = Ext(0xB4);  // mail
  p[234] = Ext(0xB5);  // media player
  p[165] = Ext(0xB6);  // my computer
  p[148] = Ext(0xB7);  // calculator
  p[150] = Ext(0x5F);  // sleep
  return p;
}

constexpr std::array<Position, 256> kPositions = MakePositions();

bool IsLetter(int qt_key) { return qt_key >= 'A' && qt_key <= 'Z'; }

struct QtKeyVk {
  int qt_key;
  VirtualKey key;
};

// The navigation keys, extended; their numpad twins (Num Lock off or Shift
// held) are not.
constexpr QtKeyVk kNavigation[] = {
    {kQtHome, {kVkHome, true}},     {kQtEnd, {kVkEnd, true}},       {kQtLeft, {kVkLeft, true}},
    {kQtUp, {kVkUp, true}},         {kQtRight, {kVkRight, true}},   {kQtDown, {kVkDown, true}},
    {kQtPageUp, {kVkPrior, true}},  {kQtPageDown, {kVkNext, true}}, {kQtInsert, {kVkInsert, true}},
    {kQtDelete, {kVkDelete, true}}, {kQtClear, {kVkClear, false}},
};

// The numpad's own symbols.
constexpr QtKeyVk kKeypad[] = {
    {'*', {kVkMultiply, false}}, {'+', {kVkAdd, false}},   {'-', {kVkSubtract, false}},   {'.', {kVkDecimal, false}},
    {',', {kVkDecimal, false}},  {'/', {kVkDivide, true}}, {kQtEnter, {kVkReturn, true}},
};

// Every other key a key value alone names; punctuation as the US key that
// types it without Shift.
constexpr QtKeyVk kOthers[] = {
    {kQtEscape, {0x1B, false}},
    {kQtTab, {0x09, false}},
    {kQtBacktab, {0x09, false}},
    {kQtBackspace, {0x08, false}},
    {kQtReturn, {kVkReturn, false}},
    {kQtEnter, {kVkReturn, true}},
    {kQtShift, {0xA0, false}},
    {kQtControl, {0xA2, false}},
    {kQtAlt, {0xA4, false}},
    {kQtAltGr, {0xA5, true}},
    {kQtMeta, {0x5B, true}},
    {kQtSuperL, {0x5B, true}},
    {kQtSuperR, {0x5C, true}},
    {kQtMenu, {0x5D, true}},
    {kQtCapsLock, {0x14, false}},
    {kQtNumLock, {0x90, true}},
    {kQtScrollLock, {0x91, false}},
    {kQtPause, {0x13, false}},
    {kQtPrint, {0x2C, true}},
    {kQtSysReq, {0x2C, true}},
    {kQtHenkan, {0x1C, false}},
    {kQtMuhenkan, {0x1D, false}},
    {kQtHangul, {0x15, false}},
    {kQtHangulHanja, {0x19, false}},
    {kQtVolumeMute, {0xAD, true}},
    {kQtVolumeDown, {0xAE, true}},
    {kQtVolumeUp, {0xAF, true}},
    {kQtMediaNext, {0xB0, true}},
    {kQtMediaPrevious, {0xB1, true}},
    {kQtMediaStop, {0xB2, true}},
    {kQtMediaPlay, {0xB3, true}},
    {kQtMediaTogglePlayPause, {0xB3, true}},
    {kQtBack, {0xA6, true}},
    {kQtForward, {0xA7, true}},
    {kQtRefresh, {0xA8, true}},
    {kQtStop, {0xA9, true}},
    {kQtSearch, {0xAA, true}},
    {kQtFavorites, {0xAB, true}},
    {kQtHomePage, {0xAC, true}},
    {kQtLaunchMail, {0xB4, true}},
    {kQtLaunchMedia, {0xB5, true}},
    {kQtCalculator, {0xB7, true}},
    {kQtSleep, {0x5F, true}},
    {' ', {0x20, false}},
    {';', {0xBA, false}},
    {'=', {0xBB, false}},
    {',', {0xBC, false}},
    {'-', {0xBD, false}},
    {'.', {0xBE, false}},
    {'/', {0xBF, false}},
    {'`', {0xC0, false}},
    {'[', {0xDB, false}},
    {'\\', {0xDC, false}},
    {']', {0xDD, false}},
    {'\'', {0xDE, false}},
};

const VirtualKey* Find(std::span<const QtKeyVk> table, int qt_key) {
  for (const auto& entry : table) {
    if (entry.qt_key == qt_key) return &entry.key;
  }
  return nullptr;
}

VirtualKey FromQtKey(int key, bool keypad) {
  if (IsLetter(key)) return {static_cast<uint16_t>(key), false};
  if (key >= '0' && key <= '9') {
    return {static_cast<uint16_t>(keypad ? kVkNumpad0 + (key - '0') : key), false};
  }
  if (key >= kQtF1 && key <= kQtF24) return {static_cast<uint16_t>(kVkF1 + (key - kQtF1)), false};
  if (const VirtualKey* nav = Find(kNavigation, key)) return {nav->vk, nav->extended && !keypad};
  if (keypad) {
    if (const VirtualKey* pad = Find(kKeypad, key)) return *pad;
  }
  if (const VirtualKey* other = Find(kOthers, key)) return *other;
  return {};
}

}  // namespace

VirtualKey ToVirtualKey(const KeyInput& key) {
  const Position* p = key.native_scan_code < kPositions.size() ? &kPositions[key.native_scan_code] : nullptr;
  if (p == nullptr || p->vk == 0) return FromQtKey(key.qt_key, key.keypad);
  switch (p->kind) {
    case Kind::kCharacter:
      if (IsLetter(key.qt_key)) return {static_cast<uint16_t>(key.qt_key), false};
      break;
    case Kind::kNumpad:
      if (Find(kNavigation, key.qt_key)) return {p->nav, false};
      break;
    case Kind::kPlain:
      break;
  }
  return {p->vk, p->ext};
}

uint64_t HeldKeys::Identity(const KeyInput& key) {
  if (key.native_scan_code != 0) return key.native_scan_code;
  return (uint64_t{1} << 32) | static_cast<uint32_t>(key.qt_key);
}

VirtualKey HeldKeys::Press(const KeyInput& key) {
  auto [it, added] = held_.try_emplace(Identity(key));
  if (added) {
    it->second = ToVirtualKey(key);
    if (it->second.vk == 0) {
      held_.erase(it);
      return {};
    }
  }
  return it->second;
}

VirtualKey HeldKeys::Release(const KeyInput& key) {
  auto it = held_.find(Identity(key));
  // A key pressed before the window had the keyboard is released as it is now.
  if (it == held_.end()) return ToVirtualKey(key);
  VirtualKey sent = it->second;
  held_.erase(it);
  return sent;
}

std::vector<VirtualKey> HeldKeys::ReleaseAll() {
  std::vector<VirtualKey> keys;
  keys.reserve(held_.size());
  for (const auto& [identity, key] : held_) keys.push_back(key);
  held_.clear();
  return keys;
}

}  // namespace qv::desktop
