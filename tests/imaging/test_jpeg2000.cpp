/*
 * Checks the JPEG 2000 reader against pictures made on the spot, so each expected pixel follows
 * from a formula and no sample files are needed. Encode fills component planes from callbacks,
 * compresses them with OpenJPEG into a Sink in memory and returns the bytes, which a test hands to
 * the reader as they are or after changing or shortening them. Cases pairs encoder input with the
 * bitmap the reader must give for it, and the parameterised test runs through that table. The
 * remaining tests cover a kept colour profile, reduced decoding, and headers or files that are
 * damaged or cut short. Exact comparison works only because the coding is lossless, so the
 * settings in Encode matter to the tests below.
 */
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "imaging/codecs/codec.h"
#include "pixel_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

// ---- fixtures encoded losslessly with OpenJPEG at test time ----

struct Component {
    // Sampling steps: with dx = 2 one sample of this component spans two picture columns.
    int dx = 1, dy = 1, prec = 8;
    bool sgnd = false;
    // Called with the component's own coordinates, so under dx = 2 column 5 lies at picture column
    // 10.
    std::function<int(int, int)> value;  // sample at component column, row
};

// A growable file in memory. The position is kept apart from the size because the encoder may seek
// back and overwrite bytes already written.
struct Sink {
    Bytes bytes;
    std::size_t pos = 0;
};

// Grows the buffer only when the write ends past it, so a write after a seek back replaces bytes
// in place and keeps the tail.
OPJ_SIZE_T SinkWrite(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<Sink*>(user);
    if (s->bytes.size() < s->pos + n) s->bytes.resize(s->pos + n);
    std::memcpy(s->bytes.data() + s->pos, buffer, n);
    s->pos += n;
    return n;
}
// Resizing at once fills a forward skip with zeros, so the gap exists even if nothing is written
// after it.
OPJ_OFF_T SinkSkip(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<Sink*>(user);
    s->pos += static_cast<std::size_t>(n);
    if (s->bytes.size() < s->pos) s->bytes.resize(s->pos);
    return n;
}
// Moves the position only; a later write beyond the end makes the buffer grow.
OPJ_BOOL SinkSeek(OPJ_OFF_T to, void* user) {
    static_cast<Sink*>(user)->pos = static_cast<std::size_t>(to);
    return OPJ_TRUE;
}

// tile: the side of square tiles; 0 for the whole picture as one tile.
Bytes Encode(OPJ_CODEC_FORMAT format, int w, int h, const std::vector<Component>& comps,
             OPJ_COLOR_SPACE space, int tile = 0) {
    std::vector<opj_image_cmptparm_t> params(comps.size());
    for (std::size_t i = 0; i < comps.size(); ++i) {
        opj_image_cmptparm_t& p = params[i];
        std::memset(&p, 0, sizeof p);
        p.dx = comps[i].dx;
        p.dy = comps[i].dy;
        // Rounds up so that a last, partly covered sample still exists: width 19 with dx = 2 gives
        // 10 columns, height 13 with dy = 2 gives 7 rows.
        p.w = (w + comps[i].dx - 1) / comps[i].dx;
        p.h = (h + comps[i].dy - 1) / comps[i].dy;
        p.prec = comps[i].prec;
        p.sgnd = comps[i].sgnd;
    }
    opj_image_t* image =
        opj_image_create(static_cast<OPJ_UINT32>(comps.size()), params.data(), space);
    image->x0 = image->y0 = 0;
    image->x1 = w;
    image->y1 = h;
    bool subsampled = false;
    for (std::size_t i = 0; i < comps.size(); ++i) {
        opj_image_comp_t& c = image->comps[i];
        subsampled |= c.dx != 1 || c.dy != 1;
        for (OPJ_UINT32 y = 0; y < c.h; ++y)
            for (OPJ_UINT32 x = 0; x < c.w; ++x) c.data[y * c.w + x] = comps[i].value(x, y);
    }
    // Only the fourth of four components is flagged as alpha. The grey and alpha case has two
    // components and goes out without the flag, yet its alpha is expected back.
    if (comps.size() == 4) image->comps[3].alpha = 1;
    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    cp.tcp_numlayers = 1;
    cp.tcp_rates[0] = 0;  // lossless
    cp.cp_disto_alloc = 1;
    // Three resolutions allow the full, half and quarter size. The reduction tests rely on this
    // number, so change them together.
    cp.numresolution = 3;
    if (tile > 0) {
        cp.tile_size_on = OPJ_TRUE;
        cp.cp_tdx = cp.cp_tdy = tile;
    }
    // The colour transform mixes the first three components sample by sample, so they must have
    // equal sizes. It is left off for sYCC, whose samples are already luma and chroma.
    cp.tcp_mct = comps.size() >= 3 && !subsampled && space != OPJ_CLRSPC_SYCC ? 1 : 0;
    opj_codec_t* codec = opj_create_compress(format);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return bytes.
    EXPECT_TRUE(opj_setup_encoder(codec, &cp, image));
    Sink sink;
    opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_FALSE);
    // The null free function leaves the sink owned by this stack frame; it has to outlive the
    // stream, which is destroyed before the return.
    opj_stream_set_user_data(stream, &sink, nullptr);
    opj_stream_set_write_function(stream, SinkWrite);
    opj_stream_set_skip_function(stream, SinkSkip);
    opj_stream_set_seek_function(stream, SinkSeek);
    EXPECT_TRUE(opj_start_compress(codec, image, stream));
    EXPECT_TRUE(opj_encode(codec, stream));
    EXPECT_TRUE(opj_end_compress(codec, stream));
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    return sink.bytes;
}

