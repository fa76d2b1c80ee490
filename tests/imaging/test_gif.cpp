/*
 * Checks the GIF reader and writer against pictures computed from simple formulas. For reading, a
 * layout of frames and colour tables is encoded with giflib, and the decoded bitmap is compared
 * with a function that gives the expected colour at x, y. For writing, a picture built in memory
 * goes through the writer and back through the reader, so these tests lean on the reader being
 * right. The last test hands a written file to another decoder instead. Files with absurd sizes
 * must be refused, and damaged ones must still come back with a status.
 */
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "imaging/codecs/codec.h"
#include "pixel_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

// ---- fixtures written with giflib's encoder at test time ----

struct Frame {
    // Position and size on the logical screen. Nothing here clips them, so a case can place a
    // frame past the screen's edge.
    int left = 0, top = 0, w = 0, h = 0;
    std::vector<PaletteEntry> local;  // empty: the global table
    bool interlace = false;
    // Below zero means no transparent colour, and MakeGif then writes no graphics control block
    // for the frame.
    int transparent = -1;
    std::function<int(int, int)> index;  // palette index of frame pixel x, y
};

// Input of MakeGif. The background is an index into the global table, never into a frame's local
// one, and the frames are written in the order they are listed.
struct GifLayout {
    int sw = 0, sh = 0, background = 0;
    std::vector<PaletteEntry> global;
    std::vector<Frame> frames;
    std::string trailingComment;  // after the last frame
};

// Write callback for giflib. UserData is the pointer given to EGifOpen, here the Bytes being
// filled, and returning n reports the whole chunk as written; a smaller count would make giflib
// fail the write.
int Sink(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

// Colour tables in a GIF hold a power of two of entries, and giflib makes no map of another size.
// The palette is therefore padded with black: 6 colours become a table of 8, 3 become 4. The
// caller owns the map and frees it with GifFreeMapObject.
ColorMapObject* MakeMap(const std::vector<PaletteEntry>& pal) {
    int size = 2;
    while (size < static_cast<int>(pal.size())) size *= 2;
    std::vector<GifColorType> c(size, GifColorType{0, 0, 0});
    for (std::size_t i = 0; i < pal.size(); ++i) c[i] = {pal[i].r, pal[i].g, pal[i].b};
    return GifMakeMapObject(size, c.data());
}

// Encodes the layout in the order the format asks for: screen, then control block, descriptor and
// rows of each frame, then the comment. The bytes arrive in out through Sink, so out has to
// outlive the encoder and is complete only after EGifCloseFile.
Bytes MakeGif(const GifLayout& layout) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, Sink, &error);
    // Must precede the screen descriptor, since giflib writes the signature together with it.
    // Control blocks and comments belong to GIF89a.
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = layout.global.empty() ? nullptr : MakeMap(layout.global);
    EXPECT_EQ(EGifPutScreenDesc(gif, layout.sw, layout.sh, 8, layout.background, global), GIF_OK);
    for (const Frame& f : layout.frames) {
        // A control block applies to the image that follows it, so it has to go out before the
        // descriptor.
        if (f.transparent >= 0) {
            GraphicsControlBlock gcb{};
            gcb.TransparentColor = f.transparent;
            GifByteType ext[4];
            const auto n = EGifGCBToExtension(&gcb, ext);
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
        }
        ColorMapObject* local = f.local.empty() ? nullptr : MakeMap(f.local);
        EXPECT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.w, f.h, f.interlace, local), GIF_OK);
        // giflib writes rows as it is given them: interlaced files want them
        // pass by pass.
        std::vector<int> order;
        // The four passes of an interlaced GIF. With 19 rows they hold 3 rows (0, 8, 16), 2 rows
        // (4, 12), 5 rows (2 to 18 by 4) and 9 odd rows, so each row is written once.
        if (f.interlace) {
            for (int y = 0; y < f.h; y += 8) order.push_back(y);
            for (int y = 4; y < f.h; y += 8) order.push_back(y);
            for (int y = 2; y < f.h; y += 4) order.push_back(y);
            for (int y = 1; y < f.h; y += 2) order.push_back(y);
        } else {
            for (int y = 0; y < f.h; ++y) order.push_back(y);
        }
        std::vector<GifPixelType> line(f.w);
        for (int y : order) {
            // The index function gets the real row y, not the position in the file, so a layout
            // describes the picture the same way with and without interlacing.
            for (int x = 0; x < f.w; ++x) line[x] = static_cast<GifPixelType>(f.index(x, y));
            EXPECT_EQ(EGifPutLine(gif, line.data(), f.w), GIF_OK);
        }
        // giflib took its own copy of the table with the descriptor, so this one is still ours to
        // free.
        if (local) GifFreeMapObject(local);
    }
    if (!layout.trailingComment.empty()) EGifPutComment(gif, layout.trailingComment.c_str());
    // Closing writes the trailer and frees gif, which must not be used afterwards.
    EGifCloseFile(gif, &error);
    if (global) GifFreeMapObject(global);
    return out;
}

