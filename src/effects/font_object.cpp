/*
 * Renders text with its effects onto a canvas. TextOut has the mask rendered first, changes it in
 * passes, blends the shadow, fills the blender's ForeBmp if the letters need more than a plain
 * colour, and blends the letters last. The fills size ForeBmp to the mask, so a mask must have
 * been rendered before any of them, and AddNoise only disturbs pixels that a fill has left there.
 * Spray and noise draw from one random generator, which makes the order of the steps part of the
 * result. Changes to the canvas font and brush style are temporary and undone by guards.
 */
#include "effects/font_object.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "effects/blend.h"
#include "effects/mask.h"

namespace dorvane::effects {

namespace {

// The default colour of a new font, which nothing in the engine changes on
// the foreground bitmap's own canvas.
constexpr imaging::Color kClWindowText = 0x80000008u;

// Canvas::Draw only reads its source, so a view of a const bitmap is safe.
imaging::BitmapView ViewOf(const imaging::Bitmap& bitmap) {
    return const_cast<imaging::Bitmap&>(bitmap).view();
}

// TileDraw divides by the graphic's width and height, so it relies on the test for an empty bitmap
// here.
bool Drawable(const imaging::Bitmap* graphic) {
    return graphic && !graphic->empty() && graphic->format() == imaging::PixelFormat::Bgr24;
}

// Takes an int so that a channel plus noise may leave the byte range before it is narrowed: 250 +
// 10 becomes 255 instead of wrapping to 4.
inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Makes ForeBmp a 24-bit bitmap of the mask's size. A mask without pixels
// leaves it empty, which the blender then treats as a block of no pixels.
bool SizeForeground(imaging::Bitmap& fore, const TIAMask& mask) {
    if (mask.Width() <= 0 || mask.Height() <= 0) {
        // Drops the pixels of an earlier text, which would otherwise still be there for the
        // blender.
        fore.Clear();
        return false;
    }
    // A bitmap that already fits is reused with its old pixels, so a fill has to write the whole
    // of it.
    if (fore.width() == mask.Width() && fore.height() == mask.Height() &&
        fore.format() == imaging::PixelFormat::Bgr24)
        return true;
    if (!fore.Allocate(mask.Width(), mask.Height(), imaging::PixelFormat::Bgr24))
        throw std::bad_alloc();
    return true;
}

// Restores the canvas brush style on every way out of a rendering.
class BrushStyleGuard {
  public:
    explicit BrushStyleGuard(imaging::Canvas& canvas)
        : canvas_(canvas), saved_(canvas.brushStyle) {}
    // Runs during unwinding too, so an exception from a blend leaves the caller's brush style as
    // it was. The canvas must outlive the guard.
    ~BrushStyleGuard() { canvas_.brushStyle = saved_; }
    BrushStyleGuard(const BrushStyleGuard&) = delete;
    BrushStyleGuard& operator=(const BrushStyleGuard&) = delete;

