/*
 * The tests here run a TIFF reader and writer against each other and against libtiff. Pictures
 * built in memory go out through WriteTiff and come back through ReadTiff, while TagsOf shows what
 * the file really says; other tests have libtiff write layouts, raw fax data or EXIF directories,
 * and compare the decoded pixels with formulas that never saw the file. ExpectPixels is the common
 * end of both paths: it takes a function from coordinates to a colour, so a formula or a second
 * bitmap can serve as the reference. Files that libtiff makes must be closed before their bytes
 * are loaded, since closing finishes the file. The last tests feed cut, altered and oversized
 * files and expect a failed status with no crash.
 */
#include <gtest/gtest.h>
#include <libexif/exif-data.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "imaging/codecs/codec.h"
#include "imaging/photo.h"
#include "pixel_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

namespace fs = std::filesystem;

// A file path of its own in a fresh temporary folder, removed afterwards.
struct TempPath {
    // The folder that the destructor removes along with whatever was put into it, so the file must
    // be closed and its bytes copied out before the object goes out of scope.
    fs::path dir;
    fs::path path;
    explicit TempPath(const std::string& name) {
        // The process id keeps test programs that run side by side apart, and the counter keeps
        // the objects within one program apart; it is atomic so that two threads cannot draw the
        // same number.
        static std::atomic<int> counter{0};
        dir = fs::temp_directory_path() /
              ("dorvane_tiff_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(dir);
        path = dir / name;
    }
    ~TempPath() {
        // The overload taking an error code does not report a failed removal by throwing, which
        // matters in a destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A file that cannot be opened yields an empty buffer, so a failure shows up in the caller's
// checks on the bytes.
Bytes ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The stream closes on return, so the bytes are on hand for libtiff
// or the loader to open by path.
void WriteAll(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Every pixel against `expected`, each channel within `tolerance`.
void ExpectPixels(const Bitmap& bmp, const std::function<Rgba(int, int)>& expected, int tolerance,
                  const std::string& what) {
    // The loops follow the size of `bmp`, so a bitmap of the wrong size is not noticed here, and
    // one without rows passes. Tests that depend on the size check it beforehand.
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x) {
            const Rgba want = expected(x, y), got = PixelAt(bmp, x, y);
            if (std::abs(want.r - got.r) > tolerance || std::abs(want.g - got.g) > tolerance ||
                std::abs(want.b - got.b) > tolerance || std::abs(want.a - got.a) > tolerance) {
                ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << got
                              << ", expected " << want;
                // One report per picture is enough: a shifted row would otherwise add hundreds of
                // failures.
                return;
            }
        }
}

Status Read(const Bytes& bytes, Picture& p) {
    // Lets a test read into a Picture that still holds an earlier result without old metadata or
    // parameters leaking into the new checks.
    p.Clear();
    return ReadTiff(bytes.data(), bytes.size(), p);
}

// Tags of a TIFF held in memory, through libtiff.
struct Tags {
    // These values remain when a tag is absent, because TIFFGetField leaves its output alone then.
    // A predictor of 1 is PREDICTOR_NONE, and an orientation of 0 is no valid value, so it stands
    // for a missing tag.
    uint16_t compression = 0, photometric = 0, bits = 0, spp = 0, predictor = 1, orientation = 0;
    uint32_t group3 = 0;
};
Tags TagsOf(const Bytes& bytes) {
    // libtiff opens the file by name, so the bytes take a detour through a temporary file. It is
    // declared before the handle is opened and outlives TIFFClose.
    TempPath tmp("t.tif");
    WriteAll(tmp.path, bytes);
    Tags t;
    TIFF* tif = TIFFOpen(tmp.path.c_str(), "r");
    EXPECT_TRUE(tif);
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one; the check is followed by a plain return instead.
    if (!tif) return t;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &t.compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
    // Bits and samples per pixel may be left out of a TIFF, in which case both count as 1; the
    // defaulted getter fills that in.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.spp);
    TIFFGetField(tif, TIFFTAG_PREDICTOR, &t.predictor);
    TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &t.group3);
    TIFFGetField(tif, TIFFTAG_ORIENTATION, &t.orientation);
    TIFFClose(tif);
    return t;
}

// ---- round trips ----

constexpr int kW = 37, kH = 23;  // odd: partial bytes and strips

// Gives each channel its own slope in x and y, so swapped channels, rows or columns change the
// result. The mask wraps values into 0..255: at (10, 0) red is 370 & 255 = 114, green 50, blue 130
// + 90 = 220 and alpha 290 & 255 = 34.
Rgba Pattern(int x, int y) {
    return {(x * 37 + y * 11) & 255, (x * 5 + y * 71) & 255, (x * 13 + y * 3 + 90) & 255,
            (x * 29 + y * 17) & 255};
}

// The two-colour kinds share one bit pattern and differ in their palettes; GreyRamp and Palette
// likewise share their indices. That way a difference in the written file comes from the palette
// alone.
enum class Kind { BlackWhite, WhiteBlack, Colours2, GreyRamp, Palette, Rgb, RgbAlpha };

// Builds the kW by kH source picture. Kinds for which no palette is set below keep what Allocate
// provides.
Picture MakePicture(Kind kind) {
    Picture p;
    Bitmap& b = p.bitmap;
    const PixelFormat format = kind == Kind::Rgb || kind == Kind::RgbAlpha ? PixelFormat::Bgr24
                               : kind == Kind::GreyRamp || kind == Kind::Palette ? PixelFormat::Pal8
                                                                                 : PixelFormat::Bw1;
    EXPECT_TRUE(b.Allocate(kW, kH, format));
    // White sits at index 0 here, the reverse of BlackWhite, and the writer is expected to express
    // that as min-is-white.
    if (kind == Kind::WhiteBlack) b.palette() = {{255, 255, 255}, {0, 0, 0}};
    // Colour 0 is the lighter of the two. The round-trip test relies on that when it expects index
    // 0 to come back white from a fax file.
    if (kind == Kind::Colours2) b.palette() = {{200, 30, 30}, {10, 20, 120}};
    if (kind == Kind::Palette) {
        // The red entry i * 7 wraps modulo 256 and green falls from 255 to 0, so no two entries
        // are alike and a wrong index shows as a wrong colour. Entry 100 is 188, 155, 44.
        b.palette().resize(256);
        for (int i = 0; i < 256; ++i)
            b.palette()[i] = {static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i),
                              static_cast<uint8_t>(i * 3)};
    }
    for (int y = 0; y < kH; ++y) {
        uint8_t* row = b.row(y);
        // Clears the padding up to the stride as well. The one-bit branch below merely sets bits,
        // so leftovers in the row would show up as pixels.
        std::fill(row, row + b.stride(), 0);
        for (int x = 0; x < kW; ++x) {
            const Rgba c = Pattern(x, y);
            if (format == PixelFormat::Bgr24) {
                // Bgr24 stores blue first, while Pattern returns red first.
                row[3 * x] = static_cast<uint8_t>(c.b);
                row[3 * x + 1] = static_cast<uint8_t>(c.g);
                row[3 * x + 2] = static_cast<uint8_t>(c.r);
            } else if (format == PixelFormat::Pal8) {
                // The red value of the pattern serves as the palette index, which is why the
                // palette needs all 256 entries.
                row[x] = static_cast<uint8_t>(c.r);
            } else if ((x * 3 + y * 5) % 7 < 3) {
                // The leftmost pixel is the top bit of its byte: x = 10 goes to byte 1 with mask
                // 0x80 >> 2 = 0x20. The round-trip test repeats the condition that picks the set
                // pixels, so the two have to change together.
                row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        }
    }
    // Alpha lives in a plane beside the colours, so this picture is still Bgr24 and hasAlpha is
    // what tells it from Rgb.
    if (kind == Kind::RgbAlpha) {
        EXPECT_TRUE(b.AllocateAlpha());
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) b.alphaRow(y)[x] = static_cast<uint8_t>(Pattern(x, y).a);
    }
    return p;
}

// Crosses seven kinds with seven compression codes, 49 files in all. Each is checked twice: its
// tags as libtiff sees them, then the pixels and parameters as the reader returns them.
TEST(TiffRoundTrip, EveryFormatAndCompressionComesBackExact) {
    struct Case {
        Kind kind;
        PixelFormat format;  // as read back
        uint16_t photometric;
    };
    const Case cases[] = {
        {Kind::BlackWhite, PixelFormat::Bw1, PHOTOMETRIC_MINISBLACK},
        {Kind::WhiteBlack, PixelFormat::Bw1, PHOTOMETRIC_MINISWHITE},
        {Kind::Colours2, PixelFormat::Bw1, PHOTOMETRIC_PALETTE},
        {Kind::GreyRamp, PixelFormat::Pal8, PHOTOMETRIC_MINISBLACK},
        {Kind::Palette, PixelFormat::Pal8, PHOTOMETRIC_PALETTE},
        {Kind::Rgb, PixelFormat::Bgr24, PHOTOMETRIC_RGB},
        {Kind::RgbAlpha, PixelFormat::Bgr24, PHOTOMETRIC_RGB},
    };
    // Choice code -> Compression tag written for a bilevel and for any other picture.
    struct Code {
        // The value placed in params.tiffCompression, which the reader is also expected to report
        // when that compression was really used.
        int choice;
        // The fax codes 1 to 4 need one bit per pixel, so for other pictures the expected tag is
        // COMPRESSION_NONE; LZW and PackBits suit both.
        uint16_t bilevel, other;
    };
    const Code codes[] = {
        {0, COMPRESSION_NONE, COMPRESSION_NONE},
        {1, COMPRESSION_CCITTRLE, COMPRESSION_NONE},
        {2, COMPRESSION_CCITTFAX3, COMPRESSION_NONE},
        {3, COMPRESSION_CCITTFAX3, COMPRESSION_NONE},
        {4, COMPRESSION_CCITTFAX4, COMPRESSION_NONE},
        {5, COMPRESSION_LZW, COMPRESSION_LZW},
        {8, COMPRESSION_PACKBITS, COMPRESSION_PACKBITS},
    };
    for (const Case& c : cases)
        for (const Code& code : codes) {
            Picture p = MakePicture(c.kind);
            p.params.tiffCompression = code.choice;
            const Bytes bytes = WriteWith(WriteTiff, p);
            const std::string what = "kind " + std::to_string(static_cast<int>(c.kind)) + " code " +
                                     std::to_string(code.choice);
            // These two hold pure black and white, so they are written as bilevel under any code.
            // Colours2 becomes so just for the fax codes; otherwise it keeps its palette.
            const bool faxable = c.kind == Kind::BlackWhite || c.kind == Kind::WhiteBlack;
            const Tags tags = TagsOf(bytes);
            // A two-colour picture that is not black and white is faxed as
            // its darker and lighter colour.
            const bool bilevelOut =
                faxable || (c.kind == Kind::Colours2 && code.choice >= 1 && code.choice <= 4);
            EXPECT_EQ(tags.compression, bilevelOut ? code.bilevel : code.other) << what;
            // Codes 2 and 3 write the same Compression tag. What separates one-dimensional from
            // two-dimensional Group 3 coding is a bit in the Group3Options tag.
            if (bilevelOut && (code.choice == 2 || code.choice == 3)) {
                EXPECT_EQ((tags.group3 & GROUP3OPT_2DENCODING) != 0, code.choice == 3) << what;
            }
            // For bilevel output the polarity is left open here: the writer may pick min-is-black
            // or min-is-white as long as the pixel comparison below holds.
            if (!bilevelOut) {
                EXPECT_EQ(tags.photometric, c.photometric) << what;
            }
            // Alpha travels as a fourth sample in the file, although in memory it is a separate
            // plane.
            EXPECT_EQ(tags.spp, c.kind == Kind::RgbAlpha         ? 4
                                : c.format == PixelFormat::Bgr24 ? 3
                                                                 : 1)
                << what;

            Picture back;
            Status st = Read(bytes, back);
            ASSERT_TRUE(st.ok) << what << ": " << st.message;
            EXPECT_EQ(back.bitmap.format(), c.format) << what;
            EXPECT_EQ(back.bitmap.hasAlpha(), c.kind == Kind::RgbAlpha) << what;
            // A fax code that did not apply was stored uncompressed and therefore reads back as 0:
            // Rgb with code 4 gives 0, Rgb with code 5 gives 5, and BlackWhite with code 4 gives
            // 4.
            const int expectedChoice = bilevelOut || code.choice >= 5 ? code.choice : 0;
            EXPECT_EQ(back.params.tiffCompression, expectedChoice) << what;
            if (bilevelOut && c.kind == Kind::Colours2) {
                // Colour 0 (the lighter) becomes white, colour 1 black.
                ExpectPixels(
                    back.bitmap,
                    [&](int x, int y) {
                        // The same condition by which MakePicture sets a bit. The source bitmap
                        // cannot be the reference here, since its two colours are lost on purpose.
                        const bool one = (x * 3 + y * 5) % 7 < 3;
                        return one ? Rgba{0, 0, 0, 255} : Rgba{255, 255, 255, 255};
                    },
                    0, what);
            } else {
                ExpectPixels(
                    back.bitmap, [&](int x, int y) { return PixelAt(p.bitmap, x, y); }, 0, what);
            }
        }
}

// Horizontal prediction stores differences between neighbouring samples. That helps where close
// values mean close shades, as in Rgb and GreyRamp, but not for palette indices or packed bits,
// which must be written without it.
TEST(TiffWrite, LzwUsesThePredictorOnlyForEightBitSamples) {
    const std::pair<Kind, uint16_t> cases[] = {
        {Kind::Rgb, PREDICTOR_HORIZONTAL},
        {Kind::GreyRamp, PREDICTOR_HORIZONTAL},
        {Kind::Palette, PREDICTOR_NONE},
        {Kind::BlackWhite, PREDICTOR_NONE},
    };
    for (const auto& [kind, predictor] : cases) {
        Picture p = MakePicture(kind);
        p.params.tiffCompression = 5;
        EXPECT_EQ(TagsOf(WriteWith(WriteTiff, p)).predictor, predictor) << static_cast<int>(kind);
    }
}

// Few colours and a layout that asks for fewer bits: the file takes them.
TEST(TiffWrite, PaletteTakesTheLayoutsBitsWhenEveryIndexFits) {
    // `colours` is how many indices the picture uses, `wanted` the depth asked for and `written`
    // the depth expected in the file.
    struct Case {
        int wanted, colours, written;
    };
    // Sixteen colours use indices 0 to 15 and fit 4 bits; seventeen add index 16, which needs a
    // fifth bit, so the file stays at 8. Asking for 1 bit gives 2, the smallest depth expected for
    // a palette picture here.
    const Case cases[] = {{4, 16, 4}, {2, 4, 2}, {4, 17, 8}, {8, 16, 8}, {1, 2, 2}};
    for (const Case& c : cases) {
        Picture p = MakePicture(Kind::Palette);
        // x + y runs from 0 to 58, so each index below `colours` occurs. The palette keeps its 256
        // entries, which means the writer has to judge by the indices in use and not by the
        // palette's length.
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                p.bitmap.row(y)[x] = static_cast<uint8_t>((x + y) % c.colours);
        p.params.bitsPerSample = c.wanted;
        const Bytes bytes = WriteWith(WriteTiff, p);
        EXPECT_EQ(TagsOf(bytes).bits, c.written) << c.wanted << " bits, " << c.colours;
        Picture back;
        ASSERT_TRUE(Read(bytes, back));
        // However few bits the file uses, the indices are unpacked to one byte each in memory.
        ASSERT_EQ(back.bitmap.format(), PixelFormat::Pal8);
        ExpectPixels(
            back.bitmap, [&](int x, int y) { return PixelAt(p.bitmap, x, y); }, 0,
            std::to_string(c.wanted));
        // The reader reports the depth found in the file, not the one the layout wished for, so a
        // second save can keep it.
        EXPECT_EQ(back.params.bitsPerSample, c.written);
    }
}

TEST(TiffMetadata, ProfileXmpIptcTextsAndResolutionSurvive) {
    Picture p = MakePicture(Kind::Rgb);
    // Unequal values, so that exchanging the horizontal and vertical resolution would be caught.
    p.bitmap.dpiX = 300;
    p.bitmap.dpiY = 150;
    // Not a real profile: the test asks that the bytes come through unchanged, so a recognisable
    // sequence will do.
    p.metadata.icc = Bytes(600, 0);
    for (std::size_t i = 0; i < p.metadata.icc.size(); ++i)
        p.metadata.icc[i] = static_cast<uint8_t>(i * 31);
    p.metadata.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>dorvane</x:xmpmeta>";
    p.metadata.iptc = {'8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 0, 6, 0x1C, 2, 5, 0, 1, 'T'};
    p.metadata.texts = {{"Artist", "Ann Example"}, {"ImageDescription", "harbour at dusk"}};
    Picture back;
    Status st = Read(WriteWith(WriteTiff, p), back);
    ASSERT_TRUE(st.ok) << st.message;
    // Comparing vectors makes the order count. ImageDescription went in second but comes back
    // first, which is also the order of the tag numbers, 270 and 315.
    EXPECT_EQ(back.metadata.texts,
              (std::vector<std::pair<std::string, std::string>>{
                  {"ImageDescription", "harbour at dusk"}, {"Artist", "Ann Example"}}));
    EXPECT_EQ(back.metadata.icc, p.metadata.icc);
    EXPECT_EQ(back.metadata.xmp, p.metadata.xmp);
    EXPECT_EQ(back.metadata.iptc, p.metadata.iptc);
    EXPECT_DOUBLE_EQ(back.bitmap.dpiX, 300);
    EXPECT_DOUBLE_EQ(back.bitmap.dpiY, 150);

    // `back` still holds the first picture's metadata at this point, so this also shows that
    // nothing of it survives into the next read. A resolution of 0 means the file gave none.
    Picture bare = MakePicture(Kind::Rgb);
    ASSERT_TRUE(Read(WriteWith(WriteTiff, bare), back));
    EXPECT_TRUE(back.metadata.empty());
    EXPECT_EQ(back.bitmap.dpiX, 0);
}

// IPTC records stored alone (the RichTIFFIPTC tag) reach the metadata as the
// Photoshop resource that every writer carries.
TEST(TiffMetadata, BareIptcRecordsAreWrappedAsAPhotoshopResource) {
    TempPath tmp("iptc.tif");
    TIFF* tif = TIFFOpen(tmp.path.c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // Handed over in the tag's own storage units, whichever libtiff declares.
    alignas(4) const uint8_t records[8] = {0x1C, 2, 120, 0, 3, 'a', 'b', 'c'};
    // The tag's count is in units of its declared type: eight bytes are two units of 4 or eight
    // units of 1. The record is exactly eight bytes long so that either division leaves no
    // remainder.
    const int unit = TIFFFieldSetGetSize(TIFFFieldWithTag(tif, TIFFTAG_RICHTIFFIPTC));
    // Stops before the division below if the field has no usable unit size.
    ASSERT_GT(unit, 0);
    TIFFSetField(tif, TIFFTAG_RICHTIFFIPTC, static_cast<uint32_t>(8 / unit), records);
    uint8_t row[2] = {1, 2};
    ASSERT_GE(TIFFWriteScanline(tif, row, 0, 0), 0);
    // The directory is written on closing, so the file is not complete until then.
    TIFFClose(tif);
    Picture p;
    Status st = Read(ReadAll(tmp.path), p);
    ASSERT_TRUE(st.ok) << st.message;
    // Twelve bytes are put in front of the records. The last of them is 8, the size of the
    // records, which follow unaltered.
    const Bytes expected = {'8', 'B', 'I',  'M', 4,   4, 0, 0,   0,   0,
                            0,   8,   0x1C, 2,   120, 0, 3, 'a', 'b', 'c'};
    EXPECT_EQ(p.metadata.iptc, expected);
}

// ---- files made by libtiff itself ----

struct Fixture {
    // Added to the failure messages, since all the layouts go through one loop.
    const char* name;
    // The colour model in which the expected pixels are worked out. With `ycbcr` set it stays RGB
    // while the file itself is tagged YCbCr.
    uint16_t photometric;
    uint16_t bits;
    uint16_t spp;
    // From here on the members have defaults, so a table entry names just what sets it apart.
    // Designated initialisers must follow the order of declaration, so moving a member means
    // reordering the entries that use it.
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t extra = 0;  // EXTRASAMPLE_* of the last sample, 0: none
    bool tiled = false;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    bool ycbcr = false;  // RGB samples stored as YCbCr by libtiff's JPEG codec
    // Largest difference allowed per channel: 0 for lossless layouts, more where JPEG or
    // premultiplied alpha rounds the values.
    int tolerance = 0;
    PixelFormat format = PixelFormat::Bgr24;
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    bool big = false;  // BigTIFF
};

// The width splits into 16 + 16 + 8 columns and the height into 16 + 16 + 2 rows, so a reader that
// copies whole tiles or strips without clipping would go wrong.
constexpr int kFw = 40, kFh = 34;  // tiles and strips of 16, the last ones partial

// Sample c of pixel x,y at 16-bit precision; narrower depths keep the top bits.
unsigned Sample16(int x, int y, int c) {
    // The product x * y keeps neighbouring rows from being shifted copies of each other, and the
    // mask keeps the sum within 16 bits, which it exceeds for larger coordinates.
    return static_cast<unsigned>((x * 1601 + y * 977 + c * 20011 + x * y * 13) & 0xFFFF);
}

// Shifting keeps the leading bits: 16010 at pixel (10, 0) becomes 62 at 8 bits and 3 at 4 bits.
unsigned SampleAtDepth(int x, int y, int c, int bits) { return Sample16(x, y, c) >> (16 - bits); }

int Scale8(unsigned v, int bits) {
    // Adding half the divisor rounds to the nearest step: 128 gives 0, 129 gives 1 and 65535 gives
    // 255.
    if (bits == 16) return static_cast<int>((v * 255 + 32767) / 65535);
    // For 1, 2, 4 and 8 bits the largest sample, 1, 3, 15 or 255, divides 255, so the result is
    // exact: a 4-bit 5 becomes 85.
    return static_cast<int>(v * 255 / ((1u << bits) - 1));
}

// The fixture's sample; an associated alpha stays in the upper half so that
// premultiplied colours keep enough precision to compare.
unsigned Value(const Fixture& f, int x, int y, int c) {
    // JPEG keeps smooth gradients close to exact.
    if (f.compression == COMPRESSION_JPEG)
        return static_cast<unsigned>(x * 700 + y * 500 + c * 4000) >> (16 - f.bits);
    // Lossless layouts get the wrapping pattern. The JPEG gradient above peaks at 51800 for the
    // last pixel and channel, so it never wraps and has no sharp edges for the codec to blur.
    unsigned v = SampleAtDepth(x, y, c, f.bits);
    // Setting the top bit makes the alpha at least 32768 of 65535, so dividing it out again loses
    // little.
    if (f.extra == EXTRASAMPLE_ASSOCALPHA && c == f.spp - 1) v |= 1u << (f.bits - 1);
    return v;
}

// Works out the 8-bit colour the reader should return, from the samples before premultiplication.
// An associated-alpha file thus passes if the reader divides the alpha back out.
Rgba FixtureColour(const Fixture& f, int x, int y) {
    auto s = [&](int c) { return Value(f, x, y, c); };
    auto s8 = [&](int c) { return Scale8(s(c), f.bits); };
    // `extra` describes the last sample, whatever their number: index 1 for grey with alpha, index
    // 3 for RGBA.
    const int a = f.extra ? s8(f.spp - 1) : 255;
    switch (f.photometric) {
        case PHOTOMETRIC_MINISBLACK:
            return {s8(0), s8(0), s8(0), a};
        case PHOTOMETRIC_MINISWHITE: {
            const int g = 255 - s8(0);
            return {g, g, g, a};
        }
        case PHOTOMETRIC_PALETTE: {
            const unsigned i = s(0);
            // The same formulas fill the colour map in WriteFixture, so both places must change
            // together. Index 15 gives 255, 120, 75.
            return {static_cast<int>(i * 17 % 256), static_cast<int>(255 - i * 9 % 256),
                    static_cast<int>(i * 5 % 256), 255};
        }
        case PHOTOMETRIC_SEPARATED: {
            const int k = s8(3);
            // Samples are amounts of ink, so each channel is the light left by its own ink times
            // the light left by black, rounded. Ink 55 with black 155 gives (200 * 100 + 127) /
            // 255 = 78.
            auto mix = [&](int c) { return ((255 - s8(c)) * (255 - k) + 127) / 255; };
            return {mix(0), mix(1), mix(2), 255};
        }
        default:
            return {s8(0), s8(1), s8(2), a};
    }
}

// The stored sample: colour samples premultiplied when the alpha is associated.
unsigned StoredSample(const Fixture& f, int x, int y, int c) {
    unsigned v = Value(f, x, y, c);
    if (f.extra == EXTRASAMPLE_ASSOCALPHA && c < f.spp - 1) {
        const unsigned max = (1u << f.bits) - 1;
        const unsigned a = Value(f, x, y, f.spp - 1);
        // Multiplies by the alpha as a fraction of the full range, rounding to nearest. At 16 bits
        // a colour of 1000 under an alpha of 32768 is stored as 500. The alpha sample itself is
        // stored as it is.
        v = static_cast<unsigned>((uint64_t{v} * a + max / 2) / max);
    }
    return v;
}

// `index` counts samples, not bytes, from the start of `buf`. Depths below 8 are combined with OR,
// so the buffer has to be zeroed first and each position written once.
void PutSample(uint8_t* buf, std::size_t index, int bits, unsigned v) {
    if (bits == 16) {
        // Copied in the machine's own byte order, which is what libtiff expects of 16-bit samples
        // handed to it.
        const auto s = static_cast<uint16_t>(v);
        std::memcpy(buf + 2 * index, &s, 2);
    } else if (bits == 8) {
        buf[index] = static_cast<uint8_t>(v);
    } else {
        // Samples fill each byte from the top. At 4 bits, index 2 starts at bit 8 and is shifted
        // left by 4, while index 3 starts at bit 12 and is not shifted. Depths of 1, 2 and 4 never
        // straddle two bytes.
        const std::size_t bit = index * bits;
        buf[bit / 8] |= static_cast<uint8_t>(v << (8 - bits - bit % 8));
    }
}

// Writes the fixture with libtiff alone, so the reader is tested on files that the writer under
// test had no part in. Returns an empty buffer if the file cannot be created.
Bytes WriteFixture(const Fixture& f) {
    TempPath tmp("f.tif");
    TIFF* tif = TIFFOpen(tmp.path.c_str(), f.big ? "w8" : "w");
    EXPECT_TRUE(tif);
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kFw);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kFh);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, f.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, f.spp);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, f.planar);
    // Must come before the JPEG tags below: libtiff knows those once the JPEG codec has been
    // selected.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, f.orientation);
    // PutSample packs from the top bit whatever the fixture says; when the tag asks for the lowest
    // bit first, libtiff reverses the bits as it writes.
    TIFFSetField(tif, TIFFTAG_FILLORDER, f.fillOrder);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, f.ycbcr ? PHOTOMETRIC_YCBCR : f.photometric);
    // Lets the samples be handed over as RGB, with the codec converting them to the YCbCr that the
    // file declares.
    if (f.ycbcr) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (f.compression == COMPRESSION_JPEG) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
    if (f.extra) {
        const uint16_t types[] = {f.extra};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, types);
    }
    std::vector<uint16_t> cmap[3];
    if (f.photometric == PHOTOMETRIC_PALETTE) {
        for (auto& c : cmap) c.resize(1u << f.bits);
        for (unsigned i = 0; i < cmap[0].size(); ++i) {
            // Colour maps hold 16-bit values. Multiplying by 257 spreads 0..255 over 0..65535
            // exactly, so scaling back to 8 bits returns the value used in FixtureColour.
            cmap[0][i] = static_cast<uint16_t>(i * 17 % 256 * 257);
            cmap[1][i] = static_cast<uint16_t>((255 - i * 9 % 256) * 257);
            cmap[2][i] = static_cast<uint16_t>(i * 5 % 256 * 257);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, cmap[0].data(), cmap[1].data(), cmap[2].data());
    }
    const bool separate = f.planar == PLANARCONFIG_SEPARATE;
    // Separate planes turn one pass of spp samples per pixel into spp passes of one sample. The
    // loops below serve both cases: `p` picks the sample when separate, `c` when interleaved.
    const int planes = separate ? f.spp : 1;
    const int perPlane = separate ? 1 : f.spp;
    if (f.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
        // Asked for after the tile dimensions are set, as the size depends on them as well as on
        // depth and layout.
        const std::size_t tileBytes = static_cast<std::size_t>(TIFFTileSize(tif));
        for (int p = 0; p < planes; ++p)
            for (int ty = 0; ty < kFh; ty += 16)
                for (int tx = 0; tx < kFw; tx += 16) {
                    Bytes tile(tileBytes, 0);
                    for (int y = 0; y < 16; ++y)
                        for (int x = 0; x < 16; ++x)
                            for (int c = 0; c < perPlane; ++c) {
                                const int sample = separate ? p : c;
                                // Tiles are written at full size. The third column has 8 columns
                                // inside the picture and the third row 2 rows; the rest is filled
                                // with zeros that the reader must not show.
                                const unsigned v = tx + x < kFw && ty + y < kFh
                                                       ? StoredSample(f, tx + x, ty + y, sample)
                                                       : 0;
                                // One running index works across rows because 16 samples fill
                                // whole bytes at any depth: two bytes at 1 bit, four at 2 bits.
                                PutSample(tile.data(),
                                          (static_cast<std::size_t>(y) * 16 + x) * perPlane + c,
                                          f.bits, v);
                            }
                    EXPECT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, static_cast<uint16_t>(p)),
                              0);
                }
    } else {
        // Whole strips of 16 rows: libtiff's JPEG coder takes subsampled
        // YCbCr no other way.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
        const std::size_t lineBytes = static_cast<std::size_t>(TIFFScanlineSize(tif));
        for (int p = 0; p < planes; ++p)
            for (int y0 = 0; y0 < kFh; y0 += 16) {
                // The 34 rows make strips of 16, 16 and 2, the last one handed over at its shorter
                // length.
                const int rows = std::min(16, kFh - y0);
                Bytes strip(lineBytes * rows, 0);
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < kFw; ++x)
                        for (int c = 0; c < perPlane; ++c)
                            PutSample(strip.data() + y * lineBytes,
                                      static_cast<std::size_t>(x) * perPlane + c, f.bits,
                                      StoredSample(f, x, y0 + y, separate ? p : c));
                // Strips are numbered plane by plane. With three strips to a plane, row 16 of
                // plane 1 is strip 1 + 3 = 4.
                const uint32_t index = TIFFComputeStrip(tif, y0, static_cast<uint16_t>(p));
                EXPECT_GE(TIFFWriteEncodedStrip(tif, index, strip.data(),
                                                static_cast<tmsize_t>(strip.size())),
                          0)
                    << f.name;
            }
    }
    // Closing writes the directory; the bytes read before that would not form a usable TIFF.
    TIFFClose(tif);
    return ReadAll(tmp.path);
}

