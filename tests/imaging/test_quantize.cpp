// Colour reduction: exact palettes where the picture allows, the colour limit,
// error diffusion that keeps the local mean, the ordered black-and-white
// dither, determinism and the alpha plane.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "imaging/quantize.h"

namespace dorvane::imaging {
namespace {

struct Bgr {
    int b, g, r;
};

// A smooth, photo-like picture: two gradients and a slow ripple.
Bitmap PhotoLike(int w, int h) {
    Bitmap bm;
    EXPECT_TRUE(bm.Allocate(w, h, PixelFormat::Bgr24));
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bm.row(y);
        for (int x = 0; x < w; ++x, p += 3) {
            const double ripple = 40 * std::sin(x * 0.05) * std::cos(y * 0.07);
            p[0] = static_cast<uint8_t>(std::clamp(255.0 * y / h * 0.8 + ripple + 20, 0.0, 255.0));
            p[1] = static_cast<uint8_t>(std::clamp(255.0 * (x + y) / (w + h) + ripple, 0.0, 255.0));
            p[2] = static_cast<uint8_t>(std::clamp(255.0 * x / w, 0.0, 255.0));
        }
    }
    return bm;
}

Bgr PixelOf(const Bitmap& bm, int x, int y) {
    const uint8_t* s = bm.row(y);
    if (bm.format() == PixelFormat::Bgr24) return {s[3 * x], s[3 * x + 1], s[3 * x + 2]};
    const int i = bm.format() == PixelFormat::Bw1 ? (s[x >> 3] >> (7 - (x & 7))) & 1 : s[x];
    const PaletteEntry& e = bm.palette()[static_cast<std::size_t>(i)];
    return {e.b, e.g, e.r};
}

bool SamePixels(const Bitmap& a, const Bitmap& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const Bgr p = PixelOf(a, x, y), q = PixelOf(b, x, y);
            if (p.b != q.b || p.g != q.g || p.r != q.r) return false;
        }
    return true;
}

int CountColours(const Bitmap& bm) {
    std::set<int> seen;
    for (int y = 0; y < bm.height(); ++y)
        for (int x = 0; x < bm.width(); ++x) {
            const Bgr p = PixelOf(bm, x, y);
            seen.insert(p.r << 16 | p.g << 8 | p.b);
        }
    return static_cast<int>(seen.size());
}

// A picture of `colours` distinct colours in stripes, in the given format.
Bitmap Stripes(int colours, PixelFormat format) {
    Bitmap bm;
    EXPECT_TRUE(bm.Allocate(37, 11, format));
    if (format == PixelFormat::Bw1) {
        bm.palette() = {{10, 20, 30}, {200, 210, 220}};
        for (int y = 0; y < 11; ++y)
            for (std::size_t i = 0; i < bm.stride(); ++i) bm.row(y)[i] = y & 1 ? 0xA5 : 0x3C;
        return bm;
    }
    if (format == PixelFormat::Pal8)
        for (int i = 0; i < 256; ++i)  // a full palette, only `colours` entries used
            bm.palette()[i] = {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13)};
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 37; ++x) {
            const int c = (y * 37 + x) % colours;
            if (format == PixelFormat::Pal8) {
                bm.row(y)[x] = static_cast<uint8_t>(c * 5 % 256);
            } else {
                uint8_t* p = bm.row(y) + 3 * x;
                p[0] = static_cast<uint8_t>(c * 37);
                p[1] = static_cast<uint8_t>(c * 11 + 3);
                p[2] = static_cast<uint8_t>(255 - c);
            }
        }
    return bm;
}

