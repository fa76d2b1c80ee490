// The blender lays a text mask onto the owning font object's canvas: each
// mask byte, scaled by an opacity, says how far the pixel under it moves
// towards the text colour, which is either one colour (BlendColor) or taken
// pixel by pixel from ForeBmp (BlendForeground).
#pragma once

#include <cstdint>

#include "imaging/bitmap.h"
#include "imaging/canvas.h"

namespace dorvane::effects {

class TIAFont;
class TIAMask;

class TIABlend {
  public:
    // The owner is not owned; it may be null (the blends then draw nothing).
    explicit TIABlend(TIAFont* owner);
    TIABlend(const TIABlend&) = delete;
    TIABlend& operator=(const TIABlend&) = delete;

    // ForeBmp becomes a deep copy of the source's; WorkBmp and Font stay.
    // Throws std::bad_alloc when the copy cannot be had.
    void Assign(const TIABlend& source);

    // Lays `mask` with its top-left corner at (x, y) in `color` (a system
    // colour is resolved first). `alpha` is an opacity 0..100; a larger value
    // blends as 100, so no byte can leave 0..255.
    void BlendColor(int32_t x, int32_t y, imaging::Color color, uint8_t alpha, const TIAMask& mask);
    // The same with the colours of ForeBmp, which must be 24-bit and exactly
    // the mask's size; otherwise EInvalidForeBmp "Invalid foreground bitmap!"
    // and the canvas is left alone.
    void BlendForeground(int32_t x, int32_t y, uint8_t alpha, const TIAMask& mask);

    // Per-pixel colours for BlendForeground, painted by the caller.
    imaging::Bitmap ForeBmp;
    // The block being composed; resized to the mask at every blend and kept
    // between calls so that it is not made anew each time.
    imaging::Bitmap WorkBmp;
    TIAFont* Font;

  private:
    // Sizes WorkBmp to the mask and gives it the block's background: the
    // canvas pixels under a clear brush, a box of the brush colour under a
    // solid one. False when the mask has no pixels.
    bool PrepareBlock(imaging::Canvas& canvas, int32_t x, int32_t y, const TIAMask& mask);
};

}  // namespace dorvane::effects
