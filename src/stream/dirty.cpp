/*
 * Finds the bounding box of the changed tiles by comparing two same-size RGBA images, 4 bytes a
 * pixel. Each area is clipped to the image and widened to whole tiles. The tiles are then scanned
 * one band of tile rows at a time, and the overloads for the whole image or for several areas call
 * the single-area one.
 */
#include "stream/dirty.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qv::stream {

Rect DirtyRect(const ImageView& cur, const ImageView& prev) {
  return DirtyRect(cur, prev, {0, 0, cur.width, cur.height});
}

Rect DirtyRect(const ImageView& cur, const ImageView& prev, std::span<const Rect> areas) {
  Rect dirty;
  for (const Rect& area : areas) dirty = dirty.Union(DirtyRect(cur, prev, area));
  return dirty;
}

Rect DirtyRect(const ImageView& cur, const ImageView& prev, const Rect& area) {
  const int x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
  const int x1 = std::min(area.x + area.w, cur.width), y1 = std::min(area.y + area.h, cur.height);
  if (x1 <= x0 || y1 <= y0) return {};
  // For example, an area with x=40 and w=50 gives x0=40 and x1=90, so first_col=1 and
  // end_col=(90+31)/32=3. That is two tiles covering 32..96, and the right one is clipped to the
  // image width.
  const int first_col = x0 / kTileSize, end_col = (x1 + kTileSize - 1) / kTileSize;
  const int first_row = y0 / kTileSize, end_row = (y1 + kTileSize - 1) / kTileSize;
  const int cols = end_col - first_col;
  auto tile_left = [&](int t) { return (first_col + t) * kTileSize; };
  auto tile_right = [&](int t) { return std::min(tile_left(t) + kTileSize, cur.width); };

  // A band of tiles is scanned row by row rather than tile by tile: the
  // result is the same, but each pixel row is read once in order, and runs
  // of still-unchanged neighbouring tiles are compared with a single memcmp.
  std::vector<char> changed(static_cast<size_t>(cols));
  Rect dirty;
  for (int band = first_row; band < end_row; ++band) {
    const int top = band * kTileSize, bottom = std::min(top + kTileSize, cur.height);
    std::fill(changed.begin(), changed.end(), 0);
    int unchanged = cols;
    // A band stops early once every tile in it has changed, because further rows cannot grow the
    // result.
    for (int y = top; y < bottom && unchanged > 0; ++y) {
      const uint8_t* a = cur.Row(y);
      const uint8_t* b = prev.Row(y);
      // Tiles already marked changed are skipped. Each run of unmarked tiles is compared with one
      // memcmp over the whole run.
      for (int t = 0; t < cols;) {
        if (changed[t]) {
          ++t;
          continue;
        }
        int end = t;
        while (end < cols && !changed[end]) ++end;
        const size_t from = static_cast<size_t>(tile_left(t)) * 4;
        const size_t to = static_cast<size_t>(tile_right(end - 1)) * 4;
        // Only when the run differs are its tiles compared one by one, to find which of them
        // changed.
        if (std::memcmp(a + from, b + from, to - from) != 0) {
          for (int k = t; k < end; ++k) {
            const size_t l = static_cast<size_t>(tile_left(k)) * 4, r = static_cast<size_t>(tile_right(k)) * 4;
            if (std::memcmp(a + l, b + l, r - l) == 0) continue;
            changed[k] = 1;
            --unchanged;
            dirty = dirty.Union({tile_left(k), top, tile_right(k) - tile_left(k), bottom - top});
          }
        }
        t = end;
      }
    }
  }
  return dirty;
}

}  // namespace qv::stream
