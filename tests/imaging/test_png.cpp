/*
 * Tests the PNG reader and writer from two sides: files built through libpng itself go to ReadPng,
 * and pictures written by WritePng are read back. For the first, Sample yields a pixel's raw
 * value, FixtureRow packs it into the file and FixtureColour turns the same value into the colour
 * expected, so input and expectation move together. For the second, MakeSource's picture is both
 * the input and the expected result. The remaining tests cover metadata, damaged streams, the Save
 * and Load path and the signature check. Tests share no mutable state, so their order is free.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>  // mkdtemp
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "imaging/codecs/codec.h"
#include "pixel_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

Bytes WriteToBytes(const Picture& picture) { return WriteWith(WritePng, picture); }

// The picture is cleared first, so whatever a test sees afterwards comes from this read and not
// from an earlier use of the object.
Status Read(const Bytes& bytes, Picture& picture) {
    picture.Clear();
    return ReadPng(bytes.data(), bytes.size(), picture);
}

// ---- fixtures written by libpng itself ----

struct Fixture {
    const char* name;
    int colorType;
    int depth;
    bool interlaced;
    PixelFormat expected;
    // Must not be empty for a palette fixture, since Sample takes its indices modulo the size. It
    // may be smaller than the depth allows: "palette 2" has 3 of 4 possible entries.
    std::vector<png_color> palette;
    Bytes paletteAlpha;    // tRNS of a palette
    int keyGrey = -1;      // tRNS of grey, at the file's depth
    // The initialiser sets only the first element to -1 and the other two to 0, so keyRgb[0] alone
    // tells whether there is a key.
    int keyRgb[3] = {-1};  // tRNS of RGB, at the file's depth
};

constexpr int kW = 13, kH = 11;  // odd sizes: partial bytes and Adam7 edges

// Samples stored per pixel. Grey and palette files both fall to the default, as a palette pixel is
// a single index.
int Channels(int colorType) {
    switch (colorType) {
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return 4;
        default:
            return 1;
    }
}

// Sample c of pixel x,y at the fixture's depth.
int Sample(const Fixture& f, int x, int y, int c) {
    // Gives 0 to 255, with neighbouring pixels and channels apart: pixel 1,1 of channel 0 is 37 +
    // 11 = 48, the key of "grey 8 keyed", and pixel 0,0 holds 0, 71, 142, the key of the keyed RGB
    // case. Changing the factors can leave those keys matching no pixel.
    const int v = (x * 37 + y * 11 + c * 71) & 255;
    if (f.colorType == PNG_COLOR_TYPE_PALETTE)
        return (x + 3 * y) % static_cast<int>(f.palette.size());
    // Low depths keep the value's low bits: 37 at depth 4 is 5. At depth 16 the factor 257 puts
    // the same byte in both halves, so 255 becomes 65535 and To8 can divide it out exactly.
    if (f.depth < 8) return v % (1 << f.depth);
    return f.depth == 16 ? v * 257 : v;
}

// Scales a raw sample to 0..255 so that the largest value of the depth maps to 255: at depth 4, 5
// becomes 5 * 255 / 15 = 85, and at depth 2, 1 becomes 85. Each of these divisions is exact, so
// the expected colours need no tolerance.
int To8(const Fixture& f, int v) {
    if (f.depth == 16) return v / 257;
    if (f.depth < 8) return v * 255 / ((1 << f.depth) - 1);
    return v;
}

// The colour and alpha the reader has to deliver for pixel x,y, worked out from the raw samples
// without going through libpng.
Rgba FixtureColour(const Fixture& f, int x, int y) {
    const int s0 = Sample(f, x, y, 0);
    switch (f.colorType) {
        case PNG_COLOR_TYPE_PALETTE: {
            const png_color& p = f.palette[s0];
            // A tRNS chunk may be shorter than the palette, and the entries it leaves out are
            // opaque. With {0, 100, 255, 7} and nine colours, index 3 has alpha 7 and index 4 has
            // 255.
            const int a = s0 < static_cast<int>(f.paletteAlpha.size()) ? f.paletteAlpha[s0] : 255;
            return {p.red, p.green, p.blue, a};
        }
        case PNG_COLOR_TYPE_GRAY: {
            const int g = To8(f, s0);
            // The key is compared with the raw sample, before To8, because tRNS holds it at the
            // file's depth. An absent key is -1, which no sample equals.
            return {g, g, g, s0 == f.keyGrey ? 0 : 255};
        }
        case PNG_COLOR_TYPE_GRAY_ALPHA: {
            const int g = To8(f, s0);
            return {g, g, g, To8(f, Sample(f, x, y, 1))};
        }
        default: {
            const int s1 = Sample(f, x, y, 1), s2 = Sample(f, x, y, 2);
            int a = 255;
            if (f.colorType == PNG_COLOR_TYPE_RGB_ALPHA) a = To8(f, Sample(f, x, y, 3));
            // All three raw samples have to match for the pixel to be transparent. RGBA fixtures
            // pass through here too, but their keyRgb[0] stays -1 and so never matches.
            if (s0 == f.keyRgb[0] && s1 == f.keyRgb[1] && s2 == f.keyRgb[2]) a = 0;
            return {To8(f, s0), To8(f, s1), To8(f, s2), a};
        }
    }
}

// Packs one row as PNG stores it: samples follow each other without gaps, the first in the highest
// bits, and the row is rounded up to whole bytes. At depth 4 the 13 grey pixels take 52 bits, so 7
// bytes with the last half unused.
Bytes FixtureRow(const Fixture& f, int y) {
    const int channels = Channels(f.colorType);
    Bytes row((static_cast<std::size_t>(kW) * channels * f.depth + 7) / 8, 0);
    std::size_t bit = 0;
    for (int x = 0; x < kW; ++x)
        for (int c = 0; c < channels; ++c) {
            const int v = Sample(f, x, y, c);
            if (f.depth == 16) {
                // 16-bit samples are stored high byte first.
                row[bit / 8] = static_cast<uint8_t>(v >> 8);
                row[bit / 8 + 1] = static_cast<uint8_t>(v);
            } else {
                // Moves the sample down from the top of its byte: at depth 2 the third sample
                // starts at bit 4 and is shifted left by 8 - 2 - 4 = 2. The OR relies on the row
                // starting out as zeros. At depth 8 the shift is 0.
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - f.depth - bit % 8));
            }
            bit += f.depth;
        }
    return row;
}

// Write callback for libpng. The io pointer is the Bytes that WriteFixture registered, and libpng
// calls this many times per file, so the data is appended.
void AppendToBytes(png_structp png, png_bytep data, size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// Writes the whole file into out and returns false if libpng reports an error. Everything that
// needs a destructor belongs to the caller, MakeFixture: a longjmp must not skip destructors, so
// keep the locals here trivial.
bool WriteFixture(const Fixture& f, png_structp png, png_infop info, png_bytep* rows, Bytes* out) {
    // Has to come before the libpng calls below, because an error in one of them jumps back to
    // this point, where setjmp then returns non-zero.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, AppendToBytes, nullptr);
    // IHDR goes first, since libpng checks the palette and transparency set afterwards against the
    // colour type and depth given here.
    png_set_IHDR(png, info, kW, kH, f.depth, f.colorType,
                 f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!f.palette.empty())
        png_set_PLTE(png, info, f.palette.data(), static_cast<int>(f.palette.size()));
    png_color_16 key{};
    // A file has at most one tRNS chunk, hence the chain: one alpha per palette entry, or else a
    // single grey or RGB key passed through key.
    if (!f.paletteAlpha.empty()) {
        png_set_tRNS(png, info, f.paletteAlpha.data(), static_cast<int>(f.paletteAlpha.size()),
                     nullptr);
    } else if (f.keyGrey >= 0) {
        key.gray = static_cast<png_uint_16>(f.keyGrey);
        png_set_tRNS(png, info, nullptr, 1, &key);
    } else if (f.keyRgb[0] >= 0) {
        key.red = static_cast<png_uint_16>(f.keyRgb[0]);
        key.green = static_cast<png_uint_16>(f.keyRgb[1]);
        key.blue = static_cast<png_uint_16>(f.keyRgb[2]);
        png_set_tRNS(png, info, nullptr, 1, &key);
    }
    // libpng keeps these row pointers rather than copying the pixels, so the rows have to stay
    // alive until png_write_png has returned. For Adam7 it picks the pixels of each pass out of
    // the full rows itself.
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

// Builds the complete PNG for a fixture. rows owns the pixel bytes and pointers only refers to
// them, so both are declared out here, where they outlive the write.
Bytes MakeFixture(const Fixture& f) {
    std::vector<Bytes> rows;
    std::vector<png_bytep> pointers;
    for (int y = 0; y < kH; ++y) rows.push_back(FixtureRow(f, y));
    for (Bytes& r : rows) pointers.push_back(r.data());
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = WriteFixture(f, png, info, pointers.data(), &out);
    png_destroy_write_struct(&png, &info);
    // Checked after the libpng structs are destroyed. A failure is recorded but does not stop the
    // test, so the caller may then get an incomplete file.
    EXPECT_TRUE(ok) << f.name;
    return out;
}

// The casts wrap modulo 256. As 53 is odd, red differs for every entry of a palette of up to 256,
// so a mixed-up index shows in red alone: entry 5 has 265 - 256 = 9.
std::vector<png_color> SomeColours(int n) {
    std::vector<png_color> pal;
    for (int i = 0; i < n; ++i)
        pal.push_back({static_cast<png_byte>(i * 53), static_cast<png_byte>(255 - i * 19),
                       static_cast<png_byte>(i * 7 + 3)});
    return pal;
}

TEST(PngRead, EveryColourTypeAndDepthMadeByLibpng) {
    using P = PixelFormat;
    // Only 1-bit grey and 1-bit palette files are expected as Bw1. The other grey and palette
    // files come as Pal8, and RGB files as Bgr24, with alpha kept apart from the format.
    const std::vector<Fixture> cases = {
        {"grey 1", PNG_COLOR_TYPE_GRAY, 1, false, P::Bw1, {}, {}},
        {"grey 1 interlaced", PNG_COLOR_TYPE_GRAY, 1, true, P::Bw1, {}, {}},
        {"grey 1 keyed", PNG_COLOR_TYPE_GRAY, 1, false, P::Bw1, {}, {}, 1},
        {"grey 2", PNG_COLOR_TYPE_GRAY, 2, false, P::Pal8, {}, {}},
        {"grey 4 interlaced keyed", PNG_COLOR_TYPE_GRAY, 4, true, P::Pal8, {}, {}, 5},
        {"grey 8 keyed", PNG_COLOR_TYPE_GRAY, 8, false, P::Pal8, {}, {}, 48},
        {"grey 16", PNG_COLOR_TYPE_GRAY, 16, false, P::Pal8, {}, {}},
        {"grey 16 interlaced", PNG_COLOR_TYPE_GRAY, 16, true, P::Pal8, {}, {}},
        {"grey alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, P::Pal8, {}, {}},
        {"grey alpha 16 interlaced", PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, P::Pal8, {}, {}},
        {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, false, P::Bw1, SomeColours(2), {}},
        {"palette 1 alpha", PNG_COLOR_TYPE_PALETTE, 1, true, P::Bw1, SomeColours(2), {0}},
        {"palette 2", PNG_COLOR_TYPE_PALETTE, 2, false, P::Pal8, SomeColours(3), {}},
        {"palette 4 alpha interlaced",
         PNG_COLOR_TYPE_PALETTE,
         4,
         true,
         P::Pal8,
         SomeColours(9),
         {0, 100, 255, 7}},
        {"palette 8", PNG_COLOR_TYPE_PALETTE, 8, false, P::Pal8, SomeColours(40), {}},
        {"rgb 8", PNG_COLOR_TYPE_RGB, 8, false, P::Bgr24, {}, {}},
        {"rgb 8 interlaced keyed", PNG_COLOR_TYPE_RGB, 8, true, P::Bgr24, {}, {}, -1, {0, 71, 142}},
        {"rgb 16", PNG_COLOR_TYPE_RGB, 16, false, P::Bgr24, {}, {}},
        {"rgb 16 interlaced", PNG_COLOR_TYPE_RGB, 16, true, P::Bgr24, {}, {}},
        {"rgba 8 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, P::Bgr24, {}, {}},
        {"rgba 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, P::Bgr24, {}, {}},
    };
    for (const Fixture& f : cases) {
        SCOPED_TRACE(f.name);
        Picture p;
        Status st = Read(MakeFixture(f), p);
        // ASSERT leaves the whole test, so a failure here also skips the cases that follow.
        ASSERT_TRUE(st.ok) << st.message;
        ASSERT_EQ(p.bitmap.width(), kW);
        ASSERT_EQ(p.bitmap.height(), kH);
        EXPECT_EQ(p.bitmap.format(), f.expected);
        // Alpha is expected from any of three sources: the alpha bit of the colour type, a
        // palette's tRNS, or a key colour.
        const bool alpha = (f.colorType & PNG_COLOR_MASK_ALPHA) || !f.paletteAlpha.empty() ||
                           f.keyGrey >= 0 || f.keyRgb[0] >= 0;
        EXPECT_EQ(p.bitmap.hasAlpha(), alpha);
        ExpectEveryPixel(p.bitmap, [&](int x, int y) { return FixtureColour(f, x, y); });
        // 16-bit files are reduced on reading, so they report 8. Lower depths are reported as they
        // are in the file, even though the bitmap may be Pal8.
        EXPECT_EQ(p.params.bitsPerSample, std::min(f.depth, 8));
        const bool colour =
            f.colorType == PNG_COLOR_TYPE_RGB || f.colorType == PNG_COLOR_TYPE_RGB_ALPHA;
        // Alpha is not counted: grey with alpha reports 1 and RGBA reports 3.
        EXPECT_EQ(p.params.samplesPerPixel, colour ? 3 : 1);
        EXPECT_EQ(p.params.pngLevel, 6);
        // Only Pal8 results of palette files have their size checked: three colours in a 2-bit
        // file must give 3 entries, not 4.
        if (f.colorType == PNG_COLOR_TYPE_PALETTE && f.expected == P::Pal8) {
            EXPECT_EQ(p.bitmap.palette().size(), f.palette.size());
        }
    }
}

// ---- our writer against our reader ----

struct RoundTrip {
    const char* name;
    PixelFormat format;
    int paletteSize;  // 0: the grey ramp Allocate gives
    // kPerIndex makes alpha depend on the pixel's colour alone, so a palette can carry it. kMixed
    // makes it depend on the position, so one index meets several alphas and a per-entry alpha is
    // not enough.
    enum { kNone, kPerIndex, kMixed } alpha;
    PixelFormat expected;
    int bits;  // bits per sample of the written file
};

// Builds the picture for a case: palette first, then pixels, then alpha, because the per-index
// alpha is derived from the finished colours.
Picture MakeSource(const RoundTrip& c) {
    Picture p;
    EXPECT_TRUE(p.bitmap.Allocate(kW, kH, c.format));
    auto& pal = p.bitmap.palette();
    if (c.paletteSize > 0) {
        pal.resize(c.paletteSize);
        for (int i = 0; i < c.paletteSize; ++i)
            pal[i] = {static_cast<uint8_t>(i * 41 + 1), static_cast<uint8_t>(200 - i),
                      static_cast<uint8_t>(i * 3)};
    }
    // Pixel values are reduced modulo this count, so no index points past the palette.
    const int entries = c.format == PixelFormat::Bw1 ? 2 : c.paletteSize ? c.paletteSize : 256;
    for (int y = 0; y < kH; ++y) {
        uint8_t* row = p.bitmap.row(y);
        // The Bw1 branch only sets bits, so the row has to start at zero. This also gives the
        // padding bytes a known value.
        std::memset(row, 0, p.bitmap.stride());
        for (int x = 0; x < kW; ++x) {
            const int v = (x * 29 + y * 17) % 256;
            switch (c.format) {
                case PixelFormat::Bgr24:
                    // The three bytes follow different ramps, so swapped channels show up in the
                    // comparison.
                    row[3 * x] = static_cast<uint8_t>(v);
                    row[3 * x + 1] = static_cast<uint8_t>(255 - v);
                    row[3 * x + 2] = static_cast<uint8_t>(v * 7);
                    break;
                case PixelFormat::Pal8:
                    row[x] = static_cast<uint8_t>(v % entries);
                    break;
                case PixelFormat::Bw1:
                    // The leftmost pixel is the highest bit of its byte: x = 3 in row 0 sets 0x80
                    // >> 3 = 0x10.
                    if ((x + y) % 3 == 0) row[x >> 3] |= 0x80 >> (x & 7);
                    break;
            }
        }
    }
    if (c.alpha != RoundTrip::kNone) {
        EXPECT_TRUE(p.bitmap.AllocateAlpha());
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                // Only the red of this colour is used, as the alpha of the pixel is just about to
                // be written.
                const Rgba colour = PixelAt(p.bitmap, x, y);
                p.bitmap.alphaRow(y)[x] = static_cast<uint8_t>(
                    c.alpha == RoundTrip::kMixed ? (x * 19 + y) % 256 : colour.r ^ 0x5A);
            }
    }
    return p;
}

TEST(PngRoundTrip, EveryFormatComesBackPixelExact) {
    using P = PixelFormat;
    using R = RoundTrip;
    // For palettes without mixed alpha, bits is the smallest of 1, 2, 4 and 8 that can number the
    // entries: 3 colours need 2 bits, 16 need 4, 200 need 8. Mixed alpha costs the palette: two
    // colours and the grey ramp come back as Pal8, the 50-colour palette as Bgr24.
    const RoundTrip cases[] = {
        {"rgb", P::Bgr24, 0, R::kNone, P::Bgr24, 8},
        {"rgba", P::Bgr24, 0, R::kMixed, P::Bgr24, 8},
        {"black and white", P::Bw1, 0, R::kNone, P::Bw1, 1},
        {"two colours", P::Bw1, 2, R::kNone, P::Bw1, 1},
        {"two colours, alpha by index", P::Bw1, 2, R::kPerIndex, P::Bw1, 1},
        {"black and white, mixed alpha", P::Bw1, 0, R::kMixed, P::Pal8, 8},
        {"grey ramp", P::Pal8, 0, R::kNone, P::Pal8, 8},
        {"three colours", P::Pal8, 3, R::kNone, P::Pal8, 2},
        {"sixteen colours", P::Pal8, 16, R::kNone, P::Pal8, 4},
        {"two hundred colours", P::Pal8, 200, R::kNone, P::Pal8, 8},
        {"palette, alpha by index", P::Pal8, 50, R::kPerIndex, P::Pal8, 8},
        {"grey ramp, alpha by index", P::Pal8, 0, R::kPerIndex, P::Pal8, 8},
        {"grey ramp, mixed alpha", P::Pal8, 0, R::kMixed, P::Pal8, 8},
        {"palette, mixed alpha", P::Pal8, 50, R::kMixed, P::Bgr24, 8},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        Picture src = MakeSource(c);
        Picture back;
        Status st = Read(WriteToBytes(src), back);
        ASSERT_TRUE(st.ok) << st.message;
        ASSERT_EQ(back.bitmap.width(), kW);
        ASSERT_EQ(back.bitmap.height(), kH);
        EXPECT_EQ(back.bitmap.format(), c.expected);
        EXPECT_EQ(back.bitmap.hasAlpha(), c.alpha != RoundTrip::kNone);
        EXPECT_EQ(back.params.bitsPerSample, c.bits);
        ExpectEveryPixel(back.bitmap, [&](int x, int y) { return PixelAt(src.bitmap, x, y); });
        // The palettes can be compared only where the format survived. Unused entries must survive
        // too: 13 x 11 = 143 pixels cannot touch all 200 colours of the largest case.
        if (c.expected == c.format && c.paletteSize > 0) {
            EXPECT_EQ(back.bitmap.palette(), src.bitmap.palette());
        }
    }
}

TEST(PngWrite, CompressionLevelIsClampedAndHonoured) {
    Picture src;
    ASSERT_TRUE(src.bitmap.Allocate(256, 256, PixelFormat::Bgr24));
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256 * 3; ++x) src.bitmap.row(y)[x] = static_cast<uint8_t>(x / 3 ^ y);
    std::vector<std::size_t> sizes;
    // sizes follows the order of this list, and the checks below use fixed positions in it: 0 and
    // 5 are the out-of-range levels, 1, 2 and 4 are levels 0, 1 and 9.
    for (int level : {-3, 0, 1, 6, 9, 12}) {
        src.params.pngLevel = level;
        const Bytes bytes = WriteToBytes(src);
        Picture back;
        ASSERT_TRUE(Read(bytes, back).ok) << level;
        ExpectEveryPixel(back.bitmap, [&](int x, int y) { return PixelAt(src.bitmap, x, y); });
        sizes.push_back(bytes.size());
    }
    EXPECT_EQ(sizes[0], sizes[1]);  // below 0 is 0
    EXPECT_EQ(sizes[5], sizes[4]);  // above 9 is 9
    EXPECT_GT(sizes[1], sizes[2]);  // stored is larger than deflated
    EXPECT_GE(sizes[2], sizes[4]);
}

// ---- metadata ----

// Chunk types of a PNG stream in order.
std::vector<std::string> Chunks(const Bytes& png) {
    std::vector<std::string> types;
    // Starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the data and a
    // 4-byte CRC, so the next one lies 12 + len further on, and the walk ends when fewer than 12
    // bytes remain.
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        // The top byte is widened before the shift, since 24 bits up it could overflow an int.
        const std::size_t len = (std::size_t{png[pos]} << 24) | (png[pos + 1] << 16) |
                                (png[pos + 2] << 8) | png[pos + 3];
        types.emplace_back(reinterpret_cast<const char*>(&png[pos + 4]), 4);
        pos += 12 + len;
    }
    return types;
}

// Builds a profile with a header that libpng accepts and filler behind it. size has to be at least
// 132, for the 128-byte header and the tag count, and a multiple of 4, as version 4 profiles
// require. space is a four-character signature, padded with a blank.
Bytes IccProfile(std::size_t size, const char* space) {
    Bytes icc(size);
    for (std::size_t i = 0; i < size; ++i) icc[i] = static_cast<uint8_t>((i * 31 + 7) % 13);
    std::memset(icc.data(), 0, 128);
    // The profile states its own length, high byte first: 100000 is stored as 00 01 86 A0.
    for (int i = 0; i < 4; ++i) icc[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    icc[8] = 4;  // version 4.0
    std::memcpy(icc.data() + 12, "mntr", 4);
    std::memcpy(icc.data() + 16, space, 4);
    std::memcpy(icc.data() + 20, "XYZ ", 4);
    std::memcpy(icc.data() + 36, "acsp", 4);
    // D50 illuminant, which libpng checks.
    const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
    std::memcpy(icc.data() + 68, d50, 12);
    std::memset(icc.data() + 128, 0, 4);  // no tags
    return icc;
}

TEST(PngMetadata, EveryKindSurvivesReadWriteRead) {
    Picture src;
    ASSERT_TRUE(src.bitmap.Allocate(4, 4, PixelFormat::Bgr24));
    for (int y = 0; y < 4; ++y) std::memset(src.bitmap.row(y), 90, src.bitmap.stride());
    src.bitmap.dpiX = 300;
    src.bitmap.dpiY = 72;
    Metadata& m = src.metadata;
    // A big-endian TIFF header with an empty directory at offset 8. The two bytes after the entry
    // count must come back as well, since the block is compared whole.
    m.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0xFE, 0x01};
    m.icc = IccProfile(100000, "RGB ");
    m.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\xC3\xA9</x:xmpmeta>";
    m.texts = {{"Author", "J\xC3\xBCrgen"},            // Latin-1: tEXt
               {"Title", "\xE6\x97\xA5\xE6\x9C\xAC"},  // not Latin-1: iTXt
               {"Comment", std::string(3000, 'x')}};

    const Bytes first = WriteToBytes(src);
    const auto chunks = Chunks(first);
    EXPECT_EQ(std::count(chunks.begin(), chunks.end(), "eXIf"), 1);
    EXPECT_EQ(std::count(chunks.begin(), chunks.end(), "iCCP"), 1);
    EXPECT_EQ(std::count(chunks.begin(), chunks.end(), "tEXt"), 2);
    EXPECT_EQ(std::count(chunks.begin(), chunks.end(), "iTXt"), 2);  // XMP and the title
    EXPECT_EQ(std::count(chunks.begin(), chunks.end(), "pHYs"), 1);

    Picture once;
    ASSERT_TRUE(Read(first, once).ok);
    Picture twice;
    // The second file is written from what the reader delivered, so a loss that appears only when
    // a read picture is saved again is caught in twice.
    ASSERT_TRUE(Read(WriteToBytes(once), twice).ok);
    for (const Picture* p : {&once, &twice}) {
        EXPECT_EQ(p->metadata.exif, m.exif);
        EXPECT_EQ(p->metadata.icc, m.icc);
        EXPECT_EQ(p->metadata.xmp, m.xmp);
        EXPECT_EQ(p->metadata.texts, m.texts);
        EXPECT_NEAR(p->bitmap.dpiX, 300, 0.01);
        // pHYs stores whole pixels per metre, hence the tolerance: 72 dpi is 2834.65, rounded to
        // 2835, which reads back as 72.009. Cutting off to 2834 would give 71.98 and fail.
        EXPECT_NEAR(p->bitmap.dpiY, 72, 0.01);
    }
}

TEST(PngMetadata, UnfitEntriesAreDroppedNotFatal) {
    Picture src;
    ASSERT_TRUE(src.bitmap.Allocate(4, 4, PixelFormat::Pal8));  // grey ramp: a grey file
    for (int y = 0; y < 4; ++y) std::memset(src.bitmap.row(y), 7, src.bitmap.stride());
    src.metadata.icc = IccProfile(2000, "RGB ");  // an RGB profile on a grey file
    // The keyword rules of PNG in four cases: nothing left after trimming drops the entry, inner
    // runs of blanks shrink to one, characters outside Latin-1 are left out, and the length is cut
    // to 79. The literal is split before the "e" because a hex escape would otherwise take it in
    // as another digit.
    src.metadata.texts = {{"  ", "no keyword left"},
                          {"  Spaced   key ", "kept"},
                          {"Gr\xC3\xB6\xC3\x9F\xE6\x97\xA5"
                           "e",
                           "Latin-1 of it"},
                          {std::string(100, 'k'), "long key"}};
    Picture back;
    Status st = Read(WriteToBytes(src), back);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_TRUE(back.metadata.icc.empty());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Spaced key", "kept"},
        {"Gr\xC3\xB6\xC3\x9F"
         "e",
         "Latin-1 of it"},
        {std::string(79, 'k'), "long key"}};
    EXPECT_EQ(back.metadata.texts, expected);
}

// ---- broken input ----

void PutU32(Bytes& b, std::size_t at, uint32_t v) {
    // High byte first, as PNG stores its numbers. The four bytes must already exist in b.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

TEST(PngRead, BrokenInputFailsWithAMessage) {
    Picture src;
    ASSERT_TRUE(src.bitmap.Allocate(64, 64, PixelFormat::Bgr24));
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64 * 3; ++x) src.bitmap.row(y)[x] = static_cast<uint8_t>(x * y);
    const Bytes good = WriteToBytes(src);
    // Keeps the offsets used below, up to 120, inside the file.
    ASSERT_GT(good.size(), 200u);

    Bytes badCrc = good;
    // IHDR's length is at 8, its type at 12, its 13 data bytes at 16 and its CRC at 29. The header
    // fields stay intact here and only the checksum disagrees.
    badCrc[29] ^= 1;    // IHDR's CRC
    Bytes huge = good;  // a valid IHDR claiming 100000 x 100000
    PutU32(huge, 16, 100000);
    PutU32(huge, 20, 100000);
    // The CRC covers type and data, 4 + 13 = 17 bytes from offset 12. It is recomputed so that the
    // file is refused for its size and not for a checksum.
    PutU32(huge, 29, static_cast<uint32_t>(crc32(0, huge.data() + 12, 17)));
    Bytes badData = good;
    for (std::size_t i = 60; i < 120; ++i) badData[i] ^= 0x33;

    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"signature only", Bytes(good.begin(), good.begin() + 8)},
        {"cut in the header", Bytes(good.begin(), good.begin() + 20)},
        {"cut in the data", Bytes(good.begin(), good.begin() + good.size() / 2)},
        {"header CRC", badCrc},
        {"too many pixels", huge},
        {"garbled data", badData},
        {"not a png", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        Picture p;
        Status st = Read(bytes, p);
        EXPECT_FALSE(st.ok);
        EXPECT_FALSE(st.message.empty());
    }
}

TEST(PngRead, IndicesPastThePaletteStayValidLookups) {
    // libpng lets out-of-range indices through with a warning.
    Fixture f{"short palette",   PNG_COLOR_TYPE_PALETTE, 8, false,
              PixelFormat::Pal8, SomeColours(20),        {}};
    Bytes bytes = MakeFixture(f);
    // Shrink PLTE to 5 entries in place: move the chunk's tail and fix its CRC.
    static constexpr char kPlte[] = "PLTE";
    auto it = std::search(bytes.begin(), bytes.end(), kPlte, kPlte + 4);
    ASSERT_NE(it, bytes.end());
    const std::size_t type = static_cast<std::size_t>(it - bytes.begin());
    // The length field sits just before the type. Five entries of 3 bytes make 15.
    PutU32(bytes, type - 4, 15);
    // Removes entries 5 to 19, bytes 15 to 59 of the chunk's data. The old CRC then follows the
    // shortened data directly, and the next line overwrites it.
    bytes.erase(bytes.begin() + type + 4 + 15, bytes.begin() + type + 4 + 60);
    PutU32(bytes, type + 4 + 15, static_cast<uint32_t>(crc32(0, bytes.data() + type, 4 + 15)));
    Picture p;
    Status st = Read(bytes, p);
    ASSERT_TRUE(st.ok) << st.message;
    // The pixels still use indices 0 to 19, for example 19 at x = 1, y = 6, so the palette needs
    // 20 entries. Those missing from the file are black.
    EXPECT_EQ(p.bitmap.palette().size(), 20u);  // padded to the largest index used
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p.bitmap.palette()[i].r, f.palette[i].red);
    EXPECT_EQ(p.bitmap.palette()[19], (PaletteEntry{0, 0, 0}));
}

// Through the service: a JPEG's metadata reaches a PNG and comes back.
TEST(PngService, JpegMetadataCrossesIntoPngAndBack) {
    // A writable array, because mkdtemp replaces the X's in place. cleanup copies the name only
    // after that.
    char pattern[] = "/tmp/dorvane-png-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    struct Cleanup {
        std::string dir;
        // Runs on an early return from a failed ASSERT too, so the directory does not stay behind.
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{pattern};

    Picture src;
    ASSERT_TRUE(src.bitmap.Allocate(24, 16, PixelFormat::Bgr24));
    for (int y = 0; y < 16; ++y) std::memset(src.bitmap.row(y), y * 9, src.bitmap.stride());
    src.bitmap.dpiX = src.bitmap.dpiY = 200;
    src.metadata.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
    src.metadata.icc = IccProfile(4000, "RGB ");
    src.metadata.xmp = "<x:xmpmeta/>";
    src.params.jpegQuality = 85;
    const std::string jpg = cleanup.dir + "/a.jpg", png = cleanup.dir + "/b.png";
    ASSERT_TRUE(Save(src, jpg).ok);

    Picture loaded;
    ASSERT_TRUE(Load(jpg, loaded).ok);
    EXPECT_EQ(loaded.loadedType, FileType::Jpeg);
    EXPECT_EQ(loaded.params.jpegQuality, 85);
    loaded.params.pngLevel = 9;
    // The target type follows the path: loaded still says Jpeg, yet a PNG is written.
    ASSERT_TRUE(Save(loaded, png).ok);

    Picture again;
    ASSERT_TRUE(Load(png, again).ok);
    EXPECT_EQ(again.loadedType, FileType::Png);
    EXPECT_EQ(again.params.pngLevel, 6);  // a level cannot be read back
    // Not the 85 of the JPEG: the quality does not travel through the PNG.
    EXPECT_EQ(again.params.jpegQuality, 80);
    EXPECT_EQ(again.metadata.exif, src.metadata.exif);
    EXPECT_EQ(again.metadata.icc, src.metadata.icc);
    EXPECT_EQ(again.metadata.xmp, src.metadata.xmp);
    EXPECT_NEAR(again.bitmap.dpiX, 200, 0.01);
    // Compared with loaded and not with src, since JPEG is lossy and only the PNG step has to be
    // exact.
    ExpectEveryPixel(again.bitmap, [&](int x, int y) { return PixelAt(loaded.bitmap, x, y); });
}

// Damaged files of every kind end in a status, never in a crash or a
// picture larger than the header promised (run under the sanitizers).
TEST(PngRead, MutatedFilesNeverCrash) {
    // One small file with a palette, a tRNS chunk and interlaced 4-bit rows, so that damage can
    // land in each of them.
    Fixture f{"mutated",         PNG_COLOR_TYPE_PALETTE, 4,     true,
              PixelFormat::Pal8, SomeColours(9),         {0, 9}};
    const Bytes good = MakeFixture(f);
    ExpectMutationsEndInAStatus(good, ReadPng);
}

TEST(PngSniff, RecognisesTheSignature) {
    const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(SniffPng(png, sizeof png));
    // Seven correct bytes are not enough: the full eight are needed.
    EXPECT_FALSE(SniffPng(png, 7));
    // Differs from the signature in the last byte only.
    const uint8_t other[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, 0};
    EXPECT_FALSE(SniffPng(other, sizeof other));
}

}  // namespace
}  // namespace dorvane::imaging::codecs
