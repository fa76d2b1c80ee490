/*
 * Checks WriteWmf from three sides. The first test walks the written bytes field by field and
 * reads the embedded bitmap back through ReadBmp, the second lets libwmf render the file and
 * compares colours, and the third expects a picture too wide for the format to fail. W, D and
 * Records do the parsing, so the structure is checked without a WMF reader.
 */
#include <gtest/gtest.h>

#include "own_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

// The low byte comes first: 0x43 0x0F reads as 0x0F43. Nothing checks the range, so the caller
// must keep at + 1 inside b.
uint16_t W(const Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t D(const Bytes& b, std::size_t at) {
    return W(b, at) | static_cast<uint32_t>(W(b, at + 2)) << 16;
}

// The metafile's records as (function, offset of its parameters); fails the
// test when a size does not add up.
std::vector<std::pair<uint16_t, std::size_t>> Records(const Bytes& b) {
    std::vector<std::pair<uint16_t, std::size_t>> out;
    // Records start at byte 40, after the 22-byte placeable header and the 18-byte metafile
    // header.
    std::size_t at = 22 + 18;
    while (at + 6 <= b.size()) {
        const uint32_t words = D(b, at);
        const uint16_t function = W(b, at + 4);
        EXPECT_GE(words, 3u);
        // A record's size counts its own two words and the function word, so 3 is the least.
        // Without this break a size of 0 would never advance and the loop would not end.
        if (words < 3) break;
        out.push_back({function, at + 6});
        at += 2 * std::size_t{words};
        if (function == 0) break;
    }
    // Fails both when bytes follow the end record and when the last record claims more than the
    // file holds.
    EXPECT_EQ(at, b.size());
    return out;
}

TEST(Wmf, PlaceableMetafileWithOneStretchedBitmap) {
    struct Case {
        const char* name;
        PixelFormat format;
        unsigned bits;
    };
    const Case cases[] = {{"colour", PixelFormat::Bgr24, 24},
                          {"palette", PixelFormat::Pal8, 8},
                          {"bilevel", PixelFormat::Bw1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture p = PictureOf(Pattern(c.format));
        p.bitmap.dpiX = p.bitmap.dpiY = 150;
        const Bytes b = WriteWith(WriteWmf, p);
        ASSERT_GT(b.size(), 40u);
        EXPECT_EQ(D(b, 0), 0x9AC6CDD7u);
        EXPECT_EQ(W(b, 10), 37);   // right
        EXPECT_EQ(W(b, 12), 23);   // bottom
        EXPECT_EQ(W(b, 14), 150);  // units per inch
        // The checksum at offset 20 is the XOR of the ten words before it, offsets 0 to 18.
        uint16_t sum = 0;
        for (int i = 0; i < 10; ++i) sum ^= W(b, 2 * i);
        EXPECT_EQ(W(b, 20), sum);
        EXPECT_EQ(W(b, 22), 1);
        EXPECT_EQ(W(b, 24), 9);
        // The stored size leaves out the 22-byte placeable header, which is not part of the
        // metafile proper.
        EXPECT_EQ(2 * std::size_t{D(b, 28)}, b.size() - 22);  // size in words

        const auto records = Records(b);
        // This has to stop the test on failure, since the lines below index records 0 to 3.
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[0].first, 0x020B);
        EXPECT_EQ(records[1].first, 0x020C);
        // WMF stores parameters in reverse order, so the height comes before the width.
        EXPECT_EQ(W(b, records[1].second), 23);
        EXPECT_EQ(W(b, records[1].second + 2), 37);
        ASSERT_EQ(records[2].first, 0x0F43);
        const std::size_t r = records[2].second;
        EXPECT_EQ(D(b, r), 0x00CC0020u);  // SRCCOPY
        EXPECT_EQ(W(b, r + 6), 23);       // source height, width
        EXPECT_EQ(W(b, r + 8), 37);
        // The parameters before the bitmap take 22 bytes: 4 for the raster operation, 2 for the
        // colour usage and eight 16-bit coordinates and sizes.
        EXPECT_EQ(D(b, r + 22), 40u);  // the bitmap's info header
        EXPECT_EQ(W(b, r + 22 + 14), c.bits);
        EXPECT_EQ(records[3].first, 0);  // end of file

        // The bitmap it holds, given a file header, is the picture.
        Bytes bmp = {'B', 'M'};
        // The rest of the file header stays zero, including the offset of the pixels, so ReadBmp
        // has to find them from the info header and the palette.
        bmp.resize(14, 0);
        // Record offsets point past the 6 bytes of size and function, so stepping back 6 gives the
        // start of the end record, which is where the bitmap's record stops.
        const std::size_t dibEnd = records[3].second - 6;
        bmp.insert(bmp.end(), b.begin() + r + 22, b.begin() + dibEnd);
        Picture back;
        const Status st = ReadBmp(bmp.data(), bmp.size(), back);
        ASSERT_TRUE(st.ok) << st.message;
        EXPECT_EQ(ToRgba(back.bitmap), ToRgba(p.bitmap));
    }
}

// Four flat quadrants, so that libwmf's smoothing of edges does not matter:
// the middle of each quadrant must show its colour, upright.
Bitmap Quadrants(PixelFormat format) {
    Bitmap bm;
    EXPECT_TRUE(bm.Allocate(64, 40, format));
    const PaletteEntry colours[4] = {{250, 10, 10}, {10, 240, 20}, {20, 30, 230}, {240, 240, 20}};
    for (int y = 0; y < 40; ++y) {
        uint8_t* r = bm.row(y);
        for (int x = 0; x < 64; ++x) {
            // Quadrants count 0 and 1 across the top, 2 and 3 across the bottom: (40, 5) gives 0 *
            // 2 + 1 = 1.
            const int q = (y >= 20) * 2 + (x >= 32);
            if (format == PixelFormat::Bgr24) {
                r[3 * x] = colours[q].b, r[3 * x + 1] = colours[q].g, r[3 * x + 2] = colours[q].r;
            } else if (format == PixelFormat::Pal8) {
                // Indices 10 to 13 make a shifted or shortened palette show up as wrong colours.
                r[x] = static_cast<uint8_t>(q + 10);
            } else {
                // The pixels below are ORed in, so each byte must be cleared before its first one.
                // Quadrants 1 and 2 become white, which puts white and black on opposite
                // diagonals.
                if (x % 8 == 0) r[x / 8] = 0;
                if (q == 1 || q == 2) r[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
        }
    }
    if (format == PixelFormat::Pal8)
        for (int q = 0; q < 4; ++q) bm.palette()[q + 10] = colours[q];
    if (format == PixelFormat::Bw1) bm.palette() = {{0, 0, 0}, {255, 255, 255}};
    return bm;
}

TEST(Wmf, LibwmfRendersIt) {
    // libwmf wants its fonts even for a picture without text.
    if (!RunQuiet("command -v wmf2gd") ||
        !std::filesystem::exists("/usr/share/fonts/type1/urw-base35"))
        GTEST_SKIP() << "wmf2gd (libwmf-bin) or its fonts (fonts-urw-base35) are not installed";
    ScratchDir dir;
    for (PixelFormat f : {PixelFormat::Bgr24, PixelFormat::Pal8, PixelFormat::Bw1}) {
        SCOPED_TRACE(static_cast<int>(f));
        Picture p = PictureOf(Quadrants(f));
        p.bitmap.dpiX = p.bitmap.dpiY = 72;  // libwmf's own resolution: one pixel a unit
        const std::string wmf = dir / "p.wmf", png = dir / "p.png";
        WriteBytes(wmf, WriteWith(WriteWmf, p));
        ASSERT_TRUE(RunQuiet("wmf2gd -t png -o " + png + " " + wmf));
        const Bytes rendered = ReadBytes(png);
        Picture shown;
        ASSERT_TRUE(ReadPng(rendered.data(), rendered.size(), shown));
        ASSERT_EQ(shown.bitmap.width(), 64);
        ASSERT_EQ(shown.bitmap.height(), 40);
        const Bytes got = ToRgba(shown.bitmap), want = ToRgba(p.bitmap);
        // These four points are the centres of the 32x20 quadrants, far from the smoothed edges.
        // Only red, green and blue are compared, not alpha.
        for (int y : {10, 30})
            for (int x : {16, 48})
                for (int k = 0; k < 3; ++k) {
                    const std::size_t i = 4 * (static_cast<std::size_t>(y) * 64 + x) + k;
                    EXPECT_NEAR(got[i], want[i], 8) << x << "," << y;
                }
    }
}

TEST(Wmf, TooLargeForSixteenBitCoordinatesFailsCleanly) {
    Bitmap wide;
    // 40000 is above 32767, the largest signed 16-bit coordinate, while one row of bits keeps the
    // picture itself small.
    ASSERT_TRUE(wide.Allocate(40000, 1, PixelFormat::Bw1));
    Picture p = PictureOf(std::move(wide));
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::tmpfile(), &std::fclose);
    EXPECT_FALSE(WriteWmf(p, f.get()));
}

}  // namespace
}  // namespace dorvane::imaging::codecs