const std::vector<PaletteEntry> kGlobal = {{0, 0, 0},   {255, 0, 0},    {0, 255, 0},
                                           {0, 0, 255}, {200, 100, 50}, {10, 20, 30}};
// Shares no colour with kGlobal, so a pixel looked up in the wrong table cannot match by chance.
const std::vector<PaletteEntry> kLocal = {{1, 2, 3}, {40, 50, 60}, {250, 240, 230}};

Rgba Opaque(PaletteEntry e) { return {e.r, e.g, e.b, 255}; }

// One file and the picture it must decode to. Width and height are those of the decoded bitmap,
// which differ from the layout's screen when a frame reaches past it.
struct ReadCase {
    const char* name;
    GifLayout layout;
    int width, height;
    bool alpha;
    std::function<Rgba(int, int)> expected;
};

std::vector<ReadCase> ReadCases() {
    // Shifts by two from row to row, so swapped axes or rows out of place change the colours.
    auto pattern = [](int mod) { return [mod](int x, int y) { return (x + 2 * y) % mod; }; };
    std::vector<ReadCase> cases;
    {
        GifLayout s{13, 11, 0, kGlobal, {Frame{0, 0, 13, 11, {}, false, -1, pattern(6)}}, {}};
        cases.push_back({"GlobalPalette", s, 13, 11, false,
                         [](int x, int y) { return Opaque(kGlobal[(x + 2 * y) % 6]); }});
    }
    {
        GifLayout s{13, 11, 0, kGlobal, {Frame{0, 0, 13, 11, kLocal, false, -1, pattern(3)}}, {}};
        cases.push_back({"LocalPaletteWins", s, 13, 11, false,
                         [](int x, int y) { return Opaque(kLocal[(x + 2 * y) % 3]); }});
    }
    {
        // 19 rows: every pass has rows, the last ones partly.
        GifLayout s{
            7, 19, 0, kGlobal, {Frame{0, 0, 7, 19, {}, true, -1, [](int, int y) { return y % 6; }}},
            {}};
        cases.push_back({"InterlacedRowsInPlace", s, 7, 19, false,
                         [](int, int y) { return Opaque(kGlobal[y % 6]); }});
    }
    {
        GifLayout s{9, 5, 0, kGlobal, {Frame{0, 0, 9, 5, {}, false, 2, pattern(6)}}, {}};
        // A transparent pixel is still expected to carry its palette colour: at x 2, y 0 the index
        // is 2, which gives green with alpha 0.
        cases.push_back({"TransparentIndexToAlpha", s, 9, 5, true, [](int x, int y) {
                             const int i = (x + 2 * y) % 6;
                             Rgba c = Opaque(kGlobal[i]);
                             if (i == 2) c.a = 0;
                             return c;
                         }});
    }
    {
        // First frame 4x3 at 2,1 on a 10x6 screen with background 4; the
        // second frame covers everything and must not show.
        GifLayout s{10,
                    6,
                    4,
                    kGlobal,
                    {Frame{2, 1, 4, 3, {}, false, -1, [](int, int) { return 1; }},
                     Frame{0, 0, 10, 6, {}, false, -1, [](int, int) { return 3; }}},
                    {}};
        cases.push_back({"FirstFrameOnBackground", s, 10, 6, false, [](int x, int y) {
                             const bool in = x >= 2 && x < 6 && y >= 1 && y < 4;
                             return Opaque(kGlobal[in ? 1 : 4]);
                         }});
    }
    {
        // A local table without the background colour: it is added.
        GifLayout s{
            6, 4, 4, kGlobal, {Frame{1, 1, 2, 2, kLocal, false, -1, [](int, int) { return 2; }}},
            {}};
        // The picture needs colours from two tables at once: index 2 of the local one inside the
        // 2x2 frame, and index 4 of the global one around it.
        cases.push_back({"BackgroundFromGlobalUnderLocalTable", s, 6, 4, false, [](int x, int y) {
                             const bool in = x >= 1 && x < 3 && y >= 1 && y < 3;
                             return in ? Opaque(kLocal[2]) : Opaque(kGlobal[4]);
                         }});
    }
    {
        GifLayout s{
            8, 8, 4, kGlobal, {Frame{2, 2, 3, 3, {}, false, 0, [](int x, int) { return x; }}}, {}};
        cases.push_back(
            {"UncoveredIsTransparentWithTransparentFrame", s, 8, 8, true, [](int x, int y) {
                 // The frame covers columns 2 to 4 and its index is its own column, so x 2 has the
                 // transparent index 0, x 3 is red and x 4 is green. Outside the frame the
                 // expected result is transparent black, although the background index names a
                 // real colour.
                 const bool in = x >= 2 && x < 5 && y >= 2 && y < 5;
                 if (!in || x == 2) return Rgba{0, 0, 0, 0};
                 return Opaque(kGlobal[x - 2]);
             }});
    }
    {
        // A frame reaching past the screen grows the picture.
        GifLayout s{
            4, 4, 0, kGlobal, {Frame{2, 0, 5, 4, {}, false, -1, [](int, int) { return 5; }}}, {}};
        // The frame spans columns 2 to 6, so the width becomes 2 + 5 = 7. Columns 0 and 1 show the
        // background, index 0.
        cases.push_back({"FramePastTheScreenGrowsIt", s, 7, 4, false,
                         [](int x, int) { return Opaque(kGlobal[x >= 2 ? 5 : 0]); }});
    }
    return cases;
}

