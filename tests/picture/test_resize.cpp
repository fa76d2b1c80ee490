#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "picture/extended.h"
#include "picture/picture.h"

namespace dorvane::picture {
namespace {

struct PlanCase {
    int32_t srcW, srcH, W, H, type;
    bool swap;
    int64_t newW, newH;
    int32_t boxW, boxH;
};

TEST(PlanResize, SizesOfEveryType) {
    const PlanCase cases[] = {
        // exact: the aspect ratio is not kept
        {100, 50, 640, 480, 0, false, 640, 480, 640, 480},
        // by height: the two-step quotient decides the last pixel
        {800, 100, 640, 193, 1, false, 1543, 193, 640, 193},
        {1200, 100, 640, 76, 1, false, 912, 76, 640, 76},
        {1000, 500, 640, 250, 1, false, 500, 250, 640, 250},
        {4000, 100, 640, 480, 1, false, 19200, 480, 640, 480},  // wider than W
        // by width
        {800, 600, 640, 480, 2, false, 640, 480, 640, 480},
        {100, 800, 193, 480, 2, false, 193, 1543, 193, 480},
        // fit: a tie binds the height
        {1600, 1200, 640, 480, 3, false, 640, 480, 640, 480},
        {1200, 1600, 640, 480, 3, false, 360, 480, 640, 480},
        {1200, 1600, 640, 480, 3, true, 480, 640, 480, 640},
        {1600, 1200, 480, 640, 3, true, 640, 480, 640, 480},
        {1600, 1200, 480, 640, 3, false, 480, 360, 480, 640},
        {4000, 5, 640, 480, 3, false, 640, 0, 640, 480},
        {500, 500, 640, 480, 3, true, 480, 480, 640, 480},    // square picture: no swap
        {1200, 1600, 500, 500, 3, true, 375, 500, 500, 500},  // square box: no swap
        // -4..-1 fit; anything else keeps the size
        {1200, 1600, 640, 480, -1, false, 360, 480, 640, 480},
        {1200, 1600, 640, 480, -4, false, 360, 480, 640, 480},
        {1200, 1600, 640, 480, -5, false, 1200, 1600, 640, 480},
        {1200, 1600, 640, 480, 4, false, 1200, 1600, 640, 480},
        {1200, 1600, 640, 480, 7, false, 1200, 1600, 640, 480},
    };
    for (const PlanCase& c : cases) {
        const ResizePlan p = PlanResize(c.srcW, c.srcH, c.W, c.H, c.type, c.swap);
        EXPECT_EQ(p.newWidth, c.newW) << c.srcW << "x" << c.srcH << " type " << c.type;
        EXPECT_EQ(p.newHeight, c.newH) << c.srcW << "x" << c.srcH << " type " << c.type;
        EXPECT_EQ(p.boxWidth, c.boxW) << c.srcW << "x" << c.srcH << " type " << c.type;
        EXPECT_EQ(p.boxHeight, c.boxH) << c.srcW << "x" << c.srcH << " type " << c.type;
    }
}

// The sizes come from quotients rounded to 64 significant bits; where long
// double is the x87's own (x86), the emulation must agree with it exactly,
// at the rounding edges and anywhere else.
TEST(PlanResize, ExtendedQuotientsRoundAsTheX87Does) {
    namespace ex = extended;
    EXPECT_EQ(ex::Trunc(ex::Quotient(800, ex::Quotient(100, 193))), 1543);
    EXPECT_EQ(ex::Trunc(ex::Quotient(7, 7)), 1);
    EXPECT_EQ(ex::Trunc(ex::Quotient(1, 3)), 0);
    if (std::numeric_limits<long double>::digits != 64)
        GTEST_SKIP() << "long double is not the x87's extended format here";
    std::mt19937_64 rng(7);
    for (const int64_t range : {int64_t{50}, int64_t{5000}, int64_t{1} << 31}) {
        std::uniform_int_distribution<int64_t> value(1, range - 1);
        for (int i = 0; i < 200000; ++i) {
            const int64_t a = value(rng), b = value(rng), c = value(rng), d = value(rng);
            const long double inner = static_cast<long double>(b) / static_cast<long double>(c);
            ASSERT_EQ(ex::Trunc(ex::Quotient(a, ex::Quotient(b, c))),
                      static_cast<int64_t>(std::trunc(static_cast<long double>(a) / inner)))
                << a << " / (" << b << " / " << c << ")";
            ASSERT_EQ(ex::AtLeast(ex::Quotient(b, c), ex::Quotient(a, d)),
                      inner >= static_cast<long double>(a) / static_cast<long double>(d))
                << b << "/" << c << " >= " << a << "/" << d;
        }
    }
}

imaging::Bitmap Solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
    imaging::Bitmap bm;
    EXPECT_TRUE(bm.Allocate(w, h, imaging::PixelFormat::Bgr24));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = bm.row(y) + 3 * x;
            p[0] = b, p[1] = g, p[2] = r;
        }
    return bm;
}

