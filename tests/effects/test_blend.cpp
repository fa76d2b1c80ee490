#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "effects/blend.h"
#include "effects/errors.h"
#include "effects/font_object.h"
#include "effects/mask.h"

namespace dorvane::effects {
namespace {

using imaging::Bitmap;
using imaging::BrushStyle;
using imaging::Canvas;
using imaging::PixelFormat;
using Bgr = std::array<int, 3>;

Bgr ColorBgr(imaging::Color c) { return {int(c >> 16 & 0xFF), int(c >> 8 & 0xFF), int(c & 0xFF)}; }

Bgr At(const Bitmap& bmp, int x, int y) {
    const uint8_t* p = bmp.row(y) + 3 * x;
    return {p[0], p[1], p[2]};
}

void Put(Bitmap& bmp, int x, int y, Bgr v) {
    uint8_t* p = bmp.row(y) + 3 * x;
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(v[c]);
}

// A picture whose every pixel is different, so that a misplaced copy shows.
Bgr Pattern(int x, int y) { return {10 + x, 100 + y, 200 + x + y}; }

// A target picture with its canvas and a font object on it.
struct Target {
    Bitmap bmp;
    std::unique_ptr<Canvas> canvas;
    std::unique_ptr<TIAFont> font;

    Target(int w, int h, BrushStyle brush) {
        EXPECT_TRUE(bmp.Allocate(w, h, PixelFormat::Bgr24));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) Put(bmp, x, y, Pattern(x, y));
        canvas = std::make_unique<Canvas>(bmp.view());
        canvas->brushStyle = brush;
        font = std::make_unique<TIAFont>(canvas.get(), nullptr);
    }
    Target(Bgr fill, BrushStyle brush) : Target(1, 1, brush) { Put(bmp, 0, 0, fill); }
    TIABlend& Blend() { return font->Blend(); }
    std::vector<uint8_t> Pixels() const {
        std::vector<uint8_t> out;
        for (int y = 0; y < bmp.height(); ++y)
            out.insert(out.end(), bmp.row(y), bmp.row(y) + 3 * bmp.width());
        return out;
    }
};

void FillMask(TIAMask& mask, int w, int h, int v) {
    mask.SetSize(w, h);
    for (int r = 0; r < h; ++r)
        for (int i = 0; i < w; ++i) mask.ScanLine(r)[i] = static_cast<uint8_t>(v);
}

TEST(Blend, OnePixelTable) {
    struct Case {
        imaging::Color text;
        Bgr under;
        int m, alpha;
        Bgr expected;
    };
    const Bgr white = {255, 255, 255}, black = {0, 0, 0};
    const Case cases[] = {
        {0xFFFFFF, black, 255, 100, white},
        {0xFFFFFF, black, 128, 100, {127, 127, 127}},
        {0x000000, white, 128, 100, {127, 127, 127}},
        {0xFFFFFF, black, 255, 50, {126, 126, 126}},
        {0xFFFFFF, black, 254, 100, {253, 253, 253}},  // the top of a factor-3 mask
        {0xFFFFFF, black, 255, 70, {177, 177, 177}},   // k 179, a 178
        {0xFFFFFF, black, 1, 100, black},              // a 1: floor(255 / 256)
        {0xFFFFFF, black, 255, 0, black},
        {0x0080FF, {16, 32, 48}, 200, 80, {6, 91, 176}},  // channels apart, downwards too
        {0x0080FF, {16, 32, 48}, 255, 100, {0x00, 0x80, 0xFF}},
        // Opacities above 100 blend as 100.
        {0xFFFFFF, black, 128, 150, {127, 127, 127}},
        {0xFFFFFF, black, 255, 255, white},
        // A system colour is resolved first (clWindow is white).
        {0x80000005, black, 255, 100, white},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m << " at " << c.alpha);
        Target t(c.under, BrushStyle::Clear);
        TIAMask mask(nullptr);
        FillMask(mask, 1, 1, c.m);
        t.Blend().BlendColor(0, 0, c.text, static_cast<uint8_t>(c.alpha), mask);
        EXPECT_EQ(At(t.bmp, 0, 0), c.expected);
    }
}

TEST(Blend, ForegroundGivesEachPixelItsOwnColour) {
    Target t(3, 2, BrushStyle::Clear);
    TIABlend& blend = t.Blend();
    ASSERT_TRUE(blend.ForeBmp.Allocate(2, 2, PixelFormat::Bgr24));
    Put(blend.ForeBmp, 0, 0, {1, 2, 3});
    Put(blend.ForeBmp, 1, 0, {4, 5, 6});
    Put(blend.ForeBmp, 0, 1, {255, 0, 255});
    Put(blend.ForeBmp, 1, 1, {7, 8, 9});
    TIAMask mask(nullptr);
    mask.SetSize(2, 2);
    mask.ScanLine(0)[0] = 255;
    mask.ScanLine(0)[1] = 255;
    mask.ScanLine(1)[0] = 128;
    mask.ScanLine(1)[1] = 0;
    blend.BlendForeground(1, 0, 100, mask);
    EXPECT_EQ(At(t.bmp, 0, 0), Pattern(0, 0));
    EXPECT_EQ(At(t.bmp, 1, 0), (Bgr{1, 2, 3}));
    EXPECT_EQ(At(t.bmp, 2, 0), (Bgr{4, 5, 6}));
    // Under (11, 101, 202) at half weight towards (255, 0, 255).
    EXPECT_EQ(At(t.bmp, 1, 1), (Bgr{11 + 122, 101 - 51, 202 + 26}));
    EXPECT_EQ(At(t.bmp, 2, 1), Pattern(2, 1));
}

