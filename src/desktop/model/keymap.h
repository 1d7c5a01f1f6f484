#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace qv::desktop {

// What the window system tells about one key press or release on X11.
struct KeyInput {
  uint32_t native_scan_code = 0;  // the X key code (evdev code + 8), 0 when synthesised
  int qt_key = 0;                 // the toolkit's key value (a Qt::Key) for the key's current symbol
  bool keypad = false;            // the key is on the numeric keypad
};

// A key as the remote side receives it: a Windows virtual-key code and the
// extended-key flag.
struct VirtualKey {
  uint16_t vk = 0;
  bool extended = false;
  bool operator==(const VirtualKey&) const = default;
};

// The virtual key to send for a key, or vk 0 when it has none.
//
// Keys are named by physical position, as on a US keyboard, except letters:
// a key that types a letter on the local layout is sent as that letter, as
// Windows does. The remote side types a virtual key by looking up where its
// US symbol sits on its own layout, so this makes the key labelled Z on a
// German keyboard type z there, whatever layout the remote side uses.
// Numpad keys are told apart by the Num Lock state their symbol shows.
// Without a known key code (synthesised events) the key value decides alone.
VirtualKey ToVirtualKey(const KeyInput& key);

// The keys the window has sent as pressed. A release sends the virtual key
// its press sent: the key value of a held key can change under it (Shift or
// AltGr pressed meanwhile), and a different release would leave the remote
// key down.
class HeldKeys {
 public:
  // The virtual key to send for a press (also an auto-repeated one), or vk 0
  // for none; remembered until the key's release.
  VirtualKey Press(const KeyInput& key);
  // The virtual key to send for a release, or vk 0 for none.
  VirtualKey Release(const KeyInput& key);
  // Every key still held, forgotten: the releases to send when the window
  // loses the keyboard.
  std::vector<VirtualKey> ReleaseAll();

 private:
  static uint64_t Identity(const KeyInput& key);
  std::map<uint64_t, VirtualKey> held_;
};

}  // namespace qv::desktop
