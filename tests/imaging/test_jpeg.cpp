/*
 * Tests the JPEG reader and writer, first on bytes in memory and then on files for the streaming
 * path. Sources come from our own writer or, where the result must not depend on it, straight from
 * libjpeg through EncodeWithLibjpeg; Gradient and IccProfile supply pictures and metadata. Many
 * codec tests pass bytes through Read and check the picture's settings, metadata or colours. The
 * stream tests write a source file, run StreamJpegToTemp and, when it succeeds, compare the
 * committed file byte for byte with that of Decode followed by EncodeToTemp.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "imaging/codecs/codec.h"
#include "imaging/codecs/jpeg_api.h"

namespace dorvane::imaging::codecs {
namespace {

Bytes WriteToBytes(const Picture& picture) { return WriteWith(WriteJpeg, picture); }

// Clearing first lets a test reuse one Picture: nothing a former read left behind can pass for a
// result of this one.
Status Read(const Bytes& bytes, Picture& picture) {
    picture.Clear();
    return ReadJpeg(bytes.data(), bytes.size(), picture);
}

// A smooth colour picture: JPEG keeps it close.
Picture Gradient(int w, int h) {
    // Both sides must be at least 2, as the ramps divide by w - 1 and h - 1. Red steps back from
    // 191 to 128 where x + y reaches 64; at 37 x 21 the sum ends at 56, so that picture has no
    // such edge.
    Picture p;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns a Picture.
    EXPECT_TRUE(p.bitmap.Allocate(w, h, PixelFormat::Bgr24));
    for (int y = 0; y < h; ++y) {
        uint8_t* row = p.bitmap.row(y);
        for (int x = 0; x < w; ++x) {
            row[3 * x + 0] = static_cast<uint8_t>(x * 255 / (w - 1));
            row[3 * x + 1] = static_cast<uint8_t>(y * 255 / (h - 1));
            row[3 * x + 2] = static_cast<uint8_t>(128 + (x + y) % 64);
        }
    }
    return p;
}

// Signed channels, so that a difference can go below zero before std::abs takes it.
struct Rgb {
    int r, g, b;
};

// Looks palette formats up, so pictures of different formats can be compared by colour. Palette
// access through at() throws on an index outside the palette instead of reading past it.
Rgb ColourAt(const Bitmap& bmp, int x, int y) {
    const uint8_t* row = bmp.row(y);
    switch (bmp.format()) {
        case PixelFormat::Bgr24:
            return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
        case PixelFormat::Pal8: {
            const PaletteEntry& e = bmp.palette().at(row[x]);
            return {e.r, e.g, e.b};
        }
        case PixelFormat::Bw1: {
            // The leftmost pixel is the top bit: x = 10 reads byte 1 and shifts it right by 5.
            const PaletteEntry& e = bmp.palette().at((row[x >> 3] >> (7 - (x & 7))) & 1);
            return {e.r, e.g, e.b};
        }
    }
    return {};
}

// Returns the largest difference of a single channel over the area of a; b must be at least as
// large.
int MaxDifference(const Bitmap& a, const Bitmap& b) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const Rgb p = ColourAt(a, x, y), q = ColourAt(b, x, y);
            worst =
                std::max({worst, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
        }
    return worst;
}

// Encodes straight through libjpeg, so the estimate is checked against the
// library rather than against our own writer.
struct LibjpegOptions {
    int quality = 75;
    // True limits quantisation steps to 255, so they fit 8-bit tables; false lets low qualities
    // use larger steps.
    bool baseline = true;
    int components = 3;               // 1 grey, 3 RGB, 4 CMYK
    bool adobe = true;                // CMYK only: libjpeg's default is to write the marker
    const uint8_t* pixels = nullptr;  // components bytes a pixel; null: a pattern
};

Bytes EncodeWithLibjpeg(int w, int h, const LibjpegOptions& o) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it. With jpeg_std_error a fatal error ends the process, so the options must be ones
    // libjpeg accepts.
    cinfo.err = jpeg_std_error(&err);
    err.output_message = [](j_common_ptr) {};  // the non-baseline caution
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the memory itself and grows it as needed. The caller
    // owns the result and frees it.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = o.components;
    cinfo.in_color_space = o.components == 1   ? JCS_GRAYSCALE
                           : o.components == 3 ? JCS_RGB
                                               : JCS_CMYK;
    // The defaults depend on in_color_space, so that comes first. They also set the tables and the
    // Adobe flag, so the quality and the marker choice have to follow or they would be
    // overwritten.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, o.quality, o.baseline ? TRUE : FALSE);
    if (o.components == 4) cinfo.write_Adobe_marker = o.adobe ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(static_cast<std::size_t>(w) * o.components);
    for (int y = 0; y < h; ++y) {
        // Here x counts samples, not pixels. With given pixels the first o.components bytes repeat
        // along the row, which makes the picture one flat colour.
        for (int x = 0; x < w * o.components; ++x)
            row[x] = o.pixels ? o.pixels[x % o.components]
                              : static_cast<uint8_t>((x * 7 + y * 13) & 255);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    // Finishing flushes the last data and stores the final buffer and size, so neither may be used
    // earlier. Destroying the compressor leaves the buffer alive for the copy.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// A plausible ICC header (size, 'acsp', colour space) with a patterned body.
Bytes IccProfile(std::size_t size, const char* space) {
    // The size must be at least 40, as the header fields reach that far; space needs four
    // characters, such as "RGB " with its blank.
    Bytes icc(size);
    for (std::size_t i = 0; i < size; ++i) icc[i] = static_cast<uint8_t>(i * 31 + 7);
    // The length goes in big-endian: 200000 is stored as 00 03 0D 40.
    for (int i = 0; i < 4; ++i) icc[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    std::memcpy(icc.data() + 12, "mntr", 4);
    std::memcpy(icc.data() + 16, space, 4);
    std::memcpy(icc.data() + 20, "XYZ ", 4);
    std::memcpy(icc.data() + 36, "acsp", 4);
    return icc;
}

TEST(JpegQuality, EstimatesTheQualityLibjpegWasGiven) {
    struct Case {
        int components;
        bool baseline;
    };
    for (Case c : {Case{3, true}, Case{1, true}, Case{3, false}}) {
        // Quality 1 is the hard end for a baseline file: libjpeg scales its tables by 50, so even
        // the smallest luminance step, 10, becomes 500 and is cut to 255.
        for (int q : {1, 10, 50, 75, 80, 85, 95, 100}) {
            LibjpegOptions o;
            o.quality = q;
            o.baseline = c.baseline;
            o.components = c.components;
            Picture p;
            ASSERT_TRUE(Read(EncodeWithLibjpeg(16, 16, o), p).ok);
            EXPECT_EQ(p.params.jpegQuality, q)
                << "components " << c.components << " baseline " << c.baseline;
            EXPECT_EQ(p.params.samplesPerPixel, c.components);
            EXPECT_EQ(p.params.bitsPerSample, 8);
        }
    }
}

// A caller that keeps no source settings is spared the estimate: the
// quality stays the default, the rest of the header is read as ever.
TEST(JpegQuality, EstimatedOnlyWhenWanted) {
    LibjpegOptions o;
    o.quality = 33;
    const auto bytes = EncodeWithLibjpeg(16, 16, o);
    for (bool wanted : {true, false}) {
        Picture p;
        ReadOptions options;
        options.sourceSettings = wanted;
        ASSERT_TRUE(ReadJpeg(bytes.data(), bytes.size(), p, options).ok);
        // The unwanted case is compared with a fresh EncoderParams rather than a number, so a
        // changed default does not break the test.
        EXPECT_EQ(p.params.jpegQuality, wanted ? 33 : EncoderParams{}.jpegQuality) << wanted;
        EXPECT_EQ(p.params.samplesPerPixel, 3) << wanted;
        EXPECT_EQ(p.bitmap.width(), 16) << wanted;
    }
}

TEST(JpegQuality, OurWriterRoundTripsEveryQuality) {
    // One 8 x 8 picture is enough, since the estimate rests on the file's tables. Neighbouring
    // qualities must still be told apart, with no tolerance.
    Picture src = Gradient(8, 8);
    for (int q = 1; q <= 100; ++q) {
        src.params.jpegQuality = q;
        Picture back;
        ASSERT_TRUE(Read(WriteToBytes(src), back).ok);
        EXPECT_EQ(back.params.jpegQuality, q);
    }
}

// The writer clamps instead of failing, and reading the file back shows the quality really used.
TEST(JpegQuality, OutOfRangeQualityIsClamped) {
    Picture src = Gradient(8, 8);
    for (auto [given, expected] : {std::pair{0, 1}, {-5, 1}, {101, 100}, {1000, 100}}) {
        src.params.jpegQuality = given;
        Picture back;
        ASSERT_TRUE(Read(WriteToBytes(src), back).ok);
        EXPECT_EQ(back.params.jpegQuality, expected) << given;
    }
}

TEST(JpegRoundTrip, FormatsComeBackCloseToTheSource) {
    struct Case {
        const char* name;
        PixelFormat format;
        bool greyPalette;
        PixelFormat expected;
        int samples;
    };
    const Case cases[] = {
        {"colour", PixelFormat::Bgr24, false, PixelFormat::Bgr24, 3},
        {"grey palette", PixelFormat::Pal8, true, PixelFormat::Pal8, 1},
        {"colour palette", PixelFormat::Pal8, false, PixelFormat::Bgr24, 3},
        {"black and white", PixelFormat::Bw1, true, PixelFormat::Pal8, 1},
        {"two colours", PixelFormat::Bw1, false, PixelFormat::Bgr24, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = 37, h = 21;  // not multiples of the MCU size
        Picture src;
        if (c.format == PixelFormat::Bgr24) {
            src = Gradient(w, h);
        } else {
            ASSERT_TRUE(src.bitmap.Allocate(w, h, c.format));
            // Grey cases keep the palette Allocate() set up. The others get red rising, green
            // falling and a fixed blue, so the writer has to store three components.
            if (!c.greyPalette) {
                auto& pal = src.bitmap.palette();
                for (std::size_t i = 0; i < pal.size(); ++i)
                    pal[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 60};
            }
            for (int y = 0; y < h; ++y) {
                uint8_t* row = src.bitmap.row(y);
                if (c.format == PixelFormat::Pal8) {
                    // Indices end at 36 * 6 = 216, so the ramp does not wrap within the row.
                    for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(x * 6);
                } else {  // wide bands: sharp edges ring, flat areas do not
                    // Two bytes of 0x00, then two of 0xFF, make bands 16 pixels wide.
                    for (std::size_t i = 0; i < src.bitmap.stride(); ++i)
                        row[i] = (i / 2) % 2 ? 0xFF : 0x00;
                }
            }
        }
        src.params.jpegQuality = 100;
        Picture back;
        Status st = Read(WriteToBytes(src), back);
        ASSERT_TRUE(st.ok) << st.message;
        EXPECT_EQ(back.bitmap.width(), w);
        EXPECT_EQ(back.bitmap.height(), h);
        EXPECT_EQ(back.bitmap.format(), c.expected);
        EXPECT_EQ(back.params.samplesPerPixel, c.samples);
        // The hard edges between the bands ring even at quality 100, so two-level pictures are
        // allowed a wider error.
        const int tolerance = c.format == PixelFormat::Bw1 ? 48 : 12;
        EXPECT_LE(MaxDifference(src.bitmap, back.bitmap), tolerance);
        if (c.expected == PixelFormat::Pal8) {
            // The size is asserted before the loop indexes the palette. Each entry must be the
            // grey of its own index, so a pixel's byte is its brightness.
            ASSERT_EQ(back.bitmap.palette().size(), 256u);
            for (int i = 0; i < 256; ++i)
                EXPECT_EQ(back.bitmap.palette()[i],
                          (PaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i)}));
        }
    }
}

TEST(JpegRoundTrip, DensityTravelsAsDotsPerInch) {
    Picture src = Gradient(8, 8);
    // Different values for the two axes show up a swap.
    src.bitmap.dpiX = 300;
    src.bitmap.dpiY = 150;
    Picture back;
    ASSERT_TRUE(Read(WriteToBytes(src), back).ok);
    EXPECT_EQ(back.bitmap.dpiX, 300);
    EXPECT_EQ(back.bitmap.dpiY, 150);

    src.bitmap.dpiX = src.bitmap.dpiY = 0;  // unknown stays unknown
    ASSERT_TRUE(Read(WriteToBytes(src), back).ok);
    EXPECT_EQ(back.bitmap.dpiX, 0);
    EXPECT_EQ(back.bitmap.dpiY, 0);
}

TEST(JpegMetadata, EveryKindSurvivesReadWriteRead) {
    Picture src = Gradient(16, 16);
    Metadata& m = src.metadata;
    // The 0xFF 0x00 pair looks like an escaped byte of scan data. Inside a marker segment it is
    // plain data and must come back unchanged.
    m.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0xFF, 0x00, 0x7F};
    m.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
    // A segment holds 65533 bytes, of which the ICC name and chunk numbers take 14. That leaves
    // 65519 a chunk, and 200000 bytes need a fourth.
    m.icc = IccProfile(200000, "RGB ");  // four APP2 chunks
    m.iptc.assign(70000, 0);             // two APP13 segments
    // A period of 251 makes lost, repeated or swapped segments visible in the joined bytes.
    for (std::size_t i = 0; i < m.iptc.size(); ++i) m.iptc[i] = static_cast<uint8_t>(i % 251);
    // The explicit length, 6 + 1 + 4 = 11, keeps the zero byte and what follows; without it the
    // string would end at "binary".
    m.comments = {"first comment", std::string("binary\0kept", 11)};

    Picture once;
    ASSERT_TRUE(Read(WriteToBytes(src), once).ok);
    // The second pass writes what the first one read, which shows that the reader's form of the
    // metadata is one the writer takes.
    Picture twice;
    ASSERT_TRUE(Read(WriteToBytes(once), twice).ok);
    for (const Picture* p : {&once, &twice}) {
        EXPECT_EQ(p->metadata.exif, m.exif);
        EXPECT_EQ(p->metadata.xmp, m.xmp);
        EXPECT_EQ(p->metadata.icc, m.icc);
        EXPECT_EQ(p->metadata.iptc, m.iptc);
        EXPECT_EQ(p->metadata.comments, m.comments);
    }
}

TEST(JpegMetadata, WhatCannotBeCarriedIsLeftOut) {
    Picture src = Gradient(8, 8);
    // A marker's length field counts its own 2 bytes, leaving 65533; the Exif signature takes 6
    // more. The limit is therefore 65527 bytes, and this is 65528.
    src.metadata.exif.assign(65533 - 6 + 1, 0x4D);  // one byte past a marker
    src.metadata.icc = IccProfile(1000, "GRAY");    // wrong for a colour file
    src.metadata.comments = {"kept"};
    Picture back;
    // Oversized or unfitting metadata must not fail the write: it is dropped, while the comment
    // beside it survives.
    Status st = Read(WriteToBytes(src), back);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_TRUE(back.metadata.exif.empty());
    EXPECT_TRUE(back.metadata.icc.empty());
    EXPECT_EQ(back.metadata.comments, src.metadata.comments);

    src.metadata.exif.pop_back();  // exactly a full marker
    ASSERT_TRUE(Read(WriteToBytes(src), back).ok);
    EXPECT_EQ(back.metadata.exif, src.metadata.exif);
}

TEST(JpegRead, CmykIsConvertedWithAndWithoutAdobeInversion) {
    // Adobe files store 255 - ink; plain ones the ink. Both encode cyan here.
    const uint8_t adobeCyan[4] = {0, 255, 255, 255};
    const uint8_t plainCyan[4] = {255, 0, 0, 0};
    for (bool adobe : {true, false}) {
        SCOPED_TRACE(adobe ? "adobe" : "plain");
        LibjpegOptions o;
        o.components = 4;
        o.quality = 100;
        o.adobe = adobe;
        // Ink 255, 0, 0, 0 is stored as 0, 255, 255, 255 in the Adobe form. Both must decode to
        // red near 0 and green and blue near 255; a reader that mixes them up gets the wrong
        // colour in one of the cases.
        o.pixels = adobe ? adobeCyan : plainCyan;
        Picture p;
        Status st = Read(EncodeWithLibjpeg(16, 16, o), p);
        ASSERT_TRUE(st.ok) << st.message;
        ASSERT_EQ(p.bitmap.format(), PixelFormat::Bgr24);
        const Rgb c = ColourAt(p.bitmap, 5, 5);
        EXPECT_LE(c.r, 3);
        EXPECT_GE(c.g, 252);
        EXPECT_GE(c.b, 252);
    }
}

TEST(JpegRead, BrokenInputFailsWithAMessage) {
    const Bytes good = EncodeWithLibjpeg(64, 64, LibjpegOptions{});
    ASSERT_GT(good.size(), 200u);
    // The first 20 bytes, the start marker and the JFIF segment, stay sound. The next 180 are
    // filled with 0xA5 and the rest follows at its old position.
    Bytes garbageHeader(good.begin(), good.begin() + 20);
    garbageHeader.resize(200, 0xA5);
    garbageHeader.insert(garbageHeader.end(), good.begin() + 200, good.end());
    Bytes badSof = good;  // zero precision and height
    // The search starts behind the 2-byte start marker. In a frame header the precision is at
    // offset 4 from the 0xFF, the height at 5 and 6.
    for (std::size_t i = 2; i + 4 < badSof.size(); ++i)
        if (badSof[i] == 0xFF && badSof[i + 1] == 0xC0) {
            badSof[i + 4] = 0;
            badSof[i + 5] = 0;
            badSof[i + 6] = 0;
            break;
        }
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"signature only", {0xFF, 0xD8, 0xFF}},
        {"cut in the header", Bytes(good.begin(), good.begin() + 100)},
        {"garbage in the header", garbageHeader},
        {"broken frame header", badSof},
        {"not a jpeg", {'G', 'I', 'F', '8', '9', 'a', 0, 0}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        Picture p;
        Status st = Read(bytes, p);
        EXPECT_FALSE(st.ok);
        EXPECT_FALSE(st.message.empty());
    }
}

// Scan data that ends before the last row of blocks would leave the rest of
// the picture grey: that is a failure. A file that lacks only its end marker
// (or a byte of the last row's padding) holds the whole picture.
TEST(JpegRead, TruncatedScanDataFailsButAMissingEndMarkerDoesNot) {
    // Colour is subsampled by default, so a block row is 16 pixels high: 256 / 16 = 16.
    const Bytes good = EncodeWithLibjpeg(64, 256, LibjpegOptions{});  // 16 rows of blocks
    // Checks that the file ends in the end marker, so that dropping two bytes removes exactly
    // that.
    ASSERT_EQ(good[good.size() - 2], 0xFF);
    ASSERT_EQ(good[good.size() - 1], 0xD9);
    const struct {
        const char* name;
        std::size_t keep;
        bool ok;
    } cases[] = {
        {"cut at 60 percent", good.size() * 6 / 10, false},
        {"cut at 85 percent", good.size() * 85 / 100, false},
        {"no end marker", good.size() - 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Picture p;
        const Status st =
            Read(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.keep)), p);
        EXPECT_EQ(st.ok, c.ok) << st.message;
        if (c.ok) {
            EXPECT_EQ(p.bitmap.width(), 64);
            EXPECT_EQ(p.bitmap.height(), 256);
        }
    }
}

// A few hundred bytes that declare 400 megapixels are refused before the
// picture is made; the sparsest sound file (one colour, 2 bits a block)
// stays above the bound.
TEST(JpegRead, FileTooShortForItsBlocksIsRefused) {
    const Bytes good = EncodeWithLibjpeg(64, 64, LibjpegOptions{});
    Bytes huge = good;
    std::size_t sof = 2;
    while (sof + 9 < huge.size() && !(huge[sof] == 0xFF && huge[sof + 1] == 0xC0)) ++sof;
    ASSERT_LT(sof + 9, huge.size());
    // In the frame header the height starts at offset 5 and the width at 7, high byte first: 20000
    // is 4E 20.
    for (std::size_t at : {sof + 5, sof + 7}) {  // height, width: 20000
        huge[at] = 20000 >> 8;
        huge[at + 1] = 20000 & 255;
    }
    Picture p;
    const Status st = Read(huge, p);
    EXPECT_FALSE(st.ok);
    // The exact message matters: the scan data would also run out later, and a plain failure would
    // not show that the early check caught it.
    EXPECT_EQ(st.message, "JPEG file too short for its picture");
    EXPECT_TRUE(p.bitmap.empty());

    // Mid-grey 128 is shifted to 0 before the transform, so all coefficients are 0 and a block
    // costs next to nothing. This guards against a bound so strict that it refuses sound files.
    const std::vector<uint8_t> grey(1024 * 1024 * 3, 128);
    LibjpegOptions flat;
    flat.quality = 1;
    flat.pixels = grey.data();
    const Bytes sparse = EncodeWithLibjpeg(1024, 1024, flat);
    Picture q;
    EXPECT_TRUE(Read(sparse, q).ok) << sparse.size() << " bytes";
}

// Damaged files of every kind end in a status, never in a crash or a
// picture larger than the header promised (run under the sanitizers).
TEST(JpegRead, MutatedFilesNeverCrash) {
    const Bytes good = EncodeWithLibjpeg(48, 40, LibjpegOptions{});
    ExpectMutationsEndInAStatus(good, ReadJpeg);
}

TEST(JpegSniff, RecognisesTheStartOfImage) {
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0};
    const uint8_t other[] = {0xFF, 0xD8, 0x00, 0xE0};
    EXPECT_TRUE(SniffJpeg(jpeg, sizeof jpeg));
    // Three bytes are needed to decide: two are too few even when they match, and the third must
    // be 0xFF.
    EXPECT_FALSE(SniffJpeg(jpeg, 2));
    EXPECT_FALSE(SniffJpeg(other, sizeof other));
}

// The DCT scaling: each reduction gives the rounded-up size, and the full
// size is recorded; the header step tells the size and the orientation the
// wish is chosen from, and the metadata is read as in a full decode.
TEST(JpegRead, ReductionWishScalesTheDecode) {
    Picture source = Gradient(101, 60);
    source.metadata.comments = {"seen"};
    const Bytes file = WriteToBytes(source);
    PictureHeader header;
    ASSERT_TRUE(HeaderFromMemory(JpegHeader, file.data(), file.size(), header));
    EXPECT_EQ(header.width, 101u);
    EXPECT_EQ(header.height, 60u);
    EXPECT_EQ(header.orientation, 0);
    // The wish is rounded down to 1, 2, 4 or 8: 3 gives 2, 64 gives 8, and 0 counts as 1. Sizes
    // round up, so 101 / 8 = 12.6 becomes 13 and 60 / 8 = 7.5 becomes 8.
    const struct {
        int wish, reduction, width, height;
    } cases[] = {{1, 1, 101, 60}, {2, 2, 51, 30}, {3, 2, 51, 30}, {4, 4, 26, 15},
                 {8, 8, 13, 8},   {64, 8, 13, 8}, {0, 1, 101, 60}};
    for (const auto& c : cases) {
        Picture p;
        ReadOptions options;
        options.reduction = c.wish;
        ASSERT_TRUE(ReadJpeg(file.data(), file.size(), p, options).ok);
        EXPECT_EQ(p.metadata.comments, std::vector<std::string>{"seen"});
        EXPECT_EQ(p.reduction, c.reduction) << c.wish;
        EXPECT_EQ(p.bitmap.width(), c.width) << c.wish;
        EXPECT_EQ(p.bitmap.height(), c.height) << c.wish;
        // A full size of 0 means the picture was not reduced.
        EXPECT_EQ(p.fullWidth, c.reduction > 1 ? 101 : 0);
        EXPECT_EQ(p.fullHeight, c.reduction > 1 ? 60 : 0);
    }
}

}  // namespace
}  // namespace dorvane::imaging::codecs

namespace dorvane::imaging {
namespace {

namespace fs = std::filesystem;

// The bytes of the file a pending output would become.
codecs::Bytes Committed(PendingFile& pending, const fs::path& target) {
    if (!Commit(pending, target.string())) return {};
    std::ifstream in(target, std::ios::binary);
    return codecs::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes the bytes to the path and opens it as a batch source.
bool OpenWritten(const fs::path& path, const codecs::Bytes& bytes, SourceFile& file) {
    // The unnamed stream is closed at the end of this statement, so the bytes are on file before
    // OpenSource reads them.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(OpenSource(path.string(), file));
}

TEST(JpegStream, SameBytesAsTheWholePictureOnOneThreadOrTwo) {
    struct Case {
        const char* why;
        codecs::Bytes source;
        bool progressive;
    };
    Picture colour = codecs::Gradient(203, 37);
    colour.metadata.comments = {"a comment"};
    colour.metadata.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    colour.metadata.icc = codecs::IccProfile(300, "RGB ");
    colour.bitmap.dpiX = colour.bitmap.dpiY = 300;
    // The source is progressive while its case asks for plain output, so the setting in the file
    // must not leak into the result.
    colour.params.jpegProgressive = true;
    codecs::LibjpegOptions grey, cmyk;
    grey.components = 1;
    cmyk.components = 4;
    const Case cases[] = {
        {"colour with metadata, progressive source", codecs::WriteToBytes(colour), false},
        {"colour, progressive output", codecs::WriteToBytes(codecs::Gradient(64, 40)), true},
        {"grey", codecs::EncodeWithLibjpeg(57, 33, grey), false},
        {"CMYK", codecs::EncodeWithLibjpeg(40, 20, cmyk), false},
        {"fewer rows than a band", codecs::WriteToBytes(codecs::Gradient(30, 5)), false},
    };
    const fs::path dir =
        fs::temp_directory_path() / ("dorvane-stream-bytes-" + std::to_string(random()));
    fs::create_directories(dir);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        SourceFile file;
        ASSERT_TRUE(OpenWritten(dir / "source.jpg", k.source, file));
        // Both paths apply this same function, one directly and one as setup.prepare; a setting
        // made on one side alone would make the bytes differ. Returning true accepts the picture.
        const auto settings = [&k](Picture& p) {
            p.params.jpegQuality = 85;
            p.params.jpegProgressive = k.progressive;
            return true;
        };

        Picture whole;
        ASSERT_TRUE(Decode(file, {}, whole));
        settings(whole);
        PendingFile wholePending;
        ASSERT_TRUE(EncodeToTemp(whole, (dir / "whole.jpg").string(), wholePending));
        const codecs::Bytes expected = Committed(wholePending, dir / "whole.jpg");
        ASSERT_FALSE(expected.empty());

        // The output must not depend on how the work is divided: one thread and four are held to
        // the same bytes.
        for (int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            Picture streamed;
            StreamSetup setup;
            setup.threads = threads;
            setup.prepare = settings;
            setup.path = (dir / "streamed.jpg").string();
            PendingFile pending;
            const StreamResult r = StreamJpegToTemp(file, streamed, setup, pending);
            ASSERT_EQ(r.step, StreamResult::Step::Done) << r.status.message;
            // The size is taken from the result, as the streamed picture need not hold the pixels.
            EXPECT_EQ(r.width, whole.bitmap.width());
            EXPECT_EQ(r.height, whole.bitmap.height());
            EXPECT_EQ(streamed.metadata.icc, whole.metadata.icc);
            // Compared inside EXPECT_TRUE so that a mismatch does not print two whole files.
            EXPECT_TRUE(Committed(pending, dir / "streamed.jpg") == expected);
        }
    }
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing and failing the test.
    fs::remove_all(dir, ec);
}

TEST(JpegStream, DeclinedLeavesNoFileAndAFailureIsTheStepThatFailed) {
    const fs::path dir =
        fs::temp_directory_path() / ("dorvane-stream-failures-" + std::to_string(random()));
    fs::create_directories(dir);
    codecs::Bytes good = codecs::WriteToBytes(codecs::Gradient(120, 90));
    // Half the file keeps the header readable, so the failure comes while the scan data is read.
    codecs::Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    struct Case {
        const char* why;
        codecs::Bytes source;
        bool accept;
        std::string path;
        StreamResult::Step step;
    };
    // Declined covers both a caller that says no and a target whose extension belongs to another
    // writer. Read and Write name the side that failed; the folder "none" is not created, so
    // nothing can be written there.
    const Case cases[] = {
        {"declined by the caller", good, false, (dir / "out.jpg").string(),
         StreamResult::Step::Declined},
        {"data cut short", cut, true, (dir / "out.jpg").string(), StreamResult::Step::Read},
        {"an extension that selects another writer", good, true, (dir / "out.png").string(),
         StreamResult::Step::Declined},
        {"no folder to write in", good, true, (dir / "none" / "out.jpg").string(),
         StreamResult::Step::Write},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        SourceFile file;
        // Opening succeeds even for the cut file; the damage has to surface in the streaming call.
        ASSERT_TRUE(OpenWritten(dir / "source.jpg", k.source, file));
        for (int threads : {1, 2}) {
            Picture picture;
            StreamSetup setup;
            setup.threads = threads;
            setup.prepare = [&k](Picture&) { return k.accept; };
            setup.path = k.path;
            PendingFile pending;
            const StreamResult r = StreamJpegToTemp(file, picture, setup, pending);
            EXPECT_EQ(r.step, k.step) << r.status.message;
            // Whatever the step, no pending output may be left to commit, and the picture must
            // hold no half-decoded pixels.
            EXPECT_TRUE(pending.empty());
            EXPECT_TRUE(picture.bitmap.empty());
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace dorvane::imaging
