/*
 * Builds Photoshop files byte by byte and checks what ReadPsd makes of them. PsdFile holds the
 * settings of one file: Make encodes it, Expected works out the RGBA pixels a reader should
 * return, and both draw on Sample, so they have to change together. The tests vary mode, depth,
 * compression, file version and transparency, check the resource section, and compare files made
 * by ImageMagick where it is installed. The last test patches bytes at fixed offsets and therefore
 * depends on the exact layout Make writes.
 */
#include <gtest/gtest.h>

#include <string>

#include "own_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

// High byte first: 768 in four bytes is 0, 0, 3, 0.
void Be(Bytes& b, uint64_t v, int n) {
    for (int k = n - 1; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// A hand-made Photoshop file of a 7 x 3 picture. Channel c of pixel (x, y)
// holds Sample(c, x, y) (8 bits; 16-bit files hold it times 257).
struct PsdFile {
    // Version 2 is the large-document variant with wider length fields. Modes used here are 0
    // bitmap, 1 grey, 2 indexed, 3 RGB, 4 CMYK and 8 duotone. Compression 0 is raw and 1 is
    // PackBits rows.
    unsigned version = 1, mode = 3, depth = 8, channels = 3, compression = 1;
    int layerCount = 0;  // negative: the first extra channel is the composite's alpha
    bool resources = true;
    static constexpr int kW = 7, kH = 3;

    static uint8_t Sample(unsigned c, int x, int y) {
        // Channel 3 serves as black or as alpha and falls from 255 to 75 across a row. The others
        // wrap: channel 1 at (2, 1) is 74 + 50 + 70 = 194.
        return static_cast<uint8_t>(c == 3 ? 255 - x * 30 : (x * 37 + y * 50 + c * 70) % 256);
    }

    // Sections follow in file order: header, colour data, resources, layers, then the composite
    // picture.
    Bytes Make() const {
        Bytes b = {'8', 'B', 'P', 'S'};
        Be(b, version, 2);
        Be(b, 0, 6);
        Be(b, channels, 2);
        Be(b, kH, 4);
        Be(b, kW, 4);
        Be(b, depth, 2);
        Be(b, mode, 2);
        if (mode == 2) {
            // The palette is stored as 256 reds, then the greens, then the blues, so entry i is
            // (i, 2i, 3i), each modulo 256. Expected repeats this arithmetic.
            Be(b, 768, 4);
            for (int k = 0; k < 3; ++k)
                for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i * (k + 1)));
        } else {
            Be(b, 0, 4);
        }
        Bytes res;
        if (resources) {
            // ICC profile (odd length, padded), then 300 x 150 pixels per inch.
            res.insert(res.end(), {'8', 'B', 'I', 'M', 0x04, 0x0F, 0, 0});
            // The length says 5 while 6 bytes follow: the padding byte is not counted.
            Be(res, 5, 4);
            res.insert(res.end(), {'p', 'r', 'o', 'f', '!', 0});
            // The name is a length byte and three letters, already an even 4 bytes, so it gets no
            // padding. A reader that assumes empty names would misread what follows.
            res.insert(res.end(), {'8', 'B', 'I', 'M', 0x03, 0xED, 3, 'a', 'b', 'c'});
            Be(res, 16, 4);
            // Resolutions are 16.16 fixed-point numbers, so the whole part goes in the upper half.
            Be(res, 300u << 16, 4);
            Be(res, 1, 2);
            Be(res, 1, 2);
            Be(res, 150u << 16, 4);
            Be(res, 1, 2);
            Be(res, 1, 2);
        }
        Be(b, res.size(), 4);
        b.insert(b.end(), res.begin(), res.end());
        const int wide = version == 2 ? 8 : 4;
        if (layerCount != 0) {
            // The outer length covers the inner length field and the two-byte count: 6 in version
            // 1, 10 in version 2.
            Be(b, wide + 2, wide);  // layer and mask section: layer info only
            Be(b, 2, wide);
            // Stored in two's complement: -1 becomes 0xFFFF.
            Be(b, static_cast<uint16_t>(static_cast<int16_t>(layerCount)), 2);
        } else {
            Be(b, 0, wide);
        }
        Be(b, compression, 2);
        // Rows of every channel, then coded.
        std::vector<Bytes> rows;
        // The picture is planar: all rows of channel 0 come before the first of channel 1.
        for (unsigned c = 0; c < channels; ++c)
            for (int y = 0; y < kH; ++y) {
                Bytes row;
                // One-bit rows take the top bit of the sample, leftmost pixel in the highest bit.
                // Expected tests the same bit.
                if (depth == 1) {
                    row.assign((kW + 7) / 8, 0);
                    for (int x = 0; x < kW; ++x)
                        if (Sample(0, x, y) & 0x80)
                            row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                } else {
                    // Times 257 repeats the byte, 0xAB to 0xABAB, so reducing to 8 bits returns
                    // the original sample exactly.
                    for (int x = 0; x < kW; ++x)
                        Be(row, depth == 16 ? Sample(c, x, y) * 257u : Sample(c, x, y), depth / 8);
                }
                rows.push_back(row);
            }
        if (compression == 0) {
            for (const Bytes& r : rows) b.insert(b.end(), r.begin(), r.end());
            return b;
        }
        // PackBits: repeats for runs of two or more, literals between, and a
        // no-op code at the start of every row.
        std::vector<Bytes> packed;
        for (const Bytes& r : rows) {
            Bytes p = {0x80};
            for (std::size_t i = 0; i < r.size();) {
                std::size_t run = 1;
                while (i + run < r.size() && run < 128 && r[i + run] == r[i]) ++run;
                if (run >= 2) {
                    // A repeat is coded as 257 minus its length: 255 for two bytes, 129 for the
                    // longest run of 128.
                    p.insert(p.end(), {static_cast<uint8_t>(257 - run), r[i]});
                    i += run;
                    continue;
                }
                std::size_t lit = 1;
                while (i + lit < r.size() && lit < 128 && r[i + lit] != r[i + lit - 1]) ++lit;
                // In 1 2 3 3 the literal grows to three bytes before the repeat is seen; giving
                // one back lets both 3s form a run. It never drops to zero, so the loop keeps
                // advancing.
                if (i + lit < r.size() && lit > 1) --lit;  // leave the run's first byte
                p.push_back(static_cast<uint8_t>(lit - 1));
                p.insert(p.end(), r.begin() + i, r.begin() + i + lit);
                i += lit;
            }
            packed.push_back(p);
        }
        // The table of packed row lengths comes whole before any row data, and its entries are
        // four bytes wide in version 2.
        for (const Bytes& p : packed) Be(b, p.size(), version == 2 ? 4 : 2);
        for (const Bytes& p : packed) b.insert(b.end(), p.begin(), p.end());
        return b;
    }

    Bytes Expected() const {
        Bytes out;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const uint8_t s0 = Sample(0, x, y), s1 = Sample(1, x, y), s2 = Sample(2, x, y);
                PaletteEntry c;
                if (mode == 0) {
                    // A set bit is black in bitmap mode.
                    c = s0 & 0x80 ? PaletteEntry{0, 0, 0} : PaletteEntry{255, 255, 255};
                } else if (mode == 1) {
                    c = {s0, s0, s0};
                } else if (mode == 2) {
                    // The casts wrap as the stored palette does: sample 200 gives (200, 144, 88).
                    c = {s0, uint8_t(s0 * 2), uint8_t(s0 * 3)};
                } else if (mode == 3) {
                    c = {s0, s1, s2};
                } else {
                    const unsigned k = Sample(3, x, y);
                    // Inks are stored inverted, 255 being none, so colour and black multiply. The
                    // 127 rounds: 200 with black 195 is 39127 / 255, or 153.
                    c = {uint8_t((s0 * k + 127) / 255), uint8_t((s1 * k + 127) / 255),
                         uint8_t((s2 * k + 127) / 255)};
                }
                // The number of colour channels is also the index of the alpha channel, if there
                // is one: 1 for grey, 3 for RGB.
                const unsigned colours = mode == 3 ? 3 : mode == 4 ? 4 : 1;
                // An extra channel counts as transparency just when the layer count is negative;
                // otherwise the pixels are expected opaque.
                const bool alpha = layerCount < 0 && channels > colours;
                out.insert(out.end(),
                           {c.r, c.g, c.b, alpha ? Sample(colours, x, y) : uint8_t(255)});
            }
        return out;
    }
};

