/*
 * Checks the PCX reader and writer, and the reader for DCX, the container that holds several PCX
 * pages. PcxFile builds a file byte by byte from the pixel formula in Index, and Expected derives
 * the colours from the same formula, so the reader can be judged without going through the writer.
 * Other tests take files from ImageMagick, send pictures through the writer and back, feed in
 * damaged bytes, and compare the writer's output with recorded sizes and hashes. A change to the
 * layout in Make needs the matching change in Expected.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "own_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

// A hand-made PaintBrush file. `index(x, y)` gives each pixel's value (an
// index, or for 8 bits x 3 planes the plane's byte is index + plane * 40).
struct PcxFile {
    // At 1, 2 or 4 bits a width of 13 leaves the last byte of a line partly filled, so the default
    // size also exercises the rounding up of line lengths.
    unsigned bits = 8, planes = 1, version = 5;
    int width = 13, height = 5, xmin = 0, ymin = 0;
    std::size_t extraBytesPerLine = 0;
    bool rle = true;
    bool vgaPalette = false;

    // Both factors are odd, so one step right or down changes the value at any depth. At 4 bits,
    // pixel (4, 1) gives 17 % 16 = 1.
    static unsigned Index(int x, int y, unsigned depth) { return (x * 3 + y * 5) % (1u << depth); }

    Bytes Make() const {
        // Bytes per line of one plane, rounded up to whole bytes: 13 pixels at 4 bits are 52 bits,
        // hence 7 bytes, or 10 with three bytes of padding.
        const std::size_t bpl = (width * bits + 7) / 8 + extraBytesPerLine;
        Bytes out(128, 0);
        out[0] = 0x0A;
        out[1] = static_cast<uint8_t>(version);
        out[2] = rle ? 1 : 0;
        out[3] = static_cast<uint8_t>(bits);
        auto put16 = [&out](std::size_t at, int v) {
            out[at] = static_cast<uint8_t>(v);
            out[at + 1] = static_cast<uint8_t>(v >> 8);
        };
        put16(4, xmin);
        put16(6, ymin);
        // The window's far edges are inclusive, hence the -1: xmin 100 and width 13 store 112, and
        // the reader has to add the one back.
        put16(8, xmin + width - 1);
        put16(10, ymin + height - 1);
        // The two resolutions differ so that a reader swapping them is noticed.
        put16(12, 300);
        put16(14, 150);
        for (int i = 0; i < 16; ++i) {  // header palette: distinct colours
            out[16 + 3 * i] = static_cast<uint8_t>(i * 16);
            out[17 + 3 * i] = static_cast<uint8_t>(255 - i * 16);
            out[18 + 3 * i] = static_cast<uint8_t>(i * 5);
        }
        out[65] = static_cast<uint8_t>(planes);
        put16(66, static_cast<int>(bpl));
        // With fewer than 8 bits the planes together form one index, so 1 bit x 4 planes is depth
        // 4. With 8 bits each plane is a colour channel of its own and the depth stays 8.
        const unsigned depth = bits == 8 ? 8 : bits * planes;
        for (int y = 0; y < height; ++y) {
            Bytes line(bpl * planes, 0);
            for (unsigned k = 0; k < planes; ++k)
                for (int x = 0; x < width; ++x) {
                    unsigned v = Index(x, y, depth);
                    if (bits == 8) {
                        // Shifting each plane by 40 makes mixed-up channels visible. The sum wraps
                        // at 256, which the uint8_t casts in Expected repeat.
                        v = (v + k * 40) & 0xFF;
                    } else {
                        // Plane k carries the index's bits from k * bits upwards: in 1 bit x 4
                        // planes, index 5 (binary 0101) sets the pixel in planes 0 and 2.
                        v = (v >> (k * bits)) & ((1u << bits) - 1);
                    }
                    // The leftmost pixel sits in the highest bits. At 2 bits, x = 1 gives a shift
                    // of 8 - 2 * 2 = 4, the second pair from the top.
                    const unsigned perByte = 8 / bits, shift = 8 - bits * (x % perByte + 1);
                    line[k * bpl + x / perByte] |= static_cast<uint8_t>(v << shift);
                }
            // All planes of a line are encoded as one stretch, so a run may pass from one plane
            // into the next but stops at the end of the line.
            for (std::size_t i = 0; i < line.size();) {
                if (!rle) {
                    out.push_back(line[i++]);
                    continue;
                }
                // The count has six bits, which caps a run at 63. Single bytes are written as runs
                // of one too, so a value of 0xC0 or more needs no special case.
                std::size_t run = 1;
                while (i + run < line.size() && run < 63 && line[i + run] == line[i]) ++run;
                out.push_back(static_cast<uint8_t>(0xC0 | run));
                out.push_back(line[i]);
                i += run;
            }
        }
        if (vgaPalette) {
            // The 256-colour palette is the last 769 bytes of the file: this marker and 256 RGB
            // triples.
            out.push_back(0x0C);
            for (int i = 0; i < 256; ++i)
                out.insert(out.end(), {uint8_t(i), uint8_t(i ^ 0x55), uint8_t(255 - i)});
        }
        return out;
    }

    // What the reader must give for pixel (x, y).
    PaletteEntry Expected(int x, int y) const {
        // A fourth plane is left out of the result: the reader is expected to drop it and give the
        // three colours.
        if (bits == 8 && planes >= 3)
            return {uint8_t(Index(x, y, 8)), uint8_t(Index(x, y, 8) + 40),
                    uint8_t(Index(x, y, 8) + 80)};
        const unsigned depth = bits == 8 ? 8 : bits * planes;
        const unsigned v = Index(x, y, depth);
        // One-bit pictures are plain black and white here, whatever colours Make put into the
        // header palette.
        if (depth == 1) return v ? PaletteEntry{255, 255, 255} : PaletteEntry{0, 0, 0};
        if (depth == 8)
            return vgaPalette ? PaletteEntry{uint8_t(v), uint8_t(v ^ 0x55), uint8_t(255 - v)}
                              : PaletteEntry{uint8_t(v), uint8_t(v), uint8_t(v)};
        // Depths 2 to 4 look the index up in the header palette, so this must match the loop in
        // Make: index 5 is (80, 175, 25).
        return {uint8_t(v * 16), uint8_t(255 - v * 16), uint8_t(v * 5)};
    }
};

// A failed ASSERT leaves this helper and not the calling test, which goes on with its next check.
void ExpectDecodes(const PcxFile& f, const Picture& p) {
    ASSERT_EQ(p.bitmap.width(), f.width);
    ASSERT_EQ(p.bitmap.height(), f.height);
    const Bytes rgba = ToRgba(p.bitmap);
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            const PaletteEntry e = f.Expected(x, y);
            const uint8_t* got = &rgba[4 * (static_cast<std::size_t>(y) * f.width + x)];
            ASSERT_EQ(PaletteEntry({got[0], got[1], got[2]}), e) << "x " << x << " y " << y;
        }
}

TEST(Pcx, EveryDepthAndPlaneLayoutDecodes) {
    struct Case {
        const char* name;
        PcxFile file;
        PixelFormat format;
    };
    auto make = [](unsigned bits, unsigned planes) {
        PcxFile f;
        f.bits = bits;
        f.planes = planes;
        return f;
    };
    PcxFile raw = make(8, 3);
    raw.rle = false;
    PcxFile padded = make(4, 1);
    padded.extraBytesPerLine = 3;
    PcxFile window = make(1, 4);
    // The far edges become 112 and 11, so a reader that takes them for the size without
    // subtracting the origin gets the wrong picture.
    window.xmin = 100;
    window.ymin = 7;
    PcxFile vga = make(8, 1);
    vga.vgaPalette = true;
    PcxFile rawVga = vga;
    rawVga.rle = false;
    const Case cases[] = {
        {"bilevel", make(1, 1), PixelFormat::Bw1},
        {"EGA 1 bit x 4 planes", make(1, 4), PixelFormat::Pal8},
        {"1 bit x 3 planes", make(1, 3), PixelFormat::Pal8},
        {"CGA 2 bits", make(2, 1), PixelFormat::Pal8},
        {"4 bits packed", make(4, 1), PixelFormat::Pal8},
        {"256 colours", vga, PixelFormat::Pal8},
        {"256 colours uncompressed", rawVga, PixelFormat::Pal8},
        {"8 bits without palette is grey", make(8, 1), PixelFormat::Pal8},
        {"24-bit planes", make(8, 3), PixelFormat::Bgr24},
        {"24-bit uncompressed", raw, PixelFormat::Bgr24},
        {"24-bit and an alpha plane", make(8, 4), PixelFormat::Bgr24},
        {"line padding", padded, PixelFormat::Pal8},
        {"picture window off the origin", window, PixelFormat::Pal8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = c.file.Make();
        Picture p;
        const Status st = ReadPcx(bytes.data(), bytes.size(), p);
        ASSERT_TRUE(st.ok) << st.message;
        EXPECT_EQ(p.bitmap.format(), c.format);
        ExpectDecodes(c.file, p);
        EXPECT_EQ(p.bitmap.dpiX, 300);
        EXPECT_EQ(p.bitmap.dpiY, 150);
    }
}

TEST(Pcx, Version3UsesTheDefaultEgaColours) {
    PcxFile f;
    f.bits = 1;
    f.planes = 4;
    // Make still writes its own header palette, whose entry 9 would be (144, 111, 45). The colours
    // expected below show that version 3 makes the reader ignore it.
    f.version = 3;
    const Bytes bytes = f.Make();
    Picture p;
    ASSERT_TRUE(ReadPcx(bytes.data(), bytes.size(), p));
    EXPECT_EQ(p.bitmap.palette()[9], (PaletteEntry{85, 85, 255}));
    EXPECT_EQ(p.bitmap.palette()[15], (PaletteEntry{255, 255, 255}));
}

TEST(Pcx, DcxDecodesItsFirstPage) {
    PcxFile first;
    first.planes = 3;
    PcxFile second;
    second.width = 3;
    const Bytes a = first.Make(), b = second.Make();
    Bytes dcx = {0xB1, 0x68, 0xDE, 0x3A};
    // Pages start after the 4-byte signature and three 4-byte little-endian table entries, 4 + 3 *
    // 4 = 16. The zero entry ends the table.
    const uint32_t offA = 16, offB = offA + static_cast<uint32_t>(a.size());
    for (uint32_t v : {offA, offB, 0u})
        for (int k = 0; k < 4; ++k) dcx.push_back(static_cast<uint8_t>(v >> (8 * k)));
    dcx.insert(dcx.end(), a.begin(), a.end());
    dcx.insert(dcx.end(), b.begin(), b.end());
    Picture p;
    const Status st = ReadDcx(dcx.data(), dcx.size(), p);
    ASSERT_TRUE(st.ok) << st.message;
    ExpectDecodes(first, p);

    // Zero ends the table before any page, 3 points into the signature and 100000 lies beyond the
    // end of the file. Bytes 4 to 7 hold the first page's offset.
    for (uint32_t bad : {0u, 3u, 100000u}) {
        Bytes broken = dcx;
        for (int k = 0; k < 4; ++k) broken[4 + k] = static_cast<uint8_t>(bad >> (8 * k));
        Picture q;
        EXPECT_FALSE(ReadDcx(broken.data(), broken.size(), q)) << bad;
    }
}

TEST(Pcx, ImageMagickFilesDecodeAsImageMagickSeesThem) {
    SKIP_WITHOUT_MAGICK(convert);
    ExpectMagickVariantsDecode(convert, "pcx", ReadPcx,
                               {{"truecolour", ""},
                                {"palette", "-type palette"},
                                {"eight colours", "-colors 8"},
                                {"uncompressed", "-compress none"}});
}

TEST(Pcx, EveryFormatRoundTrips) {
    Bitmap bw = Pattern(PixelFormat::Bw1);
    bw.palette() = {{0, 0, 0}, {255, 255, 255}};
    Bitmap inverted = Pattern(PixelFormat::Bw1);
    // Here a set bit means black, the reverse of what PcxFile::Expected gives for a one-bit file,
    // so copying the bits unchanged would swap the colours.
    inverted.palette() = {{255, 255, 255}, {0, 0, 0}};
    Bitmap pal = Pattern(PixelFormat::Pal8), rgb = Pattern(PixelFormat::Bgr24);
    Bitmap wide = Pattern(PixelFormat::Bgr24, 300, 2);
    Bitmap wider = Pattern(PixelFormat::Bw1, 40000, 1);  // past a signed 16-bit window
    wider.palette() = bw.palette();
    // ImageMagick shows a 1-bit file's set bits black, unlike PaintBrush and
    // PIL; PIL is the independent reader here.
    ExpectRoundTrips(WritePcx, ReadPcx, "pcx", {&bw, &inverted, &pal, &rgb, &wide, &wider}, kPil);
}

TEST(Pcx, WriterKeepsResolutionAndWritesVersion5Rle) {
    Picture p = PictureOf(Pattern(PixelFormat::Bgr24));
    p.bitmap.dpiX = p.bitmap.dpiY = 200;
    const Bytes bytes = WriteWith(WritePcx, p);
    ASSERT_GE(bytes.size(), 128u);
    EXPECT_EQ(bytes[1], 5);
    EXPECT_EQ(bytes[2], 1);
    EXPECT_EQ(bytes[65], 3);
    Picture back;
    ASSERT_TRUE(ReadPcx(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back.bitmap.dpiX, 200);
}

TEST(Pcx, DamagedFilesFailCleanly) {
    PcxFile f;
    f.planes = 3;
    ExpectMutationsEndInAStatus(f.Make(), ReadPcx);
    ExpectMutationsEndInAStatus(WriteWith(WritePcx, PictureOf(Pattern(PixelFormat::Pal8))),
                                ReadPcx);

    // A few KB of runs claiming a 20000 x 20000 picture is refused before
    // anything that size is allocated; a cut stream fails rather than
    // leaving rows unfilled.
    PcxFile bomb;
    bomb.width = 2;
    bomb.height = 2;
    Bytes b = bomb.Make();
    // Bytes 8 to 11 are the inclusive far edges, 0x4E1F = 19999 each, and bytes 66 and 67 make the
    // line length 0x4E20 = 20000.
    b[8] = b[10] = 0x1F;
    b[9] = b[11] = 0x4E;  // 19999
    b[66] = 0x20;
    b[67] = 0x4E;
    // Filler pairs 0xFF 0xFF each read as a run of 63, so the whole file expands to about 125,000
    // bytes against the 400 million claimed.
    b.resize(4096, 0xFF);
    Picture p;
    EXPECT_FALSE(ReadPcx(b.data(), b.size(), p));
    Bytes cut = f.Make();
    // Codes are two bytes long and no palette follows, so the cut takes the last code and half of
    // the one before it.
    cut.resize(cut.size() - 3);
    EXPECT_FALSE(ReadPcx(cut.data(), cut.size(), p));
}

TEST(Pcx, RunsMayCrossLinesAnywhere) {
    // Codes of every kind at random, their runs crossing line ends, for
    // pictures of several widths; the pixels are the expanded stream.
    for (int w : {1, 7, 64, 65, 301}) {
        SCOPED_TRACE(w);
        PcxFile f;
        f.width = w;
        f.height = 40;
        f.rle = false;
        Bytes file = f.Make();
        // Make supplies just the header. Its pixel data is dropped and the RLE flag set by hand,
        // as the codes are written below.
        file.resize(128);
        file[2] = 1;
        Bytes expanded;
        uint32_t seed = 99u + static_cast<uint32_t>(w);
        // Scales the 32-bit state to 0..n-1 by its high bits. The seed depends on the width alone,
        // so a failure repeats on the next run.
        auto next = [&seed](uint32_t n) {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<uint32_t>((uint64_t{seed} * n) >> 32);
        };
        const std::size_t total = static_cast<std::size_t>(w) * 40;
        while (expanded.size() < total) {
            const uint32_t kind = next(4);
            const uint8_t v = static_cast<uint8_t>(next(256));
            // A literal byte must stay below 0xC0, since the two top bits mark a run; larger
            // values fall through and are written as a run.
            if (kind < 2 && v < 0xC0) {
                file.push_back(v);
                expanded.push_back(v);
                continue;
            }
            // Kind 3 gives lengths 0 to 63, the others 1 to 3. A zero-length run puts two bytes in
            // the file and adds no pixel, which the reader has to accept. The cap keeps the last
            // run from passing the end of the picture.
            const std::size_t run =
                std::min<std::size_t>(kind == 3 ? next(64) : 1 + next(3), total - expanded.size());
            file.insert(file.end(), {static_cast<uint8_t>(0xC0 | run), v});
            expanded.insert(expanded.end(), run, v);
        }
        Picture p;
        const Status st = ReadPcx(file.data(), file.size(), p);
        ASSERT_TRUE(st.ok) << st.message;
        // At 8 bits with one plane and no padding, a row is simply w bytes of the stream, so the
        // indices are compared directly and no palette is involved.
        for (int y = 0; y < 40; ++y)
            ASSERT_EQ(Bytes(p.bitmap.row(y), p.bitmap.row(y) + w),
                      Bytes(expanded.begin() + y * w, expanded.begin() + (y + 1) * w))
                << "row " << y;
    }
}

// Sizes and hashes describe the exact bytes written, so a change in how runs are split shows up
// here even if the pictures still decode the same.
TEST(Pcx, WriterOutputIsPinned) {
    Bitmap inverted = RunsPicture(PixelFormat::Bw1, 203, 5, false, 7);
    inverted.palette() = {{255, 255, 255}, {0, 0, 0}};
    std::vector<PinnedOutput> cases;
    cases.push_back({"photo", SamplePhoto(PixelFormat::Bgr24), 363346, 0x178b8f375acb9a15ull});
    cases.push_back(
        {"photo, 8 bits", SamplePhoto(PixelFormat::Pal8), 65911, 0x67cfbecbc58cc323ull});
    cases.push_back({"runs, 24 bits", RunsPicture(PixelFormat::Bgr24, 1001, 9, false, 1), 10033,
                     0x64e138d18e6a70cbull});
    cases.push_back({"runs, bilevel", RunsPicture(PixelFormat::Bw1, 1001, 5, false, 2), 466,
                     0xda30795e85d6e5ffull});
    cases.push_back({"runs, bilevel inverted", std::move(inverted), 221, 0xdd0a656e5eedc103ull});
    struct Width {
        int w;
        std::size_t size;
        uint64_t hash;
    };
    // Widths 62 to 65 and 127 lie around one and two full runs of 63, where splitting goes wrong
    // most easily.
    const Width widths[] = {
        {1, 909, 0xe03abb4195056d28ull},     {2, 910, 0xf87e89a7fb5e09d9ull},
        {3, 914, 0xd6b38073fb3c7e3dull},     {62, 1093, 0x2602e6c3d1333c7bull},
        {63, 1091, 0xf42d4c31669b05b8ull},   {64, 1078, 0x6b1f73f7bfcda2b8ull},
        {65, 1105, 0xdcd9ca77b2aa750full},   {127, 1290, 0x6ad4ace5bfdf7cdeull},
        {2001, 5364, 0x47b4533b53165357ull},
    };
    for (const Width& c : widths)
        cases.push_back({"runs, 8 bits", RunsPicture(PixelFormat::Pal8, c.w, 6, false, 10u + c.w),
                         c.size, c.hash});
    ExpectPinnedOutputs(WritePcx, ReadPcx, cases);
}

}  // namespace
}  // namespace dorvane::imaging::codecs