TEST(ReduceColors, PictureWithFewColoursKeepsThemExactly) {
    struct Case {
        int colours;
        PixelFormat format;
        int limit;
    };
    for (Case c : {Case{3, PixelFormat::Bgr24, 4}, Case{16, PixelFormat::Bgr24, 16},
                   Case{256, PixelFormat::Bgr24, 256}, Case{5, PixelFormat::Pal8, 16},
                   Case{2, PixelFormat::Bw1, 2}, Case{1, PixelFormat::Bgr24, 2}}) {
        SCOPED_TRACE(c.colours);
        Bitmap original = Stripes(c.colours, c.format);
        Bitmap bm;
        ASSERT_TRUE(original.CloneTo(bm));
        ASSERT_TRUE(ReduceColors(bm, c.limit));
        EXPECT_EQ(bm.format(), PixelFormat::Pal8);
        EXPECT_EQ(bm.palette().size(), static_cast<std::size_t>(c.colours));
        EXPECT_TRUE(SamePixels(original, bm));
    }
}

TEST(ReduceColors, ColourLimitHoldsOnAPhotoLikePicture) {
    const Bitmap original = PhotoLike(200, 150);
    ASSERT_GT(CountColours(original), 256);
    for (int limit : {2, 4, 16, 64, 256}) {
        Bitmap bm;
        ASSERT_TRUE(original.CloneTo(bm));
        ASSERT_TRUE(ReduceColors(bm, limit));
        EXPECT_EQ(bm.format(), PixelFormat::Pal8);
        EXPECT_LE(bm.palette().size(), static_cast<std::size_t>(limit));
        // A photo has the variance to fill every entry.
        EXPECT_EQ(bm.palette().size(), static_cast<std::size_t>(limit));
        for (int y = 0; y < bm.height(); ++y)
            for (int x = 0; x < bm.width(); ++x)
                ASSERT_LT(bm.row(y)[x], bm.palette().size()) << limit;
    }
}

// With 256 colours the dither keeps each 64x64 region's mean colour within two
// levels; with fewer the picture's corners lie outside the palette's reach
// and error leaks between neighbours, so the whole picture's mean is what holds.
TEST(ReduceColors, ErrorDiffusionKeepsTheMeanOfEachRegion) {
    constexpr int kW = 256, kH = 192;
    const Bitmap original = PhotoLike(kW, kH);
    struct Case {
        int limit, blockW, blockH;
    };
    for (Case c : {Case{256, 64, 64}, Case{64, kW, kH}, Case{16, kW, kH}, Case{4, kW, kH}}) {
        Bitmap bm;
        ASSERT_TRUE(original.CloneTo(bm));
        ASSERT_TRUE(ReduceColors(bm, c.limit));
        for (int by = 0; by < kH; by += c.blockH)
            for (int bx = 0; bx < kW; bx += c.blockW) {
                double before[3] = {}, after[3] = {};
                for (int y = by; y < by + c.blockH; ++y)
                    for (int x = bx; x < bx + c.blockW; ++x) {
                        const Bgr p = PixelOf(original, x, y), q = PixelOf(bm, x, y);
                        before[0] += p.b, before[1] += p.g, before[2] += p.r;
                        after[0] += q.b, after[1] += q.g, after[2] += q.r;
                    }
                const double n = c.blockW * c.blockH;
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(after[k] / n, before[k] / n, 2.0)
                        << "colours " << c.limit << " block " << bx << "," << by << " channel "
                        << k;
            }
    }
}

