// Interim reduction onto a fixed 6x6x6 colour cube, nearest colour, no
// diffusion; the picture-driven quantiser replaces it.
#include "imaging/quantize.h"

#include <algorithm>

namespace dorvane::imaging {

bool ReduceColors(Bitmap& bitmap, int colors) {
    if (bitmap.format() != PixelFormat::Bgr24 && !ConvertToBgr24(bitmap)) return false;
    (void)colors;
    Bitmap out;
    if (!out.Allocate(bitmap.width(), bitmap.height(), PixelFormat::Pal8)) return false;
    auto& pal = out.palette();
    pal.assign(216, {});
    for (int i = 0; i < 216; ++i)
        pal[i] = {static_cast<uint8_t>(i / 36 * 51), static_cast<uint8_t>(i / 6 % 6 * 51),
                  static_cast<uint8_t>(i % 6 * 51)};
    for (int y = 0; y < bitmap.height(); ++y) {
        const uint8_t* s = bitmap.row(y);
        uint8_t* d = out.row(y);
        for (int x = 0; x < bitmap.width(); ++x, s += 3) {
            const int b = (s[0] + 25) / 51, g = (s[1] + 25) / 51, r = (s[2] + 25) / 51;
            d[x] = static_cast<uint8_t>(r * 36 + g * 6 + b);
        }
    }
    if (bitmap.hasAlpha()) {
        if (!out.AllocateAlpha()) return false;
        for (int y = 0; y < bitmap.height(); ++y)
            std::copy(bitmap.alphaRow(y), bitmap.alphaRow(y) + bitmap.width(), out.alphaRow(y));
    }
    out.dpiX = bitmap.dpiX;
    out.dpiY = bitmap.dpiY;
    bitmap = std::move(out);
    return true;
}

bool ConvertToBlackWhite(Bitmap& bitmap) {
    if (bitmap.format() == PixelFormat::Bw1) return true;
    if (bitmap.format() != PixelFormat::Bgr24 && !ConvertToBgr24(bitmap)) return false;
    Bitmap out;
    if (!out.Allocate(bitmap.width(), bitmap.height(), PixelFormat::Bw1)) return false;
    out.palette() = {{0, 0, 0}, {255, 255, 255}};
    for (int y = 0; y < bitmap.height(); ++y) {
        const uint8_t* s = bitmap.row(y);
        uint8_t* d = out.row(y);
        std::fill(d, d + out.stride(), 0);
        for (int x = 0; x < bitmap.width(); ++x, s += 3)
            if (s[0] * 114 + s[1] * 587 + s[2] * 299 >= 128000) d[x >> 3] |= 0x80 >> (x & 7);
    }
    out.dpiX = bitmap.dpiX;
    out.dpiY = bitmap.dpiY;
    bitmap = std::move(out);
    return true;
}

}  // namespace dorvane::imaging
