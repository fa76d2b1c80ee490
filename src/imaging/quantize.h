// Colour reduction: a palette picked from the picture's own colours, error
// diffusion onto it, and the ordered dither to black and white.
#pragma once

#include "imaging/bitmap.h"

namespace dorvane::imaging {

// Reduces the picture to a Pal8 picture of at most `colors` (2..256) palette
// entries. A picture that already has no more colours keeps them exactly.
// False when the memory cannot be had; the bitmap is then unchanged. The
// alpha plane is kept.
[[nodiscard]] bool ReduceColors(Bitmap& bitmap, int colors);

// Turns the picture into a Bw1 picture (palette black, white) by an 8x8
// ordered dither of luminance. False when the memory cannot be had; the
// bitmap is then unchanged.
[[nodiscard]] bool ConvertToBlackWhite(Bitmap& bitmap);

}  // namespace dorvane::imaging
