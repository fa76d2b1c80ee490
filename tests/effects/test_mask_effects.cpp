#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "effects/errors.h"
#include "effects/mask.h"
#include "effects/random.h"

namespace dorvane::effects {
namespace {

using Rows = std::vector<std::vector<int>>;

// Sizes the mask to the rows (top row first) and fills it; the padding bytes
// get a marker so that passes can be seen to leave or carry them.
void Fill(TIAMask& mask, const Rows& rows) {
    const int h = static_cast<int>(rows.size());
    const int w = h ? static_cast<int>(rows[0].size()) : 0;
    mask.SetSize(w, h);
    for (int r = 0; r < h; ++r) {
        uint8_t* line = mask.ScanLine(r);
        for (int i = 0; i < mask.Stride(); ++i)
            line[i] = i < w ? static_cast<uint8_t>(rows[r][i]) : static_cast<uint8_t>(0xA0 + r);
    }
}

Rows Read(const TIAMask& mask) {
    Rows rows(mask.Height(), std::vector<int>(mask.Width()));
    for (int r = 0; r < mask.Height(); ++r)
        for (int i = 0; i < mask.Width(); ++i) rows[r][i] = mask.ScanLine(r)[i];
    return rows;
}

std::vector<uint8_t> Raw(const TIAMask& mask) {
    return {mask.Data(), mask.Data() + static_cast<std::size_t>(mask.Height()) * mask.Stride()};
}

Rows Constant(int w, int h, int v) { return Rows(h, std::vector<int>(w, v)); }

// A w x h field of 0 with one pixel of v.
Rows Dot(int w, int h, int row, int col, int v) {
    Rows rows = Constant(w, h, 0);
    rows[row][col] = v;
    return rows;
}

TEST(MaskEffects, SetSizeGivesZeroBytesAndDibStride) {
    TIAMask mask(nullptr);
    mask.SetSize(5, 3);
    EXPECT_EQ(mask.Width(), 5);
    EXPECT_EQ(mask.Height(), 3);
    EXPECT_EQ(mask.Stride(), 8);
    EXPECT_EQ(Raw(mask), std::vector<uint8_t>(24, 0));
    EXPECT_THROW(mask.SetSize(-1, 3), EMaskSizeError);
    EXPECT_EQ(mask.Width(), 5);
}

TEST(MaskEffects, OutlineOfAFullMaskKeepsOnlyTheBorder) {
    TIAMask mask(nullptr);
    Fill(mask, Constant(5, 4, 255));
    mask.ApplyOutline();
    EXPECT_EQ(Read(mask), (Rows{{255, 255, 255, 255, 255},
                                {255, 0, 0, 0, 255},
                                {255, 0, 0, 0, 255},
                                {255, 255, 255, 255, 255}}));
}

TEST(MaskEffects, OutlineOfAVerticalStep) {
    TIAMask mask(nullptr);
    Fill(mask, Rows(4, {0, 0, 255, 255, 255}));
    const std::vector<uint8_t> before = Raw(mask);
    mask.ApplyOutline();
    EXPECT_EQ(Read(mask), (Rows{{0, 0, 255, 255, 255},
                                {0, 191, 191, 0, 255},
                                {0, 191, 191, 0, 255},
                                {0, 0, 255, 255, 255}}));
    // Padding is not touched.
    const std::vector<uint8_t> after = Raw(mask);
    for (int r = 0; r < 4; ++r)
        for (int i = 5; i < 8; ++i) EXPECT_EQ(after[r * 8 + i], before[r * 8 + i]);
}

TEST(MaskEffects, OutlineOfTwoRowsOrColumnsChangesNothing) {
    const Rows cases[] = {
        {{1, 200, 3, 90}, {40, 5, 255, 7}},
        {{1, 200}, {40, 5}, {255, 7}, {0, 30}},
        {{9}},
    };
    for (const Rows& rows : cases) {
        TIAMask mask(nullptr);
        Fill(mask, rows);
        mask.ApplyOutline();
        EXPECT_EQ(Read(mask), rows);
    }
}

TEST(MaskEffects, FullBlurOfOneDotSpreadsTenOverItsNeighbourhood) {
    TIAMask mask(nullptr);
    Fill(mask, Dot(9, 8, 4, 4, 255));
    mask.ApplyBlur(100);
    Rows expected = Constant(9, 8, 0);
    for (int r = 2; r <= 6; ++r)
        for (int i = 2; i <= 6; ++i) expected[r][i] = 10;
    EXPECT_EQ(Read(mask), expected);
}

TEST(MaskEffects, HalfBlurOfOneDotMixesWithTheOriginal) {
    TIAMask mask(nullptr);
    Fill(mask, Dot(7, 7, 3, 3, 255));
    mask.ApplyBlur(50);
    Rows expected = Constant(7, 7, 0);
    for (int r = 1; r <= 5; ++r)
        for (int i = 1; i <= 5; ++i) expected[r][i] = 5;
    expected[3][3] = 132;
    EXPECT_EQ(Read(mask), expected);
}

TEST(MaskEffects, BlurWeightRoundsHalvesToEven) {
    // A hole of 0 in a field of 255 averages to 245; the strength decides
    // how far the hole moves there: floor(245 * W / 256), W = Round(S * 2.55).
    const struct {
        int strength, hole;
    } cases[] = {{0, 0},    {10, 24},  {30, 72},  {50, 122},
                 {70, 170}, {90, 220}, {99, 241}, {100, 245}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strength);
        Rows rows = Constant(7, 7, 255);
        rows[3][3] = 0;
        TIAMask mask(nullptr);
        Fill(mask, rows);
        mask.ApplyBlur(static_cast<uint8_t>(c.strength));
        EXPECT_EQ(mask.ScanLine(3)[3], c.hole);
    }
}

TEST(MaskEffects, BlurAboveFullStrengthBlursAsFull) {
    Rows rows = {{0, 255, 0, 10}, {255, 0, 255, 20}, {0, 255, 0, 30}};
    TIAMask full(nullptr), over(nullptr);
    Fill(full, rows);
    full.ApplyBlur(100);
    for (int s : {101, 200, 255}) {
        Fill(over, rows);
        over.ApplyBlur(static_cast<uint8_t>(s));
        EXPECT_EQ(Read(over), Read(full)) << s;
    }
}

TEST(MaskEffects, BlurKeepsAConstantMaskConstant) {
    for (int v : {0, 1, 128, 254, 255})
        for (int s : {1, 37, 100}) {
            for (auto [w, h] : {std::pair{1, 1}, {2, 7}, {6, 3}, {11, 9}}) {
                TIAMask mask(nullptr);
                Fill(mask, Constant(w, h, v));
                mask.ApplyBlur(static_cast<uint8_t>(s));
                EXPECT_EQ(Read(mask), Constant(w, h, v)) << v << " " << s << " " << w;
            }
        }
}

TEST(MaskEffects, PassesOnAMaskWithoutPixelsDoNothing) {
    TIAMask mask(nullptr);
    mask.ApplyOutline();
    mask.ApplyBlur(100);
    mask.ApplyHorzMirror();
    mask.ApplyVertMirror();
    mask.SetSize(0, 3);
    Random random(5);
    mask.ApplyOutline();
    mask.ApplyBlur(100);
    mask.ApplySpray(10, random);
    mask.ApplyHorzMirror();
    mask.ApplyVertMirror();
    EXPECT_EQ(random.seed(), 5u);
    EXPECT_EQ(mask.Width(), 0);
    EXPECT_EQ(mask.Height(), 3);
}

TEST(MaskEffects, SprayOfAMaskWithoutRowsRaisesInvalidLine) {
    TIAMask mask(nullptr);
    Random random(1);
    try {
        mask.ApplySpray(10, random);
        ADD_FAILURE() << "no exception";
    } catch (const EInvalidLine& e) {
        EXPECT_STREQ(e.what(), "Invalid line!");
    }
}

TEST(MaskEffects, SprayOfZeroKeepsTheMaskAndDrawsThreeTimesAPixel) {
    TIAMask mask(nullptr);
    Rows rows = {{1, 2, 3}, {4, 5, 6}};
    Fill(mask, rows);
    Random random(777), reference(777);
    mask.ApplySpray(0, random);
    EXPECT_EQ(Read(mask), rows);
    for (int n = 0; n < 3 * 6; ++n) reference(0);
    EXPECT_EQ(random.seed(), reference.seed());
}

TEST(MaskEffects, SprayWithASeedIsExactAndReproducible) {
    Rows rows(4, std::vector<int>(5));
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 5; ++i) rows[r][i] = r * 10 + i + 1;
    TIAMask a(nullptr), b(nullptr);
    Fill(a, rows);
    Fill(b, rows);
    Random ra(12345), rb(12345);
    a.ApplySpray(2, ra);
    b.ApplySpray(2, rb);
    EXPECT_EQ(Read(a), (Rows{{12, 12, 14, 13, 5},
                             {11, 31, 13, 14, 15},
                             {13, 22, 25, 35, 25},
                             {25, 32, 35, 34, 35}}));
    EXPECT_EQ(Read(a), Read(b));
    EXPECT_EQ(ra.seed(), 0x41c590adu);
    EXPECT_EQ(rb.seed(), ra.seed());
}

