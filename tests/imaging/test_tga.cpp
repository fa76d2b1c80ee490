/*
 * Tests the Targa reader and writer from several sides. The reader is fed files built byte by
 * byte, files made by ImageMagick and Pillow, random packet streams and damaged input; the writer
 * is checked by reading its output back, by single header bytes and by pinned sizes and hashes.
 * The hand-made files come from one small struct that both encodes a picture and works out the
 * pixels it should decode to, so file and expectation rest on the same colour formula. Wherever
 * pixels are compared in this code, the bitmap is first turned into four bytes a pixel, R, G, B,
 * A, from the top-left corner, whatever its format.
 */
#include <gtest/gtest.h>

#include "own_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

// A hand-made Targa file of a 9 x 4 picture whose pixel (x, y) shows colour
// number V(x, y) of 16, stored in the layout the fields ask for.
struct TgaFile {
    // The defaults describe uncompressed 24-bit true colour stored from the bottom-left corner.
    // The order of these fields matters: TgaFile{9, 8, 24} further down sets type, depth and
    // mapBits by position.
    uint8_t type = 2, depth = 24, mapBits = 24, descriptor = 0;
    // Number that the first stored map entry answers to. Make() adds it to each pixel's index, so
    // a reader has to subtract it before looking in the map.
    uint16_t mapFirst = 0;
    uint8_t idLength = 0;
    // Both must stay below 256, since Make() writes the high bytes of width and height as 0.
    static constexpr int kW = 9, kH = 4;

    // The x / 4 term is left out in the top row only, so the other rows are not plain shifts of
    // it: V(4, 0) is 12, while V(4, 1) is 12 + 5 + 1 = 18, which wraps to 2.
    static unsigned V(int x, int y) { return (x * 3 + y * 5 + (y == 0 ? 0 : x / 4)) % 16; }
    // Five-bit channel k of colour v, with k 0 for red, 1 for green and 2 for blue. The three
    // differ in slope or direction, so swapped channels show up: v = 5 gives 10, 21 and 5.
    static unsigned Five(unsigned v, int k) { return k == 0 ? v * 2 : k == 1 ? 31 - v * 2 : v; }
    // Widens five bits to eight by repeating the top three bits at the bottom, so that 0 stays 0
    // and 31 becomes 255. Colours built this way survive 15- and 16-bit storage exactly, and one
    // expectation serves every depth.
    static uint8_t Eight(unsigned five) { return static_cast<uint8_t>(five << 3 | five >> 2); }
    static PaletteEntry Colour(unsigned v) {
        return {Eight(Five(v, 0)), Eight(Five(v, 1)), Eight(Five(v, 2))};
    }
    bool Grey() const { return type == 3 || type == 11; }
    bool Mapped() const { return type == 1 || type == 9; }

    // Appends colour v in the file's byte order, for a map entry and for a true-colour pixel
    // alike.
    static void PutColour(Bytes& o, unsigned v, unsigned bits) {
        if (bits == 15 || bits == 16) {
            // Red sits in the top five bits, then green, then blue: v = 5 gives 0x2AA5. The 16-bit
            // form also sets the top bit, 0xAAA5, yet Expected() still counts such pixels as
            // opaque.
            const unsigned px =
                Five(v, 0) << 10 | Five(v, 1) << 5 | Five(v, 2) | (bits == 16 ? 0x8000 : 0);
            // Low byte first, as the other two-byte values in the file.
            o.insert(o.end(), {uint8_t(px), uint8_t(px >> 8)});
            return;
        }
        const PaletteEntry c = Colour(v);
        o.insert(o.end(), {c.b, c.g, c.r});
        // The opacity runs from 15 to 255 and differs for each v, so it can't be mistaken for a
        // constant.
        if (bits == 32) o.push_back(static_cast<uint8_t>(v * 16 + 15));
    }

