// The font objects bind the engine to one target canvas. TIAFont owns the
// mask and the blender that work for it; TIAFontEx adds the effect settings,
// text at an angle, the shadow's room and the effect renderer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "effects/effect_settings.h"
#include "effects/geometry.h"
#include "effects/random.h"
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

// Gives the canvas font an escapement of angle x 10 tenths of a degree for
// the guard's lifetime and the former font back on every way out. Angle 0
// leaves the canvas font alone.
class RotatedCanvasFont {
  public:
    RotatedCanvasFont(imaging::Canvas* canvas, TAngle angle);
    ~RotatedCanvasFont();
    RotatedCanvasFont(const RotatedCanvasFont&) = delete;
    RotatedCanvasFont& operator=(const RotatedCanvasFont&) = delete;

  private:
    imaging::Canvas* canvas_ = nullptr;
    imaging::CanvasFont saved_;
};

class TIAFontEx : public TIAFont {
  public:
    // `random` feeds the spray pass and the noise fills; it is the picture's
    // generator and is never seeded here. Null: the object's own, seed 0.
    TIAFontEx(imaging::Canvas* canvas, FontCache* cache, Random* random = nullptr);
    ~TIAFontEx() override;

    TIAEffect& Effect() { return *effect_; }
    const TIAEffect& Effect() const { return *effect_; }

    // With the turned font when Effect.Angle is not 0, plus the shadow's
    // offsets (their absolute values) when the shadow is on.
    void TextExtent(const std::u16string& text, TSize& size) override;
    // Top-left corners of the text and the shadow block relative to the
    // origin of a rendering; both blocks fit in TextExtent's size.
    void GetTextOffset(TPoint& point) const;
    void GetShadowOffset(TPoint& point) const;
    // Renders the text with every effect switched on, its block's origin at
    // (x, y). An empty text or a missing canvas draws nothing. The engine's
    // exceptions pass through; the canvas font and brush are given back.
    void TextOut(int32_t x, int32_t y, const std::u16string& text);

    // The fills of the blender's ForeBmp, sized to the mask.
    void FillTexture();
    void FillGradual();
    void FillNoise();
    void AddNoise(uint8_t amount);

  private:
    std::unique_ptr<TIAEffect> effect_;
    Random ownRandom_;
    Random* random_;
};

// Copies of `graphic` over `rect` of the canvas, row by row from the
// rectangle's top-left, one more row and column than fit wholly; the
// canvas's edges cut what reaches past them. Nothing for an empty graphic.
void TileDraw(imaging::Canvas& canvas, imaging::Rect rect, const imaging::Bitmap* graphic);
// Stretches the graphic into rect. Graphics here are opaque bitmaps, so the
// background colour that would show through a transparent one is not needed.
void DrawStretched(imaging::Canvas& canvas, imaging::Rect rect, const imaging::Bitmap* graphic,
                   imaging::Color backColor);

// The gradient ramp of L entries (blue, green, red each) for a style over
// a length, with the end colours as given (system colours resolved).
std::vector<uint8_t> GradualRamp(TGradualStyle style, imaging::Color startColor,
                                 imaging::Color endColor, int32_t length);

}  // namespace dorvane::effects