// Floyd-Steinberg as published, written out plainly: 7/16 of a pixel's error
// to the next pixel, 3/16, 5/16 and 1/16 to the three below (behind, under,
// ahead), rows in serpentine order, errors kept in sixteenths and rounded
// where they are used; the nearest palette entry by Euclidean distance.
std::vector<int> ReferenceDiffusion(const Bitmap& src, const std::vector<PaletteEntry>& pal) {
    const int w = src.width(), h = src.height();
    std::vector<int> err(static_cast<std::size_t>(w) * (h + 1) * 3, 0), out(w * h);
    auto e = [&](int x, int y, int c) -> int& { return err[(std::size_t(y) * w + x) * 3 + c]; };
    for (int y = 0; y < h; ++y) {
        const bool forward = y % 2 == 0;
        for (int i = 0; i < w; ++i) {
            const int x = forward ? i : w - 1 - i;
            const Bgr p = PixelOf(src, x, y);
            const int want[3] = {std::clamp(p.b + ((e(x, y, 0) + 8) >> 4), 0, 255),
                                 std::clamp(p.g + ((e(x, y, 1) + 8) >> 4), 0, 255),
                                 std::clamp(p.r + ((e(x, y, 2) + 8) >> 4), 0, 255)};
            int best = 0, bestDistance = 1 << 30;
            for (int k = 0; k < static_cast<int>(pal.size()); ++k) {
                const int db = want[0] - pal[k].b, dg = want[1] - pal[k].g, dr = want[2] - pal[k].r;
                const int d = db * db + dg * dg + dr * dr;
                if (d < bestDistance) best = k, bestDistance = d;
            }
            out[y * w + x] = best;
            const int q[3] = {want[0] - pal[best].b, want[1] - pal[best].g, want[2] - pal[best].r};
            const int ahead = forward ? x + 1 : x - 1, behind = forward ? x - 1 : x + 1;
            for (int c = 0; c < 3; ++c) {
                if (ahead >= 0 && ahead < w) e(ahead, y, c) += 7 * q[c];
                if (behind >= 0 && behind < w) e(behind, y + 1, c) += 3 * q[c];
                e(x, y + 1, c) += 5 * q[c];
                if (ahead >= 0 && ahead < w) e(ahead, y + 1, c) += q[c];
            }
        }
    }
    return out;
}

// The palette is the quantiser's; the pixels must be the published diffusion
// onto it, index for index (a weight moved elsewhere changes the pattern).
TEST(ReduceColors, ErrorDiffusionIsFloydSteinbergInSerpentineOrder) {
    for (int colours : {2, 3, 4, 5, 6, 8}) {
        const Bitmap original = PhotoLike(61, 23);
        Bitmap bm;
        ASSERT_TRUE(original.CloneTo(bm));
        ASSERT_TRUE(ReduceColors(bm, colours));
        ASSERT_EQ(bm.format(), PixelFormat::Pal8);
        const std::vector<int> want = ReferenceDiffusion(original, bm.palette());
        int differ = 0;
        for (int y = 0; y < bm.height(); ++y)
            for (int x = 0; x < bm.width(); ++x) differ += bm.row(y)[x] != want[y * bm.width() + x];
        EXPECT_EQ(differ, 0) << colours << " colours";
    }
}

TEST(ReduceColors, SamePictureGivesTheSameResult) {
    const Bitmap original = PhotoLike(120, 90);
    Bitmap a, b;
    ASSERT_TRUE(original.CloneTo(a));
    ASSERT_TRUE(original.CloneTo(b));
    ASSERT_TRUE(ReduceColors(a, 50));
    ASSERT_TRUE(ReduceColors(b, 50));
    EXPECT_EQ(a.palette(), b.palette());
    for (int y = 0; y < a.height(); ++y)
        ASSERT_TRUE(std::equal(a.row(y), a.row(y) + a.width(), b.row(y))) << y;
}

TEST(ReduceColors, EmptyPictureFails) {
    Bitmap bm;
    EXPECT_FALSE(ReduceColors(bm, 16));
    EXPECT_FALSE(ConvertToBlackWhite(bm));
}

