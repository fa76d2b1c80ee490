// ApplyColorDepth: each format's colour setting and what it does to the
// picture and to the bits and samples it is written with.
#include <gtest/gtest.h>

#include "driver/output_format.h"
#include "imaging/quantize.h"

namespace dorvane::driver {
namespace {

using imaging::PixelFormat;

// Many colours, so that every reduction has work to do.
imaging::Picture ColourPicture() {
    imaging::Picture p;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return from the function without a
    // value and so do not compile in one that returns a picture.
    EXPECT_TRUE(p.bitmap.Allocate(64, 48, PixelFormat::Bgr24));
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            uint8_t* px = p.bitmap.row(y) + 3 * x;
            // No cast loses anything: the largest values are 63 * 4 = 252, 47 * 5 = 235 and a
            // remainder below 251. The first two bytes alone differ for every x and y, so the
            // picture holds 64 * 48 = 3072 colours, far more than a palette of 256 can keep.
            px[0] = static_cast<uint8_t>(x * 4);
            px[1] = static_cast<uint8_t>(y * 5);
            px[2] = static_cast<uint8_t>((x * y) % 251);
        }
    return p;
}

imaging::Picture BlackWhitePicture() {
    imaging::Picture p;
    EXPECT_TRUE(p.bitmap.Allocate(20, 10, PixelFormat::Bw1));
    p.bitmap.palette() = {{0, 0, 0}, {255, 255, 255}};
    // Fills the whole stride and not just the two and a half bytes that 20 one-bit pixels need, so
    // that two pictures built here also agree in the bytes SameBytes compares. 0x5A is 01011010 in
    // bits, which uses both palette entries in every row.
    for (int y = 0; y < 10; ++y)
        for (std::size_t i = 0; i < p.bitmap.stride(); ++i) p.bitmap.row(y)[i] = 0x5A;
    return p;
}

bool SameBytes(const imaging::Bitmap& a, const imaging::Bitmap& b) {
    // Format and size come first: only when they match do both pictures have rows of the length
    // compared below.
    if (a.format() != b.format() || a.width() != b.width() || a.height() != b.height())
        return false;
    for (int y = 0; y < a.height(); ++y)
        if (!std::equal(a.row(y), a.row(y) + RowStride(a.width(), a.format()), b.row(y)))
            return false;
    // Equal indices under different palettes are different colours, so the palettes must match
    // too.
    return a.palette() == b.palette();
}

TEST(ApplyColorDepth, EachFormatsSettingGivesItsDepth) {
    enum Source { kColour, kBw };
    struct Case {
        int format;  // OutputFormat
        int setting;
        Source source;
        // When false, the fields after it keep their defaults and are not looked at.
        bool changes;
        PixelFormat pixels = PixelFormat::Bgr24;
        std::size_t maxPalette = 0;  // 0: no palette to check
        // The depth recorded for writing, which can be less than the pixels take in memory: format
        // 1 with setting 2 is held as Pal8 but recorded as 4 bits, for 16 colours.
        int bits = 0, samples = 0;
    };
    // The same number means different things by format. For format 4 the setting is the bit count,
    // so 3 gives at most 2^3 = 8 colours, while for format 1 it gives 256 colours at 8 bits.
    const Case cases[] = {
        {1, 1, kColour, true, PixelFormat::Bw1, 2, 1, 1},
        {1, 2, kColour, true, PixelFormat::Pal8, 16, 4, 1},
        {1, 3, kColour, true, PixelFormat::Pal8, 256, 8, 1},
        {1, 4, kColour, true, PixelFormat::Bgr24, 0, 8, 3},
        {1, 4, kBw, true, PixelFormat::Bgr24, 0, 8, 3},
        {1, 0, kColour, false},
        {1, 5, kColour, false},
        {1, -1, kBw, false},
        {4, 1, kColour, true, PixelFormat::Bw1, 2, 1, 1},
        {4, 2, kColour, true, PixelFormat::Pal8, 4, 2, 1},
        {4, 3, kColour, true, PixelFormat::Pal8, 8, 3, 1},
        {4, 5, kColour, true, PixelFormat::Pal8, 32, 5, 1},
        {4, 8, kColour, true, PixelFormat::Pal8, 256, 8, 1},
        {4, 0, kColour, false},
        {4, 9, kColour, false},
        {5, 1, kColour, true, PixelFormat::Pal8, 256, 8, 1},
        {5, 2, kBw, true, PixelFormat::Bgr24, 0, 8, 3},
        {5, 3, kColour, false},
        {5, 0, kBw, false},
        {6, 1, kColour, true, PixelFormat::Pal8, 256, 8, 1},
        {6, 2, kBw, true, PixelFormat::Bgr24, 0, 8, 3},
        {6, 3, kColour, false},
        // Formats without a colour setting ignore every other format's.
        {0, 1, kColour, false},
        {2, 1, kColour, false},
        {3, 1, kBw, false},
        {7, 1, kColour, false},
        {-1, 2, kColour, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "OutputFormat " << c.format << " setting " << c.setting
                                        << (c.source == kBw ? " bilevel" : " colour"));
        settings::Settings s;
        s.OutputFormat = c.format;
        s.BmpColor = s.GIFColor = s.PCXColor = s.TGAColor = c.setting;
        imaging::Picture p = c.source == kBw ? BlackWhitePicture() : ColourPicture();
        // Built a second time because ApplyColorDepth changes its picture in place.
        imaging::Picture before = c.source == kBw ? BlackWhitePicture() : ColourPicture();
        p.params.bitsPerSample = 5;  // markers: left alone when nothing applies
        p.params.samplesPerPixel = 7;
        // True is expected for the rows where nothing applies as well: a setting out of range is
        // no failure.
        ASSERT_TRUE(ApplyColorDepth(p, s));
        if (!c.changes) {
            EXPECT_TRUE(SameBytes(p.bitmap, before.bitmap));
            EXPECT_EQ(p.params.bitsPerSample, 5);
            EXPECT_EQ(p.params.samplesPerPixel, 7);
            continue;
        }
        EXPECT_EQ(p.bitmap.format(), c.pixels);
        if (c.maxPalette) {
            // An upper bound, as a reduction may end with fewer colours than it is allowed.
            EXPECT_LE(p.bitmap.palette().size(), c.maxPalette);
            EXPECT_GE(p.bitmap.palette().size(), 2u);
        }
        EXPECT_EQ(p.params.bitsPerSample, c.bits);
        EXPECT_EQ(p.params.samplesPerPixel, c.samples);
    }
}

// Full colour asked of a picture already in full colour changes no pixel; a
// bilevel or palette picture becomes the same colours in 24 bits.
TEST(ApplyColorDepth, FullColourKeepsEveryPixel) {
    settings::Settings s;
    s.OutputFormat = 1;
    s.BmpColor = 4;
    imaging::Picture colour = ColourPicture(), colourBefore = ColourPicture();
    ASSERT_TRUE(ApplyColorDepth(colour, s));
    EXPECT_TRUE(SameBytes(colour.bitmap, colourBefore.bitmap));

    for (bool bilevel : {true, false}) {
        imaging::Picture p = BlackWhitePicture();
        if (!bilevel) {
            ASSERT_TRUE(imaging::ReduceColors(p.bitmap, 16));  // now Pal8
        }
        imaging::Picture expected;
        // The expected picture is taken from a clone before the call, while p still has its
        // bilevel or palette pixels.
        ASSERT_TRUE(p.bitmap.CloneTo(expected.bitmap));
        ASSERT_TRUE(imaging::ConvertToBgr24(expected.bitmap));
        ASSERT_TRUE(ApplyColorDepth(p, s));
        EXPECT_TRUE(SameBytes(p.bitmap, expected.bitmap)) << bilevel;
    }
}

}  // namespace
}  // namespace dorvane::driver