    // Lays the file out in its fixed order: an 18-byte header, the ID bytes, the colour map if
    // there is one, then the pixels. Tests patch the result by offset, so the header's layout has
    // to hold.
    Bytes Make() const {
        // Offsets used elsewhere: 2 is the type, 5 the low byte of the map length, 12 to 15 width
        // and height, 16 the depth and 17 the descriptor. The map fields are 0 for unmapped types.
        Bytes o = {idLength,
                   uint8_t(Mapped() ? 1 : 0),
                   type,
                   uint8_t(mapFirst),
                   uint8_t(mapFirst >> 8),
                   uint8_t(Mapped() ? 16 : 0),
                   0,
                   uint8_t(Mapped() ? mapBits : 0),
                   0,
                   0,
                   0,
                   0,
                   kW,
                   0,
                   kH,
                   0,
                   depth,
                   descriptor};
        // A reader must skip exactly idLength bytes here, or it takes these letters for map or
        // pixel data.
        for (int i = 0; i < idLength; ++i) o.push_back(static_cast<uint8_t>('A' + i));
        if (Mapped())
            for (unsigned v = 0; v < 16; ++v) PutColour(o, v, mapBits);
        // Pixels in stored order, then coded as packets that may cross rows.
        std::vector<Bytes> pixels;
        for (int r = 0; r < kH; ++r)
            for (int c = 0; c < kW; ++c) {
                // Bit 0x20 means the top row is stored first. Without it, stored row 0 is picture
                // row 3.
                const int y = descriptor & 0x20 ? r : kH - 1 - r;
                // Bit 0x10 means each row is stored from its right end, so stored column 0 is then
                // x = 8.
                const int x = descriptor & 0x10 ? kW - 1 - c : c;
                Bytes px;
                // With mapFirst 100 the stored indices are 100 to 115. The sum must stay within a
                // byte.
                if (Mapped())
                    px.push_back(static_cast<uint8_t>(V(x, y) + mapFirst));
                else if (Grey() && depth == 16)
                    px = {static_cast<uint8_t>(V(x, y) * 16),
                          static_cast<uint8_t>(V(x, y) * 16 + 15)};
                else if (Grey())
                    px.push_back(static_cast<uint8_t>(V(x, y) * 16));
                else
                    PutColour(px, V(x, y), depth);
                pixels.push_back(px);
            }
        // Types 1 to 3 hold plain pixels; their run-length coded forms are 8 higher, 9 to 11.
        if (type < 9) {
            for (const Bytes& px : pixels) o.insert(o.end(), px.begin(), px.end());
            return o;
        }
        // A packet starts with a header byte whose low seven bits hold the pixel count less one,
        // which caps a packet at 128 pixels. The top bit tells a run, one pixel value to repeat,
        // from raw pixels.
        for (std::size_t i = 0; i < pixels.size();) {
            std::size_t run = 1;
            while (i + run < pixels.size() && run < 128 && pixels[i + run] == pixels[i]) ++run;
            if (run > 1) {
                o.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
                o.insert(o.end(), pixels[i].begin(), pixels[i].end());
            } else {
                // Header 0 is a raw packet of a single pixel.
                o.push_back(0);
                o.insert(o.end(), pixels[i].begin(), pixels[i].end());
            }
            i += run;
        }
        return o;
    }

    // The R, G, B, A bytes the file should decode to, always from the top-left corner. The
    // descriptor plays no part, because the origin must not change the picture.
    Bytes Expected() const {
        Bytes out;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const unsigned v = V(x, y);
                const PaletteEntry c =
                    Grey() ? PaletteEntry{uint8_t(v * 16), uint8_t(v * 16), uint8_t(v * 16)}
                           : Colour(v);
                // Opacity counts only for 32-bit true colour and 16-bit grey. A 32-bit map also
                // carries a fourth byte in each entry, but those pixels are expected to be opaque.
                const bool alpha = (!Grey() && !Mapped() && depth == 32) || (Grey() && depth == 16);
                out.insert(out.end(), {c.r, c.g, c.b, alpha ? uint8_t(v * 16 + 15) : uint8_t(255)});
            }
        return out;
    }
};