TEST(MaskEffects, HorzMirrorReversesRowsAndKeepsTheMiddleColumn) {
    TIAMask mask(nullptr);
    Fill(mask, {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}});
    const std::vector<uint8_t> before = Raw(mask);
    mask.ApplyHorzMirror();
    EXPECT_EQ(Read(mask), (Rows{{5, 4, 3, 2, 1}, {10, 9, 8, 7, 6}}));
    mask.ApplyHorzMirror();
    EXPECT_EQ(Raw(mask), before);
}

TEST(MaskEffects, VertMirrorSwapsWholeRowsWithTheirPadding) {
    TIAMask mask(nullptr);
    Fill(mask, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    const std::vector<uint8_t> before = Raw(mask);
    mask.ApplyVertMirror();
    EXPECT_EQ(Read(mask), (Rows{{7, 8, 9}, {4, 5, 6}, {1, 2, 3}}));
    // The top row's padding marker (0xA0) now sits behind the bottom row.
    EXPECT_EQ(mask.ScanLine(2)[3], 0xA0);
    EXPECT_EQ(mask.ScanLine(0)[3], 0xA2);
    mask.ApplyVertMirror();
    EXPECT_EQ(Raw(mask), before);
}

TEST(MaskEffects, MirrorsTwiceGiveTheOriginalBack) {
    for (auto [w, h] : {std::pair{1, 1}, {2, 2}, {4, 5}, {7, 6}}) {
        Rows rows(h, std::vector<int>(w));
        for (int r = 0; r < h; ++r)
            for (int i = 0; i < w; ++i) rows[r][i] = (r * 37 + i * 11) % 256;
        TIAMask mask(nullptr);
        Fill(mask, rows);
        const std::vector<uint8_t> before = Raw(mask);
        mask.ApplyHorzMirror();
        mask.ApplyVertMirror();
        mask.ApplyHorzMirror();
        mask.ApplyVertMirror();
        EXPECT_EQ(Raw(mask), before);
    }
}

TEST(MaskEffects, PassesKeepSizeQualityAndStrides) {
    TIAMask mask(nullptr);
    mask.SetQuality(0);
    Fill(mask, Dot(6, 5, 2, 2, 200));
    Random random(3);
    mask.ApplyOutline();
    mask.ApplyBlur(40);
    mask.ApplySpray(3, random);
    mask.ApplyHorzMirror();
    mask.ApplyVertMirror();
    EXPECT_EQ(mask.Width(), 6);
    EXPECT_EQ(mask.Height(), 5);
    EXPECT_EQ(mask.Stride(), 8);
    EXPECT_EQ(mask.Quality(), 0);
    EXPECT_EQ(mask.Factor(), 4);
}

}  // namespace
}  // namespace dorvane::effects
