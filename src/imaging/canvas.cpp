/*
 * Draws into a 24-bit view whose pixels belong to someone else, three bytes a pixel with blue
 * first. Fills, copies and stretches pass their rectangle through Clip and touch only what comes
 * back. Source positions are still worked out from the unclipped rectangle, so cutting an edge
 * does not shift the picture.
 */
#include "imaging/canvas.h"

#include <algorithm>
#include <cstring>

namespace dorvane::imaging {

namespace {
// The default Windows system colour table (COLOR_SCROLLBAR .. COLOR_MENUBAR),
// as 0x00BBGGRR.
constexpr Color kSystemColors[] = {
    0xC8C8C8, 0x000000, 0xD1B499, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
    0x000000, 0x000000, 0xB4B4B4, 0xFCF7F4, 0xABABAB, 0xFF9933, 0xFFFFFF, 0xF0F0F0,
    0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000,
    0xE1FFFF, 0x000000, 0xCC6600, 0xEAD1B9, 0xF2E4D7, 0xFF9933, 0xF0F0F0,
};
}  // namespace

Color ColorToRgb(Color c) {
    if ((c & 0x80000000u) == 0) return c;
    // Only the low byte picks the entry: 0x80000005 gives 0xFFFFFF, and an index past the table
    // gives black.
    unsigned idx = c & 0xFFu;
    return idx < std::size(kSystemColors) ? kSystemColors[idx] : 0;
}

Rect Canvas::Clip(Rect r) const {
    Rect c{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, target_.width),
           std::min(r.bottom, target_.height)};
    // A rectangle wholly outside comes out inverted: 12..15 on a canvas 10 wide gives left 12,
    // right 10. Raising right to 12 makes the width 0.
    if (c.right < c.left) c.right = c.left;
    if (c.bottom < c.top) c.bottom = c.top;
    return c;
}

void Canvas::FillRect(Rect r) {
    if (brushStyle == BrushStyle::Clear) return;
    Rect c = Clip(r);
    Color rgb = ColorToRgb(brushColor);
    uint8_t b = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, red = rgb & 0xFF;
    for (int y = c.top; y < c.bottom; ++y) {
        uint8_t* p = target_.row(y) + 3 * c.left;
        for (int x = c.left; x < c.right; ++x, p += 3) {
            p[0] = b;
            p[1] = g;
            p[2] = red;
        }
    }
}

void Canvas::Draw(int x, int y, const BitmapView& src) {
    Rect c = Clip({x, y, x + src.width, y + src.height});
    if (c.width() <= 0 || c.height() <= 0) return;
    // With x = -5 the clip starts at 0, so reading starts at source column 5.
    for (int ty = c.top; ty < c.bottom; ++ty)
        std::memcpy(target_.row(ty) + 3 * c.left, src.row(ty - y) + 3 * (c.left - x),
                    3 * static_cast<std::size_t>(c.width()));
}

void Canvas::CopyOut(Rect r, const BitmapView& dst) const {
    Rect c = Clip(r);
    if (c.width() <= 0 || c.height() <= 0) return;
    for (int ty = c.top; ty < c.bottom; ++ty)
        std::memcpy(dst.row(ty - r.top) + 3 * (c.left - r.left), target_.row(ty) + 3 * c.left,
                    3 * static_cast<std::size_t>(c.width()));
}

void Canvas::StretchDraw(Rect r, const BitmapView& src) {
    if (r.width() <= 0 || r.height() <= 0 || src.empty()) return;
    Rect c = Clip(r);
    for (int ty = c.top; ty < c.bottom; ++ty) {
        // As ty is below r.bottom, sy stays below src.height: two rows stretched over four give 0,
        // 0, 1, 1. The product is 64-bit because it can exceed an int.
        int sy = static_cast<int>(static_cast<int64_t>(ty - r.top) * src.height / r.height());
        const uint8_t* s = src.row(sy);
        uint8_t* d = target_.row(ty);
        for (int tx = c.left; tx < c.right; ++tx) {
            int sx = static_cast<int>(static_cast<int64_t>(tx - r.left) * src.width / r.width());
            std::memcpy(d + 3 * tx, s + 3 * sx, 3);
        }
    }
}

}  // namespace dorvane::imaging
