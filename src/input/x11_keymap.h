#pragma once

#include <cstdint>

namespace qv::input {

// The X keysym for a Windows virtual-key code on a US layout, or 0 when the
// key has none. The extended flag tells apart the keys Windows shares one
// code between: right Ctrl and Alt, numpad Enter, and the navigation block
// against the numpad keys with Num Lock off.
unsigned long VirtualKeyToKeysym(uint16_t vk, bool extended);

// The keysym that types `codepoint`: the legacy Latin-1 keysyms and the
// function keys for control characters where they exist, otherwise the
// Unicode keysym range.
unsigned long CodepointToKeysym(char32_t codepoint);

}  // namespace qv::input
