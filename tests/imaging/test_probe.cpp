// The header probe of every type with a reader: the size it reads without
// decoding is the size the reader then decodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "own_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

using namespace std::string_literals;

constexpr int kW = 37, kH = 23;  // the size of Pattern and SourcePpm

// Low byte first unless big is set: 0x1234 in two bytes becomes 34 12, or 12 34 with big.
void Put(Bytes& b, uint64_t v, int n, bool big = false) {  // up to 8 bytes
    for (int k = 0; k < n; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * (big ? n - 1 - k : k))));
}

Bytes Encoded(WriteFn write, Bitmap bm) { return WriteWith(write, PictureOf(std::move(bm))); }

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes its first argument by value, so the caller's bytes stay as they were.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An icon directory entry's bitmap: info header with the doubled height,
// 24-bit rows, then the mask rows.
Bytes IconBitmap(int w, int h) {
    Bytes b;
    // Writes 16 bytes: header size, width, doubled height, one plane and 24 bits. The doubling
    // covers the colour rows and the mask rows together, so a reader has to halve it.
    Put(b, 40, 4), Put(b, w, 4), Put(b, 2 * h, 4), Put(b, 1, 2), Put(b, 24, 2);
    // Zeroes the remaining header fields up to its 40 bytes, among them the compression.
    b.resize(40, 0);
    // Rows are padded to four bytes: 37 pixels take 111 bytes, stored as 112.
    b.resize(b.size() + static_cast<std::size_t>((w * 3 + 3) / 4 * 4) * h, 0x55);
    // One mask bit a pixel, also padded to four bytes: 37 pixels take 8 bytes. Zero bits leave the
    // picture opaque.
    b.resize(b.size() + static_cast<std::size_t>((w + 31) / 32 * 4) * h, 0);
    return b;
}

// Kind 1 is an icon and 2 a cursor. The images follow the directory in the order given.
Bytes IconFile(uint16_t kind, const std::vector<Bytes>& entries) {
    Bytes b;
    Put(b, 0, 2), Put(b, kind, 2), Put(b, static_cast<uint32_t>(entries.size()), 2);
    // The first image lies behind the 6-byte header and 16 bytes for each entry: with three
    // entries that is offset 54.
    uint32_t offset = 6 + 16 * static_cast<uint32_t>(entries.size());
    for (const Bytes& e : entries) {
        Put(b, 0, 4), Put(b, 0, 4);  // size, colours, planes, bits: left 0, as many writers do
        Put(b, static_cast<uint32_t>(e.size()), 4);
        Put(b, offset, 4);
        offset += static_cast<uint32_t>(e.size());
    }
    for (const Bytes& e : entries) b.insert(b.end(), e.begin(), e.end());
    return b;
}

Bytes Psd(int w, int h) {
    Bytes b = Str("8BPS");
    // A 26-byte header, every number high byte first: version, reserved bytes, three channels,
    // then height before width.
    Put(b, 1, 2, true), Put(b, 0, 6), Put(b, 3, 2, true), Put(b, h, 4, true), Put(b, w, 4, true);
    // Depth 8 and mode 3, RGB, then empty colour, resource and layer sections, and compression 0
    // for raw samples.
    Put(b, 8, 2, true), Put(b, 3, 2, true), Put(b, 0, 4), Put(b, 0, 4), Put(b, 0, 4), Put(b, 0, 2);
    // Three whole planes, one byte a sample.
    b.resize(b.size() + 3u * w * h, 0x40);
    return b;
}

Bytes Jp2Signature() { return {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}; }

// The first frame placed right of and below a screen smaller than itself.
Bytes GifPastItsScreen() {
    Bytes b = Encoded(WriteGif, Pattern(PixelFormat::Pal8));
    b[6] = 10, b[7] = 0, b[8] = 4, b[9] = 0;  // screen 10 x 4
    // The image data starts behind the 13 bytes of header and screen descriptor and the global
    // colour table, if bit 7 of the flags announces one. A size field of 7 means 3 << 8 = 768
    // bytes, so the walk would begin at 781.
    std::size_t at = 13 + (b[10] & 0x80 ? 3u << ((b[10] & 7) + 1) : 0);
    // Steps over extension blocks: introducer and label, then length-prefixed sub-blocks up to the
    // zero length that ends them.
    while (b[at] == 0x21) {
        at += 2;
        while (b[at]) at += 1 + b[at];
        ++at;
    }
    // 0x2C opens an image descriptor; anything else means the walk lost its way and the patch
    // below would hit other data.
    EXPECT_EQ(b[at], 0x2C);
    // Changes the low bytes alone. The canvas must then grow to 5 + 37 by 2 + 23, which the
    // grown.gif case expects.
    b[at + 1] = 5, b[at + 3] = 2;  // left 5, top 2
    return b;
}

