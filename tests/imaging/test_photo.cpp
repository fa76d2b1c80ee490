/*
 * Checks how a photo is brought to its normal view: the EXIF orientation is read, rewritten and
 * applied to the pixels, and an embedded colour profile is converted to sRGB. Orientation tests
 * use pictures whose pixels record their own stored position, so each expected result follows from
 * coordinates. The profile tests read ICC files installed on the system and, where the outcome
 * depends on them, skip if they are absent. One ColorTransforms object is passed to successive
 * conversions within a test and caches the transforms it builds.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "imaging/photo.h"

namespace dorvane::imaging {
namespace {

// A minimal TIFF-structured EXIF block: IFD0 with ImageWidth (a LONG),
// Orientation (a SHORT) and a trailing next-IFD offset, in either order.
std::vector<uint8_t> ExifBlock(bool little, uint16_t orientation, uint16_t orientationType = 3) {
    std::vector<uint8_t> b;
    auto u16 = [&](uint16_t v) {
        if (little)
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
        else
            b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
    };
    auto u32 = [&](uint32_t v) {
        if (little)
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        else
            b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    };
    b.push_back(little ? 'I' : 'M');
    b.push_back(little ? 'I' : 'M');
    // The block is 38 bytes long: an 8-byte header, the entry count at 8, entries at 10 and 22,
    // and the next-IFD offset at 34. The tests below damage it by these positions.
    u16(42);
    u32(8);
    u16(2);
    u16(0x0100), u16(4), u32(1), u32(640);
    // A SHORT fills the first two bytes of the 4-byte value field in both byte orders, so two zero
    // bytes follow it. The value starts at byte 30.
    u16(0x0112), u16(orientationType), u32(1), u16(orientation), u16(0);
    u32(0);
    return b;
}

TEST(ExifOrientationTag, ReadAndRewriteInBothByteOrders) {
    for (bool little : {true, false}) {
        std::vector<uint8_t> exif = ExifBlock(little, 6);
        EXPECT_EQ(ExifOrientation(exif), 6);
        const std::vector<uint8_t> before = exif;
        ASSERT_TRUE(SetExifOrientation(exif, 1));
        EXPECT_EQ(ExifOrientation(exif), 1);
        std::size_t changed = 0;
        // Counting changed bytes shows that the rewrite touches the value in place and leaves the
        // rest of the block alone.
        for (std::size_t i = 0; i < exif.size(); ++i) changed += exif[i] != before[i];
        EXPECT_EQ(changed, 1u) << "only the value's low byte differs between 6 and 1";
        EXPECT_EQ(exif.size(), before.size());
    }
}

TEST(ExifOrientationTag, BrokenOrMissingGivesNothing) {
    std::vector<uint8_t> truncated = ExifBlock(true, 6);
    // Twenty bytes end inside the first entry, before Orientation is reached.
    truncated.resize(20);
    std::vector<uint8_t> badOffset = ExifBlock(true, 6);
    // The low byte of the IFD offset: 240 points far past the 38 bytes.
    badOffset[4] = 0xF0;
    std::vector<uint8_t> badMagic = ExifBlock(true, 6);
    // Turns the TIFF number 42 into 0.
    badMagic[2] = 0;
    const std::vector<std::vector<uint8_t>> cases = {
        {},
        truncated,
        badOffset,
        badMagic,
        ExifBlock(true, 9),
        ExifBlock(false, 0),
        ExifBlock(true, 6, 4),  // a LONG where a SHORT belongs
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<uint8_t> exif = cases[i];
        EXPECT_EQ(ExifOrientation(exif), 0) << "case " << i;
    }
    // An empty block is not given an orientation entry; the call reports failure.
    std::vector<uint8_t> noTag;
    EXPECT_FALSE(SetExifOrientation(noTag, 1));
}

// A 5x3 picture whose pixel (x, y) is (x, y, 7), so every pixel says where it
// was stored.
Bitmap Coordinates() {
    Bitmap b;
    EXPECT_TRUE(b.Allocate(5, 3, PixelFormat::Bgr24));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            uint8_t* p = b.row(y) + x * 3;
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7;
        }
    // Alpha is x * 10 + y, so it can be worked out from the pixel's own bytes: (4, 2) has alpha
    // 42.
    EXPECT_TRUE(b.AllocateAlpha());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) b.alphaRow(y)[x] = uint8_t(x * 10 + y);
    return b;
}

struct Corner {
    int x, y;
};

// Where the stored picture's first row and first column end up when shown,
// straight from the meaning of the EXIF values: the upright position of
// stored (0,0), of stored (1,0) and of stored (0,1).
struct OrientCase {
    int orientation;
    int width, height;
    Corner origin, alongRow, alongColumn;
};

TEST(Orientation, EveryValueStandsTheStoredPictureUpright) {
    // Values 5 to 8 swap the sides. For 6, a clockwise quarter turn, stored (0,0) lands at the top
    // right, (2,0); its right neighbour goes below it to (2,1), and the pixel under it goes left
    // to (1,0).
    const OrientCase cases[] = {
        {1, 5, 3, {0, 0}, {1, 0}, {0, 1}}, {2, 5, 3, {4, 0}, {3, 0}, {4, 1}},
        {3, 5, 3, {4, 2}, {3, 2}, {4, 1}}, {4, 5, 3, {0, 2}, {1, 2}, {0, 1}},
        {5, 3, 5, {0, 0}, {0, 1}, {1, 0}}, {6, 3, 5, {2, 0}, {2, 1}, {1, 0}},
        {7, 3, 5, {2, 4}, {2, 3}, {1, 4}}, {8, 3, 5, {0, 4}, {0, 3}, {1, 4}},
    };
    for (const OrientCase& c : cases) {
        Bitmap b = Coordinates();
        // Unequal resolutions make it visible whether they are swapped along with the sides.
        b.dpiX = 300, b.dpiY = 72;
        ASSERT_TRUE(ApplyOrientation(b, c.orientation));
        ASSERT_EQ(b.width(), c.width) << c.orientation;
        ASSERT_EQ(b.height(), c.height) << c.orientation;
        // Reads the stored coordinates back out of the pixel now shown at this place.
        auto stored = [&](Corner at) {
            const uint8_t* p = b.row(at.y) + at.x * 3;
            return std::pair<int, int>(p[0], p[1]);
        };
        EXPECT_EQ(stored(c.origin), (std::pair<int, int>(0, 0))) << c.orientation;
        EXPECT_EQ(stored(c.alongRow), (std::pair<int, int>(1, 0))) << c.orientation;
        EXPECT_EQ(stored(c.alongColumn), (std::pair<int, int>(0, 1))) << c.orientation;
        // The alpha plane turns with the pixels.
        for (int y = 0; y < b.height(); ++y)
            for (int x = 0; x < b.width(); ++x) {
                const uint8_t* p = b.row(y) + x * 3;
                ASSERT_EQ(b.alphaRow(y)[x], p[0] * 10 + p[1]) << c.orientation;
            }
        // Width 5 means the sides were kept, so dpiX stays 300; after a quarter turn it takes the
        // former dpiY, 72.
        EXPECT_EQ(b.dpiX, c.width == 5 ? 300 : 72);
    }
}

TEST(Orientation, PaletteAndBilevelPicturesTurnInTheirFormat) {
    Bitmap pal;
    ASSERT_TRUE(pal.Allocate(70, 9, PixelFormat::Pal8));
    Bitmap bw;
    ASSERT_TRUE(bw.Allocate(70, 9, PixelFormat::Bw1));
    for (int y = 0; y < 9; ++y) {
        // Pixels are set by OR below, so the row has to start at zero, padding included.
        std::fill(bw.row(y), bw.row(y) + bw.stride(), 0);
        for (int x = 0; x < 70; ++x) {
            pal.row(y)[x] = uint8_t((x * 3 + y) & 0xFF);
            // The leftmost pixel is the highest bit: x = 10 is byte 1, mask 0x80 >> 2 = 0x20.
            if ((x + 2 * y) % 3 == 0) bw.row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
    }
    Bitmap palTurned, bwTurned;
    ASSERT_TRUE(pal.CloneTo(palTurned));
    ASSERT_TRUE(bw.CloneTo(bwTurned));
    ASSERT_TRUE(ApplyOrientation(palTurned, 6));
    ASSERT_TRUE(ApplyOrientation(bwTurned, 6));
    ASSERT_EQ(palTurned.format(), PixelFormat::Pal8);
    ASSERT_EQ(bwTurned.format(), PixelFormat::Bw1);
    ASSERT_EQ(bwTurned.width(), 9);
    // Turning moves indices and leaves the palette as it was.
    EXPECT_EQ(palTurned.palette(), pal.palette());
    // A quarter turn clockwise: upright (x, y) is stored (y, H-1-x).
    for (int y = 0; y < 70; ++y)
        for (int x = 0; x < 9; ++x) {
            // With H = 9, the upright top left (0, 0) comes from stored (0, 8), the bottom of the
            // first column.
            ASSERT_EQ(palTurned.row(y)[x], pal.row(8 - x)[y]);
            const int storedBit = (bw.row(8 - x)[y >> 3] >> (7 - (y & 7))) & 1;
            ASSERT_EQ((bwTurned.row(y)[x >> 3] >> (7 - (x & 7))) & 1, storedBit);
        }
    // The opposite quarter turn gives the stored picture back.
    ASSERT_TRUE(ApplyOrientation(palTurned, 8));
    for (int y = 0; y < 9; ++y)
        ASSERT_TRUE(std::equal(pal.row(y), pal.row(y) + 70, palTurned.row(y)));
}

TEST(Orientation, ValuesOutsideTwoToEightChangeNothing) {
    for (int o : {-1, 0, 1, 9, 65536}) {
        Bitmap b = Coordinates();
        ASSERT_TRUE(ApplyOrientation(b, o));
        EXPECT_EQ(b.width(), 5);
        // Byte 3 of the row is the first byte of pixel x = 1, so it holds 1; a mirrored row would
        // have 3 there.
        EXPECT_EQ(b.row(0)[3], 1);
    }
}

// A missing file gives an empty vector, so callers check for the file first or accept an empty
// profile.
std::vector<uint8_t> ReadProfile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

constexpr const char* kSrgb = "/usr/share/color/icc/sRGB.icc";
constexpr const char* kAdobe = "/usr/share/color/icc/colord/AdobeRGB1998.icc";

TEST(ColorProfile, ConvertsOtherRgbProfilesAndLeavesSrgbAlone) {
    if (!std::filesystem::exists(kSrgb) || !std::filesystem::exists(kAdobe))
        GTEST_SKIP() << "needs the profiles of icc-profiles-free and colord-data";
    EXPECT_TRUE(IsSrgbProfile(ReadProfile(kSrgb)));
    EXPECT_FALSE(IsSrgbProfile(ReadProfile(kAdobe)));

    ColorTransforms transforms;
    Picture p;
    ASSERT_TRUE(p.bitmap.Allocate(2, 1, PixelFormat::Bgr24));
    // Adobe RGB's pure green lies outside sRGB; its mid grey stays grey.
    const uint8_t pixels[] = {0, 255, 0, 128, 128, 128};
    std::copy(std::begin(pixels), std::end(pixels), p.bitmap.row(0));
    p.metadata.icc = ReadProfile(kSrgb);
    // False means that nothing was converted. For a picture already in sRGB the pixels must stay
    // the same to the byte.
    EXPECT_FALSE(ConvertToSrgb(p, transforms));
    EXPECT_TRUE(std::equal(std::begin(pixels), std::end(pixels), p.bitmap.row(0)));

    p.metadata.icc = ReadProfile(kAdobe);
    ASSERT_TRUE(ConvertToSrgb(p, transforms));
    EXPECT_TRUE(p.metadata.icc.empty()) << "the pixels are sRGB now";
    const uint8_t* g = p.bitmap.row(0);
    // Bytes are in B, G, R order. The green can't be shown in sRGB, so it clips: green near the
    // top and blue at 0.
    EXPECT_GT(g[1], 250);
    EXPECT_EQ(g[0], 0);
    // The grey may be off by rounding, but its three channels must stay within 2 of each other in
    // total.
    EXPECT_LT(std::abs(g[3] - g[4]) + std::abs(g[4] - g[5]), 3);
    // The same profile again is served from the cache.
    EXPECT_EQ(transforms.ToSrgb(ReadProfile(kAdobe), ColorTransforms::Layout::Bgr),
              transforms.ToSrgb(ReadProfile(kAdobe), ColorTransforms::Layout::Bgr));
}

// A palette picture's colours go through the profile as its pixels would:
// the same colours as a 24-bit picture come out the same, red stays red.
TEST(ColorProfile, PaletteColoursConvertAsTheirPixelsWould) {
    if (!std::filesystem::exists(kAdobe)) GTEST_SKIP() << "needs the profiles of colord-data";
    const std::vector<PaletteEntry> colours = {
        {220, 30, 10}, {10, 40, 230}, {20, 200, 60}, {128, 128, 128}, {250, 180, 90}};
    const int n = static_cast<int>(colours.size());
    ColorTransforms transforms;
    Picture indexed, direct;
    ASSERT_TRUE(indexed.bitmap.Allocate(n, 1, PixelFormat::Pal8));
    ASSERT_TRUE(direct.bitmap.Allocate(n, 1, PixelFormat::Bgr24));
    indexed.bitmap.palette() = colours;
    for (int x = 0; x < n; ++x) {
        // Indices run backwards, pixel 0 holding index 4, so code that confuses a pixel's position
        // with its index fails.
        indexed.bitmap.row(0)[x] = static_cast<uint8_t>(n - 1 - x);
        uint8_t* p = direct.bitmap.row(0) + 3 * x;
        const PaletteEntry& c = colours[n - 1 - x];
        // Palette entries are r, g, b while pixels are stored b, g, r.
        p[0] = c.b, p[1] = c.g, p[2] = c.r;
    }
    indexed.metadata.icc = direct.metadata.icc = ReadProfile(kAdobe);
    ASSERT_TRUE(ConvertToSrgb(indexed, transforms));
    ASSERT_TRUE(ConvertToSrgb(direct, transforms));
    EXPECT_TRUE(indexed.metadata.icc.empty());
    ASSERT_EQ(indexed.bitmap.format(), PixelFormat::Pal8);
    for (int x = 0; x < n; ++x) {
        const PaletteEntry& e = indexed.bitmap.palette()[indexed.bitmap.row(0)[x]];
        const uint8_t* p = direct.bitmap.row(0) + 3 * x;
        EXPECT_EQ(e.b, p[0]) << "pixel " << x;
        EXPECT_EQ(e.g, p[1]) << "pixel " << x;
        EXPECT_EQ(e.r, p[2]) << "pixel " << x;
    }
    // Entry 0 is still the first colour, (220, 30, 10), as conversion keeps the palette's order.
    // The bounds would fail if red and blue changed places.
    const PaletteEntry& red = indexed.bitmap.palette()[0];
    EXPECT_GT(red.r, 180);
    EXPECT_LT(red.b, 60);
}

TEST(ColorProfile, RefusedOrMismatchedProfilesAreNoProfile) {
    ColorTransforms transforms;
    std::vector<uint8_t> broken(400, 0x5A);
    // Offset 16 is the colour space field of the ICC header. With "RGB " there the profile looks
    // like an RGB one, and the rest of it has to be what gets it refused.
    std::copy_n("RGB ", 4, broken.begin() + 16);
    std::vector<uint8_t> truncatedAdobe = ReadProfile(kAdobe);
    // The ICC header takes 128 bytes, so 150 end soon after it. The min keeps an absent profile
    // empty instead of padding it with zeros, which lets this test run without the file.
    truncatedAdobe.resize(std::min<std::size_t>(truncatedAdobe.size(), 150));
    for (const std::vector<uint8_t>& icc : {broken, truncatedAdobe, std::vector<uint8_t>(10, 1)}) {
        Picture p;
        ASSERT_TRUE(p.bitmap.Allocate(1, 1, PixelFormat::Bgr24));
        p.bitmap.row(0)[0] = 9;
        p.metadata.icc = icc;
        // A refused profile leaves the picture as it was: same pixel, and the profile still
        // attached.
        EXPECT_FALSE(ConvertToSrgb(p, transforms));
        EXPECT_EQ(p.bitmap.row(0)[0], 9);
        EXPECT_EQ(p.metadata.icc, icc);
    }
}

}  // namespace
}  // namespace dorvane::imaging