TEST(Tga, EveryTypeDepthAndOriginDecodes) {
    struct Case {
        const char* name;
        TgaFile file;
    };
    // Unmapped cases pass 24 for mapBits only to reach the descriptor argument; Make() writes 0
    // for it in their headers.
    auto f = [](uint8_t type, uint8_t depth, uint8_t mapBits = 24, uint8_t descriptor = 0) {
        TgaFile t;
        t.type = type;
        t.depth = depth;
        t.mapBits = mapBits;
        t.descriptor = descriptor;
        return t;
    };
    TgaFile firstEntry = f(1, 8, 24);
    firstEntry.mapFirst = 100;
    TgaFile withId = f(10, 24);
    withId.idLength = 17;
    // The descriptor's low four bits give the number of alpha bits, so 0x28 is a top-left origin
    // with 8 of them and 0x18 is right to left with 8.
    const Case cases[] = {
        {"mapped, 24-bit map", f(1, 8, 24)},
        {"mapped, 15-bit map", f(1, 8, 15)},
        {"mapped, 16-bit map", f(1, 8, 16)},
        {"mapped, 32-bit map", f(1, 8, 32)},
        {"mapped RLE", f(9, 8, 24)},
        {"map with a first entry index", firstEntry},
        {"true colour 15", f(2, 15)},
        {"true colour 16", f(2, 16)},
        {"true colour 24", f(2, 24)},
        {"true colour 32 with alpha", f(2, 32, 24, 8)},
        {"RLE 16", f(10, 16)},
        {"RLE 24", f(10, 24)},
        {"RLE 32", f(10, 32, 24, 8)},
        {"grey", f(3, 8)},
        {"grey RLE", f(11, 8)},
        {"grey with alpha", f(3, 16, 24, 8)},
        {"grey with alpha RLE, top-left", f(11, 16, 24, 0x28)},
        {"grey with alpha, right to left", f(3, 16, 24, 0x18)},
        {"top-left origin", f(2, 24, 24, 0x20)},
        {"right to left", f(10, 24, 24, 0x10)},
        {"top-right origin", f(9, 8, 24, 0x30)},
        {"ID field", withId},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = c.file.Make();
        Picture p;
        const Status st = ReadTga(bytes.data(), bytes.size(), p);
        ASSERT_TRUE(st.ok) << st.message;
        // Grey pictures are expected as 8-bit palette bitmaps, even when they carry opacity; only
        // true colour comes out as Bgr24.
        EXPECT_EQ(p.bitmap.format(),
                  c.file.Mapped() || c.file.Grey() ? PixelFormat::Pal8 : PixelFormat::Bgr24);
        EXPECT_EQ(ToRgba(p.bitmap), c.file.Expected());
    }
}

TEST(Tga, ImageMagickFilesDecodeAsImageMagickSeesThem) {
    SKIP_WITHOUT_MAGICK(convert);
    // The last variant sets one opacity, a half, for the whole picture.
    ExpectMagickVariantsDecode(convert, "tga", ReadTga,
                               {{"truecolour", "-compress none"},
                                {"truecolour_rle", "-compress RLE"},
                                {"palette", "-type palette -compress none"},
                                {"palette_rle", "-type palette -compress RLE"},
                                {"grey", "-colorspace gray -compress none"},
                                {"grey_rle", "-colorspace gray -compress RLE"},
                                {"alpha", "-alpha set -channel A -evaluate set 50% +channel"}});
}

// Grey with an alpha byte (16 bits a pixel) as Pillow writes its "LA"
// pictures: raw and run-length coded, from either origin.
TEST(Tga, PillowGreyWithAlphaDecodes) {
    const std::string python = PythonWithPil();
    if (python.empty()) GTEST_SKIP() << "python3 with PIL is not installed";
    constexpr int kW = 37, kH = 23;
    // This formula and the one below are repeated in the Python script, where kW / 2 and kH / 2
    // appear as 18 and 11; change both together. The flat lower right corner gives runs 18 pixels
    // long, while elsewhere neighbours in a row differ by 7 in grey.
    auto grey = [](int x, int y) { return x > kW / 2 && y > kH / 2 ? 90 : (x * 7 + y * 13) % 256; };
    auto alpha = [](int x, int y) {
        return x > kW / 2 && y > kH / 2 ? 200 : (x * 5 + y * 9) % 256;
    };
    struct Case {
        const char* name;
        const char* options;
        uint8_t type;
        bool topDown;
    };
    const Case cases[] = {
        {"raw, bottom-left", "", 3, false},
        {"raw, top-left", ", orientation=1", 3, true},
        {"run-length, bottom-left", ", compression='tga_rle'", 11, false},
        {"run-length, top-left", ", compression='tga_rle', orientation=1", 11, true},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / "la.tga";
        const std::string script =
            "import sys\nfrom PIL import Image\nim = Image.new('LA', (37, 23))\n"
            "for y in range(23):\n  for x in range(37):\n"
            "    flat = x > 18 and y > 11\n"
            "    im.putpixel((x, y), (90 if flat else (x * 7 + y * 13) % 256,"
            " 200 if flat else (x * 5 + y * 9) % 256))\n"
            "im.save(sys.argv[1]" +
            std::string(c.options) + ")\n";
        // The script goes through a file because its quotes and line breaks would need escaping on
        // a command line.
        WriteBytes(dir / "make.py", Bytes(script.begin(), script.end()));
        ASSERT_TRUE(RunQuiet(python + " " + (dir / "make.py") + " " + file));
        const Bytes bytes = ReadBytes(file);
        // Keeps the header reads below within the buffer.
        ASSERT_GT(bytes.size(), 18u);
        // Makes sure Pillow really wrote the type, depth and origin this case is named for, so
        // that a change in its options can't turn the case into a repeat of another.
        EXPECT_EQ(bytes[2], c.type);
        EXPECT_EQ(bytes[16], 16);
        EXPECT_EQ((bytes[17] & 0x20) != 0, c.topDown);
        Picture p;
        const Status st = ReadTga(bytes.data(), bytes.size(), p);
        EXPECT_TRUE(st.ok) << st.message;
        // Leaves the bitmap of a failed read alone but still runs the remaining cases.
        if (!st.ok) continue;
        EXPECT_EQ(p.bitmap.format(), PixelFormat::Pal8);
        Bytes expected;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const auto g = static_cast<uint8_t>(grey(x, y));
                expected.insert(expected.end(), {g, g, g, static_cast<uint8_t>(alpha(x, y))});
            }
        EXPECT_EQ(ToRgba(p.bitmap), expected);
        // Pillow's own reading is held to the same bytes, which tells a slip between formula and
        // script from a fault in ReadTga.
        EXPECT_EQ(PilRgba(python, file), expected) << "PIL";
    }
}

