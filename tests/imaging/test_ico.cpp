/*
 * Builds small icon and cursor files in memory, hands them to ReadIco and ReadCur and compares the
 * decoded pixels with values worked out from the same formulas. DibEntry::Make lays out one
 * headerless bitmap and DibEntry::Expected gives the RGBA it should decode to; Directory wraps
 * such bitmaps, or a PNG, in a file. Make and Expected have to change together, since both rest on
 * V, Colour and Alpha. Two tests start from files ImageMagick writes and are skipped without it;
 * the last damages a good file and expects it to be refused.
 */
#include <gtest/gtest.h>

#include "own_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

// A directory entry's picture as a headerless bitmap: colour rows bottom-up
// with pixel (x, y) = colour V(x, y), then the mask (a set bit is
// transparent) with every pixel where (x + y) % 5 == 0 transparent.
struct DibEntry {
    int w = 5, h = 3;
    unsigned bits = 8;
    bool ownAlpha = false;  // 32-bit with alpha bytes (mask then ignored)
    bool mask = true;

    // Values stay within 0..15, so one formula serves both the 4-bit and the 8-bit palette. V(1,
    // 0) is 1, V(2, 1) is 7 and V(4, 2) is 14.
    static unsigned V(int x, int y) {
        return static_cast<unsigned>(x + 2 * y) % 2 ? 1 : (x * 3 + y) % 16;
    }
    // Pixels use v up to 15, which gives 240, 80, 75 without wrapping. The 8-bit palette also asks
    // for v up to 255, where the casts keep the low byte.
    static PaletteEntry Colour(unsigned v) {
        return {uint8_t(v * 16), uint8_t(200 - v * 8), uint8_t(v * 5)};
    }
    static bool Hole(int x, int y) { return (x + y) % 5 == 0; }
    uint8_t Alpha(int x, int y) const {
        if (ownAlpha) return static_cast<uint8_t>(x * 40 + y);
        return Hole(x, y) ? 0 : 255;
    }

    Bytes Make() const {
        Bytes b;
        Put32(b, 40);
        Put32(b, static_cast<uint32_t>(w));
        // An icon's bitmap states twice its height because the mask rows are counted too; that
        // holds here even when mask is false.
        Put32(b, static_cast<uint32_t>(2 * h));
        b.insert(b.end(), {1, 0, uint8_t(bits), 0});
        for (int i = 0; i < 6; ++i) Put32(b, 0);
        if (bits <= 8)
            for (unsigned i = 0; i < (1u << bits); ++i) {
                // With 1 bit, index 1 stands for colour 15 rather than 1. The rows and Expected()
                // apply the same factor, so the two sides agree.
                const PaletteEntry c = Colour(bits == 1 ? i * 15 : i);
                b.insert(b.end(), {c.b, c.g, c.r, 0});
            }
        // Rows are padded to whole 32-bit words: 5 pixels at 4 bits are 20 bits and take 4 bytes,
        // 5 pixels at 24 bits are 15 bytes and take 16.
        const std::size_t stride = (static_cast<std::size_t>(w) * bits + 31) / 32 * 4;
        for (int y = h - 1; y >= 0; --y) {
            Bytes row(stride, 0);
            for (int x = 0; x < w; ++x) {
                const unsigned v = bits == 1 ? V(x, y) % 2 : V(x, y);
                const PaletteEntry c = Colour(bits == 1 ? v * 15 : v);
                switch (bits) {
                    case 1:
                        // The leftmost pixel sits in the top bit, as even x takes the high half of
                        // the byte at 4 bits.
                        row[x / 8] |= static_cast<uint8_t>(v << (7 - x % 8));
                        break;
                    case 4:
                        row[x / 2] |= static_cast<uint8_t>(v << (x % 2 ? 0 : 4));
                        break;
                    case 8:
                        row[x] = static_cast<uint8_t>(v);
                        break;
                    case 24:
                        row[3 * x] = c.b, row[3 * x + 1] = c.g, row[3 * x + 2] = c.r;
                        break;
                    default:
                        row[4 * x] = c.b, row[4 * x + 1] = c.g, row[4 * x + 2] = c.r;
                        // Zero alpha bytes leave transparency to the mask. A reader that believed
                        // the zeros would return a wholly invisible picture and fail against
                        // Expected().
                        row[4 * x + 3] = ownAlpha ? Alpha(x, y) : 0;
                }
            }
            b.insert(b.end(), row.begin(), row.end());
        }
        if (mask) {
            const std::size_t maskStride = (static_cast<std::size_t>(w) + 31) / 32 * 4;
            for (int y = h - 1; y >= 0; --y) {
                Bytes row(maskStride, 0);
                for (int x = 0; x < w; ++x)
                    if (Hole(x, y)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                b.insert(b.end(), row.begin(), row.end());
            }
        }
        return b;
    }

    // Rows run top-down here, unlike in Make(). Transparent pixels keep their colour beside alpha
    // 0, so a reader that blanks the colour under the mask fails.
    Bytes Expected() const {
        Bytes out;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const unsigned v = bits == 1 ? V(x, y) % 2 * 15 : V(x, y);
                const PaletteEntry c = Colour(v);
                out.insert(out.end(), {c.r, c.g, c.b, Alpha(x, y)});
            }
        return out;
    }
};