class GifRead : public testing::TestWithParam<ReadCase> {};

TEST_P(GifRead, DecodesTheFirstFrameOnItsScreen) {
    const ReadCase& c = GetParam();
    const Bytes file = MakeGif(c.layout);
    Picture p;
    Status st = ReadGif(file.data(), file.size(), p);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(p.bitmap.format(), PixelFormat::Pal8);
    EXPECT_EQ(p.bitmap.width(), c.width);
    EXPECT_EQ(p.bitmap.height(), c.height);
    EXPECT_EQ(p.bitmap.hasAlpha(), c.alpha);
    EXPECT_EQ(p.params.samplesPerPixel, 1);
    ExpectEveryPixel(p.bitmap, c.expected);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores. These tests run under the prefix Cases/, apart from the plain tests of the same
// suite name.
INSTANTIATE_TEST_SUITE_P(Cases, GifRead, testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The comment stands behind a second frame, so the reader has to go on past the picture it shows
// in order to find it.
TEST(GifRead, CommentsAnywhereAndTheColourTableDepth) {
    GifLayout s{4,
                4,
                0,
                kGlobal,
                {Frame{0, 0, 4, 4, {}, false, -1, [](int, int) { return 0; }},
                 Frame{0, 0, 4, 4, {}, false, -1, [](int, int) { return 1; }}},
                "after the frames"};
    Bytes file = MakeGif(s);
    Picture p;
    ASSERT_TRUE(ReadGif(file.data(), file.size(), p).ok);
    EXPECT_EQ(p.metadata.comments, std::vector<std::string>{"after the frames"});
    EXPECT_EQ(p.params.bitsPerSample, 3);  // six colours in a table of eight
}

TEST(GifRead, AbsurdSizesAreRefusedBeforeAllocating) {
    GifLayout screen{
        4, 4, 0, kGlobal, {Frame{0, 0, 4, 4, {}, false, -1, [](int, int) { return 0; }}}, {}};
    Bytes file = MakeGif(screen);
    // Logical screen 65535 x 65535.
    Bytes big = file;
    // The signature fills bytes 0 to 5; the screen's width follows in bytes 6 and 7 and its height
    // in 8 and 9.
    big[6] = big[7] = big[8] = big[9] = 0xFF;
    Picture p;
    EXPECT_FALSE(ReadGif(big.data(), big.size(), p).ok);
    // The frame's own size: 65535 x 65535 in its image descriptor.
    Bytes frame = file;
    // The signature's 6 bytes and the screen descriptor's 7 make 13, and the table adds 24, so the
    // image descriptor starts at byte 37. This holds because the layout has no transparent index
    // and so no control block in between.
    const std::size_t desc = 13 + 3 * 8;  // header, screen, 8-entry table
    ASSERT_EQ(frame[desc], ',');
    // The separator and the frame's left and top take the first five bytes, so width and height
    // are at offsets 5 to 8.
    frame[desc + 5] = frame[desc + 6] = frame[desc + 7] = frame[desc + 8] = 0xFF;
    EXPECT_FALSE(ReadGif(frame.data(), frame.size(), p).ok);
}

// One small file combines a local table, interlacing, a control block and a comment, so that
// damage can hit each of these.
TEST(GifRead, DamagedFilesEndInAStatus) {
    GifLayout s{13,
                11,
                0,
                kGlobal,
                {Frame{0, 0, 13, 11, kLocal, true, 1, [](int x, int y) { return (x * y) % 3; }}},
                "c"};
    const Bytes good = MakeGif(s);
    ExpectMutationsEndInAStatus(good, ReadGif);
    // Tries every third length, from an empty input upwards. A cut file may still decode, for
    // instance when only its end is lost; what is required is that a refusal carries a message.
    for (std::size_t n = 0; n < good.size(); n += 3) {
        Picture p;
        Status st = ReadGif(good.data(), n, p);
        if (!st.ok) {
            EXPECT_FALSE(st.message.empty());
        }
    }
}

// ---- writing ----

Picture MakePicture(int w, int h, PixelFormat format, const std::vector<PaletteEntry>& palette,
                    const std::function<int(int, int)>& value) {
    // Here value gives a palette index in every format. For Bgr24 the index is resolved to a
    // colour at once and the bitmap gets no palette, so one palette and one pattern can serve all
    // formats.
    Picture p;
    EXPECT_TRUE(p.bitmap.Allocate(w, h, format));
    if (format != PixelFormat::Bgr24) p.bitmap.palette() = palette;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = p.bitmap.row(y);
        // The bits are only ever set below, never cleared, so the row has to start at zero.
        if (format == PixelFormat::Bw1) std::fill(row, row + p.bitmap.stride(), 0);
        for (int x = 0; x < w; ++x) {
            const int v = value(x, y);
            if (format == PixelFormat::Bw1) {
                // The leftmost pixel is the highest bit: x 10 falls in byte 1 under the mask 0x20.
                if (v) row[x >> 3] |= 0x80 >> (x & 7);
            } else if (format == PixelFormat::Pal8) {
                row[x] = static_cast<uint8_t>(v);
            } else {
                // Colours of a 6-level cube: any quantiser keeps so few exactly.
                const PaletteEntry c = palette[v];
                row[3 * x] = c.b;
                row[3 * x + 1] = c.g;
                row[3 * x + 2] = c.r;
            }
        }
    }
    return p;
}

// Each channel is a multiple of 51, the step of a 6-level cube: 102 is 2 x 51 and 204 is 4 x 51.
const std::vector<PaletteEntry> kCube = {
    {0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 102, 204}, {51, 153, 0}};

// One source picture and the signature its file must start with. Transparency needs a control
// block, which GIF87a does not have, so the cases with alpha expect GIF89a and the others the
// older version.
struct WriteCase {
    const char* name;
    PixelFormat format;
    std::vector<PaletteEntry> palette;
    int colours;  // distinct values the pattern uses
    bool alpha;
    const char* version;  // "GIF87a" or "GIF89a"
};

class GifWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(GifWrite, RoundTripsThroughTheReader) {
    const WriteCase& c = GetParam();
    const int w = 17, h = 9;
    auto value = [&](int x, int y) { return (x + y * 3) % c.colours; };
    Picture src = MakePicture(w, h, c.format, c.palette, value);
    // Clears scattered pixels such as 1,1 and 3,3, where 9 % 4 is 1. Their alpha of 30 and the
    // others' 200 lie on either side of the half-opacity limit, so they must come back as 0 and
    // 255.
    auto transparentAt = [](int x, int y) { return (x * y) % 4 == 1; };
    if (c.alpha) {
        ASSERT_TRUE(src.bitmap.AllocateAlpha());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) src.bitmap.alphaRow(y)[x] = transparentAt(x, y) ? 30 : 200;
    }
    const Bytes file = WriteWith(WriteGif, src);
    ASSERT_GE(file.size(), 6u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 6), c.version);
    Picture back;
    Status st = ReadGif(file.data(), file.size(), back);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(back.bitmap.width(), w);
    EXPECT_EQ(back.bitmap.height(), h);
    EXPECT_EQ(back.bitmap.hasAlpha(), c.alpha);
    ExpectEveryPixel(back.bitmap, [&](int x, int y) {
        if (c.alpha && transparentAt(x, y)) {
            // Starting from the decoded pixel itself makes the colour match whatever it is, so
            // that alpha alone is tested here.
            Rgba t = PixelAt(back.bitmap, x, y);
            t.a = 0;  // its colour is the transparent entry's, whatever that is
            return t;
        }
        return Opaque(c.palette[value(x, y)]);
    });
}