// The remaining settings keep their defaults: version 1, no layers, resources present.
PsdFile F(unsigned mode, unsigned depth, unsigned channels, unsigned compression) {
    PsdFile f;
    f.mode = mode;
    f.depth = depth;
    f.channels = channels;
    f.compression = compression;
    return f;
}

TEST(Psd, CompositeOfEveryModeDecodes) {
    struct Case {
        const char* name;
        PsdFile file;
        PixelFormat format;
    };
    PsdFile alpha = F(3, 8, 4, 1);
    alpha.layerCount = -1;
    PsdFile greyAlpha = F(1, 8, 2, 0);
    // Any negative count marks the alpha, so a value other than -1 is tried here.
    greyAlpha.layerCount = -2;
    PsdFile psb = F(3, 8, 3, 1);
    psb.version = 2;
    PsdFile psbAlpha = alpha;
    psbAlpha.version = 2;
    const Case cases[] = {
        {"RGB RLE", F(3, 8, 3, 1), PixelFormat::Bgr24},
        {"RGB raw", F(3, 8, 3, 0), PixelFormat::Bgr24},
        {"RGB 16-bit", F(3, 16, 3, 1), PixelFormat::Bgr24},
        {"extra channel without transparency is ignored", F(3, 8, 5, 1), PixelFormat::Bgr24},
        {"RGB with transparency", alpha, PixelFormat::Bgr24},
        {"grey", F(1, 8, 1, 1), PixelFormat::Pal8},
        {"grey 16-bit raw", F(1, 16, 1, 0), PixelFormat::Pal8},
        {"grey with transparency", greyAlpha, PixelFormat::Pal8},
        {"indexed", F(2, 8, 1, 1), PixelFormat::Pal8},
        {"bitmap", F(0, 1, 1, 1), PixelFormat::Bw1},
        {"bitmap raw", F(0, 1, 1, 0), PixelFormat::Bw1},
        {"CMYK", F(4, 8, 4, 1), PixelFormat::Bgr24},
        {"CMYK 16-bit", F(4, 16, 4, 0), PixelFormat::Bgr24},
        {"duotone shows its grey", F(8, 8, 1, 1), PixelFormat::Pal8},
        {"PSB", psb, PixelFormat::Bgr24},
        {"PSB with transparency", psbAlpha, PixelFormat::Bgr24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = c.file.Make();
        Picture p;
        const Status st = ReadPsd(bytes.data(), bytes.size(), p);
        ASSERT_TRUE(st.ok) << st.message;
        EXPECT_EQ(p.bitmap.format(), c.format);
        PsdFile expected = c.file;
        // Applied to the copy used for the expectation; the file itself was already written with
        // mode 8.
        if (expected.mode == 8) expected.mode = 1;
        EXPECT_EQ(ToRgba(p.bitmap), expected.Expected());
    }
}

TEST(Psd, ImageResourcesBecomeMetadata) {
    PsdFile f;
    const Bytes bytes = f.Make();
    Picture p;
    ASSERT_TRUE(ReadPsd(bytes.data(), bytes.size(), p));
    EXPECT_EQ(std::string(p.metadata.icc.begin(), p.metadata.icc.end()), "prof!");
    EXPECT_EQ(p.bitmap.dpiX, 300);
    EXPECT_EQ(p.bitmap.dpiY, 150);
    // The whole resource section, as JPEG's APP13 carries it.
    ASSERT_GE(p.metadata.iptc.size(), 4u);
    EXPECT_EQ(std::string(p.metadata.iptc.begin(), p.metadata.iptc.begin() + 4), "8BIM");
    // The profile block has 12 bytes of header and 6 of padded data. The resolution block has 14,
    // because of its name, and 16 of data.
    EXPECT_EQ(p.metadata.iptc.size(), 12u + 6 + 14 + 16);
}

TEST(Psd, ImageMagickFilesDecodeAsImageMagickSeesThem) {
    SKIP_WITHOUT_MAGICK(convert);
    ExpectMagickVariantsDecode(
        convert, "psd", ReadPsd,
        // (ImageMagick cannot read back its own indexed files: the hand-made
        // ones above cover that mode.)
        {{"rgb", ""},
         {"cmyk", "-colorspace cmyk", 1},
         // ImageMagick reads back its own transparent composite darkened; PIL
         // reads the stored values.
         {"alpha", "-alpha set -channel A -evaluate set 50% +channel", 0, true},
         {"raw", "-compress none"},
         {"grey", "-colorspace gray"},
         {"sixteen", "-depth 16", 1}});
}

TEST(Psd, DamagedFilesFailCleanly) {
    ExpectMutationsEndInAStatus(PsdFile{}.Make(), ReadPsd);
    ExpectMutationsEndInAStatus(F(4, 16, 4, 0).Make(), ReadPsd);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Bytes bomb = PsdFile{}.Make();
    // Height is at offset 14 and width at 18; the low two bytes become 0x4E20.
    for (int k : {14, 18}) bomb[k + 2] = 0x4E, bomb[k + 3] = 0x20;  // 20000 x 20000
    Bytes row = PsdFile{}.Make();
    // 26 bytes of header, 4 of colour length, 4 + 48 of resources, 4 of layer length and 2 of
    // compression put the row table at 88.
    row[88] = row[89] = 0xFF;  // the first row-length entry, past the data
    Bytes unsupported = PsdFile{}.Make();
    unsupported[25] = 9;  // Lab
    // Make still packs the rows as PackBits here; the compression code alone marks the file as
    // zip.
    Bytes zip = F(3, 8, 3, 2).Make();
    Bytes noPalette = F(2, 8, 1, 1).Make();
    noPalette[28] = noPalette[29] = 0;  // colour data length 768 -> 0
    // The 768 palette bytes go along with their length, so the sections after them still line up
    // and the missing palette is the sole defect.
    noPalette.erase(noPalette.begin() + 30, noPalette.begin() + 30 + 768);
    Bytes cut = F(3, 8, 3, 0).Make();
    cut.resize(cut.size() - 1);
    const Case cases[] = {
        {"RLE bomb", bomb}, {"row table past the data", row},       {"Lab", unsupported},
        {"zip", zip},       {"indexed without palette", noPalette}, {"truncated raw", cut}};
    for (const Case& c : cases) {
        Picture p;
        EXPECT_FALSE(ReadPsd(c.bytes.data(), c.bytes.size(), p)) << c.name;
    }
}

}  // namespace
}  // namespace dorvane::imaging::codecs
