#pragma once

#include <cstdint>

namespace qv::input {

// The X keysym for a Windows virtual-key code on a US layout, or 0 when the
// key has none. The extended flag tells apart the keys Windows shares one
// code between: right Ctrl and Alt, numpad Enter, and the navigation block
// against the numpad keys with Num Lock off.
unsigned long VirtualKeyToKeysym(uint16_t vk, bool extended);

// The keysym to look for when the layout has no key for `sym`, or 0: right
// Alt is AltGr on German and many other layouts (ISO_Level3_Shift, or
// Mode_switch on older ones), so the viewer's AltGr reaches that key.
unsigned long FallbackKeysym(unsigned long sym);

// The keysym that types `codepoint`: the legacy Latin-1 keysyms and the
// function keys for control characters where they exist, otherwise the
// Unicode keysym range.
unsigned long CodepointToKeysym(char32_t codepoint);

}  // namespace qv::input