TEST(Tga, EveryFormatRoundTrips) {
    Bitmap bw = Pattern(PixelFormat::Bw1), pal = Pattern(PixelFormat::Pal8);
    Bitmap rgb = Pattern(PixelFormat::Bgr24), rgba = Pattern(PixelFormat::Bgr24, 37, 23, true);
    Bitmap palAlpha = Pattern(PixelFormat::Pal8, 37, 23, true);
    // A row of 300 pixels can't fit in fewer than three packets of at most 128.
    Bitmap flat = Pattern(PixelFormat::Bgr24, 300, 3);
    Bitmap shortPalette = Pattern(PixelFormat::Pal8);
    shortPalette.palette().resize(20);  // indices past it show black
    ExpectRoundTrips(WriteTga, ReadTga, "tga",
                     {&bw, &pal, &rgb, &rgba, &palAlpha, &flat, &shortPalette}, kMagick | kPil);
}

TEST(Tga, WriterCodesRunsAndMarksAlpha) {
    const Bytes mapped = WriteWith(WriteTga, PictureOf(Pattern(PixelFormat::Pal8)));
    // Type 9 is run-length coded with a colour map, type 10 below the same for true colour.
    EXPECT_EQ(mapped[2], 9);
    EXPECT_EQ(mapped[16], 8);
    const Bytes rgba = WriteWith(WriteTga, PictureOf(Pattern(PixelFormat::Bgr24, 37, 23, true)));
    EXPECT_EQ(rgba[2], 10);
    EXPECT_EQ(rgba[16], 32);
    // The low four bits count the alpha bits; without them a reader may take the fourth byte as
    // unused.
    EXPECT_EQ(rgba[17] & 15, 8);
    // A flat picture codes to far fewer bytes than its pixels.
    Bitmap flat;
    ASSERT_TRUE(flat.Allocate(1000, 100, PixelFormat::Bgr24));
    for (int y = 0; y < 100; ++y) std::fill(flat.row(y), flat.row(y) + 3000, 7);
    // The pixels alone take 300000 bytes. Coded row by row, 1000 pixels need 8 run packets of 4
    // bytes, so 100 rows come to 3200 bytes, well under the limit even with header and extras.
    EXPECT_LT(WriteWith(WriteTga, PictureOf(std::move(flat))).size(), 10000u);
}

