/*
 * Checks the BMP reader and writer against each other and against files assembled by hand. Round
 * trips go from a patterned Picture through Encode, which collects the writer's output in memory,
 * and Decode, and compare pixels, palette and resolution. The other files come from a chained Spec
 * that Build turns into bytes, so the reader also meets header sizes, compressions and row orders
 * without the writer's help. The failure tests damage such files at fixed byte offsets, so they
 * depend on the exact layout Build gives them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/codecs/codec.h"

using namespace dorvane::imaging;
namespace codecs = dorvane::imaging::codecs;

namespace {

// The writer wants a FILE, so it gets a memory stream. A failed write is reported with EXPECT, and
// the bytes collected so far are still returned.
std::vector<uint8_t> Encode(const Picture& picture) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    EXPECT_NE(f, nullptr);
    Status s = codecs::WriteBmp(picture, f);
    // The stream sets buf and len for good only on a flush or close, so the copy must come after
    // fclose. The buffer then belongs to the caller and is released with free.
    std::fclose(f);
    std::vector<uint8_t> out(buf, buf + len);
    std::free(buf);
    EXPECT_TRUE(s.ok) << s.message;
    return out;
}

Status Decode(const std::vector<uint8_t>& bytes, Picture& picture) {
    return codecs::ReadBmp(bytes.data(), bytes.size(), picture);
}

// Overwrites two bytes in place, low byte first, and never grows the vector, so at + 1 must
// already be inside it.
void Put16(std::vector<uint8_t>& v, std::size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void Put32(std::vector<uint8_t>& v, std::size_t at, uint32_t x) {
    Put16(v, at, x & 0xFFFF);
    Put16(v, at + 2, x >> 16);
}
// The top byte is widened to unsigned before its shift, because a value of 128 or more moved up by
// 24 would not fit a signed int.
uint32_t Get32(const std::vector<uint8_t>& v, std::size_t at) {
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

// A hand-made bitmap file. `pixels` are the rows exactly as stored.
struct Spec {
    // The defaults describe an uncompressed 8-bit file with a 40-byte info header. Width and
    // height start at 0, so a usable file needs at least Size and Pixels. Nothing is checked for
    // consistency, which lets the failure tests describe contradictory files.
    uint32_t headerSize = 40;
    int32_t width = 0, height = 0;
    uint16_t bits = 8;
    uint32_t compression = 0;
    std::vector<PaletteEntry> palette;
    std::vector<uint32_t> masks;  // in the header (52+) or after a 40-byte one
    std::vector<uint8_t> pixels;
    int32_t ppm = 0;

    // The setters return the Spec itself so that a file can be written as one chain. A negative
    // height asks for top-down rows.
    Spec& Size(int32_t w, int32_t h) {
        width = w;
        height = h;
        return *this;
    }
    // The size also steers Build: 12 selects 16-bit dimensions and three-byte colours, 40 puts
    // masks after the header, and a longer header holds them inside.
    Spec& Header(uint32_t size) {
        headerSize = size;
        return *this;
    }
    Spec& Bits(uint16_t b) {
        bits = b;
        return *this;
    }
    Spec& Compression(uint32_t c) {
        compression = c;
        return *this;
    }
    Spec& Palette(std::vector<PaletteEntry> p) {
        palette = std::move(p);
        return *this;
    }
    Spec& Masks(std::vector<uint32_t> m) {
        masks = std::move(m);
        return *this;
    }
    // Row padding, or the complete run-length stream, has to be part of these bytes, as Build
    // appends them untouched.
    Spec& Pixels(std::vector<uint8_t> p) {
        pixels = std::move(p);
        return *this;
    }
    Spec& Ppm(int32_t v) {
        ppm = v;
        return *this;
    }
};

// Lays out the file header, info header, masks, palette and pixels in that order. The pixel offset
// follows from the sizes: a 40-byte header with four colours gives 14 + 40 + 16 = 70.
std::vector<uint8_t> Build(const Spec& s) {
    const bool core = s.headerSize == 12;
    const std::size_t entry = core ? 3 : 4;
    // Masks add to the file's length only after a 40-byte header. Longer headers already count
    // them in their own size, so adding them again would shift the palette.
    const std::size_t maskBytes = s.headerSize == 40 ? 4 * s.masks.size() : 0;
    const std::size_t off = 14 + s.headerSize + maskBytes + entry * s.palette.size();
    std::vector<uint8_t> v(off, 0);
    v[0] = 'B';
    v[1] = 'M';
    Put32(v, 2, static_cast<uint32_t>(off + s.pixels.size()));
    Put32(v, 10, static_cast<uint32_t>(off));
    Put32(v, 14, s.headerSize);
    // The 12-byte header ends at byte 26 and has no fields for compression, resolution, colour
    // count or masks, so those members of the Spec are ignored here.
    if (core) {
        Put16(v, 18, s.width);
        Put16(v, 20, s.height);
        Put16(v, 22, 1);
        Put16(v, 24, s.bits);
    } else {
        Put32(v, 18, s.width);
        Put32(v, 22, s.height);
        Put16(v, 26, 1);
        Put16(v, 28, s.bits);
        Put32(v, 30, s.compression);
        Put32(v, 38, s.ppm);
        Put32(v, 42, s.ppm);
        Put32(v, 46, static_cast<uint32_t>(s.palette.size()));
        // Both forms of the offset come to byte 54, which is just past a 40-byte header and inside
        // a longer one.
        for (std::size_t i = 0; i < s.masks.size(); ++i)
            Put32(v, s.headerSize == 40 ? 54 + 4 * i : 14 + 40 + 4 * i, s.masks[i]);
    }
    std::size_t p = 14 + s.headerSize + maskBytes;
    // Colours are stored blue, green, red. With four-byte entries the last byte keeps the 0 the
    // vector was filled with.
    for (const PaletteEntry& e : s.palette) {
        v[p] = e.b;
        v[p + 1] = e.g;
        v[p + 2] = e.r;
        p += entry;
    }
    v.insert(v.end(), s.pixels.begin(), s.pixels.end());
    return v;
}

// Green falls by one per entry, so up to 256 colours are all different and a swapped or shifted
// palette shows. Entry 0 is (1, 255, 0), which cannot be mistaken for a default black entry.
std::vector<PaletteEntry> Ramp(int n) {
    std::vector<PaletteEntry> pal(n);
    for (int i = 0; i < n; ++i) pal[i] = {uint8_t(i * 7 + 1), uint8_t(255 - i), uint8_t(i * 3)};
    return pal;
}

// Every pixel of `format` set from a position hash so that rows and columns
// are told apart.
void FillPattern(Bitmap& bm, int colours) {
    // The value 31x + 17y + xy, modulo 251, gives 31 at (1, 0) but 17 at (0, 1), so swapped axes
    // are noticed. `colours` is used for Pal8 only, where it must not be 0.
    for (int y = 0; y < bm.height(); ++y) {
        uint8_t* r = bm.row(y);
        // One-bit pixels are only ever OR-ed in, so the row has to start at zero. Clearing the
        // whole stride also gives the padding a fixed value.
        std::memset(r, 0, bm.stride());
        for (int x = 0; x < bm.width(); ++x) {
            const unsigned v = (x * 31 + y * 17 + x * y) % 251;
            switch (bm.format()) {
                case PixelFormat::Bw1:
                    if (v & 1) r[x >> 3] |= 0x80 >> (x & 7);
                    break;
                case PixelFormat::Pal8:
                    r[x] = static_cast<uint8_t>(v % colours);
                    break;
                case PixelFormat::Bgr24:
                    r[3 * x] = static_cast<uint8_t>(v);
                    r[3 * x + 1] = static_cast<uint8_t>(v * 3);
                    r[3 * x + 2] = static_cast<uint8_t>(255 - v);
                    break;
            }
        }
    }
}

// Pixels compared through their meaning (padding bits ignored).
void ExpectSamePixels(const Bitmap& a, const Bitmap& b) {
    // A failed ASSERT leaves this helper only; the calling test carries on after it.
    ASSERT_EQ(a.width(), b.width());
    ASSERT_EQ(a.height(), b.height());
    ASSERT_EQ(a.format(), b.format());
    // Counts the bytes filled completely by pixels. For one-bit rows the division rounds down, and
    // the leftover bits are compared separately below.
    const std::size_t bytes = a.format() == PixelFormat::Bgr24  ? 3u * a.width()
                              : a.format() == PixelFormat::Pal8 ? std::size_t(a.width())
                                                                : std::size_t(a.width()) / 8;
    for (int y = 0; y < a.height(); ++y) {
        ASSERT_EQ(0, std::memcmp(a.row(y), b.row(y), bytes)) << "row " << y;
        if (a.format() == PixelFormat::Bw1 && a.width() % 8) {
            // Keeps the leftmost width % 8 bits. For a width of 13, 0xFF00 >> 5 is 0x07F8, whose
            // low byte 0xF8 selects the last five pixels.
            const uint8_t mask = static_cast<uint8_t>(0xFF00 >> (a.width() % 8));
            ASSERT_EQ(a.row(y)[bytes] & mask, b.row(y)[bytes] & mask) << "row " << y;
        }
    }
}

// One written picture and what its file must look like. A paletteSize of 0 means no palette. The
// requested depth and fileBits may differ: 17 colours asked for at 4 bits must be stored at 8.
struct RoundTrip {
    const char* name;
    PixelFormat format;
    int width, height;
    int paletteSize;
    int bitsPerSample;  // encoder parameter when writing
    uint16_t fileBits;  // bit count the file must carry
    double dpi;
};

class BmpRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(BmpRoundTrip, KeepsPixelsPaletteAndResolution) {
    const RoundTrip& c = GetParam();
    Picture in;
    ASSERT_TRUE(in.bitmap.Allocate(c.width, c.height, c.format));
    if (c.paletteSize) in.bitmap.palette() = Ramp(c.paletteSize);
    FillPattern(in.bitmap, c.paletteSize ? c.paletteSize : 1);
    in.bitmap.dpiX = c.dpi;
    in.bitmap.dpiY = c.dpi;
    in.params.bitsPerSample = c.bitsPerSample;

    const std::vector<uint8_t> file = Encode(in);
    // The checks below read fixed offsets, so the 14-byte file header and 40-byte info header must
    // be there first.
    ASSERT_GE(file.size(), 54u);
    EXPECT_EQ(file[28] | file[29] << 8, c.fileBits);
    EXPECT_EQ(Get32(file, 2), file.size());
    EXPECT_EQ(Get32(file, 30), 0u);                       // BI_RGB
    EXPECT_GT(static_cast<int32_t>(Get32(file, 22)), 0);  // bottom-up

    Picture out;
    ASSERT_TRUE(Decode(file, out).ok);
    ExpectSamePixels(in.bitmap, out.bitmap);
    // Vector equality covers the length too, so a palette of 40 or 3 colours must not come back
    // filled up to 256 or 16.
    if (c.format != PixelFormat::Bgr24) {
        EXPECT_EQ(out.bitmap.palette(), in.bitmap.palette());
    }
    // The file stores whole pixels per metre, and 300 dpi is about 11811.02 of them. The exact
    // comparison therefore holds only if the conversion back is rounded.
    EXPECT_EQ(out.bitmap.dpiX, c.dpi);
    EXPECT_EQ(out.bitmap.dpiY, c.dpi);
    // Colour is reported per channel, so 24 file bits read back as three samples of 8, while
    // palette and one-bit pictures report the file's bit count.
    EXPECT_EQ(out.params.bitsPerSample, c.format == PixelFormat::Bgr24 ? 8 : c.fileBits);
    EXPECT_EQ(out.params.samplesPerPixel, c.format == PixelFormat::Bgr24 ? 3 : 1);
    EXPECT_FALSE(out.bitmap.hasAlpha());

    // Writing what was read gives the same bytes again.
    out.params.bitsPerSample = c.bitsPerSample;
    // The requested depth is put back because the reader reports what was stored: the 17-colour
    // case was asked for at 4 bits but reads back as 8.
    EXPECT_EQ(Encode(out), file);
}

// The widths cover rows with and without padding to four bytes: five 24-bit pixels take 15 bytes
// and need one more, while four take exactly 12. Thirteen one-bit pixels and five 4-bit pixels
// also end in the middle of a byte. The names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Formats, BmpRoundTrip,
    ::testing::Values(RoundTrip{"Bw1", PixelFormat::Bw1, 13, 5, 2, 1, 1, 300},
                      RoundTrip{"Bw1Wide", PixelFormat::Bw1, 64, 3, 2, 1, 1, 0},
                      RoundTrip{"Pal8", PixelFormat::Pal8, 7, 6, 256, 8, 8, 72},
                      RoundTrip{"Pal8Short", PixelFormat::Pal8, 9, 4, 40, 8, 8, 96},
                      RoundTrip{"Pal4", PixelFormat::Pal8, 5, 3, 16, 4, 4, 150},
                      RoundTrip{"Pal4Few", PixelFormat::Pal8, 6, 2, 3, 4, 4, 0},
                      RoundTrip{"Pal8TooManyFor4", PixelFormat::Pal8, 5, 3, 17, 4, 8, 0},
                      RoundTrip{"Bgr24", PixelFormat::Bgr24, 5, 4, 0, 8, 24, 72},
                      RoundTrip{"Bgr24Aligned", PixelFormat::Bgr24, 4, 1, 0, 8, 24, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ExpectSamePixels also compares the format, so the colours must survive as 24-bit when the alpha
// plane is left out.
TEST(Bmp, WritingDropsAlpha) {
    Picture in;
    ASSERT_TRUE(in.bitmap.Allocate(3, 2, PixelFormat::Bgr24));
    FillPattern(in.bitmap, 1);
    ASSERT_TRUE(in.bitmap.AllocateAlpha(7));
    Picture out;
    ASSERT_TRUE(Decode(Encode(in), out).ok);
    EXPECT_FALSE(out.bitmap.hasAlpha());
    ExpectSamePixels(in.bitmap, out.bitmap);
}

TEST(Bmp, Rle8RunsLiteralsDeltaAndClipping) {
    // 4 x 3, stored bottom-up. Bottom row: a run of 2 x 5, then a run of 10 x 9
    // that the right edge cuts. Middle row: a delta of (1, 1) jumps straight
    // to the top row at x = 1, which gets a literal 1, 2, 3 (padded to a word).
    const std::vector<uint8_t> rle = {2, 5, 10, 9, 0, 0,  // bottom row
                                      0, 2, 1,  1,        // skip the middle row
                                      0, 3, 1,  2, 3, 0,  // literal at (1, top)
                                      0, 1};              // end of bitmap
    Spec s = Spec().Size(4, 3).Bits(8).Compression(1).Palette(Ramp(16)).Pixels(rle);
    Picture p;
    ASSERT_TRUE(Decode(Build(s), p).ok);
    ASSERT_EQ(p.bitmap.format(), PixelFormat::Pal8);
    // Listed top row first, the reverse of the stored order. Pixels the delta jumped over,
    // including the first one of the top row, must read as index 0.
    const uint8_t expected[3][4] = {{0, 1, 2, 3}, {0, 0, 0, 0}, {5, 5, 9, 9}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(p.bitmap.row(y)[x], expected[y][x]) << x << "," << y;
}

TEST(Bmp, Rle4AlternatesNibbles) {
    // 6 x 2: bottom row runs 1,2,1 then a literal 4,5,6; top row a literal
    // of 5 nibbles clipped by nothing, then a run cut at the edge.
    const std::vector<uint8_t> rle = {3,    0x12, 0,    3, 0x45, 0x60, 0, 0, 0, 5,
                                      0x78, 0x9A, 0xB0, 0, 4,    0xCD, 0, 0, 0, 1};
    Spec s = Spec().Size(6, 2).Bits(4).Compression(2).Palette(Ramp(16)).Pixels(rle);
    Picture p;
    ASSERT_TRUE(Decode(Build(s), p).ok);
    // The five-nibble literal takes three bytes and a fourth pads it to a word. One pixel is then
    // left in the row, so the run of 0xCD contributes only its first nibble, 12.
    const uint8_t expected[2][6] = {{7, 8, 9, 10, 11, 12}, {1, 2, 1, 4, 5, 6}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(p.bitmap.row(y)[x], expected[y][x]) << x << "," << y;
    // The decoded picture holds one index per byte, so the file's depth of 4 survives only in the
    // parameters.
    EXPECT_EQ(p.bitmap.palette().size(), 16u);
    EXPECT_EQ(p.params.bitsPerSample, 4);
}

TEST(Bmp, RleWithoutEndMarkerAfterTheLastRowIsComplete) {
    // The stream is one run and an end-of-line code, without the closing 0, 1. The single row is
    // already complete, so this must not count as truncated data.
    Spec s = Spec().Size(2, 1).Bits(8).Compression(1).Palette(Ramp(4)).Pixels({2, 3, 0, 0});
    Picture p;
    ASSERT_TRUE(Decode(Build(s), p).ok);
    EXPECT_EQ(p.bitmap.row(0)[1], 3);
}

// The same picture stored top-down and bottom-up decodes the same, for every
// uncompressed layout.
TEST(Bmp, TopDownEqualsBottomUp) {
    struct Case {
        uint16_t bits;
        int paletteSize;
    };
    // Each indexed depth gets a full palette of 2 to the power of its bits, so whatever index the
    // filler bytes form has a colour.
    for (Case c : {Case{1, 2}, Case{4, 16}, Case{8, 256}, Case{16, 0}, Case{24, 0}, Case{32, 0}}) {
        const int w = 5, h = 3;
        // Rounds a row up to whole 32-bit units: five 24-bit pixels are 120 bits, and (120 + 31) /
        // 32 * 4 gives 16 bytes.
        const std::size_t stride = (w * c.bits + 31) / 32 * 4;
        std::vector<uint8_t> rows(stride * h);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 37 + 11);
        std::vector<uint8_t> flipped(rows.size());
        for (int y = 0; y < h; ++y)
            std::memcpy(&flipped[stride * y], &rows[stride * (h - 1 - y)], stride);
        Spec up = Spec().Size(w, h).Bits(c.bits).Palette(Ramp(c.paletteSize)).Pixels(rows);
        Spec down = up;
        // The negative height marks the rows as stored top first, which matches the flipped copy.
        down.height = -h;
        down.pixels = flipped;
        Picture a, b;
        ASSERT_TRUE(Decode(Build(up), a).ok) << c.bits;
        ASSERT_TRUE(Decode(Build(down), b).ok) << c.bits;
        ExpectSamePixels(a.bitmap, b.bitmap);
        // ExpectSamePixels does not look at alpha, so the 32-bit case needs this check that both
        // row orders agree on having it.
        EXPECT_EQ(a.bitmap.hasAlpha(), b.bitmap.hasAlpha());
    }
}

TEST(Bmp, SixteenBitFieldsScaleToEightBits) {
    // One pixel of each: white, pure red, and a mid value, in 555 and 565.
    struct Case {
        uint32_t compression;
        std::vector<uint32_t> masks;
        uint16_t px[3];
    };
    const Case cases[] = {
        {0, {}, {0x7FFF, 0x7C00, 0x4210}},  // BI_RGB is 555
        {3, {0xF800, 0x07E0, 0x001F}, {0xFFFF, 0xF800, 0x8410}},
    };
    for (const Case& c : cases) {
        // Three 16-bit pixels take six bytes; the other two pad the row to eight.
        std::vector<uint8_t> px(8, 0);
        for (int i = 0; i < 3; ++i) Put16(px, 2 * i, c.px[i]);
        Spec s = Spec().Size(3, 1).Bits(16).Compression(c.compression).Masks(c.masks).Pixels(px);
        Picture p;
        ASSERT_TRUE(Decode(Build(s), p).ok);
        ASSERT_EQ(p.bitmap.format(), PixelFormat::Bgr24);
        const uint8_t* r = p.bitmap.row(0);
        EXPECT_EQ((std::vector<int>{r[0], r[1], r[2]}), (std::vector<int>{255, 255, 255}));
        // Rows are blue, green, red, so pure red sets the third byte.
        EXPECT_EQ((std::vector<int>{r[3], r[4], r[5]}), (std::vector<int>{0, 0, 255}));
        // 16 of 31 scales to 132, 32 of 63 to 130.
        const int g = c.compression == 3 ? 130 : 132;
        // The exact values are 131.6 and 129.5, so a scaling that truncates would give 131 and 129
        // and fail here.
        EXPECT_EQ((std::vector<int>{r[6], r[7], r[8]}), (std::vector<int>{132, g, 132}));
        EXPECT_EQ(p.params.bitsPerSample, 8);
        EXPECT_EQ(p.params.samplesPerPixel, 3);
    }
}

// In a plain 32-bit file the fourth byte counts as alpha only if some pixel has it non-zero;
// otherwise a file that leaves it at 0 would turn fully transparent.
TEST(Bmp, ThirtyTwoBitAlphaKeptOnlyWhenUsed) {
    const std::vector<uint8_t> opaqueZero = {1, 2, 3, 0, 4, 5, 6, 0};
    const std::vector<uint8_t> withAlpha = {1, 2, 3, 0, 4, 5, 6, 200};
    Spec s = Spec().Size(2, 1).Bits(32).Pixels(opaqueZero);
    Picture p;
    ASSERT_TRUE(Decode(Build(s), p).ok);
    EXPECT_FALSE(p.bitmap.hasAlpha());
    // The decoded row has three bytes per pixel, so the second pixel's blue is at index 3, not 4.
    EXPECT_EQ(p.bitmap.row(0)[3], 4);

    s.pixels = withAlpha;
    ASSERT_TRUE(Decode(Build(s), p).ok);
    ASSERT_TRUE(p.bitmap.hasAlpha());
    // Once one pixel has alpha, a 0 elsewhere is kept as real transparency.
    EXPECT_EQ(p.bitmap.alphaRow(0)[0], 0);
    EXPECT_EQ(p.bitmap.alphaRow(0)[1], 200);
    EXPECT_EQ(p.bitmap.row(0)[5], 6);

    // A V5 header with bit fields: the alpha mask of the header decides, and
    // a different channel order is honoured.
    Spec v5 = Spec()
                  .Size(1, 1)
                  .Header(124)
                  .Bits(32)
                  .Compression(3)
                  .Masks({0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000})
                  .Pixels({10, 20, 30, 40});
    ASSERT_TRUE(Decode(Build(v5), p).ok);
    const uint8_t* r = p.bitmap.row(0);
    // The masks place red in the lowest byte, so the stored 10, 20, 30 must come out as blue 30,
    // green 20, red 10.
    EXPECT_EQ((std::vector<int>{r[0], r[1], r[2]}), (std::vector<int>{30, 20, 10}));
    ASSERT_TRUE(p.bitmap.hasAlpha());
    EXPECT_EQ(p.bitmap.alphaRow(0)[0], 40);

    // Bit fields after a plain info header carry no alpha.
    Spec plain = Spec()
                     .Size(1, 1)
                     .Bits(32)
                     .Compression(3)
                     .Masks({0xFF0000, 0xFF00, 0xFF})
                     .Pixels({10, 20, 30, 40});
    // The fourth byte is 40 but no mask covers it. The Picture is reused and still has alpha from
    // the decode before, so the reader must also clear that.
    ASSERT_TRUE(Decode(Build(plain), p).ok);
    EXPECT_FALSE(p.bitmap.hasAlpha());
}

TEST(Bmp, OldCoreHeaderWithThreeBytePalette) {
    // This header has no colour count, so the four colours can only be worked out from the pixel
    // offset: (38 - 26) / 3 = 4.
    Spec s = Spec().Size(3, 1).Header(12).Bits(8).Palette(Ramp(4)).Pixels({2, 0, 3, 0});
    Picture p;
    ASSERT_TRUE(Decode(Build(s), p).ok);
    EXPECT_EQ(p.bitmap.format(), PixelFormat::Pal8);
    EXPECT_EQ(p.bitmap.palette(), Ramp(4));
    EXPECT_EQ(p.bitmap.row(0)[2], 3);
}

TEST(Bmp, OneBitKeepsItsTwoColoursAndShortPalettesArePadded) {
    Spec s = Spec().Size(3, 1).Bits(1).Palette({{255, 0, 0}, {0, 0, 255}}).Pixels({0xA0, 0, 0, 0});
    Picture p;
    ASSERT_TRUE(Decode(Build(s), p).ok);
    EXPECT_EQ(p.bitmap.format(), PixelFormat::Bw1);
    EXPECT_EQ(p.bitmap.palette(), (std::vector<PaletteEntry>{{255, 0, 0}, {0, 0, 255}}));
    // 0xA0 begins with the bits 1, 0, 1. The mask 0xE0 keeps just these three pixels and ignores
    // the padding.
    EXPECT_EQ(p.bitmap.row(0)[0] & 0xE0, 0xA0);
    EXPECT_EQ(p.params.bitsPerSample, 1);

    // Index 9 with a palette of 2: the palette grows so that it names black.
    Spec pal = Spec().Size(2, 1).Bits(8).Palette(Ramp(2)).Pixels({1, 9, 0, 0});
    ASSERT_TRUE(Decode(Build(pal), p).ok);
    // The largest index used is 9, so ten entries are needed for a lookup to stay in range.
    ASSERT_EQ(p.bitmap.palette().size(), 10u);
    EXPECT_EQ(p.bitmap.palette()[9], PaletteEntry{});
}

TEST(Bmp, ResolutionFromPelsPerMetre) {
    // 3780 pixels per metre times 0.0254 is 96.012, which must be rounded to exactly 96.
    Spec s = Spec().Size(1, 1).Bits(24).Pixels({0, 0, 0, 0}).Ppm(3780);
    Picture p;
    ASSERT_TRUE(Decode(Build(s), p).ok);
    EXPECT_EQ(p.bitmap.dpiX, 96);
    EXPECT_EQ(p.bitmap.dpiY, 96);
}

// Copies the first n bytes; n must not exceed the vector's size.
std::vector<uint8_t> Prefix(const std::vector<uint8_t>& v, std::size_t n) {
    return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The base file for patching: headers up to byte 54, four colours up to 70, then two rows of three
// pixels and one padding byte, 78 bytes in all. Changing this layout moves the offsets the tests
// below rely on.
std::vector<uint8_t> Valid8Bit() {
    return Build(Spec().Size(3, 2).Bits(8).Palette(Ramp(4)).Pixels({1, 2, 3, 0, 3, 2, 1, 0}));
}

TEST(Bmp, MalformedFilesFailCleanly) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // Starts from a fresh valid file each time, so a case differs in one field. The bit count at
    // 28 is a 16-bit field directly before the compression at 30 and is therefore patched with
    // `wide` false.
    auto patched = [](std::size_t at, uint32_t value, bool wide = true) {
        std::vector<uint8_t> v = Valid8Bit();
        wide ? Put32(v, at, value) : Put16(v, at, value);
        return v;
    };
    std::vector<uint8_t> truncated = Valid8Bit();
    truncated.pop_back();
    // The two sides multiply to ten thousand million pixels, more than a 32-bit count can hold.
    std::vector<uint8_t> hugeSize = patched(18, 100000);
    Put32(hugeSize, 22, 100000);
    // Several numbers follow from the 78-byte base file: a prefix of 62 ends after two of the four
    // colours, and a 124-byte header would reach byte 138. A height of INT_MIN has no positive
    // counterpart in 32 bits, so it cannot simply be negated. The cut run-length streams stop
    // inside a literal and between the two bytes of a delta.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"magic only", {'B', 'M'}},
        {"not a bitmap", {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0}},
        {"header cut", Prefix(Valid8Bit(), 30)},
        {"pixels cut", truncated},
        {"header size 0", patched(14, 0)},
        {"header size past the end", patched(14, 124)},
        {"width 0", patched(18, 0)},
        {"negative width", patched(18, 0xFFFFFFFF)},
        {"height 0", patched(22, 0)},
        {"height INT_MIN", patched(22, 0x80000000u)},
        {"too many pixels", hugeSize},
        {"3 bits", patched(28, 3, false)},
        {"JPEG inside", patched(30, 4)},
        {"RLE8 on 4 bits",
         Build(Spec().Size(3, 1).Bits(4).Compression(1).Palette(Ramp(2)).Pixels({3, 1, 0, 1}))},
        {"bit fields on 8 bits", patched(30, 3)},
        {"palette cut", Prefix(Valid8Bit(), 62)},
        {"pixel offset past the end", patched(10, 5000)},
        {"RLE data cut", Build(Spec().Size(4, 2).Bits(8).Compression(1).Palette(Ramp(2)).Pixels(
                             {2, 1, 0, 0, 0, 3, 1}))},
        {"RLE delta cut",
         Build(Spec().Size(4, 2).Bits(8).Compression(1).Palette(Ramp(2)).Pixels({0, 2, 1}))},
        {"empty masks",
         Build(Spec().Size(1, 1).Bits(16).Compression(3).Masks({0, 0, 0}).Pixels({0, 0, 0, 0}))},
    };
    for (const Case& c : cases) {
        Picture p;
        EXPECT_FALSE(Decode(c.bytes, p).ok) << c.name;
    }
    // The file every patch starts from is itself fine.
    Picture p;
    // Without this check, the patched cases could all be failing for a fault in the base file.
    EXPECT_TRUE(Decode(Valid8Bit(), p).ok);
}

// Every prefix of a valid file, and a valid file with bytes changed at
// random (fixed seed), decodes or fails; none may read out of bounds (the
// address sanitizer build makes that visible).
TEST(Bmp, PrefixesAndCorruptionsNeverCrash) {
    // The seeds lead into different reading paths: plain 8-bit, 4-bit run-length, top-down 32-bit
    // fields with alpha, and the old 12-byte header with one-bit pixels.
    std::vector<std::vector<uint8_t>> seeds = {
        Valid8Bit(),
        Build(Spec().Size(6, 2).Bits(4).Compression(2).Palette(Ramp(16)).Pixels(
            {3, 0x12, 0, 3, 0x45, 0x60, 0, 0, 0, 5, 0x78, 0x9A, 0xB0, 0, 0, 1})),
        Build(Spec()
                  .Size(2, -2)
                  .Header(124)
                  .Bits(32)
                  .Compression(3)
                  .Masks({0xFF, 0xFF00, 0xFF0000, 0xFF000000})
                  .Pixels(std::vector<uint8_t>(16, 9))),
        Build(Spec().Size(9, 1).Header(12).Bits(1).Palette(Ramp(2)).Pixels({0xFF, 0x80, 0, 0})),
    };
    // The standard fixes this generator's sequence, so a failing round can be repeated on another
    // machine.
    std::mt19937 random(12345);
    for (const auto& seed : seeds) {
        for (std::size_t n = 0; n < seed.size(); ++n) {
            std::vector<uint8_t> prefix(seed.begin(), seed.begin() + n);
            Picture p;
            (void)Decode(prefix, p);
        }
        for (int round = 0; round < 2000; ++round) {
            std::vector<uint8_t> v = seed;
            // The width and height stay: a run-length file may rightly ask
            // for a huge picture, which would only make this test slow.
            for (int k = 0; k < 3; ++k) {
                std::size_t at = random() % v.size();
                // Moves a hit on bytes 18 to 25 on to 26 to 33, which is still inside the smallest
                // seed of 36 bytes. In the 12-byte header the protected range also covers the bit
                // count.
                if (at >= 18 && at < 26) at += 8;
                v[at % v.size()] = static_cast<uint8_t>(random());
            }
            Picture p;
            // Either outcome is accepted, but success must come with an actual picture.
            if (Decode(v, p).ok) {
                EXPECT_FALSE(p.bitmap.empty());
            }
        }
    }
}

TEST(Bmp, SniffWantsASaneHeader) {
    const std::vector<uint8_t> valid = Valid8Bit();
    EXPECT_TRUE(codecs::SniffBmp(valid.data(), valid.size()));
    std::vector<uint8_t> odd = Valid8Bit();
    // Only the header size changes, so the sniffer must look past the two magic letters.
    Put32(odd, 14, 77);
    EXPECT_FALSE(codecs::SniffBmp(odd.data(), odd.size()));
    // Bytes 14 to 17 of this sentence, read as a header size, give 0x6E657320, which no real
    // header has.
    const uint8_t text[] = "BM is how this sentence starts";
    EXPECT_FALSE(codecs::SniffBmp(text, sizeof text));
}

}  // namespace