TEST(Blend, SolidBrushStandsTheTextOnABox) {
    for (int alpha : {0, 100}) {
        Target t(5, 4, BrushStyle::Solid);
        t.canvas->brushColor = 0x00336699;
        TIAMask mask(nullptr);
        mask.SetSize(3, 2);
        mask.ScanLine(1)[2] = 255;
        t.Blend().BlendColor(1, 1, 0xFFFFFF, static_cast<uint8_t>(alpha), mask);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x) {
                SCOPED_TRACE(testing::Message() << alpha << ": " << x << "," << y);
                const bool inBlock = x >= 1 && x <= 3 && y >= 1 && y <= 2;
                Bgr expected = inBlock ? ColorBgr(0x336699) : Pattern(x, y);
                if (alpha == 100 && x == 3 && y == 2) expected = {255, 255, 255};
                EXPECT_EQ(At(t.bmp, x, y), expected);
            }
    }
}

TEST(Blend, ClearBrushAtZeroOpacityChangesNothing) {
    Target t(4, 3, BrushStyle::Clear);
    const std::vector<uint8_t> before = t.Pixels();
    TIAMask mask(nullptr);
    FillMask(mask, 3, 3, 255);
    t.Blend().BlendColor(1, 0, 0x000000, 0, mask);
    EXPECT_EQ(t.Pixels(), before);
}

TEST(Blend, BlocksAreClippedAtEveryEdge) {
    // A 3 x 3 checkerboard mask: its 0 cells must keep the picture's own
    // pixel, its 255 cells take the colour; nothing outside the block moves.
    const int W = 6, H = 5;
    const struct {
        int x, y;
    } places[] = {{-1, -1}, {4, -1}, {-1, 3}, {4, 3},  {-2, 1}, {5, 2},
                  {2, -2},  {2, 4},  {10, 1}, {-3, 0}, {1, 5},  {-5, -5}};
    for (BrushStyle brush : {BrushStyle::Clear, BrushStyle::Solid})
        for (const auto& p : places) {
            SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
            Target t(W, H, brush);
            t.canvas->brushColor = 0x000000;
            TIAMask mask(nullptr);
            mask.SetSize(3, 3);
            for (int r = 0; r < 3; ++r)
                for (int i = 0; i < 3; ++i) mask.ScanLine(r)[i] = (r + i) % 2 ? 0 : 255;
            t.Blend().BlendColor(p.x, p.y, 0xFFFFFF, 100, mask);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const int i = x - p.x, r = y - p.y;
                    Bgr expected = Pattern(x, y);
                    if (i >= 0 && i < 3 && r >= 0 && r < 3) {
                        if ((r + i) % 2 == 0)
                            expected = {255, 255, 255};
                        else if (brush == BrushStyle::Solid)
                            expected = {0, 0, 0};
                    }
                    EXPECT_EQ(At(t.bmp, x, y), expected) << x << "," << y;
                }
        }
}

TEST(Blend, ForegroundOfAnotherSizeOrFormatIsRefused) {
    const struct {
        int w, h;
        PixelFormat format;
    } cases[] = {{2, 3, PixelFormat::Bgr24},
                 {3, 2, PixelFormat::Bgr24},
                 {4, 3, PixelFormat::Bgr24},
                 {3, 3, PixelFormat::Pal8},
                 {0, 0, PixelFormat::Bgr24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        Target t(5, 5, BrushStyle::Solid);
        const std::vector<uint8_t> before = t.Pixels();
        if (c.w > 0) {
            ASSERT_TRUE(t.Blend().ForeBmp.Allocate(c.w, c.h, c.format));
        }
        TIAMask mask(nullptr);
        FillMask(mask, 3, 3, 255);
        try {
            t.Blend().BlendForeground(0, 0, 100, mask);
            ADD_FAILURE() << "no exception";
        } catch (const EInvalidForeBmp& e) {
            EXPECT_STREQ(e.what(), "Invalid foreground bitmap!");
        }
        EXPECT_EQ(t.Pixels(), before);
    }
}

TEST(Blend, WithoutACanvasNothingIsDrawnOrChecked) {
    TIAMask mask(nullptr);
    FillMask(mask, 2, 2, 255);
    TIAFont noCanvas(nullptr, nullptr);
    TIABlend orphan(nullptr);
    for (TIABlend* blend : {&noCanvas.Blend(), &orphan}) {
        EXPECT_NO_THROW(blend->BlendColor(0, 0, 0xFFFFFF, 100, mask));
        EXPECT_NO_THROW(blend->BlendForeground(0, 0, 100, mask));
    }
}

TEST(Blend, AssignCopiesTheForegroundOnly) {
    Target t(2, 2, BrushStyle::Clear);
    TIABlend source(nullptr);
    ASSERT_TRUE(source.ForeBmp.Allocate(2, 1, PixelFormat::Bgr24));
    Put(source.ForeBmp, 1, 0, {9, 8, 7});
    TIABlend& blend = t.Blend();
    blend.Assign(source);
    EXPECT_EQ(blend.Font, t.font.get());
    ASSERT_EQ(blend.ForeBmp.width(), 2);
    ASSERT_EQ(blend.ForeBmp.height(), 1);
    EXPECT_EQ(At(blend.ForeBmp, 1, 0), (Bgr{9, 8, 7}));
    Put(source.ForeBmp, 1, 0, {0, 0, 0});
    EXPECT_EQ(At(blend.ForeBmp, 1, 0), (Bgr{9, 8, 7}));
}

}  // namespace
}  // namespace dorvane::effects