constexpr int kW = 19, kH = 13;  // odd: subsampled components end in half samples

// Makes a component at full resolution; cases that want subsampling set dx and dy afterwards.
Component Plain(std::function<int(int, int)> value, int prec = 8, bool sgnd = false) {
    Component c;
    c.prec = prec;
    c.sgnd = sgnd;
    c.value = std::move(value);
    return c;
}

// Three different patterns, so that swapped channels or shifted pixels show up: at (1, 0) they
// give 13, 3 and 0. The mask wraps to 8 bits, as in R(18, 12) = 318 & 255 = 62.
int R(int x, int y) { return (x * 13 + y * 7) & 255; }
int G(int x, int y) { return (x * 3 + y * 29) & 255; }
int B(int x, int y) { return (x * y * 5) & 255; }

// One row of the table: what to encode and what must come back. The component callbacks take
// component coordinates, while expected takes picture coordinates.
struct Case {
    const char* name;
    OPJ_CODEC_FORMAT format;
    std::vector<Component> comps;
    OPJ_COLOR_SPACE space;
    PixelFormat expectedFormat;
    // Checked apart from the format, since a bitmap with alpha still reports Bgr24 or Pal8 here.
    bool alpha;
    std::function<Rgba(int, int)> expected;
};

Rgba Grey(int v) { return {v, v, v, 255}; }