TEST(Probe, EveryTypesHeaderSizeIsTheDecodedSize) {
    ScratchDir dir;
    const std::string ppm = SourcePpm(dir);
    Picture commented = PictureOf(Pattern(PixelFormat::Pal8));
    // A GIF sub-block holds at most 255 bytes, so the first comment spans at least three and the
    // probe has to follow the chain.
    commented.metadata.comments = {std::string(600, 'c'), "a second comment"};
    Bytes dcx;
    // Signature, the offset of the one page and a zero that ends the list: 12 bytes, so the page
    // sits at offset 12.
    Put(dcx, 0x3ADE68B1u, 4), Put(dcx, 12, 4), Put(dcx, 0, 4);
    const Bytes pcx = Encoded(WritePcx, Pattern(PixelFormat::Bgr24));
    dcx.insert(dcx.end(), pcx.begin(), pcx.end());
    const Bytes bmp = Encoded(WriteBmp, Pattern(PixelFormat::Bgr24));
    // 300 pixels is more than an icon directory's one-byte width can express, so the size has to
    // come from the PNG itself.
    const Bytes png = Encoded(WritePng, Pattern(PixelFormat::Bgr24, 300, 5));

    struct Case {
        const char* name;
        Bytes file;
        int width = kW, height = kH;
    };
    // Cases without numbers expect 37 x 23. In icons.ico that entry is neither first, last nor
    // tallest but has the largest area: 851 pixels against 256 and 320. The WBMP width is a
    // multi-byte number: 0x81 0x48 is 1 x 128 + 72 = 200. The bare DIB is a BMP without its
    // 14-byte file header.
    const std::vector<Case> cases = {
        {"strips.tif", Encoded(WriteTiff, Pattern(PixelFormat::Bgr24))},
        {"bilevel.tiff", Encoded(WriteTiff, Pattern(PixelFormat::Bw1, 200, 9)), 200, 9},
        {"plain.gif", Encoded(WriteGif, Pattern(PixelFormat::Pal8))},
        {"comments.gif", WriteWith(WriteGif, commented)},
        {"grown.gif", GifPastItsScreen(), 5 + kW, 2 + kH},
        {"colour.pcx", pcx},
        {"bilevel.pcx", Encoded(WritePcx, Pattern(PixelFormat::Bw1, 70, 3)), 70, 3},
        {"pages.dcx", dcx},
        {"true.tga", Encoded(WriteTga, Pattern(PixelFormat::Bgr24))},
        {"mapped.tga", Encoded(WriteTga, Pattern(PixelFormat::Pal8, 3, 300)), 3, 300},
        {"raw.ppm", ReadBytes(ppm)},
        {"plain.pbm", Str("P1\n# a comment\n# and one more\n  3\t2\n1 0 1\n0 1 0\n"), 3, 2},
        {"grey.pgm", Str("P5 4 1 65535\n"s + std::string(8, '\x10')), 4, 1},
        {"rgb.psd", Psd(kW, kH)},
        {"icons.ico", IconFile(1, {IconBitmap(16, 16), IconBitmap(kW, kH), IconBitmap(8, 40)})},
        {"png.ico", IconFile(1, {IconBitmap(16, 16), png}), 300, 5},
        {"arrow.cur", IconFile(2, {IconBitmap(kW, kH)})},
        {"phone.wbmp", Cat(Bytes{0, 0, 0x81, 0x48, 3}, Bytes(25 * 3, 0xAA)), 200, 3},
        {"bare.dib", Bytes(bmp.begin() + 14, bmp.end())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        WriteBytes(path, c.file);
        Picture p;
        // Loading comes first, so the size the probe is held to has been confirmed by a full
        // decode.
        const Status st = Load(path, p);
        ASSERT_TRUE(st.ok) << st.message;
        ASSERT_EQ(p.bitmap.width(), c.width);
        ASSERT_EQ(p.bitmap.height(), c.height);
        const auto size = Probe(path);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, static_cast<uint32_t>(c.width));
        EXPECT_EQ(size->height, static_cast<uint32_t>(c.height));
    }
}

// JPEG 2000 files made by OpenJPEG's own encoder, one with its image placed
// off the reference grid's origin.
TEST(Probe, Jpeg2000HeaderSizeIsTheDecodedSize) {
    if (!RunQuiet("command -v opj_compress"))
        GTEST_SKIP() << "opj_compress (libopenjp2-tools) is not installed";
    ScratchDir dir;
    const std::string ppm = SourcePpm(dir);
    const struct {
        const char* name;
        const char* options;
    } cases[] = {{"a.jp2", ""}, {"b.j2k", ""}, {"offset.j2c", "-d 5,3"}, {"lossy.jp2", "-r 20"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        // The -d 5,3 case shifts the image on the grid, where its right edge is at 42 while its
        // width is still 37.
        ASSERT_TRUE(RunQuiet("opj_compress -i " + ppm + " -o " + path + " -n 3 " + c.options));
        Picture p;
        ASSERT_TRUE(Load(path, p));
        const auto size = Probe(path);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, static_cast<uint32_t>(p.bitmap.width()));
        EXPECT_EQ(size->height, static_cast<uint32_t>(p.bitmap.height()));
        // Probe and reader could agree on a wrong size; the known width of the source rules that
        // out.
        EXPECT_EQ(p.bitmap.width(), kW);
    }
}