TEST(TiffRead, LayoutsMadeByLibtiffDecodeRight) {
    const Fixture fixtures[] = {
        {.name = "rgb 8", .photometric = PHOTOMETRIC_RGB, .bits = 8, .spp = 3},
        {.name = "rgb 16 scaled", .photometric = PHOTOMETRIC_RGB, .bits = 16, .spp = 3},
        {.name = "rgba unassociated",
         .photometric = PHOTOMETRIC_RGB,
         .bits = 8,
         .spp = 4,
         .extra = EXTRASAMPLE_UNASSALPHA},
        // Premultiplying loses precision where alpha is small.
        {.name = "rgba associated 16",
         .photometric = PHOTOMETRIC_RGB,
         .bits = 16,
         .spp = 4,
         .extra = EXTRASAMPLE_ASSOCALPHA,
         .tolerance = 1},
        {.name = "rgb separate planes",
         .photometric = PHOTOMETRIC_RGB,
         .bits = 8,
         .spp = 3,
         .planar = PLANARCONFIG_SEPARATE,
         .compression = COMPRESSION_LZW},
        {.name = "rgb tiled",
         .photometric = PHOTOMETRIC_RGB,
         .bits = 8,
         .spp = 3,
         .compression = COMPRESSION_ADOBE_DEFLATE,
         .tiled = true},
        {.name = "rgba tiled separate",
         .photometric = PHOTOMETRIC_RGB,
         .bits = 16,
         .spp = 4,
         .planar = PLANARCONFIG_SEPARATE,
         .extra = EXTRASAMPLE_UNASSALPHA,
         .tiled = true},
        {.name = "cmyk 8", .photometric = PHOTOMETRIC_SEPARATED, .bits = 8, .spp = 4},
        {.name = "cmyk 16 separate",
         .photometric = PHOTOMETRIC_SEPARATED,
         .bits = 16,
         .spp = 4,
         .planar = PLANARCONFIG_SEPARATE},
        {.name = "grey 8",
         .photometric = PHOTOMETRIC_MINISBLACK,
         .bits = 8,
         .spp = 1,
         .format = PixelFormat::Pal8},
        {.name = "grey 16",
         .photometric = PHOTOMETRIC_MINISBLACK,
         .bits = 16,
         .spp = 1,
         .compression = COMPRESSION_PACKBITS,
         .format = PixelFormat::Pal8},
        {.name = "grey 4 min-is-white",
         .photometric = PHOTOMETRIC_MINISWHITE,
         .bits = 4,
         .spp = 1,
         .format = PixelFormat::Pal8},
        {.name = "grey 2 tiled",
         .photometric = PHOTOMETRIC_MINISBLACK,
         .bits = 2,
         .spp = 1,
         .tiled = true,
         .format = PixelFormat::Pal8},
        {.name = "grey alpha",
         .photometric = PHOTOMETRIC_MINISBLACK,
         .bits = 8,
         .spp = 2,
         .extra = EXTRASAMPLE_UNASSALPHA,
         .format = PixelFormat::Pal8},
        {.name = "palette 4",
         .photometric = PHOTOMETRIC_PALETTE,
         .bits = 4,
         .spp = 1,
         .format = PixelFormat::Pal8},
        {.name = "palette 8 lzw",
         .photometric = PHOTOMETRIC_PALETTE,
         .bits = 8,
         .spp = 1,
         .compression = COMPRESSION_LZW,
         .format = PixelFormat::Pal8},
        {.name = "bottom-left",
         .photometric = PHOTOMETRIC_RGB,
         .bits = 8,
         .spp = 3,
         .orientation = ORIENTATION_BOTLEFT},
        {.name = "bottom-right grey",
         .photometric = PHOTOMETRIC_MINISBLACK,
         .bits = 8,
         .spp = 1,
         .orientation = ORIENTATION_BOTRIGHT,
         .format = PixelFormat::Pal8},
        {.name = "ycbcr jpeg",
         .photometric = PHOTOMETRIC_RGB,
         .bits = 8,
         .spp = 3,
         .compression = COMPRESSION_JPEG,
         .ycbcr = true,
         .tolerance = 6},
        {.name = "bilevel g4",
         .photometric = PHOTOMETRIC_MINISWHITE,
         .bits = 1,
         .spp = 1,
         .compression = COMPRESSION_CCITTFAX4,
         .format = PixelFormat::Bw1},
        {.name = "bilevel lsb first",
         .photometric = PHOTOMETRIC_MINISBLACK,
         .bits = 1,
         .spp = 1,
         .format = PixelFormat::Bw1,
         .fillOrder = FILLORDER_LSB2MSB},
        {.name = "bilevel tiled",
         .photometric = PHOTOMETRIC_MINISBLACK,
         .bits = 1,
         .spp = 1,
         .compression = COMPRESSION_PACKBITS,
         .tiled = true,
         .format = PixelFormat::Bw1},
        {.name = "bigtiff rgb",
         .photometric = PHOTOMETRIC_RGB,
         .bits = 8,
         .spp = 3,
         .compression = COMPRESSION_LZW,
         .big = true},
        {.name = "rgb jpeg",
         .photometric = PHOTOMETRIC_RGB,
         .bits = 8,
         .spp = 3,
         .compression = COMPRESSION_JPEG,
         .tolerance = 6},
    };
    for (const Fixture& f : fixtures) {
        const Bytes bytes = WriteFixture(f);
        Picture p;
        Status st = Read(bytes, p);
        ASSERT_TRUE(st.ok) << f.name << ": " << st.message;
        // The size is checked because ExpectPixels goes by the bitmap's own dimensions.
        EXPECT_EQ(p.bitmap.width(), kFw) << f.name;
        EXPECT_EQ(p.bitmap.height(), kFh) << f.name;
        EXPECT_EQ(p.bitmap.format(), f.format) << f.name;
        EXPECT_EQ(p.bitmap.hasAlpha(), f.extra != 0) << f.name;
        // These orientations are undone by the reader, so the expected colour is looked up at the
        // mirrored place: for bottom-right, pixel (0, 0) shows stored pixel (39, 33).
        const bool flipV =
            f.orientation == ORIENTATION_BOTLEFT || f.orientation == ORIENTATION_BOTRIGHT;
        const bool flipH = f.orientation == ORIENTATION_BOTRIGHT;
        ExpectPixels(
            p.bitmap,
            [&](int x, int y) {
                return FixtureColour(f, flipH ? kFw - 1 - x : x, flipV ? kFh - 1 - y : y);
            },
            f.tolerance, f.name);
    }
}