  private:
    imaging::Canvas& canvas_;
    imaging::BrushStyle saved_;
};

}  // namespace

// Both helpers receive this while the object is still under construction, when a virtual call
// would not yet reach TIAFontEx.
TIAFont::TIAFont(imaging::Canvas* canvas, FontCache* cache) : canvas_(canvas), cache_(cache) {
    mask_ = std::make_unique<TIAMask>(this);
    blend_ = std::make_unique<TIABlend>(this);
}

TIAFont::~TIAFont() {
    // The explicit resets destroy the mask before the blender; left to the members' declaration
    // order it would be the other way round.
    mask_.reset();
    blend_.reset();
}

void TIAFont::SetQuality(uint8_t quality) { mask_->SetQuality(quality); }

void TIAFont::TextExtent(const std::u16string& text, TSize& size) { mask_->TextExtent(text, size); }

// Goes through the virtual TextExtent, so on a TIAFontEx the result includes the angle and the
// shadow's room. Each call measures the text anew; use TextExtent when both sizes are needed.
int TIAFont::TextHeight(const std::u16string& text) {
    TSize size;
    TextExtent(text, size);
    return size.cy;
}

int TIAFont::TextWidth(const std::u16string& text) {
    TSize size;
    TextExtent(text, size);
    return size.cx;
}

RotatedCanvasFont::RotatedCanvasFont(imaging::Canvas* canvas, TAngle angle) {
    // canvas_ stays null on this path, which tells the destructor that there is nothing to
    // restore.
    if (!canvas || angle == 0) return;
    // The whole font is saved, so any other change made to the canvas font during the guard's life
    // is undone as well.
    saved_ = canvas->font;
    canvas->font.escapement = static_cast<int>(angle) * 10;
    canvas_ = canvas;
}

RotatedCanvasFont::~RotatedCanvasFont() {
    if (canvas_) canvas_->font = saved_;
}

// random_ may point into the object itself; that holds because font objects cannot be copied.
TIAFontEx::TIAFontEx(imaging::Canvas* canvas, FontCache* cache, Random* random)
    : TIAFont(canvas, cache),
      effect_(std::make_unique<TIAEffect>()),
      random_(random ? random : &ownRandom_) {}

TIAFontEx::~TIAFontEx() { effect_.reset(); }

// The inner block ends the turned font before the shadow is added. The sum depends only on the
// size of the offsets: a shadow at (-3, 2) adds 3 to the width and 2 to the height.
void TIAFontEx::TextExtent(const std::u16string& text, TSize& size) {
    {
        RotatedCanvasFont turned(Canvas(), effect_->Angle());
        TIAFont::TextExtent(text, size);
    }
    const TIAShadow& shadow = effect_->Shadow();
    if (shadow.Enabled()) {
        size.cx += std::abs(static_cast<int>(shadow.OffsetX()));
        size.cy += std::abs(static_cast<int>(shadow.OffsetY()));
    }
}

// A shadow to the left or above pushes the text right or down instead of starting at a negative
// position. For a shadow at (-3, 2) the text starts at (3, 0) and GetShadowOffset gives (0, 2), so
// the two still lie (-3, 2) apart.
void TIAFontEx::GetTextOffset(TPoint& point) const {
    const TIAShadow& shadow = effect_->Shadow();
    point = {0, 0};
    if (!shadow.Enabled()) return;
    point = {std::max(-static_cast<int>(shadow.OffsetX()), 0),
             std::max(-static_cast<int>(shadow.OffsetY()), 0)};
}

void TIAFontEx::GetShadowOffset(TPoint& point) const {
    const TIAShadow& shadow = effect_->Shadow();
    point = {0, 0};
    if (!shadow.Enabled()) return;
    point = {std::max(static_cast<int>(shadow.OffsetX()), 0),
             std::max(static_cast<int>(shadow.OffsetY()), 0)};
}

void TIAFontEx::TextOut(int32_t x, int32_t y, const std::u16string& text) {
    imaging::Canvas* canvas = Canvas();
    if (!canvas || text.empty()) return;
    TIAEffect& effect = *effect_;
    const TIAShadow& shadow = effect.Shadow();
    // Has to be in place before the mask renders the text. Only the escapement changes, so the
    // font colour read further down is still the caller's.
    RotatedCanvasFont turned(canvas, effect.Angle());

    TPoint textPos{x, y}, shadowPos{x, y};
    if (shadow.Enabled()) {
        TPoint offset;
        GetTextOffset(offset);
        textPos = {x + offset.x, y + offset.y};
        GetShadowOffset(offset);
        shadowPos = {x + offset.x, y + offset.y};
    }

    TIAMask& mask = Mask();
    mask.RenderText(text);
    if (effect.Outline()) mask.ApplyOutline();
    // Spray takes its random numbers before any noise fill does; moving it would change both
    // patterns for the same generator state.
    if (effect.Spray() > 0) mask.ApplySpray(effect.Spray(), *random_);
    if (effect.HorzMirror()) mask.ApplyHorzMirror();
    if (effect.VertMirror()) mask.ApplyVertMirror();

    BrushStyleGuard brush(*canvas);
    if (shadow.Enabled()) {
        // The shadow carries outline, spray and mirrors but not the letters'
        // blur, which comes after it.
        TIAMask copy(this);
        // The shadow gets its own mask because its blur must not reach the one the letters are
        // blended from.
        copy.Assign(mask);
        if (shadow.Blur() > 0) copy.ApplyBlur(shadow.Blur());
        // Both factors are percentages; a product above 100 % blends as 100.
        const int alpha = std::min(effect.Alpha() * shadow.Alpha() / 100, 100);
        // With the defaults 100 and 70 the shadow blends at 70. The division drops the fraction,
        // so 55 and 70 give 38.
        Blend().BlendColor(shadowPos.x, shadowPos.y, shadow.Color(), static_cast<uint8_t>(alpha),
                           copy);
        // The letters go over the picture as it now is, shadow included.
        canvas->brushStyle = imaging::BrushStyle::Clear;
    }
    if (effect.Blur() > 0) mask.ApplyBlur(effect.Blur());

    const TIATexture& texture = effect.Texture();
    const imaging::Bitmap* graphic = texture.Picture().Graphic();
    // The first fill that applies wins: texture, then gradient, then noise on the font colour,
    // then the plain font colour. An enabled texture without a picture falls through to the
    // gradient rather than hiding the text.
    if (texture.Enabled() && graphic && !graphic->empty()) {
        FillTexture();
        if (effect.Noise() > 0) AddNoise(effect.Noise());
        Blend().BlendForeground(textPos.x, textPos.y, effect.Alpha(), mask);
    } else if (effect.Gradual().Enabled()) {
        FillGradual();
        if (effect.Noise() > 0) AddNoise(effect.Noise());
        Blend().BlendForeground(textPos.x, textPos.y, effect.Alpha(), mask);
    } else if (effect.Noise() > 0) {
        // FillNoise writes base colour and noise in one go, so no AddNoise follows here.
        FillNoise();
        Blend().BlendForeground(textPos.x, textPos.y, effect.Alpha(), mask);
    } else {
        Blend().BlendColor(textPos.x, textPos.y, canvas->font.color, effect.Alpha(), mask);
    }
}

std::vector<uint8_t> GradualRamp(TGradualStyle style, imaging::Color startColor,
                                 imaging::Color endColor, int32_t length) {
    // A negative length counts as 0 and gives an empty ramp; n is then 0 and the loop that divides
    // by it does not run.
    const int32_t L = std::max(length, 0);
    std::vector<uint8_t> ramp(static_cast<std::size_t>(L) * 3);
    const bool centre = style == gsCenterToLR || style == gsCenterToTB;
    // Centred styles run from the end colour at the edges to the start colour in the middle, hence
    // the swap.
    const bool reversed = style == gsRightToLeft || style == gsBottomToTop || centre;
    // A centred ramp computes one half, including the middle entry of an odd length: 5 entries
    // give n = 3.
    const int32_t n = centre ? (L + 1) / 2 : L;
    const imaging::Color c1 = imaging::ColorToRgb(reversed ? endColor : startColor);
    const imaging::Color c2 = imaging::ColorToRgb(reversed ? startColor : endColor);
    // Ramp bytes are blue, green, red; colours keep red in the low byte.
    const int from[3] = {static_cast<int>((c1 >> 16) & 0xFF), static_cast<int>((c1 >> 8) & 0xFF),
                         static_cast<int>(c1 & 0xFF)};
    const int to[3] = {static_cast<int>((c2 >> 16) & 0xFF), static_cast<int>((c2 >> 8) & 0xFF),
                       static_cast<int>(c2 & 0xFF)};
    // Dividing by n rather than n - 1 means the second colour itself is not reached. From 255 to 0
    // over 4 entries the values are 255, 192, 128 and 64.
    for (int32_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)  // C++ division truncates toward zero
            ramp[3 * static_cast<std::size_t>(i) + k] =
                static_cast<uint8_t>(from[k] + (to[k] - from[k]) * i / n);
    // Mirrors the computed half: with 5 entries, 0 and 1 are copied to 4 and 3.
    if (centre)
        for (int32_t i = 0; i < n; ++i)
            std::memcpy(&ramp[3 * static_cast<std::size_t>(L - 1 - i)],
                        &ramp[3 * static_cast<std::size_t>(i)], 3);
    return ramp;
}

void TIAFontEx::FillGradual() {
    const TIAGradual& gradual = effect_->Gradual();
    if (!Canvas() || !gradual.Enabled()) return;
    imaging::Bitmap& fore = Blend().ForeBmp;
    if (!SizeForeground(fore, Mask())) return;
    const int w = fore.width(), h = fore.height();
    const TGradualStyle style = gradual.Style();
    // Decides which side of the mask the ramp spans. Along x each row is the same ramp; along y
    // each row repeats one entry of it.
    const bool alongY = style == gsTopToBottom || style == gsBottomToTop || style == gsCenterToTB;
    const std::vector<uint8_t> ramp =
        GradualRamp(style, gradual.StartColor(), gradual.EndColor(), alongY ? h : w);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = fore.row(y);
        if (!alongY) {
            std::memcpy(row, ramp.data(), ramp.size());
            continue;
        }
        const uint8_t* entry = &ramp[3 * static_cast<std::size_t>(y)];
        for (int i = 0; i < w; ++i, row += 3) std::memcpy(row, entry, 3);
    }
}