// Six header bytes, 16 for each picture, then the pictures in the same order: a single picture
// starts at 22, the first of two at 38. The count is written as one byte, so no more than 255
// pictures fit.
Bytes Directory(uint16_t kind, const std::vector<Bytes>& pictures) {
    Bytes b = {0, 0, uint8_t(kind), 0, uint8_t(pictures.size()), 0};
    uint32_t offset = 6 + 16 * static_cast<uint32_t>(pictures.size());
    for (const Bytes& p : pictures) {
        // The entry claims 32 bits whatever the picture holds, so the true depth has to come from
        // the picture too.
        b.insert(b.end(), {0, 0, 0, 0, 1, 0, 32, 0});  // sizes 0: the entry itself tells
        Put32(b, static_cast<uint32_t>(p.size()));
        Put32(b, offset);
        offset += static_cast<uint32_t>(p.size());
    }
    for (const Bytes& p : pictures) b.insert(b.end(), p.begin(), p.end());
    return b;
}

TEST(Ico, EveryBitmapDepthDecodesWithItsTransparency) {
    struct Case {
        const char* name;
        DibEntry entry;
    };
    auto e = [](unsigned bits, bool ownAlpha = false, bool mask = true) {
        DibEntry d;
        d.bits = bits;
        d.ownAlpha = ownAlpha;
        d.mask = mask;
        return d;
    };
    DibEntry wide = e(4);
    wide.w = 40;  // a mask row of two words
    const Case cases[] = {
        {"1 bit", e(1)},
        {"4 bits", e(4)},
        {"8 bits", e(8)},
        {"24 bits", e(24)},
        {"32 bits, mask", e(32)},
        {"32 bits, own alpha", e(32, true)},
        {"32 bits, own alpha, no mask", e(32, true, false)},
        {"wide", wide},
    };
    // Kind 1 is an icon and 2 a cursor. In a cursor the fields Directory() fills with 1 and 32 are
    // the hot spot, not planes and depth.
    for (uint16_t kind : {1, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Bytes file = Directory(kind, {c.entry.Make()});
            Picture p;
            const Status st = (kind == 1 ? ReadIco : ReadCur)(file.data(), file.size(), p);
            ASSERT_TRUE(st.ok) << st.message;
            EXPECT_TRUE(p.bitmap.hasAlpha());
            EXPECT_EQ(ToRgba(p.bitmap), c.entry.Expected());
        }
    }
}

// The winner stands between a smaller but deeper picture and an equally large but shallower one,
// so taking the first, the last or the deepest entry would fail.
TEST(Ico, TheLargestThenDeepestEntryIsChosen) {
    DibEntry small, big4, big24;
    small.w = small.h = 4;
    small.bits = 32;
    big4.w = big4.h = 8;
    big4.bits = 4;
    big24 = big4;
    big24.bits = 24;
    const Bytes file = Directory(1, {small.Make(), big24.Make(), big4.Make()});
    Picture p;
    ASSERT_TRUE(ReadIco(file.data(), file.size(), p));
    EXPECT_EQ(p.bitmap.width(), 8);
    EXPECT_EQ(p.bitmap.format(), PixelFormat::Bgr24);
    EXPECT_EQ(ToRgba(p.bitmap), big24.Expected());
}

TEST(Ico, PngEntriesDecodeThroughThePngReader) {
    Picture source = PictureOf(Pattern(PixelFormat::Bgr24, 48, 48, true));
    const Bytes png = WriteWith(WritePng, source);
    DibEntry small;
    // At 48 x 48 the PNG is larger than the 5 x 3 bitmap before it, so it is the entry chosen.
    const Bytes file = Directory(1, {small.Make(), png});
    Picture p;
    const Status st = ReadIco(file.data(), file.size(), p);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(ToRgba(p.bitmap), ToRgba(source.bitmap));
}

TEST(Ico, ImageMagickIconsDecodeAsImageMagickSeesThem) {
    SKIP_WITHOUT_MAGICK(convert);
    ExpectMagickVariantsDecode(convert, "ico", ReadIco,
                               {{"bitmap_entry", ""},
                                {"png_entry", "-resize 256x256!"},
                                {"several", "-define icon:auto-resize=32,16"}});
}