TEST(Tga, DamagedFilesFailCleanly) {
    TgaFile rle;
    rle.type = 10;
    ExpectMutationsEndInAStatus(rle.Make(), ReadTga);
    ExpectMutationsEndInAStatus(WriteWith(WriteTga, PictureOf(Pattern(PixelFormat::Pal8))),
                                ReadTga);

    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The file claims 400 million pixels, but even with the filler read as 128-pixel runs its 4096
    // bytes yield only about 126000, so the read has to fail.
    Bytes bomb = rle.Make();
    bomb[12] = bomb[14] = 0x20;
    bomb[13] = bomb[15] = 0x4E;  // 20000 x 20000
    bomb.resize(4096, 0xFF);     // full-length run packets
    Bytes crossing = rle.Make();
    crossing.insert(crossing.end(), {0xFF, 1, 2, 3});  // a packet past the end is never reached...
    Bytes overrun = rle.Make();
    // Offset 18 is the first packet header, as this file has neither ID nor map.
    overrun[18] = 0xFF;  // ...but a first packet of 128 pixels crosses a 36-pixel picture
    Bytes cut = rle.Make();
    // The last packet is a header and three colour bytes, so this leaves its pixel with one byte
    // of three.
    cut.resize(cut.size() - 2);
    Bytes badMap = TgaFile{9, 8, 24}.Make();
    // 255 entries of 3 bytes need 765 bytes, while the whole file has 138.
    badMap[5] = 0xFF;  // a map longer than the file
    const Case cases[] = {{"RLE bomb", bomb},
                          {"packet crossing the end", overrun},
                          {"truncated RLE", cut},
                          {"colour map past the file", badMap}};
    for (const Case& c : cases) {
        Picture p;
        EXPECT_FALSE(ReadTga(c.bytes.data(), c.bytes.size(), p)) << c.name;
    }
    Picture ok;
    EXPECT_TRUE(ReadTga(crossing.data(), crossing.size(), ok)) << "trailing bytes are ignored";
}

TEST(Tga, RandomPacketsOfEveryPixelSizeDecode) {
    // Raw and run packets at random, crossing rows, in 16-, 24- and 32-bit
    // pictures wide enough for the reader's wide stores.
    for (unsigned depth : {16u, 24u, 32u}) {
        SCOPED_TRACE(depth);
        const std::size_t bpp = depth / 8, w = 203, h = 7;
        // The top-left origin, 0x20, makes stored order the same as picture order, so pixel i of
        // the file can be compared with pixel i of the result.
        Bytes file = {0,
                      0,
                      10,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      uint8_t(w),
                      0,
                      uint8_t(h),
                      0,
                      uint8_t(depth),
                      uint8_t(depth == 32 ? 0x28 : 0x20)};
        std::vector<Bytes> pixels;
        // A fixed seed for each depth keeps the packets the same on every run.
        uint32_t seed = depth;
        auto next = [&seed](uint32_t n) {
            seed = seed * 1664525u + 1013904223u;
            // Takes the result from the high bits of the product, giving 0 to n - 1.
            return static_cast<uint32_t>((uint64_t{seed} * n) >> 32);
        };
        auto pixel = [&] {
            Bytes px(bpp);
            // In 32-bit pictures the low bit is forced on, so no byte is 0, opacity included.
            for (uint8_t& b : px) b = static_cast<uint8_t>(next(256) | (depth == 32 ? 1 : 0));
            return px;
        };
        while (pixels.size() < w * h) {
            // Mixes short packets of up to 6 pixels with long ones of up to 128. The cap on what
            // is left makes the last packet end exactly at the last pixel, since one reaching past
            // it would be an error.
            const std::size_t count =
                std::min<std::size_t>(1 + next(next(2) ? 6 : 128), w * h - pixels.size());
            const bool run = next(2);
            file.push_back(static_cast<uint8_t>((run ? 0x80 : 0) | (count - 1)));
            const Bytes first = pixel();
            for (std::size_t i = 0; i < count; ++i) {
                const Bytes px = run || i == 0 ? first : pixel();
                // A run stores its pixel once, a raw packet stores each one, but the expected list
                // gets count pixels either way. Five 24-bit pixels take 4 bytes as a run and 16
                // raw.
                if (!run || i == 0) file.insert(file.end(), px.begin(), px.end());
                pixels.push_back(px);
            }
        }
        Picture p;
        const Status st = ReadTga(file.data(), file.size(), p);
        ASSERT_TRUE(st.ok) << st.message;
        const Bytes rgba = ToRgba(p.bitmap);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const Bytes& px = pixels[i];
            // The remainder keeps the index inside a two-byte pixel, whose colour is replaced just
            // below.
            PaletteEntry c{px[2 % bpp], px[1], px[0]};
            if (bpp == 2) {
                const unsigned v = px[0] | px[1] << 8;
                auto five = [](unsigned f) { return static_cast<uint8_t>(f << 3 | f >> 2); };
                c = {five(v >> 10 & 31), five(v >> 5 & 31), five(v & 31)};
            }
            // The top bit of a 16-bit pixel is random here and must not affect opacity.
            const uint8_t a = bpp == 4 ? px[3] : 255;
            ASSERT_EQ(Bytes(rgba.begin() + 4 * i, rgba.begin() + 4 * i + 4),
                      (Bytes{c.r, c.g, c.b, a}))
                << "pixel " << i;
        }
    }
}

