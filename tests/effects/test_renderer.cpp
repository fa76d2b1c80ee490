// TIAFontEx: extents with rotation and shadow room, the offsets of the two
// blocks, the effect renderer's order of passes and blends, and the fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "effects/effects.h"

namespace dorvane::effects {
namespace {

struct Picture {
    // The bitmap must stay declared before the canvas: members are built in declaration order, and
    // the canvas initialiser allocates and fills the bitmap through Make.
    imaging::Bitmap bitmap;
    imaging::Canvas canvas;
    Picture(int w, int h, uint8_t grey = 0x80) : canvas(Make(bitmap, w, h, grey)) {
        canvas.font.name = "Arial";
        canvas.font.size = 20;
        canvas.font.style = 1;
        canvas.font.color = 0xFFFFFF;
        canvas.brushStyle = imaging::BrushStyle::Clear;
    }
    static imaging::BitmapView Make(imaging::Bitmap& b, int w, int h, uint8_t grey) {
        EXPECT_TRUE(b.Allocate(w, h, imaging::PixelFormat::Bgr24));
        // The fill covers the whole stride, so row padding holds a known value too.
        for (int y = 0; y < h; ++y) std::memset(b.row(y), grey, b.stride());
        return b.view();
    }
    // Takes 3 bytes per pixel and leaves out the row padding, so two pictures compare equal when
    // their visible pixels do.
    std::vector<uint8_t> Pixels() const {
        std::vector<uint8_t> px;
        for (int y = 0; y < bitmap.height(); ++y)
            px.insert(px.end(), bitmap.row(y), bitmap.row(y) + 3 * bitmap.width());
        return px;
    }
};

// Built on first use and then shared by the tests here, so it outlives the fonts that are handed
// its address.
FontCache& Cache() {
    static FontCache cache;
    return cache;
}

const std::u16string kText = u"Dorvane 42";

// The block grows by the absolute offset on each axis. A negative offset pushes the letters away
// from the edge, a positive one pushes the shadow. With (-3, 2) the letters sit at (3, 0), the
// shadow at (0, 2), and the block is 3 wider and 2 higher. A disabled shadow adds nothing,
// whatever its offsets.
TEST(TIAFontEx, ExtentAddsShadowRoomAndOffsetsSplitIt) {
    struct Case {
        bool shadow;
        int ox, oy;
        TPoint text, shade;
        int growX, growY;
    } cases[] = {
        {true, -3, 2, {3, 0}, {0, 2}, 3, 2},
        {true, 2, 2, {0, 0}, {2, 2}, 2, 2},
        {true, -2, -5, {2, 5}, {0, 0}, 2, 5},
        {false, -3, 2, {0, 0}, {0, 0}, 0, 0},
    };
    Picture pic(50, 50);
    // The plain font knows no effects, so its extent is the base the shadow room is added to.
    TIAFont plain(&pic.canvas, &Cache());
    TSize base;
    plain.TextExtent(kText, base);
    for (const Case& c : cases) {
        TIAFontEx font(&pic.canvas, &Cache());
        font.Effect().Shadow().SetEnabled(c.shadow);
        font.Effect().Shadow().SetOffsetX(static_cast<TOffset>(c.ox));
        font.Effect().Shadow().SetOffsetY(static_cast<TOffset>(c.oy));
        TSize size;
        font.TextExtent(kText, size);
        EXPECT_EQ(size, (TSize{base.cx + c.growX, base.cy + c.growY})) << c.ox << "," << c.oy;
        EXPECT_EQ(font.TextWidth(kText), size.cx);
        EXPECT_EQ(font.TextHeight(kText), size.cy);
        TPoint t, s;
        font.GetTextOffset(t);
        font.GetShadowOffset(s);
        EXPECT_EQ(t, c.text);
        EXPECT_EQ(s, c.shade);
    }
}

TEST(TIAFontEx, TurnedExtentAndTheCanvasFontGivenBack) {
    Picture pic(50, 50);
    const imaging::CanvasFont before = pic.canvas.font;
    TIAFontEx font(&pic.canvas, &Cache());
    font.Effect().Shadow().SetEnabled(false);
    TSize flat;
    font.TextExtent(kText, flat);
    // A quarter turn either way swaps width and height; one pixel of slack allows for rounding in
    // the turned rendering.
    for (int angle : {90, -90}) {
        font.Effect().SetAngle(static_cast<TAngle>(angle));
        TSize turned;
        font.TextExtent(kText, turned);
        EXPECT_NEAR(turned.cx, flat.cy, 1) << angle;
        EXPECT_NEAR(turned.cy, flat.cx, 1) << angle;
        // Drawing has to turn the canvas font for the mask and then put it back, so the fields are
        // compared after both the measuring and the drawing call.
        font.TextOut(0, 0, kText);
        EXPECT_EQ(pic.canvas.font.name, before.name);
        EXPECT_EQ(pic.canvas.font.size, before.size);
        EXPECT_EQ(pic.canvas.font.style, before.style);
        EXPECT_EQ(pic.canvas.font.color, before.color);
        EXPECT_EQ(pic.canvas.font.escapement, 0);
    }
    // The turned font is what the mask saw: escapement = angle x 10.
    TSize direct;
    // Going through Mask() bypasses the effect, so the angle is set by hand on the canvas font. It
    // is reset to 0 before the effect's own -90 is measured, so that the second result comes from
    // the effect alone.
    pic.canvas.font.escapement = -900;
    font.Mask().TextExtent(kText, direct);
    pic.canvas.font.escapement = 0;
    font.Effect().SetAngle(-90);
    TSize viaEffect;
    font.TextExtent(kText, viaEffect);
    EXPECT_EQ(viaEffect, direct);
}

TEST(TIAFontEx, TurnedFontIsGivenBackWhenTheMaskRaises) {
    Picture pic(50, 50);
    pic.canvas.font.size = 400000;  // a mask far beyond any picture
    TIAFontEx font(&pic.canvas, &Cache());
    font.Effect().SetAngle(45);
    TSize size;
    // The error leaves from the middle of the call, while the canvas font is turned by 45 degrees.
    // The escapement must be back at 0 on that path as well, for measuring and for drawing.
    EXPECT_THROW(font.TextExtent(kText, size), EEffectsError);
    EXPECT_EQ(pic.canvas.font.escapement, 0);
    EXPECT_THROW(font.TextOut(0, 0, kText), EEffectsError);
    EXPECT_EQ(pic.canvas.font.escapement, 0);
    EXPECT_EQ(pic.canvas.brushStyle, imaging::BrushStyle::Clear);
}

// The picture TextOut should make, composed from the engine's own workers:
// the shadow from a sharp copy, then the letters (blurred when asked).
std::vector<uint8_t> Composed(int x, int y, int ox, int oy, uint8_t alpha, uint8_t shadowAlpha,
                              uint8_t blur, imaging::BrushStyle brush, int angle) {
    Picture pic(160, 60);
    pic.canvas.brushStyle = brush;
    // The plain font has no effect angle, so the turn goes straight into the canvas font, in
    // tenths of a degree: 30 becomes 300.
    pic.canvas.font.escapement = angle * 10;
    TIAFont font(&pic.canvas, &Cache());
    font.SetQuality(0);
    font.Mask().RenderText(kText);
    TIAMask shadow(&font);
    // The copy is taken before the letters are blurred further down. Moving it below ApplyBlur
    // would blur the expected shadow too.
    shadow.Assign(font.Mask());
    // At x = 5 with ox = -1 the letters start at 6 and the shadow at 5; with ox = 2 the letters
    // start at 5 and the shadow at 7.
    const int tx = x + std::max(-ox, 0), ty = y + std::max(-oy, 0);
    // The shadow's alpha is scaled by the text's and capped at 100: 60 and 50 give 30, while 200
    // and 200 give 400 and so 100. The letters below get their alpha uncapped.
    font.Blend().BlendColor(x + std::max(ox, 0), y + std::max(oy, 0), 0x202020,
                            static_cast<uint8_t>(std::min(alpha * shadowAlpha / 100, 100)), shadow);
    // Only the shadow pass sees the caller's brush. Clearing it here keeps a Solid brush from
    // taking part in the letters' pass, which would otherwise work over the shadow just laid.
    pic.canvas.brushStyle = imaging::BrushStyle::Clear;
    if (blur) font.Mask().ApplyBlur(blur);
    font.Blend().BlendColor(tx, ty, pic.canvas.font.color, alpha, font.Mask());
    return pic.Pixels();
}

TEST(TIAFontEx, TextOutLaysShadowThenLetters) {
    struct Case {
        int ox, oy;
        uint8_t alpha, shadowAlpha, blur;
        imaging::BrushStyle brush;
        int angle = 0;
    } cases[] = {
        {2, 2, 60, 50, 0, imaging::BrushStyle::Clear},
        {-2, 2, 100, 50, 0, imaging::BrushStyle::Clear},
        {3, -1, 75, 70, 0, imaging::BrushStyle::Clear},
        {2, 2, 100, 100, 40, imaging::BrushStyle::Clear},
        {2, 2, 80, 70, 0, imaging::BrushStyle::Solid},
        {2, 2, 200, 200, 0, imaging::BrushStyle::Clear},
        {2, 2, 60, 50, 0, imaging::BrushStyle::Clear, 30},
        {-1, 3, 60, 50, 20, imaging::BrushStyle::Clear, -15},
    };
    for (const Case& c : cases) {
        Picture pic(160, 60);
        pic.canvas.brushStyle = c.brush;
        TIAFontEx font(&pic.canvas, &Cache());
        font.SetQuality(0);
        TIAShadow& shadow = font.Effect().Shadow();
        shadow.SetEnabled(true);
        // A new shadow starts with a blur of 80, but Composed lays down an unblurred copy, so the
        // blur has to be switched off for the two to match.
        shadow.SetBlur(0);
        shadow.SetColor(0x202020);
        shadow.SetOffsetX(static_cast<TOffset>(c.ox));
        shadow.SetOffsetY(static_cast<TOffset>(c.oy));
        shadow.SetAlpha(c.shadowAlpha);
        font.Effect().SetAlpha(c.alpha);
        font.Effect().SetBlur(c.blur);
        font.Effect().SetAngle(static_cast<TAngle>(c.angle));
        font.TextOut(5, 7, kText);
        EXPECT_EQ(pic.Pixels(),
                  Composed(5, 7, c.ox, c.oy, c.alpha, c.shadowAlpha, c.blur, c.brush, c.angle))
            << c.ox << "," << c.oy << " alpha " << int(c.alpha);
        // The renderer may change the brush between its passes, but the caller must find it as it
        // was.
        EXPECT_EQ(pic.canvas.brushStyle, c.brush);
    }
}

TEST(TIAFontEx, NothingVisibleLeavesThePictureAlone) {
    struct Case {
        std::u16string text;
        uint8_t alpha;
        int angle;
    } cases[] = {{u"", 100, 30}, {kText, 0, 0}, {kText, 0, 45}};
    for (const Case& c : cases) {
        Picture pic(120, 120);
        const auto before = pic.Pixels();
        TIAFontEx font(&pic.canvas, &Cache());
        // The shadow is on deliberately. Its alpha is scaled by the text's, so a text alpha of 0
        // gives 0 * 70 / 100 = 0 and the shadow has to vanish with the letters.
        font.Effect().Shadow().SetEnabled(true);
        font.Effect().SetAlpha(c.alpha);
        font.Effect().SetAngle(static_cast<TAngle>(c.angle));
        font.Effect().SetSpray(30);  // never reached with an empty text
        font.TextOut(10, 10, c.text);
        EXPECT_EQ(pic.Pixels(), before) << int(c.alpha);
        EXPECT_EQ(pic.canvas.font.escapement, 0);
    }
    // Without a canvas, drawing must end quietly instead of raising.
    TIAFontEx noCanvas(nullptr, &Cache());
    EXPECT_NO_THROW(noCanvas.TextOut(0, 0, kText));
}

TEST(TIAFontEx, DrawsOnlyInsideItsBlockAndClipsAtEdges) {
    for (TPoint at : {TPoint{30, 20}, TPoint{-40, -10}, TPoint{70, 0}}) {
        Picture pic(140, 70);
        TIAFontEx font(&pic.canvas, &Cache());
        font.Effect().Shadow().SetEnabled(true);
        font.Effect().SetAngle(20);
        TSize size;
        // This extent already includes the rotation and the shadow room, so it bounds everything
        // TextOut may touch. The same block is then drawn at positions that include negative
        // coordinates, where part of it falls off the picture.
        font.TextExtent(kText, size);
        const auto before = pic.Pixels();
        font.TextOut(at.x, at.y, kText);
        const auto after = pic.Pixels();
        int changed = 0;
        for (int y = 0; y < 70; ++y)
            for (int x = 0; x < 140; ++x) {
                const std::size_t i = (static_cast<std::size_t>(y) * 140 + x) * 3;
                if (std::memcmp(&before[i], &after[i], 3) == 0) continue;
                ++changed;
                EXPECT_TRUE(x >= at.x && x < at.x + size.cx && y >= at.y && y < at.y + size.cy)
                    << x << "," << y;
            }
        // Without this check a TextOut that drew nothing would pass, as no changed pixel would lie
        // outside the block.
        EXPECT_GT(changed, 0) << at.x << "," << at.y;
    }
}

// Entries step from one colour towards the other by i / length, so the target is never reached: 0
// to 200 over 5 ends at 160. Right to left starts at the end colour and is not the mirror of left
// to right. The centre styles start from the end colour at both edges and divide by half the
// length rounded up: for 5 entries, 200 * 1 / 3 = 66 and 200 * 2 / 3 = 133. Length 0 gives an
// empty ramp.
TEST(GradualRamp, ExampleFigures) {
    struct Case {
        TGradualStyle style;
        uint8_t start, end;
        int length;
        std::vector<int> red;
    } cases[] = {
        {gsLeftToRight, 0, 200, 5, {0, 40, 80, 120, 160}},
        {gsCenterToLR, 200, 0, 5, {0, 66, 133, 66, 0}},
        {gsCenterToLR, 200, 0, 4, {0, 100, 100, 0}},
        {gsLeftToRight, 200, 0, 3, {200, 134, 67}},
        {gsRightToLeft, 0, 200, 5, {200, 160, 120, 80, 40}},
        {gsCenterToTB, 0, 90, 1, {90}},
        {gsTopToBottom, 10, 20, 0, {}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> ramp = GradualRamp(c.style, c.start, c.end, c.length);
        ASSERT_EQ(ramp.size(), 3 * c.red.size());
        for (std::size_t i = 0; i < c.red.size(); ++i) {
            // A colour value keeps red in its low byte, while a ramp entry is stored blue first,
            // so red is found at the third byte.
            EXPECT_EQ(ramp[3 * i + 2], c.red[i]) << int(c.style) << " entry " << i;
            EXPECT_EQ(ramp[3 * i], 0);
        }
    }
    // Blue sits in the first byte of an entry; a system colour is resolved.
    const auto blue = GradualRamp(gsLeftToRight, 0xFF0000, 0x80000008u, 2);
    // The second entry is 255 - 255 / 2 = 128, which holds only if the system colour resolves to
    // black.
    EXPECT_EQ(blue, (std::vector<uint8_t>{255, 0, 0, 128, 0, 0}));
}

TEST(TIAFontEx, FillsFollowTheMaskSize) {
    Picture pic(10, 10);
    pic.canvas.font.color = 0x336699;
    TIAFontEx font(&pic.canvas, &Cache());
    // The mask is sized by hand, with no text rendered, because the fills take only their
    // dimensions from it.
    font.Mask().SetSize(7, 5);
    imaging::Bitmap& fore = font.Blend().ForeBmp;

    font.Effect().Gradual().SetEnabled(true);
    font.Effect().Gradual().SetStyle(gsTopToBottom);
    font.Effect().Gradual().SetStartColor(0x0000FF);
    font.Effect().Gradual().SetEndColor(0x000000);
    font.FillGradual();
    ASSERT_EQ(fore.width(), 7);
    ASSERT_EQ(fore.height(), 5);
    // The five rows read 255, 204, 153, 102 and 51; the end colour's 0 is not reached.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) EXPECT_EQ(fore.row(y)[3 * x + 2], 255 - 255 * y / 5) << y;

    // Noise 1 draws 0 each time: every pixel is the font colour.
    font.Effect().SetNoise(1);
    font.FillNoise();
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
            const uint8_t* p = fore.row(y) + 3 * x;
            // Shifting the first byte to the top turns the stored blue, green, red order back into
            // a colour value with red lowest.
            EXPECT_EQ((p[0] << 16) | (p[1] << 8) | p[2], 0x336699);
        }

    // AddNoise moves each byte by Random(A) - A div 2, clamped.
    for (int y = 0; y < 5; ++y) std::memset(fore.row(y), y == 0 ? 0 : (y == 1 ? 255 : 100), 21);
    font.AddNoise(40);
    bool moved = false;
    for (int y = 0; y < 5; ++y)
        for (int i = 0; i < 21; ++i) {
            const int v = fore.row(y)[i];
            const int was = y == 0 ? 0 : (y == 1 ? 255 : 100);
            // An amount of 40 moves a byte by -20 to +19, so the bounds are uneven: 100 may become
            // 80 to 119, 0 at most 19, and 255 at least 235.
            EXPECT_GE(v, std::max(was - 20, 0));
            EXPECT_LE(v, std::min(was + 19, 255));
            moved |= v != was;
        }
    EXPECT_TRUE(moved);
}

// Each pixel carries its own coordinates, x in blue and y in green, so a filled pixel tells which
// source pixel it came from. This is unambiguous only while both sides stay at 256 or less.
imaging::Bitmap Numbered(int w, int h) {
    imaging::Bitmap b;
    EXPECT_TRUE(b.Allocate(w, h, imaging::PixelFormat::Bgr24));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = b.row(y) + 3 * x;
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = 7;
        }
    return b;
}

TEST(TIAFontEx, TextureModes) {
    struct Case {
        TTextureMode mode;
        int gw, gh;
        // Expected blue, green (the source pixel) or -1 for the text colour.
        std::function<std::pair<int, int>(int, int)> at;
    } cases[] = {
        {tmTiled, 10, 10,
         [](int x, int y) {
             return std::pair{x % 10, y % 10};
         }},
        {tmNormal, 10, 10,
         [](int x, int y) {
             // A picture smaller than the mask is laid once at the top left, and the rest keeps
             // the text colour.
             return x < 10 && y < 10 ? std::pair{x, y} : std::pair{-1, -1};
         }},
        {tmCenter, 31, 26,
         [](int x, int y) {
             // A centred picture larger than the mask is cropped evenly: (31 - 25) / 2 = 3 and (26
             // - 20) / 2 = 3, so the first pixel shown is (3, 3).
             return std::pair{x + 3, y + 3};
         }},
        {tmCenter, 9, 8,
         [](int x, int y) {
             // A smaller centred picture starts at (25 - 9) / 2 = 8 and (20 - 8) / 2 = 6.
             const int sx = x - 8, sy = y - 6;
             return sx >= 0 && sx < 9 && sy >= 0 && sy < 8 ? std::pair{sx, sy} : std::pair{-1, -1};
         }},
        {tmStretched, 50, 40,
         [](int x, int y) {
             // The source is exactly twice the mask on both axes, so each target pixel must take
             // one source pixel at even coordinates, with no averaging of neighbours.
             return std::pair{2 * x, 2 * y};
         }},
    };
    for (const Case& c : cases) {
        Picture pic(10, 10);
        pic.canvas.font.color = 0x112233;
        TIAFontEx font(&pic.canvas, &Cache());
        font.Mask().SetSize(25, 20);
        font.Effect().Texture().SetEnabled(true);
        font.Effect().Texture().SetMode(c.mode);
        font.Effect().Texture().Picture().SetGraphic(Numbered(c.gw, c.gh));
        font.FillTexture();
        const imaging::Bitmap& fore = font.Blend().ForeBmp;
        ASSERT_EQ(fore.width(), 25);
        ASSERT_EQ(fore.height(), 20);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 25; ++x) {
                const uint8_t* p = fore.row(y) + 3 * x;
                const auto [bx, gy] = c.at(x, y);
                if (bx < 0) {
                    EXPECT_EQ((p[0] << 16) | (p[1] << 8) | p[2], 0x112233) << x << "," << y;
                } else {
                    EXPECT_EQ(p[0], bx) << int(c.mode) << " at " << x << "," << y;
                    EXPECT_EQ(p[1], gy) << int(c.mode) << " at " << x << "," << y;
                }
            }
    }
}