// A picture libtiff can only show through its RGBA interface: YCbCr stored
// uncompressed with 2x2 subsampling. Flat colour blocks make the expected
// value exact whatever the chroma filter.
TEST(TiffRead, SubsampledYcbcrGoesThroughTheGeneralPath) {
    TempPath tmp("y.tif");
    TIFF* tif = TIFFOpen(tmp.path.c_str(), "w");
    ASSERT_TRUE(tif);
    const int w = 8, h = 4;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    // One Cb and one Cr for each block of four pixels, so the samples cannot be read as plain rows
    // of three bytes per pixel.
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // A single strip has to hold all rows, since just strip 0 is written.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    // Units of 2x2 luma then Cb, Cr: grey 128 everywhere (Cb = Cr = 128).
    Bytes data;
    // Four blocks across and two down make eight units of six bytes, 48 bytes for 32 pixels.
    for (int u = 0; u < (w / 2) * (h / 2); ++u)
        data.insert(data.end(), {128, 128, 128, 128, 128, 128});
    // The raw call stores the bytes as given, so the layout of the units is exactly the one built
    // above.
    ASSERT_GE(TIFFWriteRawStrip(tif, 0, data.data(), static_cast<tmsize_t>(data.size())), 0);
    TIFFClose(tif);
    Picture p;
    Status st = Read(ReadAll(tmp.path), p);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(p.bitmap.format(), PixelFormat::Bgr24);
    ExpectPixels(
        p.bitmap,
        [](int, int) {
            return Rgba{128, 128, 128, 255};
        },
        1, "ycbcr");
}

