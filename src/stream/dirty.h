#pragma once

#include <span>

#include "base/image.h"

namespace qv::stream {

// Change detection works on square tiles aligned to the image origin; tiles
// at the right and bottom edges are clipped to the image.
inline constexpr int kTileSize = 32;

// The bounding box of the tiles in which `cur` and `prev` (same size) differ;
// empty when they are equal. A tile is left at its first differing row.
Rect DirtyRect(const ImageView& cur, const ImageView& prev);

// The same, looking only at the tiles that meet `area`: for callers that know
// the images agree everywhere else.
Rect DirtyRect(const ImageView& cur, const ImageView& prev, const Rect& area);

// The same over several areas: the bounding box of the changed tiles that
// meet any of them.
Rect DirtyRect(const ImageView& cur, const ImageView& prev, std::span<const Rect> areas);

}  // namespace qv::stream