// The red channel counts up with the index, so no two of up to 256 entries are equal and none can
// be merged. Entry 200 is 200, 55, 100.
std::vector<PaletteEntry> Ramp(int n) {
    std::vector<PaletteEntry> pal(n);
    for (int i = 0; i < n; ++i) pal[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)};
    return pal;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GifWrite,
    testing::Values(
        WriteCase{"Pal8", PixelFormat::Pal8, kGlobal, 6, false, "GIF87a"},
        WriteCase{"Pal8Full", PixelFormat::Pal8, Ramp(256), 256, false, "GIF87a"},
        WriteCase{"Bw1", PixelFormat::Bw1, {{0, 0, 0}, {255, 255, 255}}, 2, false, "GIF87a"},
        WriteCase{"Bgr24Reduced", PixelFormat::Bgr24, kCube, 5, false, "GIF87a"},
        WriteCase{"Pal8Alpha", PixelFormat::Pal8, kGlobal, 6, true, "GIF89a"},
        WriteCase{"Bw1Alpha", PixelFormat::Bw1, {{0, 0, 0}, {255, 255, 255}}, 2, true, "GIF89a"},
        WriteCase{"Bgr24Alpha", PixelFormat::Bgr24, kCube, 5, true, "GIF89a"}),
    [](const auto& info) { return std::string(info.param.name); });