TEST(TIAFontEx, FillPrecedence) {
    // Render once per setting; a fill that wins gives the same picture as
    // that fill alone.
    const auto render = [](bool texture, bool emptyTexture, bool gradual, uint8_t noise) {
        Picture pic(160, 60, 0x30);
        TIAFontEx font(&pic.canvas, &Cache());
        font.Effect().Shadow().SetEnabled(false);
        TIAEffect& e = font.Effect();
        e.Texture().SetEnabled(texture);
        if (texture) {
            if (emptyTexture)
                e.Texture().Picture().SetGraphic(imaging::Bitmap());
            else
                e.Texture().Picture().SetGraphic(Numbered(8, 8));
        }
        e.Gradual().SetEnabled(gradual);
        e.Gradual().SetStartColor(0x0000FF);
        e.Gradual().SetEndColor(0xFF0000);
        e.SetNoise(noise);
        font.TextOut(4, 4, kText);
        return pic.Pixels();
    };
    // A texture that is enabled but has no pixels must not count as a fill, so the gradient is
    // used in its place.
    EXPECT_EQ(render(true, true, true, 0), render(false, false, true, 0));
    // With both enabled the texture wins. The next line shows that the two fills really differ,
    // without which this equality would prove nothing.
    EXPECT_EQ(render(true, false, true, 0), render(true, false, false, 0));
    EXPECT_NE(render(true, false, false, 0), render(false, false, true, 0));
    // Noise of 1 draws only zeros, so the noise fill comes out as the plain font colour.
    EXPECT_EQ(render(false, false, false, 1), render(false, false, false, 0));
    EXPECT_NE(render(false, false, true, 0), render(false, false, false, 0));
}

}  // namespace
}  // namespace dorvane::effects
