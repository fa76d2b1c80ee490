#include "effects/blend.h"

#include <algorithm>
#include <new>

#include "effects/errors.h"
#include "effects/font_object.h"
#include "effects/mask.h"

namespace dorvane::effects {

namespace {

// Weight base of an opacity: 100 gives 256, so that a full mask byte at full
// opacity gives a weight of exactly 255. Opacities above 100 are not
// meaningful; they blend as 100 so that the per-pixel step never overshoots
// the source colour.
uint32_t WeightBase(uint8_t alpha) { return std::min<uint32_t>(alpha, 100) * 256 / 100; }

// Moves d towards s by a/256, rounding down; the result lies between d and s.
inline uint8_t Mix(uint8_t d, uint8_t s, int a) {
    return static_cast<uint8_t>(d + (((s - d) * a) >> 8));
}

// One pass over the block. `src` advances by `srcStep` bytes a pixel: 0 for
// one colour, 3 for a foreground row.
void BlendRows(imaging::Bitmap& work, const TIAMask& mask, uint32_t k, const uint8_t* colour,
               const imaging::Bitmap* fore) {
    const int width = mask.Width();
    const int srcStep = fore ? 3 : 0;
    for (int r = 0; r < mask.Height(); ++r) {
        const uint8_t* m = mask.ScanLine(r);
        uint8_t* d = work.row(r);
        const uint8_t* s = fore ? fore->row(r) : colour;
        for (int i = 0; i < width; ++i, d += 3, s += srcStep) {
            const int a = static_cast<int>((m[i] * k) >> 8);
            if (a == 0) continue;
            if (a == 255) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
                continue;
            }
            d[0] = Mix(d[0], s[0], a);
            d[1] = Mix(d[1], s[1], a);
            d[2] = Mix(d[2], s[2], a);
        }
    }
}

}  // namespace

TIABlend::TIABlend(TIAFont* owner) : Font(owner) {}

void TIABlend::Assign(const TIABlend& source) {
    if (&source == this) return;
    if (!source.ForeBmp.CloneTo(ForeBmp)) throw std::bad_alloc();
}

bool TIABlend::PrepareBlock(imaging::Canvas& canvas, int32_t x, int32_t y, const TIAMask& mask) {
    const int w = mask.Width(), h = mask.Height();
    if (w <= 0 || h <= 0) return false;
    if (WorkBmp.width() != w || WorkBmp.height() != h ||
        WorkBmp.format() != imaging::PixelFormat::Bgr24) {
        if (!WorkBmp.Allocate(w, h, imaging::PixelFormat::Bgr24)) throw std::bad_alloc();
    }
    if (canvas.brushStyle != imaging::BrushStyle::Solid) {
        // Lay the text over the picture. Pixels of the block outside the
        // canvas are never written back, so what they hold does not matter.
        canvas.CopyOut({x, y, x + w, y + h}, WorkBmp.view());
        return true;
    }
    const imaging::Color rgb = imaging::ColorToRgb(canvas.brushColor);
    const uint8_t b = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, red = rgb & 0xFF;
    for (int r = 0; r < h; ++r) {
        uint8_t* p = WorkBmp.row(r);
        for (int i = 0; i < w; ++i, p += 3) {
            p[0] = b;
            p[1] = g;
            p[2] = red;
        }
    }
    return true;
}

void TIABlend::BlendColor(int32_t x, int32_t y, imaging::Color color, uint8_t alpha,
                          const TIAMask& mask) {
    imaging::Canvas* canvas = Font ? Font->Canvas() : nullptr;
    if (!canvas) return;
    if (!PrepareBlock(*canvas, x, y, mask)) return;
    const imaging::Color rgb = imaging::ColorToRgb(color);
    const uint8_t bgr[3] = {static_cast<uint8_t>((rgb >> 16) & 0xFF),
                            static_cast<uint8_t>((rgb >> 8) & 0xFF),
                            static_cast<uint8_t>(rgb & 0xFF)};
    BlendRows(WorkBmp, mask, WeightBase(alpha), bgr, nullptr);
    canvas->Draw(x, y, WorkBmp.view());
}

void TIABlend::BlendForeground(int32_t x, int32_t y, uint8_t alpha, const TIAMask& mask) {
    imaging::Canvas* canvas = Font ? Font->Canvas() : nullptr;
    if (!canvas) return;
    if (ForeBmp.width() != mask.Width() || ForeBmp.height() != mask.Height() ||
        ForeBmp.format() != imaging::PixelFormat::Bgr24)
        throw EInvalidForeBmp("Invalid foreground bitmap!");
    if (!PrepareBlock(*canvas, x, y, mask)) return;
    BlendRows(WorkBmp, mask, WeightBase(alpha), nullptr, &ForeBmp);
    canvas->Draw(x, y, WorkBmp.view());
}

}  // namespace dorvane::effects