// Builds the noise around the canvas font's colour, with system colours resolved first because the
// channels are taken apart here.
void TIAFontEx::FillNoise() {
    imaging::Canvas* canvas = Canvas();
    if (!canvas) return;
    imaging::Bitmap& fore = Blend().ForeBmp;
    if (!SizeForeground(fore, Mask())) return;
    const imaging::Color rgb = imaging::ColorToRgb(canvas->font.color);
    const int red = rgb & 0xFF, green = (rgb >> 8) & 0xFF, blue = (rgb >> 16) & 0xFF;
    const uint32_t n = effect_->Noise();
    const int half = static_cast<int>(n / 2);
    Random& random = *random_;
    for (int y = 0; y < fore.height(); ++y) {
        uint8_t* p = fore.row(y);
        for (int i = 0; i < fore.width(); ++i, p += 3) {
            // Separate statements fix the order of the draws as red, green, blue; within one
            // expression the order would not be guaranteed. Half the amount is taken off so that a
            // channel can go down as well as up.
            const int r = static_cast<int>(random(n));
            const int g = static_cast<int>(random(n));
            const int b = static_cast<int>(random(n));
            p[2] = Clamp255(red + r - half);
            p[1] = Clamp255(green + g - half);
            p[0] = Clamp255(blue + b - half);
        }
    }
}

