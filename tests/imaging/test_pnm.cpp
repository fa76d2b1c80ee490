/*
 * Feeds small netpbm files, written out as literals, to ReadPnm and compares the decoded format
 * and RGBA pixels with hand-worked values. The plain and raw kinds P1 to P6 are covered, with
 * maxvals that need scaling to 8 bits. Where ImageMagick is installed, its files are decoded as
 * well. The last test hands over damaged headers and short data, for which a failing Status is the
 * required result.
 */
#include <gtest/gtest.h>

#include <string>

#include "own_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

using namespace std::string_literals;

// A plain literal converts to a string that stops at its first zero byte, so files containing
// zeros are written with the s suffix, which keeps the full length.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Status Read(const Bytes& b, Picture& p) { return ReadPnm(b.data(), b.size(), p); }

TEST(Pnm, PlainAndRawFilesDecode) {
    struct Case {
        const char* name;
        Bytes file;
        PixelFormat format;
        Bytes rgba;  // 2 x 2 pixels
    };
    // In bitmaps a 1 is black, so the rows 1 0 and 0 1 start with a black pixel. In P4 they are
    // the bytes 0x80 and 0x40, one padded byte a row.
    const Bytes blackWhite = {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255};
    // With maxval 1000 the samples 502 and 251 scale to 128.01 and 64.005, hence 128 and 64, the
    // same greys as in the 8-bit file.
    const Bytes greys = {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255, 64, 64, 64, 255};
    const Bytes colours = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255};
    const Case cases[] = {
        {"P1", B("P1\n# a comment\n2 2\n1 0\n0 1\n"), PixelFormat::Bw1, blackWhite},
        {"P1 without separators", B("P1 2 2 1001"), PixelFormat::Bw1, blackWhite},
        {"P4", B("P4\n2 2\n\x80\x40"), PixelFormat::Bw1, blackWhite},
        {"P2", B("P2\n2 2\n255\n0 128\n255 64\n"), PixelFormat::Pal8, greys},
        {"P2 maxval 1000 is scaled", B("P2 2 2 1000 0 502 1000 251"), PixelFormat::Pal8, greys},
        {"P5", B("P5\n2 2\n255\n\x00\x80\xFF\x40"s), PixelFormat::Pal8, greys},
        {"P5 16-bit", B("P5 2 2 65535\n\x00\x00\x80\x80\xFF\xFF\x40\x40"s), PixelFormat::Pal8,
         greys},
        {"P3", B("P3 2 2 255 255 0 0  0 255 0\n0 0 255 10 20 30"), PixelFormat::Bgr24, colours},
        {"P3 maxval 15", B("P3 2 2 15 15 0 0 0 15 0 0 0 15 1 1 2"), PixelFormat::Bgr24,
         Bytes{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 17, 17, 34, 255}},
        // Scaled to 8 bits rounded, not truncated: 2 x 255 / 7 is 72.86.
        {"P2 maxval 7 rounds", B("P2 2 2 7 2 5 6 1"), PixelFormat::Pal8,
         Bytes{73, 73, 73, 255, 182, 182, 182, 255, 219, 219, 219, 255, 36, 36, 36, 255}},
        {"P5 16-bit rounds", B("P5 2 2 65535\n\x00\x81\x7F\xFF\x80\x00\xFF\xFE"s),
         PixelFormat::Pal8,
         Bytes{1, 1, 1, 255, 127, 127, 127, 255, 128, 128, 128, 255, 255, 255, 255, 255}},
        {"P3 maxval 1000 rounds", B("P3 2 2 1000 2 3 998  500 501 502  1 0 999  4 6 10"),
         PixelFormat::Bgr24,
         Bytes{1, 1, 254, 255, 128, 128, 128, 255, 0, 0, 255, 255, 1, 2, 3, 255}},
        {"P6", B("P6\n#c\n2 2\n255\n\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\x0A\x14\x1E"s),
         PixelFormat::Bgr24, colours},
        {"P6 16-bit",
         B("P6 2 2 65535\n\xFF\xFF\x00\x00\x00\x00\x00\x00\xFF\xFF\x00\x00\x00\x00\x00\x00\xFF\xFF\x0A\x0A\x14\x14\x1E\x1E"s),
         PixelFormat::Bgr24, colours},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture p;
        const Status st = Read(c.file, p);
        // Stops before the pixels are compared and shows the reader's own message.
        ASSERT_TRUE(st.ok) << st.message;
        EXPECT_EQ(p.bitmap.format(), c.format);
        EXPECT_EQ(ToRgba(p.bitmap), c.rgba);
    }
}

TEST(Pnm, NetpbmFilesDecodeAsImageMagickSeesThem) {
    SKIP_WITHOUT_MAGICK(convert);
    for (const char* ext : {"pbm", "pgm", "ppm"})
        ExpectMagickVariantsDecode(
            convert, ext, ReadPnm,
            {{"raw", ""}, {"plain", "-compress none"}, {"sixteen", "-depth 16", 1}});
}

TEST(Pnm, DamagedFilesFailCleanly) {
    ExpectMutationsEndInAStatus(B("P6 4 2 255\n" + std::string(24, 'x')), ReadPnm);
    ExpectMutationsEndInAStatus(B("P2 3 2 65535 1 2 3 4 5 6"), ReadPnm);
    // Besides short data these hold a zero width, maxvals of 0 and 70000, a digit 2 in a bitmap,
    // and a letter among the samples. The 20000 x 20000 bitmap would need 50,000,000 bytes and
    // brings 4000.
    const Bytes bad[] = {
        B("P6 2 2 255\nshort"),
        B("P5 0 2 255\n"),
        B("P2 2 2 0 1 1 1 1"),
        B("P2 2 2 70000 1 1 1 1"),
        B("P3 2 2 255 1 2 3"),
        B("P1 2 2 1 0 2 1"),
        B("P4 20000 20000\n" + std::string(4000, '\xFF')),
        B("P6 99999999999 1 255\n"),
        B("P7 1 1 255\nx"),
        B("P2 2 2 255 1 x 1 1"),
    };
    for (const Bytes& b : bad) {
        Picture p;
        // Shows up to 20 bytes of the file, enough to tell which entry was accepted.
        EXPECT_FALSE(Read(b, p)) << std::string(b.begin(),
                                                b.begin() + std::min<std::size_t>(b.size(), 20));
    }
}

}  // namespace
}  // namespace dorvane::imaging::codecs
