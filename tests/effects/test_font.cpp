// The font layer: descriptions, face lookup, shaping and drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "effects/errors.h"
#include "effects/fontlayer.h"

namespace dorvane::effects {
namespace {

LogFont Font(const std::string& face, int height, int weight = 400) {
    LogFont lf;
    lf.faceName = face;
    lf.height = height;
    lf.weight = weight;
    return lf;
}

struct Canvas8 {
    int width, height;
    std::vector<uint8_t> px;
    Canvas8(int w, int h) : width(w), height(h), px(static_cast<std::size_t>(w) * h, 0) {}
    GrayView view() { return {px.data(), width, width, height}; }
    long Coverage() const {
        long sum = 0;
        for (uint8_t v : px) sum += v;
        return sum;
    }
    // Bounding box of the non-zero pixels: left, top, right, bottom (exclusive).
    std::array<int, 4> Box() const {
        std::array<int, 4> b{width, height, -1, -1};
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (px[static_cast<std::size_t>(y) * width + x]) {
                    b[0] = std::min(b[0], x);
                    b[1] = std::min(b[1], y);
                    b[2] = std::max(b[2], x + 1);
                    b[3] = std::max(b[3], y + 1);
                }
        return b;
    }
};

TEST(MulDiv, RoundsHalfAwayFromZero) {
    struct Case {
        int a, b, c, want;
    } cases[] = {
        {28, 96, 72, 37}, {8, 96, 72, 11},  {-28, 96, 72, -37}, {3, 1, 2, 2},
        {-3, 1, 2, -2},   {12, 96, 72, 16}, {1, 1, 0, -1},
    };
    for (auto c : cases)
        EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
}

TEST(LogFontFromCanvasFont, MapsSizeStyleAndFace) {
    imaging::CanvasFont cf;
    cf.name = "Arial";
    cf.size = 28;
    cf.style = 1 | 2 | 4 | 8;
    cf.charset = 204;
    cf.pitch = 2;
    cf.escapement = -900;
    LogFont lf = LogFontFromCanvasFont(cf);
    EXPECT_EQ(lf.height, -37);
    EXPECT_EQ(lf.width, 0);
    EXPECT_EQ(lf.weight, 700);
    EXPECT_TRUE(lf.italic && lf.underline && lf.strikeOut);
    EXPECT_EQ(lf.charset, 204);
    EXPECT_EQ(lf.pitch, 2);
    EXPECT_EQ(lf.escapement, -900);
    EXPECT_EQ(lf.faceName, "Arial");
    cf.style = 0;
    EXPECT_EQ(LogFontFromCanvasFont(cf).weight, 400);
}

// Each style bit alone and in pairs: bit 0 bold, 1 italic, 2 underline,
// 3 strike-out, and no bit turns on another's effect.
TEST(LogFontFromCanvasFont, EachStyleBitHasItsOwnEffect) {
    struct Case {
        int style;
        bool bold, italic, underline, strikeOut;
    } const cases[] = {
        {0, false, false, false, false},   {1, true, false, false, false},
        {2, false, true, false, false},    {4, false, false, true, false},
        {8, false, false, false, true},    {1 | 4, true, false, true, false},
        {2 | 8, false, true, false, true}, {2 | 4, false, true, true, false},
        {1 | 8, true, false, false, true},
    };
    for (const Case& c : cases) {
        imaging::CanvasFont cf;
        cf.name = "Arial";
        cf.size = 20;
        cf.style = c.style;
        const LogFont lf = LogFontFromCanvasFont(cf);
        EXPECT_EQ(lf.weight, c.bold ? 700 : 400) << "style " << c.style;
        EXPECT_EQ(lf.italic, c.italic) << "style " << c.style;
        EXPECT_EQ(lf.underline, c.underline) << "style " << c.style;
        EXPECT_EQ(lf.strikeOut, c.strikeOut) << "style " << c.style;
    }
}

class FontLayer : public ::testing::Test {
  protected:
    FontCache cache;
};

TEST_F(FontLayer, ArialIsLiberationSansAndUnknownFacesFallBack) {
    EXPECT_NE(cache.FaceFile(Font("Arial", -37)).find("LiberationSans"), std::string::npos);
    std::string fallback = cache.FaceFile(Font("No Such Face Anywhere", -37));
    EXPECT_FALSE(fallback.empty());
    EXPECT_GT(cache.MeasureRun(Font("No Such Face Anywhere", -37), u"Hello").cx, 0);
}

TEST_F(FontLayer, CellHeightFollowsTheSignOfTheHeight) {
    // Liberation Sans: winAscent 1854 + winDescent 434 over 2048 units.
    EXPECT_EQ(cache.MeasureRun(Font("Arial", -37), u"x").cy, 33 + 8);
    EXPECT_EQ(cache.MeasureRun(Font("Arial", 41), u"x").cy, 41);
    EXPECT_EQ(cache.MeasureRun(Font("Arial", -148), u"").cx, 0);
}

TEST_F(FontLayer, WidthGrowsWithSizeAndBoldIsWider) {
    int last = 0;
    for (int h : {-10, -20, -37, -80, -148}) {
        int cx = cache.MeasureRun(Font("Arial", h), u"Your Watermarking").cx;
        EXPECT_GT(cx, last) << h;
        last = cx;
    }
    EXPECT_GT(cache.MeasureRun(Font("Arial", -37, 700), u"Watermark").cx,
              cache.MeasureRun(Font("Arial", -37), u"Watermark").cx);
}

TEST_F(FontLayer, SurrogatePairIsOneGlyph) {
    // U+1D400 MATHEMATICAL BOLD CAPITAL A, one pair of UTF-16 code units.
    EXPECT_EQ(cache.GlyphCount(Font("DejaVu Sans", -37), u"\U0001D400"), 1u);
    EXPECT_EQ(cache.GlyphCount(Font("Arial", -37), u"a\U0001D400b"), 3u);
    // A combining acute accent joins its base in the advance.
    int base = cache.MeasureRun(Font("Arial", -37), u"e").cx;
    EXPECT_EQ(cache.MeasureRun(Font("Arial", -37), u"e\u0301").cx, base);
}

TEST_F(FontLayer, BoldCoversMoreThanRegularAndSynthesisWhereNoBoldFace) {
    // Arial has a bold face; Z003 has none, so its bold is synthesised.
    for (const char* face : {"Arial", "Z003"}) {
        Canvas8 regular(800, 120), bold(800, 120);
        cache.DrawRun(Font(face, -60), u"Watermark", 4, 4, regular.view());
        cache.DrawRun(Font(face, -60, 700), u"Watermark", 4, 4, bold.view());
        EXPECT_GT(bold.Coverage(), regular.Coverage() * 11 / 10) << face;
    }
}

TEST_F(FontLayer, ItalicUnderlineAndStrikeOutChangeTheDrawing) {
    Canvas8 plain(600, 100), lined(600, 100);
    LogFont lf = Font("Arial", -60);
    cache.DrawRun(lf, u"ace", 2, 2, plain.view());
    lf.underline = true;
    cache.DrawRun(lf, u"ace", 2, 2, lined.view());
    EXPECT_GT(lined.Box()[3], plain.Box()[3]);  // the underline hangs below the baseline
    Canvas8 struck(600, 100);
    lf.underline = false;
    lf.strikeOut = true;
    cache.DrawRun(lf, u"ace", 2, 2, struck.view());
    EXPECT_EQ(struck.Box()[3], plain.Box()[3]);  // through the letters, not below
    EXPECT_GT(struck.Coverage(), plain.Coverage());
    // Noto Sans Mono has no italic face: the slant is synthesised.
    if (cache.FaceFile(Font("Noto Sans Mono", -60)).find("NotoSansMono") == std::string::npos)
        GTEST_SKIP() << "Noto Sans Mono missing (fonts-noto-core)";
    Canvas8 upright(600, 100), slanted(600, 100);
    LogFont regular = Font("Noto Sans Mono", -60);
    cache.DrawRun(regular, u"l", 20, 2, upright.view());
    regular.italic = true;
    cache.DrawRun(regular, u"l", 20, 2, slanted.view());
    EXPECT_GT(slanted.Box()[2] - slanted.Box()[0], upright.Box()[2] - upright.Box()[0]);
}

TEST_F(FontLayer, RunIsDrawnFromTheTopLeftOfItsCell) {
    Canvas8 c(300, 100);
    LogFont lf = Font("Arial", -40);
    TSize size = cache.MeasureRun(lf, u"H");
    cache.DrawRun(lf, u"H", 10, 20, c.view());
    auto box = c.Box();
    EXPECT_GE(box[0], 10);
    EXPECT_GE(box[1], 20);
    EXPECT_LE(box[2], 10 + size.cx);
    EXPECT_LE(box[3], 20 + size.cy);
}

TEST_F(FontLayer, EscapementTurnsCounterClockwiseAboutTheReferencePoint) {
    // At 90 degrees the run goes upwards and its cell lies to the right.
    Canvas8 c(200, 400);
    LogFont lf = Font("Arial", -40);
    lf.escapement = 900;
    TSize size = cache.MeasureRun(lf, u"HHHH");
    cache.DrawRun(lf, u"HHHH", 20, 350, c.view());
    auto box = c.Box();
    EXPECT_GE(box[0], 20);
    EXPECT_LE(box[2], 20 + size.cy);
    EXPECT_LE(box[3], 350);
    EXPECT_GE(box[1], 350 - size.cx);
    EXPECT_GT(box[3] - box[1], box[2] - box[0]);
}

TEST_F(FontLayer, CyrillicAndGreekRender) {
    for (const char16_t* text : {u"Привет", u"Καλημέρα"}) {
        Canvas8 c(600, 100);
        cache.DrawRun(Font("Arial", -40), text, 0, 0, c.view());
        EXPECT_GT(c.Coverage(), 0);
        EXPECT_GT(cache.MeasureRun(Font("Arial", -40), text).cx, 40);
    }
}

bool HasFaceFor(FontCache& cache, const char16_t* text) {
    // A face with the characters gives no missing-glyph boxes, which are
    // wider than a CJK glyph's advance would allow; compare with a glyph of
    // a known-missing private-use character instead.
    Canvas8 probe(400, 100), missing(400, 100);
    cache.DrawRun(Font("Arial", -40), text, 0, 0, probe.view());
    cache.DrawRun(Font("Arial", -40), u"\uE000", 0, 0, missing.view());
    return probe.Coverage() != missing.Coverage() * static_cast<long>(std::u16string(text).size());
}

TEST_F(FontLayer, CjkAndArabicComeFromFallbackFaces) {
    struct Case {
        const char16_t* text;
        const char* family;
    } cases[] = {
        {u"水印", "Noto Sans CJK"},
        {u"مرحبا", "Noto"},
    };
    for (auto c : cases) {
        if (cache.FaceFile(Font(c.family, -40)).find("Noto") == std::string::npos)
            GTEST_SKIP() << "no " << c.family
                         << " face installed (fonts-noto-core, fonts-noto-cjk)";
        Canvas8 canvas(400, 100);
        cache.DrawRun(Font("Arial", -40), c.text, 0, 0, canvas.view());
        EXPECT_GT(canvas.Coverage(), 0);
        EXPECT_TRUE(HasFaceFor(cache, c.text));
    }
}

TEST_F(FontLayer, RightToLeftRunsAreLaidOutInVisualOrder) {
    // Hebrew alef then bet: read right to left, so alef ends up on the right.
    if (cache.FaceFile(Font("Noto Sans Hebrew", -40)).find("Hebrew") == std::string::npos &&
        cache.GlyphCount(Font("DejaVu Sans", -40), u"א") == 0)
        GTEST_SKIP() << "no Hebrew face";
    LogFont lf = Font("DejaVu Sans", -40);
    Canvas8 alef(300, 80), both(300, 80);
    cache.DrawRun(lf, u"א", 0, 0, alef.view());
    cache.DrawRun(lf, u"אב", 0, 0, both.view());
    auto a = alef.Box();
    auto b = both.Box();
    // The pair starts with bet's glyph; alef's shape sits one advance further.
    EXPECT_GT(b[2], a[2]);
    int betAdvance = cache.MeasureRun(lf, u"ב").cx;
    long shifted = 0;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x + betAdvance < 300; ++x)
            shifted += std::abs(int(alef.px[y * 300 + x]) - int(both.px[y * 300 + x + betAdvance]));
    long total = alef.Coverage();
    EXPECT_LT(shifted, total / 4);
}

}  // namespace
}  // namespace dorvane::effects