void TIAFontEx::AddNoise(uint8_t amount) {
    imaging::Bitmap& fore = Blend().ForeBmp;
    const int half = amount / 2;
    // Counts only pixel bytes, so padding at the end of a row is not touched and uses up no random
    // numbers.
    const std::size_t bytes = 3 * static_cast<std::size_t>(std::max(fore.width(), 0));
    Random& random = *random_;
    for (int y = 0; y < fore.height(); ++y) {
        uint8_t* p = fore.row(y);
        for (std::size_t i = 0; i < bytes; ++i)
            p[i] = Clamp255(p[i] + static_cast<int>(random(amount)) - half);
    }
}

void TIAFontEx::FillTexture() {
    imaging::Canvas* canvas = Canvas();
    const TIATexture& texture = effect_->Texture();
    if (!canvas || !texture.Enabled()) return;
    imaging::Bitmap& fore = Blend().ForeBmp;
    if (!SizeForeground(fore, Mask())) return;
    imaging::Canvas target(fore.view());
    target.brushStyle = imaging::BrushStyle::Solid;
    target.brushColor = canvas->font.color;
    const int fw = fore.width(), fh = fore.height();
    // The font colour is laid down first. It shows wherever a centred or unscaled picture does not
    // reach, and fills everything when the picture cannot be drawn.
    target.FillRect({0, 0, fw, fh});
    const imaging::Bitmap* graphic = texture.Picture().Graphic();
    if (!Drawable(graphic)) return;
    switch (texture.Mode()) {
        case tmTiled:
            TileDraw(target, {0, 0, fw, fh}, graphic);
            break;
        case tmStretched:
            DrawStretched(target, {0, 0, fw, fh}, graphic, kClWindowText);
            break;
        case tmCenter:
            // A picture larger than the mask starts at a negative position and shows its middle:
            // width 50 in a mask of 20 starts at -15.
            target.Draw((fw - graphic->width()) / 2, (fh - graphic->height()) / 2,
                        ViewOf(*graphic));
            break;
        case tmNormal:
            target.Draw(0, 0, ViewOf(*graphic));
            break;
        // SetMode does not check its value, so an unknown mode can arrive here and leaves just the
        // font colour.
        default:
            break;
    }
}

void TileDraw(imaging::Canvas& canvas, imaging::Rect rect, const imaging::Bitmap* graphic) {
    if (!Drawable(graphic)) return;
    const int gw = graphic->width(), gh = graphic->height();
    // The extra tile covers the remainder: 100 pixels with a 30-pixel graphic take 4 columns. An
    // exact fit also gets one more, which lies wholly outside the rectangle.
    const int rows = rect.height() / gh + 1, columns = rect.width() / gw + 1;
    const imaging::BitmapView view = ViewOf(*graphic);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j) canvas.Draw(rect.left + j * gw, rect.top + i * gh, view);
}

void DrawStretched(imaging::Canvas& canvas, imaging::Rect rect, const imaging::Bitmap* graphic,
                   imaging::Color) {
    if (!Drawable(graphic)) return;
    canvas.StretchDraw(rect, ViewOf(*graphic));
}

}  // namespace dorvane::effects