// Pins size and hash of the written files, so a different choice of packets fails here even when
// the picture still reads back correctly.
TEST(Tga, WriterOutputIsPinned) {
    std::vector<PinnedOutput> cases;
    cases.push_back({"photo", SamplePhoto(PixelFormat::Bgr24), 352916, 0x0bb77f7d52e6bb54ull});
    cases.push_back(
        {"photo, 8 bits", SamplePhoto(PixelFormat::Pal8), 75926, 0xad543a4a1efccc0full});
    cases.push_back({"runs, 24 bits", RunsPicture(PixelFormat::Bgr24, 1001, 9, false, 1), 10983,
                     0xcc1494ec67ca6883ull});
    cases.push_back({"runs, 32 bits", RunsPicture(PixelFormat::Bgr24, 333, 9, true, 2), 4798,
                     0xbb9608b7f4737c1eull});
    cases.push_back({"runs, 8 bits with alpha", RunsPicture(PixelFormat::Pal8, 301, 5, true, 3),
                     2761, 0x58340e1b8653cdb9ull});
    cases.push_back({"runs, bilevel", RunsPicture(PixelFormat::Bw1, 1001, 5, false, 4), 4620,
                     0x0668abef9ab2580bull});
    cases.push_back({"runs, bilevel with alpha", RunsPicture(PixelFormat::Bw1, 203, 5, true, 5),
                     2249, 0x5ca274dcede7cc22ull});
    struct Width {
        PixelFormat format;
        int w;
        std::size_t size;
        uint64_t hash;
    };
    // Several widths lie around the 128-pixel packet limit and its double, where a run or raw
    // stretch has to be split.
    const Width widths[] = {
        {PixelFormat::Pal8, 1, 824, 0x26b6451427456d87ull},
        {PixelFormat::Pal8, 2, 826, 0x6eb1128e2a3774bcull},
        {PixelFormat::Pal8, 3, 828, 0x49b65b04c83a25cbull},
        {PixelFormat::Pal8, 127, 1235, 0x9a432587d604a9b7ull},
        {PixelFormat::Pal8, 128, 1197, 0xc538e955e0ec22b7ull},
        {PixelFormat::Pal8, 129, 1235, 0x94916420b567ee49ull},
        {PixelFormat::Pal8, 130, 1235, 0xfaa4121f93d00f4cull},
        {PixelFormat::Pal8, 257, 1416, 0xae4e53cc664c27e4ull},
        {PixelFormat::Pal8, 2001, 5598, 0x087134c6a06481b0ull},
        {PixelFormat::Bgr24, 1, 60, 0xc092812c0f50b5fbull},
        {PixelFormat::Bgr24, 2, 72, 0xc8f800ba68754377ull},
        {PixelFormat::Bgr24, 3, 74, 0x91268e9d726d491cull},
        {PixelFormat::Bgr24, 5, 84, 0x0d4f1f6e208f6395ull},
        {PixelFormat::Bgr24, 129, 694, 0x6f1641905de95800ull},
        {PixelFormat::Bgr24, 130, 751, 0x4a7448c516120cedull},
    };
    for (const Width& c : widths) {
        // The seed is part of each pinned result: Pal8 at width 1 uses 11, Bgr24 at width 1 uses
        // 41. Changing the seeds or the heights below changes the pictures and so the hashes.
        const uint32_t seed = (c.format == PixelFormat::Pal8 ? 10u : 40u) + c.w;
        cases.push_back(
            {"runs, narrow",
             RunsPicture(c.format, c.w, c.format == PixelFormat::Pal8 ? 6 : 4, false, seed), c.size,
             c.hash});
    }
    ExpectPinnedOutputs(WriteTga, ReadTga, cases);
}

}  // namespace
}  // namespace dorvane::imaging::codecs