// The 288 pixels run through indices 0 to 255 in rows 0 to 7 and repeat 0 to 31 in row 8. The
// cleared pixel at 31,8 has index 31, which the opaque pixel at 31,0 still uses. That asks for 256
// colours and a transparent index, one more than a GIF table can hold.
TEST(GifWrite, FullPaletteWithAlphaMakesRoomForTheTransparentIndex) {
    // Every one of 256 entries is used by an opaque pixel.
    Picture src = MakePicture(32, 9, PixelFormat::Pal8, Ramp(256),
                              [](int x, int y) { return (x + 32 * y) % 256; });
    ASSERT_TRUE(src.bitmap.AllocateAlpha());
    src.bitmap.alphaRow(8)[31] = 0;
    const Bytes file = WriteWith(WriteGif, src);
    Picture back;
    ASSERT_TRUE(ReadGif(file.data(), file.size(), back).ok);
    ASSERT_TRUE(back.bitmap.hasAlpha());
    int transparent = 0;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 32; ++x) transparent += back.bitmap.alphaRow(y)[x] == 0;
    // Exactly one, so freeing an index must not turn any opaque pixel transparent.
    EXPECT_EQ(transparent, 1);
    EXPECT_EQ(back.bitmap.alphaRow(8)[31], 0);
}