// ---- raw fax ----

Bytes ReverseBits(Bytes b) {
    for (uint8_t& v : b) {
        uint8_t r = 0;
        // Bit i moves to bit 7 - i, so 0x35 becomes 0xAC. Applying the function twice restores the
        // input.
        for (int i = 0; i < 8; ++i) r |= static_cast<uint8_t>(((v >> i) & 1) << (7 - i));
        v = r;
    }
    return b;
}

TEST(TiffFax, RawGroup3DataReadsThroughTheFaxExtensions) {
    // 1728 is the standard width of a fax line. The raw data carries neither width nor height, so
    // the reader has to assume the first and find the second by counting lines.
    const int w = 1728, h = 57;
    // Blocks of 40 by 6 pixels, one in three black, plus thin lines at the right edge on each
    // ninth row. This gives long and short runs and rows that differ from the one before.
    auto black = [](int x, int y) { return (x / 40 + y / 6) % 3 == 0 || (x > 1600 && y % 9 == 0); };
    TempPath src("g3.tif");
    TIFF* tif = TIFFOpen(src.path.c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // With the whole page in one strip, that strip's bytes are one unbroken run of fax lines.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    Bytes line(w / 8);
    for (int y = 0; y < h; ++y) {
        std::fill(line.begin(), line.end(), 0);
        // Under min-is-white a set bit is black, so bits are set just for the black pixels. The
        // width is a multiple of 8 and fills the 216 bytes exactly.
        for (int x = 0; x < w; ++x)
            if (black(x, y)) line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        ASSERT_GE(TIFFWriteScanline(tif, line.data(), y, 0), 0);
    }
    TIFFClose(tif);
    // The strip's bytes alone are the raw fax file.
    tif = TIFFOpen(src.path.c_str(), "r");
    ASSERT_TRUE(tif);
    // The stored size comes from the directory, hence the reopening for reading after the file was
    // finished.
    Bytes raw(static_cast<std::size_t>(TIFFRawStripSize(tif, 0)));
    ASSERT_EQ(TIFFReadRawStrip(tif, 0, raw.data(), static_cast<tmsize_t>(raw.size())),
              static_cast<tmsize_t>(raw.size()));
    TIFFClose(tif);

    // The same page comes under a lower-case and an upper-case ending and once with the bits of
    // each byte reversed. Nothing in the raw data names its bit order, so the reader must work out
    // both.
    const std::pair<const char*, Bytes> files[] = {
        {"page.fax", raw}, {"page.G3N", raw}, {"page.g3f", ReverseBits(raw)}};
    for (const auto& [name, bytes] : files) {
        TempPath file(name);
        WriteAll(file.path, bytes);
        Picture p;
        // Goes through Load with a real path instead of ReadTiff, since the file name takes part
        // in the choice of the reader.
        Status st = Load(file.path.string(), p);
        ASSERT_TRUE(st.ok) << name << ": " << st.message;
        EXPECT_EQ(p.loadedType, FileType::Tiff) << name;
        ASSERT_EQ(p.bitmap.width(), w) << name;
        ASSERT_EQ(p.bitmap.height(), h) << name;
        ASSERT_EQ(p.bitmap.format(), PixelFormat::Bw1) << name;
        ExpectPixels(
            p.bitmap,
            [&](int x, int y) {
                return black(x, y) ? Rgba{0, 0, 0, 255} : Rgba{255, 255, 255, 255};
            },
            0, name);
    }
}

TEST(TiffFax, BytesThatAreNeitherTiffNorFaxFail) {
    Bytes noise(3000);
    uint32_t seed = 7;
    // A fixed seed gives the same bytes on each run. The top byte is used because the low bits of
    // such a generator repeat after short periods.
    for (uint8_t& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    // Beside noise: blank bytes, solid bytes and the first two bytes of a TIFF header with nothing
    // after them.
    const Bytes cases[] = {noise, Bytes(500, 0), Bytes(500, 0xFF), {'I', 'I'}};
    for (const Bytes& b : cases) {
        Picture p;
        Status st = Read(b, p);
        EXPECT_FALSE(st.ok) << b.size();
        // A failure has to come with a text that can be shown to the user.
        EXPECT_FALSE(st.message.empty());
    }
}

// ---- orientation and EXIF ----

constexpr char kMake[] = "Dorvane Test Camera";
constexpr char kDateTime[] = "2024:05:06 07:08:09";
// Differs from kDateTime so that mixing up the two date tags would be noticed.
constexpr char kTakenAt[] = "2024:05:04 03:02:01";

// A TIFF made by libtiff from the round-trip pattern's samples: RGB, CIE
// L*a*b* or uncompressed YCbCr (which only libtiff's RGBA interface shows),
// with the given Orientation tag, a Make and a DateTime in IFD0 and, unless
// `exif` is false, an EXIF directory holding DateTimeOriginal and
// ExposureTime.
Bytes TaggedTiff(uint16_t orientation, uint16_t photometric = PHOTOMETRIC_RGB, bool exif = true) {
    TempPath tmp("o.tif");
    TIFF* tif = TIFFOpen(tmp.path.c_str(), "w");
    EXPECT_TRUE(tif);
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    // Without this libtiff assumes 2x2 subsampling, and a row would no longer be three bytes per
    // pixel.
    if (photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
    TIFFSetField(tif, TIFFTAG_MAKE, kMake);
    TIFFSetField(tif, TIFFTAG_DATETIME, kDateTime);
    if (exif) TIFFSetField(tif, TIFFTAG_EXIFIFD, uint64_t{0});  // the place, filled below
    std::vector<uint8_t> row(kW * 3);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const Rgba c = Pattern(x, y);
            // The pattern goes in as raw samples whatever the colour model, with no conversion.
            // Tests on the Lab and YCbCr files therefore compare with another read of the same
            // samples, not with Pattern.
            row[3 * x] = static_cast<uint8_t>(c.r);
            row[3 * x + 1] = static_cast<uint8_t>(c.g);
            row[3 * x + 2] = static_cast<uint8_t>(c.b);
        }
        EXPECT_GE(TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0), 0);
    }
    // The main directory has to be finished first: the handle holds one directory at a time, and
    // the EXIF directory takes its place next.
    EXPECT_TRUE(TIFFWriteDirectory(tif));
    if (exif) {
        uint64_t offset = 0;
        EXPECT_EQ(TIFFCreateEXIFDirectory(tif), 0);
        EXPECT_TRUE(TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, kTakenAt));
        EXPECT_TRUE(TIFFSetField(tif, EXIFTAG_EXPOSURETIME, 0.004));
        // Reports in `offset` where the EXIF directory landed, a value that could not be known
        // when the main directory was first written.
        EXPECT_TRUE(TIFFWriteCustomDirectory(tif, &offset));
        // Returns to the main directory to replace the placeholder of 0 with the real offset.
        EXPECT_TRUE(TIFFSetDirectory(tif, 0));
        EXPECT_TRUE(TIFFSetField(tif, TIFFTAG_EXIFIFD, offset));
        // Written anew at the end: in its old place it would overwrite the EXIF directory.
        EXPECT_TRUE(TIFFRewriteDirectory(tif));
    }
    TIFFClose(tif);
    return ReadAll(tmp.path);
}