std::vector<Case> Cases() {
    std::vector<Case> cases;
    cases.push_back({"Jp2Rgb",
                     OPJ_CODEC_JP2,
                     {Plain(R), Plain(G), Plain(B)},
                     OPJ_CLRSPC_SRGB,
                     PixelFormat::Bgr24,
                     false,
                     [](int x, int y) {
                         return Rgba{R(x, y), G(x, y), B(x, y), 255};
                     }});
    // A bare codestream names no colour space; three components of equal size must be taken as
    // RGB, unlike the subsampled case further down.
    cases.push_back({"J2kRgb",
                     OPJ_CODEC_J2K,
                     {Plain(R), Plain(G), Plain(B)},
                     OPJ_CLRSPC_UNSPECIFIED,
                     PixelFormat::Bgr24,
                     false,
                     [](int x, int y) {
                         return Rgba{R(x, y), G(x, y), B(x, y), 255};
                     }});
    cases.push_back({"Jp2Rgba",
                     OPJ_CODEC_JP2,
                     {Plain(R), Plain(G), Plain(B), Plain(G)},
                     OPJ_CLRSPC_SRGB,
                     PixelFormat::Bgr24,
                     true,
                     [](int x, int y) {
                         // Alpha repeats the green pattern, so it varies over the picture and a
                         // constant opaque alpha would fail.
                         return Rgba{R(x, y), G(x, y), B(x, y), G(x, y)};
                     }});
    cases.push_back({"J2kGrey",
                     OPJ_CODEC_J2K,
                     {Plain(R)},
                     OPJ_CLRSPC_GRAY,
                     PixelFormat::Pal8,
                     false,
                     [](int x, int y) { return Grey(R(x, y)); }});
    cases.push_back({"Jp2GreyAlpha",
                     OPJ_CODEC_JP2,
                     {Plain(R), Plain(B)},
                     OPJ_CLRSPC_GRAY,
                     PixelFormat::Pal8,
                     true,
                     [](int x, int y) {
                         return Rgba{R(x, y), R(x, y), R(x, y), B(x, y)};
                     }});
    // 16 bits: multiples of 257 are exact 8-bit values.
    cases.push_back({"Grey16Scaled",
                     OPJ_CODEC_J2K,
                     {Plain([](int x, int y) { return R(x, y) * 257; }, 16)},
                     OPJ_CLRSPC_GRAY,
                     PixelFormat::Pal8,
                     false,
                     [](int x, int y) { return Grey(R(x, y)); }});
    // 12 bits: the ends of the range and the middle.
    cases.push_back(
        {"Grey12Scaled",
         OPJ_CODEC_J2K,
         {Plain([](int x, int) { return x % 3 == 0   ? 0
                                        : x % 3 == 1 ? 4095
                                                     : 2048; }, 12)},
         OPJ_CLRSPC_GRAY,
         PixelFormat::Pal8,
         false,
         [](int x, int) {
             // 2048 * 255 / 4095 is about 127.5, so the middle value must come out as 128; cutting
             // off the fraction would give 127.
             return Grey(x % 3 == 0 ? 0 : x % 3 == 1 ? 255 : 128);
         }});
    // Signed samples run from -128 to 127 and must be raised by 128: R(1, 0) = 13 is stored as
    // -115 and read back as 13.
    cases.push_back({"SignedMovedUp",
                     OPJ_CODEC_J2K,
                     {Plain([](int x, int y) { return R(x, y) - 128; }, 8, true)},
                     OPJ_CLRSPC_GRAY,
                     PixelFormat::Pal8,
                     false,
                     [](int x, int y) { return Grey(R(x, y)); }});
    // 4:2:0 chroma of a codestream (no colour space said): YCC spread over
    // the full size; neutral chroma leaves the luma as grey.
    {
        Component cb = Plain([](int, int) { return 128; }), cr = cb;
        cb.dx = cb.dy = cr.dx = cr.dy = 2;
        cases.push_back({"Subsampled420Ycc",
                         OPJ_CODEC_J2K,
                         {Plain(R), cb, cr},
                         OPJ_CLRSPC_UNSPECIFIED,
                         PixelFormat::Bgr24,
                         false,
                         [](int x, int y) { return Grey(R(x, y)); }});
    }
    // Chroma only right of the middle, subsampled horizontally: each output
    // column takes the chroma sample its position falls in.
    {
        // Column 5 of the halved chroma begins at picture column 10. Column 9 still falls in
        // sample 4 and stays neutral, so blending between neighbouring samples would break the
        // sharp edge.
        Component cb = Plain([](int x, int) { return x >= 5 ? 85 : 128; });
        Component cr = Plain([](int x, int) { return x >= 5 ? 255 : 128; });
        cb.dx = cr.dx = 2;
        cases.push_back({"SyccDeclared",
                         OPJ_CODEC_JP2,
                         {Plain([](int, int) { return 76; }), cb, cr},
                         OPJ_CLRSPC_SYCC,
                         PixelFormat::Bgr24,
                         false,
                         [](int x, int) {
                             // With Y 76, Cb 85 and Cr 255, red is 76 + 1.402 * 127 = 254.05,
                             // green about 0.1 and blue about -0.2, hence 254, 0, 0.
                             return x >= 10 ? Rgba{254, 0, 0, 255} : Grey(76);
                         }});
    }
    return cases;
}

class Jpeg2000Read : public testing::TestWithParam<Case> {};