// Icons and cursors whose directory counts fewer bytes for an entry than
// its bitmap takes read on within the file as far as the bitmap's own header
// says, as ImageMagick and the system viewers read them.
TEST(Ico, EntriesCountingTooFewBytesReadAsTheirHeaderSays) {
    SKIP_WITHOUT_MAGICK(convert);
    // How far the directory's byte count is lowered. The bitmap bytes themselves stay in the file
    // untouched.
    enum class Count { HeaderOnly, Half, WithoutMask };
    struct Case {
        const char* name;
        const char* options;
        uint16_t kind;
        Count count;
    };
    const Case cases[] = {
        {"32 bits, the header alone", "", 1, Count::HeaderOnly},
        {"32 bits, half the bitmap", "", 1, Count::Half},
        {"16 colours, without the mask", "-colors 16", 1, Count::WithoutMask},
        {"cursor, 16 colours, without the mask", "-colors 16", 2, Count::WithoutMask},
        {"cursor, 32 bits, the header alone", "", 2, Count::HeaderOnly},
        {"several entries, each the header alone", "-define icon:auto-resize=32,16", 1,
         Count::HeaderOnly},
    };
    ScratchDir dir;
    const std::string source = SourcePpm(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string made = dir / "made.ico";
        ASSERT_TRUE(RunQuiet(convert + " " + source + " " + c.options + " " + made));
        Bytes file = ReadBytes(made);
        ASSERT_GT(file.size(), 6u);
        file[2] = static_cast<uint8_t>(c.kind);
        auto read = c.kind == 1 ? ReadIco : ReadCur;
        // Decoded before the counts are rewritten, this is the reference for the understated file.
        Picture whole;
        ASSERT_TRUE(read(file.data(), file.size(), whole));
        for (unsigned i = 0; i < file[4]; ++i) {
            uint8_t* e = file.data() + 6 + 16 * i;
            // The top byte is widened first because shifting an int of 0x80 or more by 24 would
            // reach the sign bit.
            const uint32_t bytes = e[8] | e[9] << 8 | e[10] << 16 | uint32_t{e[11]} << 24;
            const uint8_t* dib = file.data() + (e[12] | e[13] << 8 | e[14] << 16);
            const uint32_t w = dib[4] | dib[5] << 8, h = (dib[8] | dib[9] << 8) / 2;
            // A 32 x 32 picture has 4 * 32 = 128 mask bytes, so WithoutMask lowers its count by
            // 128.
            const uint32_t maskBytes = (w + 31) / 32 * 4 * h;
            const uint32_t count = c.count == Count::HeaderOnly ? 40
                                   : c.count == Count::Half     ? bytes / 2
                                                                : bytes - maskBytes;
            for (int k = 0; k < 4; ++k) e[8 + k] = static_cast<uint8_t>(count >> (8 * k));
        }
        const std::string understated = dir / (c.kind == 1 ? "understated.ico" : "understated.cur");
        WriteBytes(understated, file);
        Picture p;
        const Status st = read(file.data(), file.size(), p);
        EXPECT_TRUE(st.ok) << st.message;
        if (!st.ok) continue;
        EXPECT_EQ(ToRgba(p.bitmap), ToRgba(whole.bitmap));
        EXPECT_EQ(MaxDifference(ToRgba(p.bitmap), MagickRgba(convert, understated)), 0)
            << "ImageMagick";
    }
}

TEST(Ico, DamagedFilesFailCleanly) {
    DibEntry d;
    const Bytes good = Directory(1, {d.Make()});
    ExpectMutationsEndInAStatus(good, ReadIco);
    Bytes past = good;
    // The bitmap is 40 + 1024 + 24 + 12 = 1100 bytes, 0x44C. A low byte of 0xFF makes that 0x4FF =
    // 1279, and 22 + 1279 passes the end of the 1122-byte file.
    past[6 + 8] = 0xFF;  // entry size past the file
    Bytes offset = good;
    offset[6 + 12] = 2;  // entry inside the directory
    // An 8-bit bitmap needs its mask, and here the file ends before it; the 32-bit case with its
    // own alpha does without one.
    Bytes noMask = Directory(1, {DibEntry{5, 3, 8, false, false}.Make()});
    Bytes huge = good;
    huge[22 + 4] = huge[22 + 8] = 0xFF;
    huge[22 + 5] = huge[22 + 9] = 0x7F;  // 32767 x 16383 from a few bytes
    for (const Bytes& b : {past, offset, noMask, huge}) {
        Picture p;
        EXPECT_FALSE(ReadIco(b.data(), b.size(), p));
    }
}

}  // namespace
}  // namespace dorvane::imaging::codecs