// libexif counts references. The pointer owns the one from exif_data_new, and dropping it frees
// the data along with its entries.
struct ExifUnref {
    void operator()(ExifData* d) const { exif_data_unref(d); }
};
using ExifPtr = std::unique_ptr<ExifData, ExifUnref>;

// The block as libexif reads it out of a JPEG's APP1.
ExifPtr ParseExif(const Bytes& block) {
    // libexif looks for this six-byte header in front of the TIFF-style block, while the metadata
    // holds the block without it.
    Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), block.begin(), block.end());
    ExifPtr data(exif_data_new());
    // Load option 1 << 1 would add mandatory entries the file does not hold.
    exif_data_unset_option(data.get(), static_cast<ExifDataOption>(1 << 1));
    exif_data_load_data(data.get(), app1.data(), static_cast<unsigned>(app1.size()));
    return data;
}

// A missing entry, one of another type and one without data all give "(none)", so a comparison
// fails with a readable value instead of a null access.
std::string ExifText(ExifData* data, ExifIfd ifd, ExifTag tag) {
    ExifEntry* e = exif_content_get_entry(data->ifd[ifd], tag);
    if (!e || e->format != EXIF_FORMAT_ASCII || !e->data) return "(none)";
    // Stops at the terminator or at the entry's size, whichever comes first, so a text stored
    // without a terminator is not read past its end.
    return std::string(reinterpret_cast<const char*>(e->data),
                       strnlen(reinterpret_cast<const char*>(e->data), e->size));
}