TEST_P(Jpeg2000Read, DecodesToEightBitsExactly) {
    const Case& c = GetParam();
    const Bytes file = Encode(c.format, kW, kH, c.comps, c.space);
    // Failures inside Encode do not stop the test, so an empty result is caught here before its
    // data is used.
    ASSERT_FALSE(file.empty());
    Picture p;
    Status st = ReadJpeg2000(file.data(), file.size(), p);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(p.bitmap.format(), c.expectedFormat);
    EXPECT_EQ(p.bitmap.width(), kW);
    EXPECT_EQ(p.bitmap.height(), kH);
    EXPECT_EQ(p.bitmap.hasAlpha(), c.alpha);
    ExpectEveryPixel(p.bitmap, c.expected);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Jpeg2000Read, testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller must make sure that four bytes exist from that offset on. Each high byte is widened
// before the shift, so a top bit that is set cannot land in a signed int.
uint32_t Be32(const Bytes& b, std::size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void PutBe32(Bytes& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The encoder here writes no profile, so the colour box of an sRGB file is
// swapped for one that holds a profile (method 2).
Bytes WithIccProfile(const Bytes& jp2, const Bytes& icc) {
    // Boxes start with a 4-byte length, which counts the header too, and a 4-byte type, so adding
    // the length leads to the next box. The walk relies on nonzero lengths; a zero would keep it
    // in place.
    std::size_t at = 0;
    while (at + 8 <= jp2.size() && std::memcmp(&jp2[at + 4], "jp2h", 4) != 0) at += Be32(jp2, at);
    EXPECT_LT(at + 8, jp2.size());
    const std::size_t headerEnd = at + Be32(jp2, at);
    // The header box contains further boxes, so the search goes on just behind its own 8 header
    // bytes.
    std::size_t colr = at + 8;
    while (colr + 8 <= headerEnd && std::memcmp(&jp2[colr + 4], "colr", 4) != 0)
        colr += Be32(jp2, colr);
    EXPECT_LT(colr + 8, headerEnd);
    const std::size_t colrEnd = colr + Be32(jp2, colr);
    // 8 bytes of length and type, then method, precedence and approximation; the last two stay
    // zero.
    Bytes box(11);
    PutBe32(box, 0, static_cast<uint32_t>(11 + icc.size()));
    std::memcpy(&box[4], "colr", 4);
    box[8] = 2;  // method: restricted ICC profile
    box.insert(box.end(), icc.begin(), icc.end());
    Bytes out(jp2.begin(), jp2.begin() + colr);
    out.insert(out.end(), box.begin(), box.end());
    out.insert(out.end(), jp2.begin() + colrEnd, jp2.end());
    // The enclosing box must grow by the same amount, or the box after it would be looked for in
    // the wrong place. A 15-byte colour box swapped for one of 211 bytes adds 196. The offset is
    // still valid because only bytes behind it moved.
    PutBe32(out, at, static_cast<uint32_t>(headerEnd - at + box.size() - (colrEnd - colr)));
    return out;
}

TEST(Jpeg2000Read, IccProfileIsKept) {
    Bytes icc(200);
    for (std::size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<uint8_t>(i * 7);
    PutBe32(icc, 0, 200);  // a profile starts with its own length
    const Bytes file = WithIccProfile(
        Encode(OPJ_CODEC_JP2, 8, 8, {Plain(R), Plain(G), Plain(B)}, OPJ_CLRSPC_SRGB), icc);
    Picture p;
    Status st = ReadJpeg2000(file.data(), file.size(), p);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(p.metadata.icc, icc);
    // The pixels must equal the encoded ones, so the profile is handed on and not applied to them.
    ExpectEveryPixel(p.bitmap, [](int x, int y) { return Rgba{R(x, y), G(x, y), B(x, y), 255}; });
}

TEST(Jpeg2000Read, ReducedDecodeHalvesTheSize) {
    const Bytes file =
        Encode(OPJ_CODEC_JP2, 32, 24, {Plain(R), Plain(G), Plain(B)}, OPJ_CLRSPC_SRGB);
    // Here the argument counts halvings: 2 turns 32 x 24 into 8 x 6. ReadOptions::reduction,
    // tested below, is a divisor instead.
    for (int reduce : {0, 1, 2}) {
        Picture p;
        Status st = ReadJpeg2000Reduced(file.data(), file.size(), reduce, p);
        ASSERT_TRUE(st.ok) << reduce << ": " << st.message;
        EXPECT_EQ(p.bitmap.width(), 32 >> reduce);
        EXPECT_EQ(p.bitmap.height(), 24 >> reduce);
    }
    Picture p;
    EXPECT_FALSE(ReadJpeg2000Reduced(file.data(), file.size(), 5, p).ok);  // three levels only
}

TEST(Jpeg2000Read, AbsurdHeaderSizesAreRefused) {
    Bytes file = Encode(OPJ_CODEC_J2K, 8, 8, {Plain(R)}, OPJ_CLRSPC_GRAY);
    // SIZ: marker, length, capabilities, then Xsiz and Ysiz.
    ASSERT_EQ(file[2], 0xFF);
    ASSERT_EQ(file[3], 0x51);
    Bytes big = file;
    // Bytes 8 to 11 hold the width and 12 to 15 the height; each becomes 0x7FFFFFFF, the largest
    // positive 32-bit value.
    for (int i = 8; i < 16; ++i) big[i] = i % 4 == 0 ? 0x7F : 0xFF;
    Picture p;
    Status st = ReadJpeg2000(big.data(), big.size(), p);
    EXPECT_FALSE(st.ok);
    EXPECT_FALSE(st.message.empty());
}

// A file of many tiles is read whole; cut short before most of its tiles it
// is refused at once rather than decoded into planes of nothing.
TEST(Jpeg2000Read, FileTooShortForItsTilesIsRefused) {
    const Bytes tiled =
        Encode(OPJ_CODEC_J2K, 64, 64, {Plain(R), Plain(G), Plain(B)}, OPJ_CLRSPC_SRGB, 8);
    Picture whole;
    ASSERT_TRUE(ReadJpeg2000(tiled.data(), tiled.size(), whole).ok);
    EXPECT_EQ(whole.bitmap.width(), 64);
    // Gives 895, one byte under the 896 that 8 x 8 tiles need at the least.
    const std::size_t cut = 64 * 14 - 1;  // 64 tiles need at least 14 bytes each
    ASSERT_LT(cut, tiled.size());
    Picture p;
    const Status st = ReadJpeg2000(tiled.data(), cut, p);
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(st.message, "JPEG 2000 file too short for its tiles");
    EXPECT_TRUE(p.bitmap.empty());
}

TEST(Jpeg2000Read, DamagedFilesEndInAStatus) {
    for (OPJ_CODEC_FORMAT format : {OPJ_CODEC_JP2, OPJ_CODEC_J2K}) {
        const Bytes good = Encode(format, kW, kH, {Plain(R), Plain(G), Plain(B)}, OPJ_CLRSPC_SRGB);
        ExpectMutationsEndInAStatus(good, ReadJpeg2000);
        // Starts at length 0, so empty input is covered as well. A shortened file may still be
        // read successfully; only a refusal must carry a message.
        for (std::size_t n = 0; n < good.size(); n += 7) {
            Picture p;
            Status st = ReadJpeg2000(good.data(), n, p);
            if (!st.ok) {
                EXPECT_FALSE(st.message.empty());
            }
        }
    }
}

// A reduction wish drops resolution levels, never more than the file has;
// the header step gives the size the wish is chosen from.
TEST(Jpeg2000Read, ReductionWishDropsLevels) {
    const Bytes file =
        Encode(OPJ_CODEC_JP2, 32, 24, {Plain(R), Plain(G), Plain(B)}, OPJ_CLRSPC_SRGB);
    PictureHeader header;
    ASSERT_TRUE(HeaderFromMemory(Jp2Header, file.data(), file.size(), header));
    EXPECT_EQ(header.width, 32u);
    EXPECT_EQ(header.height, 24u);
    // The wish is a divisor. With three resolutions the reader can go no further than 4, so a wish
    // of 8 ends at 4 and gives 8 x 6 pixels.
    const struct { int wish, reduction; } cases[] = {{1, 1}, {2, 2}, {4, 4}, {8, 4}};
    for (const auto& c : cases) {
        Picture p;
        ReadOptions options;
        options.reduction = c.wish;
        const Status st = ReadJpeg2000(file.data(), file.size(), p, options);
        ASSERT_TRUE(st.ok) << st.message;
        // The picture must report the reduction really used, not the one wished for.
        EXPECT_EQ(p.reduction, c.reduction) << c.wish;
        EXPECT_EQ(p.bitmap.width(), 32 / c.reduction);
        EXPECT_EQ(p.bitmap.height(), 24 / c.reduction);
    }
}

}  // namespace
}  // namespace dorvane::imaging::codecs