uint32_t Bgr(const imaging::Bitmap& b, int x, int y) {
    const uint8_t* p = b.row(y) + 3 * x;
    return p[0] | p[1] << 8 | p[2] << 16;
}

TEST(ResizePicture, FillCanvasPlacesThePictureByTheComputedSize) {
    struct Case {
        int srcW, srcH, type;
        bool fill;
        uint32_t fillColor;
        int outW, outH;
        int left, top, width, height;  // where the picture lies
    };
    const uint32_t kPicture = 0x203040;  // as blue | green << 8 | red << 16
    const Case cases[] = {
        // 1200x1600 into 640x480: 360x480 at (140, 0), red fill (0x00BBGGRR 0x0000FF)
        {1200, 1600, 3, true, 0x0000FF, 640, 480, 140, 0, 360, 480},
        {1200, 1600, 3, false, 0, 360, 480, 0, 0, 360, 480},
        // type 7 keeps the size: narrower than the box -> centred at the top
        {100, 50, 7, true, 0x0000FF, 640, 480, 270, 0, 100, 50},
        // only the height is smaller -> vertically centred at the left
        {640, 50, 7, true, 0x0000FF, 640, 480, 0, 215, 640, 50},
        // exact size never fills
        {100, 50, 0, true, 0x0000FF, 640, 480, 0, 0, 640, 480},
        // a system colour (window background) resolves to white
        {1600, 100, 3, true, 0x80000005, 640, 480, 0, 220, 640, 40},
    };
    for (const Case& c : cases) {
        imaging::Bitmap pic = Solid(c.srcW, c.srcH, 0x40, 0x30, 0x20);
        ASSERT_TRUE(pic.AllocateAlpha(200));
        ASSERT_TRUE(ResizePicture(pic, {640, 480, c.type, 5, false, c.fill, c.fillColor}));
        ASSERT_EQ(pic.width(), c.outW);
        ASSERT_EQ(pic.height(), c.outH);
        const bool filled = c.outW != c.width || c.outH != c.height;
        EXPECT_EQ(pic.hasAlpha(), !filled) << "a letterbox has no alpha";
        const uint32_t fill = (c.fillColor & 0x80000000u)
                                  ? 0xFFFFFF
                                  : ((c.fillColor & 0xFF) << 16) | (c.fillColor & 0xFF00) |
                                        (c.fillColor >> 16 & 0xFF);
        for (int y = 0; y < c.outH; ++y)
            for (int x = 0; x < c.outW; ++x) {
                const bool inside =
                    x >= c.left && x < c.left + c.width && y >= c.top && y < c.top + c.height;
                ASSERT_EQ(Bgr(pic, x, y), inside ? kPicture : fill)
                    << c.srcW << "x" << c.srcH << " at " << x << "," << y;
            }
    }
}

TEST(ResizePicture, RefusedSizesLeaveThePictureUntouched) {
    struct Case {
        int32_t W, H, type;
        bool fill;
    };
    for (Case c : {Case{1, 480, 3, false}, Case{640, 1, 3, false}, Case{-5, 480, 0, false},
                   Case{100000, 100000, 0, false}, Case{100000, 100000, 3, true},
                   Case{30000, 20000, 7, true}}) {
        imaging::Bitmap pic = Solid(8, 6, 1, 2, 3);
        EXPECT_FALSE(ResizePicture(pic, {c.W, c.H, c.type, 7, false, c.fill, 0}))
            << c.W << "x" << c.H;
        EXPECT_EQ(pic.width(), 8);
        EXPECT_EQ(pic.height(), 6);
        EXPECT_EQ(Bgr(pic, 7, 5), 0x030201u);
    }
}

TEST(ResizePicture, FilterOutsideTheTableSamplesLikeNone) {
    // Column x of the source holds value x; None keeps whole columns.
    imaging::Bitmap pic;
    ASSERT_TRUE(pic.Allocate(10, 2, imaging::PixelFormat::Bgr24));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 10; ++x) std::memset(pic.row(y) + 3 * x, x * 20, 3);
    ASSERT_TRUE(ResizePicture(pic, {4, 2, 0, 14 + 256 * 3}));
    for (int x = 0; x < 4; ++x) EXPECT_EQ(pic.row(1)[3 * x], (std::array{0, 2, 5, 7}[x]) * 20);
}

}  // namespace
}  // namespace dorvane::picture
