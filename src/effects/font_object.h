// The font object binds the engine to one target canvas and owns the mask
// and the blender that work for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "effects/geometry.h"
#include "imaging/canvas.h"

namespace dorvane::effects {

class FontCache;
class TIAMask;
class TIABlend;

class TIAFont {
public:
    // Neither the canvas nor the cache is owned; both must outlive the font
    // object. A null canvas is allowed: the mask then measures (0, 0) and
    // leaves itself alone when asked to render. The cache is only touched
    // when there is a canvas to measure or draw for.
    TIAFont(imaging::Canvas* canvas, FontCache* cache);
    virtual ~TIAFont();
    TIAFont(const TIAFont&) = delete;
    TIAFont& operator=(const TIAFont&) = delete;

    imaging::Canvas* Canvas() const { return canvas_; }
    FontCache* Cache() const { return cache_; }
    TIAMask& Mask() { return *mask_; }
    TIABlend& Blend() { return *blend_; }

    // 0: 4x4 oversampling, 1: 3x3, 2: 2x2, 3: none.
    void SetQuality(uint8_t quality);

    // Size in pixels of the text as the canvas font draws it.
    virtual void TextExtent(const std::u16string& text, TSize& size);
    int TextHeight(const std::u16string& text);
    int TextWidth(const std::u16string& text);

private:
    imaging::Canvas* canvas_;
    FontCache* cache_;
    std::unique_ptr<TIAMask> mask_;
    std::unique_ptr<TIABlend> blend_;
};

}  // namespace dorvane::effects