// Orientations 2..4 come upright out of the reader; the quarter turns come
// as stored, with their tag in the EXIF block. Either way the orientation
// the block tells stands the picture as the file's tag says, on the direct
// paths and on libtiff's RGBA path alike.
TEST(TiffOrientation, EveryTagStandsUprightByTheExifBlock) {
    const std::pair<uint16_t, const char*> layouts[] = {
        {PHOTOMETRIC_RGB, " rgb"}, {PHOTOMETRIC_CIELAB, " lab"}, {PHOTOMETRIC_YCBCR, " ycbcr"}};
    for (const auto& [photometric, layout] : layouts) {
        // The same samples tagged top-left show how this layout decodes without any turning; the
        // expected pictures are made from it.
        Picture stored;
        ASSERT_TRUE(Read(TaggedTiff(ORIENTATION_TOPLEFT, photometric), stored));
        for (uint16_t o = 1; o <= 8; ++o) {
            SCOPED_TRACE("orientation " + std::to_string(o) + layout);
            Picture p;
            Status st = Read(TaggedTiff(o, photometric), p);
            ASSERT_TRUE(st.ok) << st.message;
            const int told = ExifOrientation(p.metadata.exif);
            // The reader has already undone orientations 2 to 4, so the block must say 1, or a
            // viewer would turn the picture a second time. For 5 to 8 the rows are left alone and
            // the tag must survive.
            EXPECT_EQ(told, o >= 5 ? o : 1);
            // Holds for the quarter turns too, as their rows come as stored; width and height
            // change places later, in ApplyOrientation.
            EXPECT_EQ(p.bitmap.width(), kW);
            ASSERT_TRUE(ApplyOrientation(p.bitmap, told));
            Bitmap expected;
            ASSERT_TRUE(stored.bitmap.CloneTo(expected));
            ASSERT_TRUE(ApplyOrientation(expected, o));
            // Both sizes must agree first, because the comparison below asks `expected` for each
            // pixel that `p.bitmap` has.
            ASSERT_EQ(p.bitmap.width(), expected.width());
            ASSERT_EQ(p.bitmap.height(), expected.height());
            ExpectPixels(
                p.bitmap, [&](int x, int y) { return PixelAt(expected, x, y); }, 0, "upright");
        }
    }
}