// Files of another maker (ImageMagick): the probe reads what others write,
// tiled TIFF, 16-bit samples and a headerless bitmap among them.
TEST(Probe, OtherMakersFilesProbeToTheirDecodedSize) {
    const std::string convert = Magick();
    if (convert.empty()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    ScratchDir dir;
    const std::string ppm = SourcePpm(dir);
    const struct {
        const char* name;
        const char* options;
    } cases[] = {
        {"tiles.tif", "-compress lzw -define tiff:tile-geometry=16x16"},
        {"deep.tif", "-depth 16 -compress zip"},
        {"fax.tif", "-monochrome -compress group4"},
        {"a.gif", ""},
        {"a.pcx", ""},
        {"a.dcx", ""},
        {"rle.tga", "-compress rle"},
        {"a.pgm", "-depth 16"},
        {"a.pbm", "-compress none"},
        {"a.psd", ""},
        {"a.ico", ""},
        {"a.wbmp", ""},
        {"a.dib", ""},
        {"a.jp2", ""},
        {"a.j2k", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        // The file name's extension tells convert which format to write.
        ASSERT_TRUE(RunQuiet(convert + " " + ppm + " " + c.options + " " + path));
        Picture p;
        const Status st = Load(path, p);
        ASSERT_TRUE(st.ok) << st.message;
        const auto size = Probe(path);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, static_cast<uint32_t>(p.bitmap.width()));
        EXPECT_EQ(size->height, static_cast<uint32_t>(p.bitmap.height()));
        // Ties both answers to the source picture, as agreement alone would not show a shared
        // mistake.
        EXPECT_EQ(p.bitmap.width(), kW);
    }
}

TEST(Probe, HeadersThatTellNothingGiveNoSize) {
    ScratchDir dir;
    const Bytes gif = Encoded(WriteGif, Pattern(PixelFormat::Pal8));
    // The camera.nef entry has the same content as strips.tif, which does give a size, so here the
    // name decides. The WBMP width never ends within a sane number of continuation bytes.
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"page.fax", Bytes(64, 0x5A)},  // raw fax: no header
        {"frameless.gif", Bytes(gif.begin(), gif.begin() + 13)},
        {"cut.ppm", Str("P6\n37")},
        {"negative.pcx",
         [] {
             Bytes b = Encoded(WritePcx, Pattern(PixelFormat::Bgr24));
             b[8] = 0, b[9] = 0, b[4] = 5;  // xmax below xmin
             return b;
         }()},
        {"empty.ico", IconFile(1, {})},
        {"camera.nef", Encoded(WriteTiff, Pattern(PixelFormat::Bgr24))},  // raws stay unknown
        {"drawing.wmf", Bytes{0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0, 0}},
        {"cut.tif", Bytes{'I', 'I', 42, 0, 0xF0, 0xFF, 0, 0}},  // directory past the end
        {"short.tga", Bytes(10, 0)},
        {"cut.psd", Str("8BPS\x00\x01")},
        {"nosiz.j2k", Bytes{0xFF, 0x4F, 0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 0,
                            0,    0,    0,    0,    0, 0,  0, 0, 0, 0, 0, 0}},
        // A header box whose second child's length wraps round to the first:
        // a walk that trusted it would go round for ever.
        {"loop.jp2",
         Cat(Jp2Signature(),
             Bytes{0,   0,   0,   40,  'j',  'p',  '2',  'h',  0,    0,    0,    16,  'f', 'r',
                   'e', 'e', 0,   0,   0,    0,    0,    0,    0,    0,    0,    0,   0,   1,
                   'x', 'x', 'x', 'x', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0})},
        {"noihdr.jp2", Cat(Jp2Signature(),
                           Bytes{0, 0, 0, 16, 'j', 'p', '2', 'h', 0, 0, 0, 8, 'c', 'o', 'l', 'r'})},
        {"lost.dcx", Bytes{0xB1, 0x68, 0xDE, 0x3A, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
        {"far.ico",
         [] {
             Bytes b = IconFile(1, {IconBitmap(16, 16)});
             // The entry starts at 6 and its offset field 12 bytes later, at 18. The offset
             // becomes 65535 in a file of 894 bytes.
             b[18] = 0xFF, b[19] = 0xFF;  // the entry's offset past the end
             return b;
         }()},
        {"endless.gif",
         [&] {
             Bytes b(gif.begin(),
                     gif.begin() + 13 + (gif[10] & 0x80 ? 3u << ((gif[10] & 7) + 1) : 0));
             // The block announces 200 bytes and one follows, so the walk has to stop at the end
             // of the data.
             return Cat(b, Bytes{0x21, 0xFE, 200, 'c'});  // a comment block cut short
         }()},
        {"endless.wbmp", Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 3}},
        {"short.dib", Bytes{40, 0, 0, 0, 9}},
    };
    for (const auto& c : cases) {
        WriteBytes(dir / c.name, c.file);
        EXPECT_FALSE(Probe(dir / c.name)) << c.name;
    }
}

}  // namespace
}  // namespace dorvane::imaging::codecs
