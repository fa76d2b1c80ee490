/*
 * Checks CutPicture, which crops or extends a picture to a given size with horizontal and vertical
 * alignment. Coordinates paints each pixel with its own position and Source reads that position
 * back, so after a cut every pixel tells where it came from or that it is black fill. Further
 * tests cover refused sizes, the alpha plane, and palette and bilevel pictures, where the fill
 * needs a black entry.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "picture/picture.h"

namespace dorvane::picture {
namespace {

// Each pixel's colour names its position; red's top bit keeps every pixel
// apart from the black fill.
imaging::Bitmap Coordinates(int w, int h) {
    // Each coordinate gets 11 bits, 8 in its own channel and 3 in red, so positions are unique up
    // to 2047. For (819, 700) blue is 51, green is 188 and red is 0x80 | 3 | 2 << 4 = 0xA3.
    imaging::Bitmap b;
    EXPECT_TRUE(b.Allocate(w, h, imaging::PixelFormat::Bgr24));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = b.row(y) + 3 * x;
            p[0] = x & 0xFF;
            p[1] = y & 0xFF;
            p[2] = static_cast<uint8_t>(0x80 | (x >> 8 & 7) | (y >> 8 & 7) << 4);
        }
    return b;
}

// The source position a pixel names, or (-1, -1) for black fill.
std::pair<int, int> Source(const imaging::Bitmap& b, int x, int y) {
    // Undoes the packing in Coordinates: blue 51, green 188 and red 0xA3 give 51 + 3 * 256 = 819
    // and 188 + 2 * 256 = 700.
    const uint8_t* p = b.row(y) + 3 * x;
    if (p[0] == 0 && p[1] == 0 && p[2] == 0) return {-1, -1};
    return {p[0] | (p[2] & 7) << 8, p[1] | (p[2] >> 4 & 7) << 8};
}

struct CutCase {
    // align takes 0, 1 or 2 for left, centre or right, and valign the same for top, centre or
    // bottom. Only the low byte counts, and other values fall back to 0.
    int oldW, oldH, W, H, align, valign;
    int srcX, dstX, srcY, dstY;  // first kept source column/row and where it lands
};

TEST(CutPicture, EveryPixelComesFromTheAlignedPlace) {
    const CutCase cases[] = {
        {1000, 800, 640, 480, 1, 2, 180, 0, 320, 0},  // cut centre / bottom
        {1000, 800, 1200, 480, 1, 0, 0, 100, 0, 0},   // extend centre, cut top
        {101, 10, 50, 10, 1, 0, 25, 0, 0, 0},         // odd cut, centre: 25..74
        {50, 10, 101, 10, 1, 0, 0, 25, 0, 0},         // odd extend, centre: at 25
        {50, 30, 40, 60, 2, 2, 10, 0, 0, 30},         // right cut, bottom extend
        {50, 30, 80, 20, 0, 1, 0, 0, 5, 0},           // left extend, centre cut
        {50, 30, 40, 20, 3, -2, 0, 0, 0, 0},          // 3 and -2 are left / top
        {50, 30, 40, 20, 257, -254, 5, 0, 10, 0},     // bytes 1 and 2: centre, bottom
    };
    for (const CutCase& c : cases) {
        imaging::Bitmap pic = Coordinates(c.oldW, c.oldH);
        ASSERT_TRUE(CutPicture(pic, {c.W, c.H, c.align, c.valign}));
        ASSERT_EQ(pic.width(), c.W);
        ASSERT_EQ(pic.height(), c.H);
        // Along each axis the smaller of the two sizes survives. Going from 1000 to 1200 wide
        // keeps all 1000 columns, which land at 100 to 1099, with 100 black columns on either
        // side.
        const int keptW = std::min(c.W, c.oldW), keptH = std::min(c.H, c.oldH);
        for (int y = 0; y < c.H; ++y)
            for (int x = 0; x < c.W; ++x) {
                const bool inside =
                    x >= c.dstX && x < c.dstX + keptW && y >= c.dstY && y < c.dstY + keptH;
                // The offset inside the kept block is added to the first source column. In the
                // first case x = 0 must show column 180, since (1000 - 640) / 2 = 180.
                const std::pair<int, int> expected =
                    inside ? std::pair{x - c.dstX + c.srcX, y - c.dstY + c.srcY}
                           : std::pair{-1, -1};
                ASSERT_EQ(Source(pic, x, y), expected) << c.oldW << "x" << c.oldH << " -> " << c.W
                                                       << "x" << c.H << " at " << x << "," << y;
            }
    }
}

// Asking for the present size succeeds without a change. A side of 1 or a canvas of 50000x50000 is
// refused, and the picture must then still have its old size and pixels; the last pixel, (19, 9),
// stands for the rest.
TEST(CutPicture, SameSizeAndRefusedSizesKeepThePicture) {
    struct Case {
        int W, H;
        bool ok;
    };
    for (Case c :
         {Case{20, 10, true}, Case{1, 10, false}, Case{20, 1, false}, Case{50000, 50000, false}}) {
        imaging::Bitmap pic = Coordinates(20, 10);
        EXPECT_EQ(static_cast<bool>(CutPicture(pic, {c.W, c.H, 1, 1})), c.ok) << c.W << "x" << c.H;
        ASSERT_EQ(pic.width(), 20);
        ASSERT_EQ(pic.height(), 10);
        EXPECT_EQ(Source(pic, 19, 9), (std::pair{19, 9}));
    }
}

TEST(CutPicture, AlphaIsCutAndNewAreaIsOpaque) {
    imaging::Bitmap pic = Coordinates(10, 4);
    ASSERT_TRUE(pic.AllocateAlpha(0));
    // The values run from 0 to 93, so a kept pixel can never be mistaken for the 255 of the new
    // area.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 10; ++x) pic.alphaRow(y)[x] = static_cast<uint8_t>(x * 10 + y);
    ASSERT_TRUE(CutPicture(pic, {6, 8, 2, 1}));  // columns 4..9, rows placed at 2
    ASSERT_TRUE(pic.hasAlpha());
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 6; ++x) {
            const bool inside = y >= 2 && y < 6;
            // Column 0 of row 2 comes from column 4 of row 0 and must hold 40.
            EXPECT_EQ(pic.alphaRow(y)[x], inside ? (x + 4) * 10 + (y - 2) : 255) << x << "," << y;
        }
}

TEST(CutPicture, PaletteAndBilevelPicturesKeepTheirFormatWithBlackFill) {
    // A palette without black gains it; a two-colour palette without black has
    // no room, so the canvas becomes 24-bit.
    struct Case {
        // The two middle cases hold black at index 1 and at index 0, so the fill has to look up
        // black's index and not assume one.
        imaging::PixelFormat format;
        std::vector<imaging::PaletteEntry> palette;
        imaging::PixelFormat result;
    };
    const Case cases[] = {
        {imaging::PixelFormat::Pal8, {{10, 20, 30}, {40, 50, 60}}, imaging::PixelFormat::Pal8},
        {imaging::PixelFormat::Bw1, {{255, 255, 255}, {0, 0, 0}}, imaging::PixelFormat::Bw1},
        {imaging::PixelFormat::Bw1, {{0, 0, 0}, {255, 255, 255}}, imaging::PixelFormat::Bw1},
        {imaging::PixelFormat::Bw1, {{255, 255, 255}, {0, 0, 255}}, imaging::PixelFormat::Bgr24},
    };
    for (const Case& c : cases) {
        imaging::Bitmap pic;
        ASSERT_TRUE(pic.Allocate(12, 3, c.format));
        pic.palette() = c.palette;
        // Index 1 in column 0 and 11, index 0 elsewhere.
        for (int y = 0; y < 3; ++y) {
            // Clearing the whole stride sets every pixel to index 0, padding included, before the
            // two marked columns are written.
            std::memset(pic.row(y), 0, pic.stride());
            if (c.format == imaging::PixelFormat::Pal8) {
                pic.row(y)[0] = pic.row(y)[11] = 1;
            } else {
                // The leftmost pixel is the top bit, so column 0 is 0x80 in byte 0, and column 11
                // is bit 7 - 3 = 4 of byte 1, which is 0x10.
                pic.row(y)[0] = 0x80;
                pic.row(y)[1] = 0x10;
            }
        }
        ASSERT_TRUE(CutPicture(pic, {20, 3, 1, 0}));  // placed at column 4
        ASSERT_EQ(pic.format(), c.result);
        // Reads column x of the middle row as a colour, whatever format the cut left behind, so
        // one expectation serves all the cases. Bgr24 stores blue first, hence the reversed order.
        auto colour = [&](int x) {
            if (pic.format() == imaging::PixelFormat::Bgr24) {
                const uint8_t* p = pic.row(1) + 3 * x;
                return imaging::PaletteEntry{p[2], p[1], p[0]};
            }
            const unsigned idx = pic.format() == imaging::PixelFormat::Pal8
                                     ? pic.row(1)[x]
                                     : (pic.row(1)[x >> 3] >> (7 - (x & 7))) & 1u;
            return imaging::PaletteLookup(pic)[idx];
        };
        for (int x = 0; x < 20; ++x) {
            // The 12 old columns land at 4 to 15, as (20 - 12) / 2 = 4. The marked columns 0 and
            // 11 are therefore at 4 and 15.
            const imaging::PaletteEntry want = x < 4 || x >= 16    ? imaging::PaletteEntry{0, 0, 0}
                                               : x == 4 || x == 15 ? c.palette[1]
                                                                   : c.palette[0];
            EXPECT_EQ(colour(x), want) << "column " << x;
        }
    }
}

}  // namespace
}  // namespace dorvane::picture
