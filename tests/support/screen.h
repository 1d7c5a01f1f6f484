#pragma once

#include <cstdint>

#include "base/image.h"

namespace qv::test {

// A desktop-like RGBA screen for encoder tests and benchmarks: a gradient
// wallpaper, flat windows with title bars, and lines of text-like strokes.
// The same size and seed always give the same pixels.
Image SyntheticScreen(int width, int height, uint32_t seed = 1);

}  // namespace qv::test