// Fraction of white pixels of an 8x8 tile of one grey level; white where the
// luminance reaches the tile's threshold.
TEST(ConvertToBlackWhite, OrderedDitherOfConstantGrey) {
    struct Case {
        int level;
        int whites;  // of 64
    };
    for (Case c : {Case{0, 0}, Case{1, 0}, Case{64, 16}, Case{127, 32}, Case{128, 32},
                   Case{192, 48}, Case{254, 64}, Case{255, 64}}) {
        Bitmap bm;
        ASSERT_TRUE(bm.Allocate(16, 16, PixelFormat::Bgr24));
        for (int y = 0; y < 16; ++y) std::fill(bm.row(y), bm.row(y) + 48, c.level);
        ASSERT_TRUE(ConvertToBlackWhite(bm));
        ASSERT_EQ(bm.format(), PixelFormat::Bw1);
        EXPECT_EQ(bm.palette(), (std::vector<PaletteEntry>{{0, 0, 0}, {255, 255, 255}}));
        int whites = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const bool white = PixelOf(bm, x, y).r == 255;
                whites += white;
                // The pattern repeats every 8 pixels both ways.
                ASSERT_EQ(white, PixelOf(bm, x % 8, y % 8).r == 255);
                // Mid-grey is the regular chequer board.
                if (c.level == 128) {
                    ASSERT_EQ(white, (x + y) % 2 == 0) << x << "," << y;
                }
            }
        EXPECT_EQ(whites, c.whites * 4) << "level " << c.level;
    }
}

TEST(ConvertToBlackWhite, LuminanceWeightsAndPaletteSources) {
    // Pure green is brighter than pure red, and red than blue (Rec. 601):
    // 149.7, 76.2 and 29.1 of 255 give 37, 19 and 7 white pixels of 64.
    struct Case {
        uint8_t b, g, r;
        int whites;
    };
    for (Case c : {Case{0, 255, 0, 37}, Case{0, 0, 255, 19}, Case{255, 0, 0, 7}}) {
        Bitmap bm;
        ASSERT_TRUE(bm.Allocate(8, 8, PixelFormat::Pal8));
        bm.palette() = {{c.r, c.g, c.b}};
        for (int y = 0; y < 8; ++y) std::fill(bm.row(y), bm.row(y) + 8, 0);
        ASSERT_TRUE(ConvertToBlackWhite(bm));
        int whites = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) whites += PixelOf(bm, x, y).r == 255;
        EXPECT_EQ(whites, c.whites) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

TEST(ConvertToBlackWhite, BilevelPicturesOfOtherColoursAreConverted) {
    struct Case {
        std::vector<PaletteEntry> palette;
        int whitesOfIndex0, whitesOfIndex1;  // of 64
    };
    // White and black the other way round; then yellow (luminance 225.9) and navy (14.6).
    for (const Case& c :
         {Case{{{255, 255, 255}, {0, 0, 0}}, 64, 0}, Case{{{255, 255, 0}, {0, 0, 128}}, 56, 4}}) {
        Bitmap bm;
        ASSERT_TRUE(bm.Allocate(16, 8, PixelFormat::Bw1));
        bm.palette() = c.palette;
        for (int y = 0; y < 8; ++y) bm.row(y)[0] = 0x00, bm.row(y)[1] = 0xFF;  // left 0, right 1
        ASSERT_TRUE(ConvertToBlackWhite(bm));
        EXPECT_EQ(bm.palette(), (std::vector<PaletteEntry>{{0, 0, 0}, {255, 255, 255}}));
        int whites[2] = {0, 0};
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x) whites[x / 8] += PixelOf(bm, x, y).r == 255;
        EXPECT_EQ(whites[0], c.whitesOfIndex0);
        EXPECT_EQ(whites[1], c.whitesOfIndex1);
    }
}

TEST(ColourReduction, AlphaPlaneAndResolutionAreKept) {
    for (bool blackWhite : {false, true}) {
        Bitmap bm = PhotoLike(40, 30);
        ASSERT_TRUE(bm.AllocateAlpha());
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) bm.alphaRow(y)[x] = static_cast<uint8_t>(x * 5 + y);
        bm.dpiX = 300;
        bm.dpiY = 150;
        ASSERT_TRUE(blackWhite ? ConvertToBlackWhite(bm) : ReduceColors(bm, 8));
        ASSERT_TRUE(bm.hasAlpha());
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) ASSERT_EQ(bm.alphaRow(y)[x], x * 5 + y);
        EXPECT_EQ(bm.dpiX, 300);
        EXPECT_EQ(bm.dpiY, 150);
    }
}

}  // namespace
}  // namespace dorvane::imaging