// GIF has one transparent index and no partial opacity: a pixel becomes
// transparent exactly when it is less than half opaque.
TEST(GifWrite, PixelsBelowHalfOpacityBecomeTransparent) {
    // Dense around the limit: 127 must become 0 and 128 must become 255. The values at both ends
    // guard against a test for zero or for 255 alone.
    const uint8_t alphas[] = {0, 1, 64, 100, 126, 127, 128, 129, 200, 254, 255};
    const int w = static_cast<int>(std::size(alphas));
    // One format brings its own palette and the other has to be reduced to one, and the limit must
    // be the same for both.
    for (PixelFormat format : {PixelFormat::Pal8, PixelFormat::Bgr24}) {
        Picture src = MakePicture(w, 2, format, kCube, [](int x, int) { return x % 5; });
        ASSERT_TRUE(src.bitmap.AllocateAlpha());
        for (int y = 0; y < 2; ++y)
            std::copy(std::begin(alphas), std::end(alphas), src.bitmap.alphaRow(y));
        const Bytes file = WriteWith(WriteGif, src);
        Picture back;
        ASSERT_TRUE(ReadGif(file.data(), file.size(), back).ok);
        ASSERT_TRUE(back.bitmap.hasAlpha());
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < w; ++x)
                EXPECT_EQ(back.bitmap.alphaRow(y)[x], alphas[x] < 128 ? 0 : 255)
                    << "alpha " << int{alphas[x]};
    }
}

TEST(GifWrite, CommentsRoundTripByteForByte) {
    Picture src = MakePicture(3, 2, PixelFormat::Pal8, kGlobal, [](int x, int) { return x; });
    // GIF stores a comment in blocks of at most 255 bytes: the second one, 703 bytes long, needs
    // 255 + 255 + 193, and the last fills one block exactly. The length 11 keeps the zero byte in
    // the middle and the one that ends the literal.
    src.metadata.comments = {"short", std::string(700, 'x') + "end", std::string("nul\0inside", 11),
                             std::string(255, 'y')};
    const Bytes file = WriteWith(WriteGif, src);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 6), "GIF89a");
    Picture back;
    ASSERT_TRUE(ReadGif(file.data(), file.size(), back).ok);
    EXPECT_EQ(back.metadata.comments, src.metadata.comments);
    // Only empty comments: nothing to write, so no need for GIF89a.
    src.metadata.comments = {""};
    const Bytes plain = WriteWith(WriteGif, src);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + 6), "GIF87a");
}

TEST(GifWrite, AnIndependentDecoderReadsTheSamePixels) {
    const char* python = "/usr/bin/python3";
    // The probe prints 1 only if the interpreter runs and the module loads; any other output skips
    // the test.
    if (CommandOutput(std::string(python) + " -c 'import PIL; print(1)' 2>/dev/null") != "1\n")
        GTEST_SKIP() << "python3 with PIL (python3-pil) is not installed";
    Picture src =
        MakePicture(5, 3, PixelFormat::Bgr24, kCube, [](int x, int y) { return (x + y) % 5; });
    ASSERT_TRUE(src.bitmap.AllocateAlpha());
    src.bitmap.alphaRow(1)[1] = 0;
    const Bytes file = WriteWith(WriteGif, src);
    // The process number keeps test processes running side by side from writing the same file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("dorvane_gif_" + std::to_string(::getpid()) + ".gif"))
                                 .string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(file.data(), 1, file.size(), f);
    // Closing flushes the bytes to disk, which has to happen before the other process opens the
    // file.
    std::fclose(f);
    // The script prints format and size, then the pixels row by row. A fully transparent pixel is
    // printed as T, so its stored colour plays no part in the comparison.
    const std::string out = CommandOutput(
        std::string(python) +
        " -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "print(im.format, im.size[0], im.size[1]); im = im.convert(\"RGBA\"); "
        "px = [im.getpixel((x, y)) for y in range(3) for x in range(5)]; "
        "print(\" \".join(\"T\" if p[3] == 0 else \"%d,%d,%d,%d\" % p for p in px))' " +
        path);
    std::filesystem::remove(path);
    std::ostringstream want;
    want << "GIF 5 3\n";
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            const PaletteEntry c = kCube[(x + y) % 5];
            if (x || y) want << " ";
            if (x == 1 && y == 1)
                want << "T";
            else
                want << int(c.r) << "," << int(c.g) << "," << int(c.b) << ",255";
        }
    want << "\n";
    EXPECT_EQ(out, want.str());
}

}  // namespace
}  // namespace dorvane::imaging::codecs
