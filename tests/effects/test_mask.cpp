// The text mask: quality table, measuring, rendering, reduction, copies and
// row access.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "effects/errors.h"
#include "effects/font_object.h"
#include "effects/fontlayer.h"
#include "effects/mask.h"
#include "imaging/bitmap.h"
#include "imaging/canvas.h"

namespace dorvane::effects {
namespace {

class MaskTest : public ::testing::Test {
  protected:
    MaskTest() : canvas(imaging::BitmapView{}), font(&canvas, &cache) {
        canvas.font.name = "Arial";
        canvas.font.size = 28;
    }
    TIAMask& mask() { return font.Mask(); }
    int MaxByte() {
        int best = 0;
        for (int r = 0; r < mask().Height(); ++r) {
            const uint8_t* row = mask().ScanLine(r);
            for (int i = 0; i < mask().Width(); ++i) best = std::max<int>(best, row[i]);
        }
        return best;
    }
    long Coverage() {
        long sum = 0;
        for (int r = 0; r < mask().Height(); ++r) {
            const uint8_t* row = mask().ScanLine(r);
            for (int i = 0; i < mask().Width(); ++i) sum += row[i];
        }
        return sum;
    }

    FontCache cache;
    imaging::Canvas canvas;
    TIAFont font;
};

TEST(RotatedBounds, TurnedBoxesOfA100By20Box) {
    struct Case {
        double degrees;
        TSize size;
        TPoint offset;
    } cases[] = {
        {30, {96, 68}, {0, 50}},  {45, {84, 84}, {0, 70}},   {90, {20, 100}, {0, 100}},
        {-30, {96, 68}, {10, 0}}, {-90, {20, 100}, {20, 0}}, {180, {100, 20}, {100, 20}},
    };
    for (auto c : cases) {
        TPoint offset;
        TSize size;
        RotatedBounds({100, 20}, c.degrees * 10 * std::numbers::pi / 1800, offset, size);
        EXPECT_EQ(size, c.size) << c.degrees;
        EXPECT_EQ(offset, c.offset) << c.degrees;
    }
}

TEST_F(MaskTest, NewMaskIsEmptyWithQualityOne) {
    EXPECT_EQ(mask().Quality(), 1);
    EXPECT_EQ(mask().Factor(), 3);
    EXPECT_EQ(mask().Data(), nullptr);
    EXPECT_EQ(mask().Width(), 0);
    EXPECT_EQ(mask().Height(), 0);
    EXPECT_EQ(mask().Stride(), 0);
    EXPECT_EQ(mask().Font(), &font);
    EXPECT_THROW(mask().ScanLine(0), EInvalidLine);
}

TEST_F(MaskTest, QualitySelectsTheFactorAndKeepsTheMask) {
    struct Case {
        uint8_t quality;
        int factor;
    } cases[] = {{0, 4}, {1, 3}, {2, 2}, {3, 1}, {4, 1}, {255, 1}};
    mask().RenderText(u"ab");
    const int w = mask().Width(), h = mask().Height();
    for (auto c : cases) {
        font.SetQuality(c.quality);
        EXPECT_EQ(mask().Quality(), c.quality);
        EXPECT_EQ(mask().Factor(), c.factor);
        EXPECT_EQ(mask().Width(), w);
        EXPECT_EQ(mask().Height(), h);
    }
}

TEST_F(MaskTest, ExtentIsTheRunDividedBackRoundingUp) {
    for (uint8_t q : {0, 1, 2, 3}) {
        font.SetQuality(q);
        const int f = mask().Factor();
        LogFont lf = LogFontFromCanvasFont(canvas.font);
        lf.height *= f;
        TSize run = cache.MeasureRun(lf, u"Your Watermarking");
        TSize size;
        font.TextExtent(u"Your Watermarking", size);
        EXPECT_EQ(size.cx, (run.cx + f - 1) / f) << int(q);
        EXPECT_EQ(size.cy, (run.cy + f - 1) / f) << int(q);
        EXPECT_EQ(font.TextWidth(u"Your Watermarking"), size.cx);
        EXPECT_EQ(font.TextHeight(u"Your Watermarking"), size.cy);
    }
}

TEST_F(MaskTest, ItalicAddsThirtyPercentOfTheAverageWidth) {
    TSize upright, italic;
    font.TextExtent(u"ab", upright);
    canvas.font.style = 2;
    LogFont lf = LogFontFromCanvasFont(canvas.font);
    lf.height *= 3;
    int divided = (cache.MeasureRun(lf, u"ab").cx + 2) / 3;
    font.TextExtent(u"ab", italic);
    EXPECT_EQ(italic.cx, divided + static_cast<int>(std::nearbyint(divided / 2.0 * 0.3)));
    TSize empty{5, 5};
    font.TextExtent(u"", empty);
    EXPECT_EQ(empty.cx, 0);
}

TEST_F(MaskTest, TurnedFontMeasuresTheTurnedBox) {
    TSize flat;
    font.TextExtent(u"Watermark", flat);
    for (int esc : {300, 900, -450, 1800}) {
        canvas.font.escapement = esc;
        TPoint offset{-7, -7}, expectOffset;
        TSize size, expectSize;
        mask().MeasureText(u"Watermark", offset, size);
        RotatedBounds(flat, esc * std::numbers::pi / 1800, expectOffset, expectSize);
        EXPECT_EQ(size, expectSize) << esc;
        EXPECT_EQ(offset, expectOffset) << esc;
    }
    canvas.font.escapement = 0;
    TPoint untouched{-7, -7};
    TSize size;
    mask().MeasureText(u"Watermark", untouched, size);
    EXPECT_EQ(untouched, (TPoint{-7, -7}));
}

TEST_F(MaskTest, TurnedTextStaysInsideItsMask) {
    for (int esc : {900, 300, -600}) {
        canvas.font.escapement = esc;
        mask().RenderText(u"Watermark");
        // The border rows and columns hold at most anti-aliased fringes.
        long inside = Coverage();
        EXPECT_GT(inside, 0) << esc;
        long edge = 0;
        for (int r = 0; r < mask().Height(); ++r) {
            const uint8_t* row = mask().ScanLine(r);
            edge += row[0] + row[mask().Width() - 1];
        }
        EXPECT_LT(edge, inside / 50) << esc;
    }
    canvas.font.escapement = 900;
    mask().RenderText(u"Watermark");
    EXPECT_GT(mask().Height(), mask().Width());
}

TEST_F(MaskTest, LetterIIsOneVerticalStroke) {
    canvas.font.size = 40;
    for (uint8_t q : {0, 1, 2, 3}) {
        font.SetQuality(q);
        mask().RenderText(u"I");
        int rowsWithInk = 0;
        for (int r = 0; r < mask().Height(); ++r) {
            const uint8_t* row = mask().ScanLine(r);
            int runs = 0;
            bool in = false;
            for (int i = 0; i < mask().Width(); ++i) {
                bool ink = row[i] > 0;
                if (ink && !in) ++runs;
                in = ink;
            }
            EXPECT_LE(runs, 1) << "row " << r;
            rowsWithInk += runs;
        }
        EXPECT_GT(rowsWithInk, mask().Height() / 2) << int(q);
    }
}

TEST_F(MaskTest, BoldCoversMoreThanRegular) {
    mask().RenderText(u"Your Watermarking");
    long regular = Coverage();
    canvas.font.style = 1;
    mask().RenderText(u"Your Watermarking");
    EXPECT_GT(Coverage(), regular * 11 / 10);
}

TEST_F(MaskTest, FullCoverageIs255ExceptAtFactor3) {
    // U+2588 FULL BLOCK covers whole work pixels over a large area.
    canvas.font.name = "DejaVu Sans";
    canvas.font.size = 72;
    struct Case {
        uint8_t quality;
        int full;
    } cases[] = {{0, 255}, {1, 254}, {2, 255}, {3, 255}};
    for (auto c : cases) {
        font.SetQuality(c.quality);
        mask().RenderText(u"\u2588");
        EXPECT_EQ(MaxByte(), c.full) << int(c.quality);
    }
}

TEST_F(MaskTest, StrideIsWidthRoundedToFourAndRowsLieBottomUp) {
    struct Case {
        int width, stride;
    } cases[] = {{5, 8}, {8, 8}, {1, 4}, {0, 0}, {13, 16}};
    for (auto c : cases) {
        mask().RenderTextAt(u"x", {c.width, 3}, {0, 0});
        EXPECT_EQ(mask().Width(), c.width);
        EXPECT_EQ(mask().Stride(), c.stride);
        EXPECT_EQ(mask().DataSize(), static_cast<std::size_t>(c.stride) * 3);
        EXPECT_EQ(mask().WorkStride(), (c.width * 3 + 3) / 4 * 4);
        if (c.width == 0) {
            EXPECT_NO_THROW(mask().ScanLine(2));  // rows without columns still exist
            continue;
        }
        EXPECT_EQ(mask().ScanLine(0), mask().Data() + 2 * c.stride);
        EXPECT_EQ(mask().ScanLine(2), mask().Data());
        EXPECT_EQ(mask().ScanLineOf(1, mask().Data()), mask().Data() + c.stride);
    }
}

TEST_F(MaskTest, ScanLineOutsideTheRowsRaises) {
    mask().RenderTextAt(u"x", {4, 5}, {0, 0});
    for (int row : {-1, 5, 100, INT32_MIN}) {
        try {
            mask().ScanLine(row);
            ADD_FAILURE() << row;
        } catch (const EInvalidLine& e) {
            EXPECT_STREQ(e.what(), "Invalid line!");
        }
    }
    EXPECT_NO_THROW(mask().ScanLine(4));
}

TEST_F(MaskTest, PaddingIsNeverWritten) {
    mask().RenderTextAt(u"", {5, 4}, {0, 0});
    for (int r = 0; r < 4; ++r)
        for (int i = 5; i < 8; ++i) mask().ScanLine(r)[i] = 0xA5;
    mask().RenderTextAt(u"III", {5, 4}, {0, 0});
    for (int r = 0; r < 4; ++r)
        for (int i = 5; i < 8; ++i) EXPECT_EQ(mask().ScanLine(r)[i], 0xA5);
}

TEST_F(MaskTest, OriginShiftsTheText) {
    TSize size;
    font.TextExtent(u"I", size);
    mask().RenderTextAt(u"I", {size.cx + 10, size.cy}, {0, 0});
    long at0 = Coverage();
    mask().RenderTextAt(u"I", {size.cx + 10, size.cy}, {10, 0});
    EXPECT_EQ(Coverage(), at0);  // the same shape, moved by whole blocks
    EXPECT_EQ(mask().ScanLine(size.cy / 2)[size.cx / 2], 0);
    mask().RenderTextAt(u"I", {size.cx, size.cy}, {size.cx, 0});
    EXPECT_EQ(Coverage(), 0);
}

TEST_F(MaskTest, AssignCopiesEverythingButOwnerAndWorkBitmap) {
    font.SetQuality(2);
    mask().RenderText(u"Copy");
    mask().ScanLine(0)[mask().Width()] = 0x5A;  // padding travels too
    TIAFont other(nullptr, nullptr);
    TIAMask& copy = other.Mask();
    copy.Assign(mask());
    EXPECT_EQ(copy.Quality(), 2);
    EXPECT_EQ(copy.Factor(), 2);
    EXPECT_EQ(copy.Width(), mask().Width());
    EXPECT_EQ(copy.Height(), mask().Height());
    EXPECT_EQ(copy.Stride(), mask().Stride());
    EXPECT_EQ(copy.WorkStride(), mask().WorkStride());
    EXPECT_EQ(copy.Font(), &other);
    EXPECT_FALSE(copy.HasWorkBitmap());
    ASSERT_NE(copy.Data(), mask().Data());
    EXPECT_EQ(0, std::memcmp(copy.Data(), mask().Data(), mask().DataSize()));
    mask().ScanLine(0)[0] ^= 0xFF;
    EXPECT_NE(copy.ScanLine(0)[0], mask().ScanLine(0)[0]);
}

TEST_F(MaskTest, NoCanvasMeasuresNothingAndKeepsTheMask) {
    TIAFont lonely(nullptr, nullptr);
    TSize size{9, 9};
    lonely.TextExtent(u"abc", size);
    EXPECT_EQ(size, (TSize{0, 0}));
    lonely.Mask().Assign(mask());
    mask().RenderText(u"abc");
    lonely.Mask().Assign(mask());
    const uint8_t* before = lonely.Mask().Data();
    lonely.Mask().RenderText(u"other");
    EXPECT_EQ(lonely.Mask().Data(), before);
    EXPECT_EQ(lonely.Mask().Width(), mask().Width());
}

TEST_F(MaskTest, UnreasonableSizesAreRefusedBeforeAllocating) {
    mask().RenderText(u"keep");
    const int w = mask().Width();
    EXPECT_THROW(mask().RenderTextAt(u"x", {-1, 4}, {0, 0}), EMaskSizeError);
    EXPECT_THROW(mask().RenderTextAt(u"x", {INT32_MAX, INT32_MAX}, {0, 0}), EMaskSizeError);
    EXPECT_EQ(mask().Width(), w);
    EXPECT_NO_THROW(mask().ScanLine(mask().Height() - 1));
    mask().RenderText(u"again");
    EXPECT_FALSE(mask().HasWorkBitmap());
}

TEST_F(MaskTest, SurrogatePairAndCyrillicGreekRender) {
    mask().RenderText(u"Привет Καλημέρα");
    EXPECT_GT(Coverage(), 0);
    // One pair of code units measures as one character for the italic
    // allowance's average, but shapes to one glyph.
    canvas.font.name = "DejaVu Sans";
    TSize one, pair;
    font.TextExtent(u"A", one);
    font.TextExtent(u"\U0001D400", pair);
    EXPECT_GT(pair.cx, 0);
    EXPECT_LT(pair.cx, one.cx * 2);
}

}  // namespace
}  // namespace dorvane::effects