TEST(TiffExif, OrientationTextsAndExifDirectoryFormABlockLibexifReads) {
    Picture p;
    Status st = Read(TaggedTiff(ORIENTATION_RIGHTTOP), p);
    ASSERT_TRUE(st.ok) << st.message;
    ASSERT_FALSE(p.metadata.exif.empty());
    EXPECT_EQ(ExifOrientation(p.metadata.exif), 6);
    ExifPtr data = ParseExif(p.metadata.exif);
    EXPECT_EQ(ExifText(data.get(), EXIF_IFD_0, EXIF_TAG_MAKE), kMake);
    EXPECT_EQ(ExifText(data.get(), EXIF_IFD_0, EXIF_TAG_DATE_TIME), kDateTime);
    EXPECT_EQ(ExifText(data.get(), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL), kTakenAt);
    ExifEntry* e = exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], EXIF_TAG_EXPOSURE_TIME);
    ASSERT_TRUE(e && e->format == EXIF_FORMAT_RATIONAL);
    // The numerator and denominator are stored in the block's own byte order, so that order has to
    // be passed along.
    const ExifRational r = exif_get_rational(e->data, exif_data_get_byte_order(data.get()));
    ASSERT_NE(r.denominator, 0u);
    // The quotient is compared because 0.004 may be stored as 1/250, 4/1000 or another equal
    // fraction.
    EXPECT_NEAR(static_cast<double>(r.numerator) / r.denominator, 0.004, 1e-9);
    // Upright again, the block says so and keeps the rest.
    Bytes turned = p.metadata.exif;
    // Works on a copy. Changing the orientation must leave the other entries readable, which the
    // date from the EXIF directory shows.
    ASSERT_TRUE(SetExifOrientation(turned, 1));
    EXPECT_EQ(ExifText(ParseExif(turned).get(), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL),
              kTakenAt);

    // A file that tells nothing of the kind gets no block.
    Picture bare;
    ASSERT_TRUE(Read(WriteWith(WriteTiff, MakePicture(Kind::Rgb)), bare));
    EXPECT_TRUE(bare.metadata.exif.empty());
}

// Little-endian value at `at`.
void Put32(Bytes& b, std::size_t at, uint32_t v) {
    // The lowest byte goes first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const Bytes& b, std::size_t at) {
    // The top byte is widened to unsigned before the shift; as an int, a value of 0x80 or more
    // would move into the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// Where the entry of `tag` starts in the little-endian directory at `ifd`; 0 when none.
std::size_t EntryIn(const Bytes& b, std::size_t ifd, uint16_t tag) {
    // A directory is a two-byte count followed by entries of 12 bytes, so entry 2 starts at ifd +
    // 26. There are no bounds checks, so this is for intact files; the test below calls it before
    // doing any damage.
    const int n = b[ifd] | b[ifd + 1] << 8;
    for (int i = 0; i < n; ++i) {
        const std::size_t at = ifd + 2 + 12 * static_cast<std::size_t>(i);
        if ((b[at] | b[at + 1] << 8) == tag) return at;
    }
    // No entry can start at 0, as the count alone takes two bytes, so 0 is free to mean not found.
    return 0;
}

// An EXIF directory that does not fit the file is left out; the picture,
// its orientation and IFD0's texts read as ever.
TEST(TiffExif, BrokenExifDirectoryIsLeftOut) {
    // libtiff writes in the machine's byte order here, so the little-endian helpers expect the
    // test to run on a little-endian machine.
    const Bytes good = TaggedTiff(ORIENTATION_RIGHTTOP);
    Picture reference;
    ASSERT_TRUE(Read(good, reference));
    // Bytes 4 to 7 of the header hold the offset of the first directory. Within an entry the tag
    // and type take four bytes and the count four more, so the value starts at 8.
    const std::size_t pointer = EntryIn(good, Get32(good, 4), 34665) + 8;  // the EXIF IFD offset
    // Had the entry not been found, EntryIn would have returned 0 and the sum would be 8.
    ASSERT_GT(pointer, 8u);
    const uint32_t exifIfd = Get32(good, pointer);
    const std::size_t taken = EntryIn(good, exifIfd, 36867);  // DateTimeOriginal
    ASSERT_GT(taken, 0u);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
    };
    // Each case breaks one field. The altered entry count is 0x7FFF, which would need 393204
    // bytes, far more than this small file has. The date's 20 bytes do not fit in its entry, so
    // offset 8 there holds a position and offset 4 the length.
    const Case cases[] = {
        {"directory past the end", [&](Bytes& b) { Put32(b, pointer, 0xFFFFFF00u); }},
        {"directory in the header", [&](Bytes& b) { Put32(b, pointer, 2); }},
        {"directory at the last bytes",
         [&](Bytes& b) { Put32(b, pointer, static_cast<uint32_t>(b.size() - 2)); }},
        {"entry table past the end", [&](Bytes& b) { b[exifIfd] = 0xFF, b[exifIfd + 1] = 0x7F; }},
        {"value past the end", [&](Bytes& b) { Put32(b, taken + 8, 0x7FFFFFF0u); }},
        {"count past the end", [&](Bytes& b) { Put32(b, taken + 4, 0x40000000u); }},
    };
    for (const Case& c : cases) {
        // A fresh copy each time, so the damage does not add up.
        Bytes bytes = good;
        c.damage(bytes);
        Picture p;
        Status st = Read(bytes, p);
        ASSERT_TRUE(st.ok) << c.name << ": " << st.message;
        EXPECT_EQ(ExifOrientation(p.metadata.exif), 6) << c.name;
        ExifPtr data = ParseExif(p.metadata.exif);
        EXPECT_EQ(ExifText(data.get(), EXIF_IFD_0, EXIF_TAG_MAKE), kMake) << c.name;
        // Even when a single value is bad, the directory is dropped as a whole: none of its
        // entries may appear.
        EXPECT_EQ(data->ifd[EXIF_IFD_EXIF]->count, 0u) << c.name;
        ExpectPixels(
            p.bitmap, [&](int x, int y) { return PixelAt(reference.bitmap, x, y); }, 0, c.name);
    }
    ExpectMutationsEndInAStatus(good, ReadTiff);
}

