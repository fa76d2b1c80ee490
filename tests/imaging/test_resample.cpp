/*
 * Runs Resample over small pictures whose right result can be worked out beforehand, and compares
 * bytes, sizes and formats. Make paints a 24-bit source from a function of the position, Resampled
 * applies one filter and flags a refusal, and At reads a channel back. Loops over all filter
 * numbers hold the rules shared by every filter, such as constant colour and the treatment of
 * alpha, while case tables pin down single filters. The last tests cover side lengths below one
 * and requests too large to serve.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imaging/resample.h"

namespace dorvane::imaging {
namespace {

// The filters that the enlarge-and-reduce round trip runs through. None and the two projections
// are not among them.
constexpr ResampleFilter kKernelFilters[] = {
    ResampleFilter::Triangle, ResampleFilter::Hermite,  ResampleFilter::Bell,
    ResampleFilter::BSpline,  ResampleFilter::Lanczos3, ResampleFilter::Mitchell,
    ResampleFilter::Nearest,  ResampleFilter::Linear,   ResampleFilter::FastLinear,
    ResampleFilter::Bilinear, ResampleFilter::Bicubic,
};
// The kernels without negative lobes: their results never leave the range of
// the samples they weigh.
constexpr ResampleFilter kPositiveFilters[] = {
    ResampleFilter::Triangle,   ResampleFilter::Hermite,  ResampleFilter::Bell,
    ResampleFilter::BSpline,    ResampleFilter::Nearest,  ResampleFilter::Linear,
    ResampleFilter::FastLinear, ResampleFilter::Bilinear,
};

// Gives the enum's number, which is what failure messages show to tell the filters apart.
std::string Name(ResampleFilter f) { return "filter " + std::to_string(static_cast<int>(f)); }

// A 24-bit picture whose blue, green and red are given per pixel.
Bitmap Make(int w, int h, const std::function<uint32_t(int, int)>& bgr) {
    Bitmap b;
    // EXPECT_ rather than ASSERT_, because ASSERT_ returns without a value and so does not compile
    // in a function that returns a Bitmap.
    EXPECT_TRUE(b.Allocate(w, h, PixelFormat::Bgr24));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The function returns 0xRRGGBB while the row stores blue first: 0x2A90D7 becomes the
            // bytes D7, 90, 2A. The shift binds tighter than the mask, so c >> 8 & 0xFF is the
            // green byte.
            const uint32_t c = bgr(x, y);
            uint8_t* p = b.row(y) + 3 * x;
            p[0] = c & 0xFF;
            p[1] = c >> 8 & 0xFF;
            p[2] = c >> 16 & 0xFF;
        }
    return b;
}

// Channel 0 is blue, 1 green and 2 red. The step of 3 bytes fits Bgr24 alone, and the position is
// not checked, so callers compare the size first where it could differ.
uint8_t At(const Bitmap& b, int x, int y, int channel = 0) { return b.row(y)[3 * x + channel]; }

Bitmap Resampled(const Bitmap& src, int w, int h, ResampleFilter f) {
    Bitmap out;
    EXPECT_TRUE(Resample(src, w, h, f, out)) << Name(f);
    return out;
}

TEST(Resample, ConstantPictureStaysExactlyConstant) {
    Bitmap src = Make(37, 23, [](int, int) { return 0x2A90D7u; });
    ASSERT_TRUE(src.AllocateAlpha(77));
    // From 37x23 these reduce both sides, shrink the width by a single pixel, keep the width while
    // enlarging the height, enlarge both, and squeeze everything into one pixel. The exact
    // comparison needs each pixel's weights to add up to one after rounding; a sum slightly off
    // would shift a channel by a level.
    const struct { int w, h; } sizes[] = {{5, 3}, {36, 23}, {37, 60}, {111, 70}, {1, 1}};
    for (int f = 0; f < kResampleFilterCount; ++f) {
        for (auto s : sizes) {
            Bitmap out = Resampled(src, s.w, s.h, static_cast<ResampleFilter>(f));
            ASSERT_EQ(out.width(), s.w);
            ASSERT_EQ(out.height(), s.h);
            ASSERT_TRUE(out.hasAlpha());
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x) {
                    ASSERT_EQ(At(out, x, y, 0), 0xD7) << f << " " << s.w << "x" << s.h;
                    ASSERT_EQ(At(out, x, y, 1), 0x90);
                    ASSERT_EQ(At(out, x, y, 2), 0x2A);
                    ASSERT_EQ(out.alphaRow(y)[x], 77);
                }
        }
    }
}

// Transparent pixels of any colour on the left, opaque or half-opaque blue
// on the right: wherever the result shows anything, it shows that blue and
// nothing of the colours under the transparent pixels, for every filter.
TEST(Resample, ColourUnderTransparentPixelsNeverShows) {
    for (const uint8_t opacity : {255, 160}) {
        // The shift leaves 24 bits of a product that changes from pixel to pixel, so the
        // transparent half holds scattered colours and a leak from it would upset the pure blue.
        Bitmap src = Make(40, 40, [](int x, int y) {
            return x < 20 ? 0xFF0000u ^ static_cast<uint32_t>(x * 977 + y * 131) * 2654435761u >> 8
                          : 0x0000FFu;
        });
        ASSERT_TRUE(src.AllocateAlpha(0));
        // The plane starts fully transparent; this gives columns 20 to 39 the opacity under test.
        for (int y = 0; y < 40; ++y) std::memset(src.alphaRow(y) + 20, opacity, 20);
        const struct { int w, h; } sizes[] = {{13, 13}, {40, 7}, {7, 40}, {97, 53}, {3, 2}};
        for (int f = 0; f < kResampleFilterCount; ++f) {
            for (auto size : sizes) {
                Bitmap out = Resampled(src, size.w, size.h, static_cast<ResampleFilter>(f));
                ASSERT_TRUE(out.hasAlpha());
                int shown = 0;
                for (int y = 0; y < size.h; ++y)
                    for (int x = 0; x < size.w; ++x) {
                        // With opacity 0 the colour bytes are not visible, so they are left
                        // unchecked.
                        if (out.alphaRow(y)[x] == 0) continue;
                        ++shown;
                        ASSERT_EQ(At(out, x, y, 0), 0xFF)
                            << Name(static_cast<ResampleFilter>(f)) << " " << size.w << "x"
                            << size.h << " at " << x << "," << y;
                        ASSERT_EQ(At(out, x, y, 1), 0);
                        ASSERT_EQ(At(out, x, y, 2), 0);
                    }
                // Without this, a result that was transparent throughout would skip every
                // comparison above and pass.
                EXPECT_GT(shown, 0);
            }
        }
    }
}

// The reported case: transparent red beside opaque blue, 40x40 to 13x13 with
// Lanczos3, gave (127, 0, 128) at half opacity on the edge; blue is right.
TEST(Resample, HalfOpaqueEdgeKeepsTheOpaqueColour) {
    Bitmap src = Make(40, 40, [](int x, int) { return x < 20 ? 0xFF0000u : 0x0000FFu; });
    ASSERT_TRUE(src.AllocateAlpha(0));
    for (int y = 0; y < 40; ++y) std::memset(src.alphaRow(y) + 20, 255, 20);
    Bitmap out = Resampled(src, 13, 13, ResampleFilter::Lanczos3);
    ASSERT_TRUE(out.hasAlpha());
    // Output pixel 6 has its centre at 6.5 * 40 / 13 = 20, exactly on the edge. The symmetric
    // kernel puts half its weight on each side, so the opacity is about 255 / 2, or 128 within two
    // levels.
    EXPECT_NEAR(out.alphaRow(6)[6], 128, 2);
    EXPECT_EQ(At(out, 6, 6, 0), 255);
    EXPECT_EQ(At(out, 6, 6, 1), 0);
    EXPECT_EQ(At(out, 6, 6, 2), 0);
}

// An alpha plane that is all opaque changes nothing of the colour, and one
// that is all transparent keeps the colour an alpha-less writer shows.
TEST(Resample, UniformOpacityGivesThePlainColourBytes) {
    // Mixing both coordinates gives noise in all three channels, so a difference of one level in
    // the weighing has many places to show.
    Bitmap plain = Make(37, 29, [](int x, int y) {
        return static_cast<uint32_t>(x * 2654435761u ^ y * 40503u * 97u) & 0xFFFFFFu;
    });
    for (const uint8_t opacity : {255, 0}) {
        Bitmap withAlpha;
        ASSERT_TRUE(plain.CloneTo(withAlpha));
        ASSERT_TRUE(withAlpha.AllocateAlpha(opacity));
        for (int f = 0; f < kResampleFilterCount; ++f) {
            // From 37x29: both sides reduced, the width alone enlarged, and both enlarged.
            for (auto [w, h] : {std::pair{11, 9}, std::pair{80, 29}, std::pair{50, 61}}) {
                const auto filter = static_cast<ResampleFilter>(f);
                Bitmap a = Resampled(plain, w, h, filter);
                Bitmap b = Resampled(withAlpha, w, h, filter);
                ASSERT_TRUE(b.hasAlpha());
                for (int y = 0; y < h; ++y) {
                    // Compares 3 * w bytes, the pixels alone, as the padding up to the stride has
                    // no defined content to rely on.
                    ASSERT_EQ(std::memcmp(a.row(y), b.row(y), 3 * static_cast<std::size_t>(w)), 0)
                        << Name(filter) << " " << w << "x" << h << " opacity " << int{opacity}
                        << " row " << y;
                    for (int x = 0; x < w; ++x) ASSERT_EQ(b.alphaRow(y)[x], opacity);
                }
            }
        }
    }
}

// Filter 11 is Catmull-Rom (the cubic with B = 0, C = 1/2): an impulse of
// 255 on 64, enlarged 2x and 3x, takes the kernel's own values, negative
// lobes included (worked out from the kernel by hand, rounded).
TEST(Resample, BicubicIsCatmullRom) {
    Bitmap src = Make(12, 1, [](int x, int) { return x == 5 ? 0xFFFFFFu : 0x404040u; });
    // At 2x, output pixel 10 has its centre at 5.25, a distance of 0.25 from the impulse at 5.5.
    // The kernel gives 0.867 there, and 64 + 191 * 0.867 rounds to 230. At distance 0.75 it gives
    // 0.227, hence 107, and at 1.25 it gives -0.070, hence 51, below the ground of 64.
    const struct {
        int factor;
        std::vector<int> values;  // from source pixel 3 to 7
    } cases[] = {
        {2, {64, 60, 51, 107, 230, 230, 107, 51, 60, 64}},
        {3, {64, 64, 57, 50, 64, 128, 213, 255, 213, 128, 64, 50, 57, 64, 64}},
    };
    for (const auto& c : cases) {
        Bitmap out = Resampled(src, 12 * c.factor, 1, ResampleFilter::Bicubic);
        for (std::size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(At(out, 3 * c.factor + static_cast<int>(i), 0), c.values[i])
                << c.factor << "x at " << 3 * c.factor + i;
    }
}

TEST(Resample, UpThenDownByTheSameFactorStaysClose) {
    // Smooth content: the blurring kernels are not meant to keep single-pixel detail.
    Bitmap src = Make(48, 32, [](int x, int y) {
        // The wave stays between 38 and 218, so clamping at 0 or 255 does not disturb the round
        // trip.
        const double v = 128 + 90 * std::sin(x / 7.0) * std::cos(y / 5.0);
        // Multiplying by 0x010101 copies the level into all three bytes; the picture is grey and
        // comparing one channel is enough.
        return static_cast<uint32_t>(std::lround(v)) * 0x010101u;
    });
    for (ResampleFilter f : kKernelFilters) {
        for (int factor : {2, 3}) {
            Bitmap up = Resampled(src, 48 * factor, 32 * factor, f);
            Bitmap back = Resampled(up, 48, 32, f);
            int worst = 0;
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 48; ++x)
                    worst = std::max(worst, std::abs(At(back, x, y) - At(src, x, y)));
            // BSpline and Bell smooth even where a sample sits right under the kernel's centre,
            // and two passes add up, so they are allowed 5 levels instead of 3.
            EXPECT_LE(worst, f == ResampleFilter::BSpline || f == ResampleFilter::Bell ? 5 : 3)
                << Name(f) << " factor " << factor;
        }
    }
}

TEST(Resample, StepEdgeClampsAndNeverWraps) {
    // A black-to-white edge at an odd place; the negative lobes overshoot and
    // must clamp at 0 and 255 rather than wrap to the other end.
    Bitmap step = Make(64, 4, [](int x, int) { return x < 29 ? 0u : 0xFFFFFFu; });
    // Levels 50 and 200 leave room on both sides, so a result outside the source's range stays
    // visible instead of being hidden by the clamp.
    Bitmap mid = Make(64, 4, [](int x, int) { return x < 29 ? 0x323232u : 0xC8C8C8u; });
    // Numbers 1 to 11 are the weighing kernels; 0 is None, and the projections come after them.
    for (int f = 1; f <= 11; ++f) {
        const auto filter = static_cast<ResampleFilter>(f);
        for (int w : {23, 64 * 3}) {
            Bitmap out = Resampled(step, w, 4, filter);
            // The edge in output pixels. For a width of 23 it lies at 10.42, so pixels up to 8
            // must be dark and those from 11 bright, while 9 and 10 may take any level. An
            // undershoot that wrapped would turn up as a bright pixel on the dark side.
            const double edge = 29.0 * w / 64;
            for (int x = 0; x < w; ++x) {
                const double centre = x + 0.5;
                if (centre < edge - 1) {
                    EXPECT_LT(At(out, x, 1), 128) << Name(filter) << " x " << x;
                }
                if (centre > edge + 1) {
                    EXPECT_GE(At(out, x, 1), 128) << Name(filter) << " x " << x;
                }
            }
        }
    }
    for (ResampleFilter f : kPositiveFilters) {
        for (int w : {23, 64 * 3}) {
            Bitmap out = Resampled(mid, w, 4, f);
            for (int x = 0; x < w; ++x) {
                EXPECT_GE(At(out, x, 2), 0x32) << Name(f);
                EXPECT_LE(At(out, x, 2), 0xC8) << Name(f);
            }
        }
    }
}

TEST(Resample, ProjectionsKeepAOnePixelLine) {
    // A one-pixel dark cross on light ground, and the same in negative.
    auto cross = [](bool dark) {
        return Make(400, 300, [dark](int x, int y) {
            const bool line = x == 123 || y == 77;
            // Comparing the two flags covers both pictures: with dark set the line is 0x10 on
            // 0xF0, without it the line is 0xF0 on 0x10.
            return line == dark ? 0x101010u : 0xF0F0F0u;
        });
    };
    struct Case {
        ResampleFilter filter;
        bool darkLine;
        bool kept;
    };
    // ProjectBW keeps dark lines and ProjectWB light ones; the last two cases check that each
    // drops the opposite kind and leaves plain ground.
    for (Case c :
         {Case{ResampleFilter::ProjectBW, true, true}, Case{ResampleFilter::ProjectWB, false, true},
          Case{ResampleFilter::ProjectWB, true, false},
          Case{ResampleFilter::ProjectBW, false, false}}) {
        // Both sizes: the row pass first, and the column pass first.
        for (auto [w, h] : {std::pair{40, 30}, std::pair{200, 30}}) {
            Bitmap out = Resampled(cross(c.darkLine), w, h, c.filter);
            const uint8_t line = c.darkLine ? 0x10 : 0xF0, ground = c.darkLine ? 0xF0 : 0x10;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // The integer division finds the output pixel that takes in the line: column
                    // 123 goes to 12 at width 40 and to 61 at 200, row 77 to 7. The factors are
                    // whole (10 and 2), so the line falls into a single output pixel on each axis.
                    const bool onLine = x == 123 * w / 400 || y == 77 * h / 300;
                    ASSERT_EQ(At(out, x, y), onLine && c.kept ? line : ground)
                        << Name(c.filter) << " " << w << "x" << h << " at " << x << "," << y;
                }
        }
    }
}

// A black-and-white picture with a palette (0 white, 1 black) and a dark
// one-pixel vertical line.
Bitmap BilevelLine(int w, int h, int lineX) {
    Bitmap b;
    EXPECT_TRUE(b.Allocate(w, h, PixelFormat::Bw1));
    b.palette() = {{255, 255, 255}, {0, 0, 0}};
    for (int y = 0; y < h; ++y) {
        std::memset(b.row(y), 0, b.stride());
        // The leftmost pixel is the highest bit: column 21 is byte 2, mask 0x80 >> 5 = 0x04. The
        // row must be cleared first, since this merely sets one bit.
        b.row(y)[lineX >> 3] |= static_cast<uint8_t>(0x80 >> (lineX & 7));
    }
    return b;
}

// Returns the palette index and not a colour; in BilevelLine pictures 1 means black.
bool Bit(const Bitmap& b, int x, int y) { return (b.row(y)[x >> 3] >> (7 - (x & 7))) & 1; }

TEST(Resample, FormatOfTheResultFollowsTheFilter) {
    Bitmap bw = BilevelLine(64, 16, 21);
    Bitmap pal;
    ASSERT_TRUE(pal.Allocate(8, 8, PixelFormat::Pal8));
    for (int y = 0; y < 8; ++y) std::memset(pal.row(y), 200, pal.stride());
    for (int f = 0; f < kResampleFilterCount; ++f) {
        const auto filter = static_cast<ResampleFilter>(f);
        // These three pick existing pixels instead of mixing them, so two colours suffice. For the
        // 8-bit palette picture further down, None alone keeps the format.
        const bool keepsBits = filter == ResampleFilter::None ||
                               filter == ResampleFilter::ProjectBW ||
                               filter == ResampleFilter::ProjectWB;
        Bitmap out = Resampled(bw, 16, 4, filter);
        EXPECT_EQ(out.format(), keepsBits ? PixelFormat::Bw1 : PixelFormat::Bgr24) << Name(filter);
        Bitmap p = Resampled(pal, 4, 4, filter);
        EXPECT_EQ(p.format(),
                  filter == ResampleFilter::None ? PixelFormat::Pal8 : PixelFormat::Bgr24);
        if (p.format() == PixelFormat::Pal8) {
            EXPECT_EQ(p.row(3)[3], 200);
            EXPECT_EQ(p.palette(), pal.palette());
        } else {
            // The test sets no palette of its own, so this rests on Allocate giving entry 200 a
            // blue value of 200.
            EXPECT_EQ(At(p, 3, 3), 200) << Name(filter);
        }
    }
    // The bilevel line survives its projection whatever its index is.
    Bitmap kept = Resampled(bw, 16, 4, ResampleFilter::ProjectBW);
    Bitmap gone = Resampled(bw, 16, 4, ResampleFilter::ProjectWB);
    for (int x = 0; x < 16; ++x) {
        EXPECT_EQ(Bit(kept, x, 2), x == 5) << x;
        EXPECT_FALSE(Bit(gone, x, 2)) << x;
    }
}

TEST(Resample, NoneTakesTruncatedDoubleRatioColumns) {
    // The ratio is a double and the product extended: 10 -> 30 gives
    // 3 x (1/3 as a double) = 0.99999999999999994..., so column 3 samples 0.
    struct Case {
        int from, to;
        std::vector<int> columns;
    };
    // Output column x takes source column x * from / to, cut to an integer without a half-pixel
    // offset: 10 to 4 gives 0, 2.5, 5 and 7.5, hence 0, 2, 5, 7.
    const Case cases[] = {
        {10, 4, {0, 2, 5, 7}},
        {3, 7, {0, 0, 0, 1, 1, 2, 2}},
        {10, 30, {0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4,
                  4, 5, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9}},
    };
    for (const Case& c : cases) {
        // Each pixel's blue value is its own column number, so the output tells directly which
        // column was sampled.
        Bitmap src = Make(c.from, 2, [](int x, int) { return static_cast<uint32_t>(x); });
        Bitmap out = Resampled(src, c.to, 2, ResampleFilter::None);
        std::vector<int> got;
        for (int x = 0; x < c.to; ++x) got.push_back(At(out, x, 1));
        EXPECT_EQ(got, c.columns) << c.from << " -> " << c.to;
    }
    Bitmap bw = BilevelLine(10, 3, 9);
    Bitmap out = Resampled(bw, 4, 3, ResampleFilter::None);
    for (int x = 0; x < 4; ++x) EXPECT_FALSE(Bit(out, x, 0)) << "column 9 is not sampled";
}

TEST(Resample, FilterSettingUsesTheLowByteAndFallsBackToNone) {
    struct Case {
        int32_t setting;
        ResampleFilter filter;
    };
    // 256 + 5 and -251 both have the low byte 5, which is Lanczos3. The low byte of -1 is 255,
    // beyond the last filter, and that of INT32_MIN is 0; both end at None.
    for (Case c : {Case{0, ResampleFilter::None}, Case{5, ResampleFilter::Lanczos3},
                   Case{13, ResampleFilter::ProjectWB}, Case{14, ResampleFilter::None},
                   Case{255, ResampleFilter::None}, Case{256 + 5, ResampleFilter::Lanczos3},
                   Case{-1, ResampleFilter::None}, Case{-251, ResampleFilter::Lanczos3},
                   Case{INT32_MIN, ResampleFilter::None}})
        EXPECT_EQ(FilterFromSetting(c.setting), c.filter) << c.setting;
}

TEST(Resample, SidesBelowOneKeepTheSourceLength) {
    Bitmap src = Make(40, 5, [](int x, int) { return static_cast<uint32_t>(x); });
    // Each side is decided by itself: the width becomes 8 while the height of 0 keeps 5. Negative
    // values count as below one too.
    Bitmap a = Resampled(src, 8, 0, ResampleFilter::Lanczos3);
    EXPECT_EQ(a.width(), 8);
    EXPECT_EQ(a.height(), 5);
    Bitmap b = Resampled(src, -3, 0, ResampleFilter::Nearest);
    EXPECT_EQ(b.width(), 40);
    EXPECT_EQ(b.height(), 5);
    Bitmap empty, out;
    // An empty source is no failure: the call succeeds and the result stays empty, whatever size
    // was asked for.
    EXPECT_TRUE(Resample(empty, 10, 10, ResampleFilter::Lanczos3, out));
    EXPECT_TRUE(out.empty());
}

TEST(Resample, AbsurdSizeIsRefusedBeforeAllocating) {
    Bitmap src = Make(4, 4, [](int, int) { return 0x123456u; });
    // Filled with a known colour so that the checks after each refusal can tell whether the old
    // result was touched.
    Bitmap out = Make(2, 2, [](int, int) { return 0x654321u; });
    for (auto [w, h] :
         {std::pair<int64_t, int64_t>{100000, 100000}, {int64_t{1} << 33, 2}, {30000, 20000}}) {
        // A width of 1 << 33 would become 0 if cut to 32 bits, and 0 means keeping the source's
        // width, so the limit has to be tested on the 64-bit value. 30000x20000 has ordinary sides
        // but 600 million pixels.
        EXPECT_FALSE(Resample(src, w, h, ResampleFilter::Lanczos3, out)) << w << "x" << h;
        ASSERT_EQ(out.width(), 2) << "the result is left as it was";
        EXPECT_EQ(At(out, 1, 1), 0x21);
    }
}

TEST(Resample, WeightTableOfAnExtremeReductionIsRefused) {
    // 12 million pixels into 2: Lanczos3 would need 72 million weights, the
    // narrower box 12 million.
    Bitmap line;
    ASSERT_TRUE(line.Allocate(12'000'000, 1, PixelFormat::Bgr24));
    std::memset(line.row(0), 90, line.stride());
    Bitmap out;
    // Each output pixel stands for 6 million source pixels. Lanczos3 reaches 3 of these units to
    // either side, so it needs 36 million weights per pixel, and twice that for both.
    EXPECT_FALSE(Resample(line, 2, 1, ResampleFilter::Lanczos3, out));
    // The same sizes pass with the narrower kernel, which shows that the limit is on the number of
    // weights and not on the ratio or the length of the line.
    ASSERT_TRUE(Resample(line, 2, 1, ResampleFilter::Nearest, out));
    EXPECT_EQ(At(out, 1, 0), 90);
}

}  // namespace
}  // namespace dorvane::imaging