// The writer tags the rows with the orientation the picture's EXIF tells, so
// that a sideways picture kept sideways still shows upright.
TEST(TiffWrite, OrientationTagFollowsTheExifBlock) {
    Picture sideways;
    ASSERT_TRUE(Read(TaggedTiff(ORIENTATION_RIGHTTOP), sideways));
    Bytes upright = sideways.metadata.exif;
    ASSERT_TRUE(SetExifOrientation(upright, 1));
    // The last two cases carry no usable orientation: an empty block, and a bare eight-byte header
    // whose directory offset, 99, lies beyond its end. Both must be written as top-left, not
    // refused.
    const std::pair<Bytes, uint16_t> cases[] = {
        {sideways.metadata.exif, ORIENTATION_RIGHTTOP},
        {upright, ORIENTATION_TOPLEFT},
        {{}, ORIENTATION_TOPLEFT},
        {{'I', 'I', 42, 0, 99, 0, 0, 0}, ORIENTATION_TOPLEFT},
    };
    for (const auto& [exif, tag] : cases) {
        Picture p = MakePicture(Kind::Rgb);
        p.metadata.exif = exif;
        const Bytes written = WriteWith(WriteTiff, p);
        EXPECT_EQ(TagsOf(written).orientation, tag);
        Picture back;
        ASSERT_TRUE(Read(written, back));
        // Read back, a top-left file without further texts yields no orientation at all, hence 0
        // and not 1.
        EXPECT_EQ(ExifOrientation(back.metadata.exif), tag == ORIENTATION_TOPLEFT ? 0 : tag);
        // The rows are neither turned on writing nor on reading; the tag alone carries the
        // rotation.
        ExpectPixels(
            back.bitmap, [&](int x, int y) { return PixelAt(p.bitmap, x, y); }, 0, "as stored");
    }
}

// ---- damaged files ----

TEST(TiffRead, DamagedFilesFailCleanly) {
    Picture rgb = MakePicture(Kind::Rgb);
    const Bytes plain = WriteWith(WriteTiff, rgb);
    // The same picture again with LZW. Together with the Group 4 file below, the cuts cover data
    // stored in different ways.
    rgb.params.tiffCompression = 5;
    const Bytes lzw = WriteWith(WriteTiff, rgb);
    Picture bw = MakePicture(Kind::BlackWhite);
    bw.params.tiffCompression = 4;
    const Bytes g4 = WriteWith(WriteTiff, bw);

    // Every cut loses pixel data or the directory: none may pass as a picture.
    for (const Bytes* good : {&plain, &lzw, &g4})
        for (int part = 0; part < 16; ++part) {
            // Keeps part / 16 of the file: nothing at all for part 0 and fifteen sixteenths at
            // most, so the intact file is never among the cuts.
            Bytes cut(good->begin(), good->begin() + good->size() * part / 16);
            Picture p;
            Status st = Read(cut, p);
            EXPECT_FALSE(st.ok) << "cut at " << cut.size() << " of " << good->size();
        }
    ExpectMutationsEndInAStatus(lzw, ReadTiff);
    ExpectMutationsEndInAStatus(g4, ReadTiff);
}

TEST(TiffRead, AbsurdSizesAreRefusedBeforeAllocating) {
    struct Case {
        uint32_t width, height;
        bool tiled;
        // The edge of a square tile, used just when `tiled` is set.
        uint32_t tile = 4096;
    };
    // Most are huge pictures: 100000 x 100000 at three bytes is 30 GB. 20000 x 20000 needs 1.2 GB,
    // which still fits 32 bits, so an overflow check alone would not refuse it. The last is a 16 x
    // 16 picture whose single tile, 65536 on a side, would take almost 13 GB.
    const Case cases[] = {{0x7FFFFFFF, 3, false}, {100000, 100000, false},
                          {70000, 70000, true},   {1, 0xFFFFFFFF, false},
                          {20000, 20000, false},  {16, 16, true, 1u << 16}};
    for (const Case& c : cases) {
        TempPath tmp("big.tif");
        TIFF* tif = TIFFOpen(tmp.path.c_str(), "w");
        ASSERT_TRUE(tif);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        // All the pixel data the file gets, set against the sizes it claims. The raw calls below
        // store it without needing a buffer for a full strip or tile.
        uint8_t tiny[64] = {};
        if (c.tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, c.tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, c.tile);
            TIFFWriteRawTile(tif, 0, tiny, sizeof(tiny));
        } else {
            // One strip spans the whole picture, so its decoded size is as absurd as the
            // picture's.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.height);
            TIFFWriteRawStrip(tif, 0, tiny, sizeof(tiny));
        }
        TIFFClose(tif);
        Picture p;
        Status st = Read(ReadAll(tmp.path), p);
        EXPECT_FALSE(st.ok) << c.width << "x" << c.height;
    }
}

// The batch's read gives back the memory of each strip it has decoded; the
// picture is the one a read that keeps the file gets.
TEST(TiffRead, LettingTheFileGoAsItIsReadGivesTheSamePicture) {
    Picture p;
    ASSERT_TRUE(p.bitmap.Allocate(1000, 300, PixelFormat::Bgr24));
    // Fills the 3000 bytes of each row directly, three per pixel, without regard to channels; the
    // values just need to vary between rows and columns.
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 3000; ++x)
            p.bitmap.row(y)[x] = static_cast<uint8_t>((x * 7 + y * 13) ^ (x * y >> 5));
    p.metadata.xmp = "<x:xmpmeta/>";
    for (int choice : {0, 5, 8}) {
        SCOPED_TRACE(choice);
        p.params.tiffCompression = choice;
        const Bytes bytes = WriteWith(WriteTiff, p);
        Picture kept, released;
        ASSERT_TRUE(ReadTiff(bytes.data(), bytes.size(), kept));
        // The releasing read gets its own copy, so what it gives back along the way leaves `bytes`
        // untouched.
        Bytes copy = bytes;
        ReadOptions options;
        options.releaseFile = true;
        ASSERT_TRUE(ReadTiffWithOptions(copy.data(), copy.size(), released, options));
        // The heights must match before the rows of both bitmaps are fetched by the same index.
        ASSERT_EQ(released.bitmap.height(), kept.bitmap.height());
        // Compares 1000 pixels of 3 bytes per row and leaves out any padding up to the stride,
        // whose contents do not matter.
        for (int y = 0; y < kept.bitmap.height(); ++y)
            ASSERT_EQ(std::memcmp(released.bitmap.row(y), kept.bitmap.row(y), 3000), 0) << y;
        EXPECT_EQ(released.metadata.xmp, kept.metadata.xmp);
        EXPECT_EQ(released.params.tiffCompression, kept.params.tiffCompression);
    }
}

}  // namespace
}  // namespace dorvane::imaging::codecs
