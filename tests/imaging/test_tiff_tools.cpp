// TIFF layouts as other tools write them: ImageMagick at every sample depth
// (its own 16-bit decode tells the samples), libtiff's raw2tiff (and tiffcp,
// tiffset) with signed, 32-bit and floating-point samples and CIE L*a*b*,
// Pillow with sample ranges. Tests skip where a tool is not installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "own_test_util.h"
#include "pixel_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

// The three names are joined with && inside one subshell, so the group succeeds only when
// raw2tiff, tiffcp and tiffset are all on the PATH; one missing tool counts as none.
bool HaveLibtiffTools() {
    return RunQuiet("(command -v raw2tiff && command -v tiffcp && command -v tiffset)");
}

// This is a macro because GTEST_SKIP returns from the function it expands in; inside a helper
// function it would end only the helper and the test would run on.
#define SKIP_WITHOUT_LIBTIFF_TOOLS() \
    if (!HaveLibtiffTools()) GTEST_SKIP() << "libtiff's tools are not installed"

// The width of what is appended comes from T alone, so callers cast to the exact sample type: a
// plain int would add four bytes where a 16-bit sample needs two. The tests that declare their raw
// data as LSB match this host order on a little-endian machine.
template <typename T>
void Put(Bytes& b, T v) {
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));  // host order, as raw2tiff reads it
    b.insert(b.end(), raw, raw + sizeof(T));
}

// The file is decoded from memory, and the status goes back to the caller, which decides whether
// to end the test or go on to its next case.
Status ReadFile(const std::string& path, Picture& p) {
    const Bytes bytes = ReadBytes(path);
    return ReadTiff(bytes.data(), bytes.size(), p);
}

// ---- every depth from 1 to 16 bits ----

constexpr int kRampW = 64;

// The n-bit values of column i: every value for n <= 6, else 64 values
// spread over the range, both ends included.
unsigned RampValue(int bits, int i) {
    const unsigned max = (1u << bits) - 1;
    // For n <= 6 the count equals max + 1, which makes the division below return k itself. For
    // wider samples it stays at 64, one value for each column.
    const unsigned count = std::min<unsigned>(kRampW, max + 1);
    const unsigned k = static_cast<unsigned>(i) % count;
    // Rounded k * max / (count - 1). At 10 bits k = 1 gives (1023 + 31) / 63 = 16 and k = 63 gives
    // 1023, so both ends are hit exactly. The divisor is at least 1 because bits is at least 1.
    return (k * max + (count - 1) / 2) / (count - 1);
}

// Sample c of pixel (x, y): the second row runs backwards, and each channel
// takes the ramp in another order.
unsigned DepthSample(int bits, int x, int y, int c) {
    const int i = y == 0 ? x : kRampW - 1 - x;
    // The steps are odd and so share no factor with 64: multiplying by one modulo 64 reorders the
    // columns without dropping any. Step 63 runs backwards, for example i = 1 becomes 63. There
    // are four entries, so c must stay within 0 to 3.
    static constexpr int kStep[] = {1, 63, 5, 3};
    return RampValue(bits, i * kStep[c] % kRampW);
}

// Each case goes through ImageMagick twice: once to write the ramps at n bits, and once to decode
// that file to 16-bit RGBA. The expected pixels come from the second pass and not from
// DepthSample, so rounding done while writing the file does not count against ReadTiff.
TEST(TiffTools, ImageMagickFilesOfEveryDepthScaleByTheirRange) {
    SKIP_WITHOUT_MAGICK(convert);
    struct Case {
        const char* name;
        int bits;
        int channels;  // 1 grey, 3 RGB
        bool alpha;
        const char* options = "";
        // The file is passed through tiffcp to get a tiled layout, so such a case needs libtiff's
        // tools as well as ImageMagick.
        bool tiledByTiffcp = false;
    };
    const Case cases[] = {
        {"grey 3", 3, 1, false},
        {"grey 5", 5, 1, false},
        {"grey 6", 6, 1, false},
        {"grey 7", 7, 1, false},
        {"grey 9", 9, 1, false},
        {"grey 10", 10, 1, false},
        {"grey 10 lzw", 10, 1, false, "-compress lzw"},
        {"grey 11", 11, 1, false},
        {"grey 12", 12, 1, false},
        {"grey 13", 13, 1, false},
        {"grey 14", 14, 1, false},
        {"grey 15", 15, 1, false},
        {"rgb 2", 2, 3, false},
        {"rgb 3", 3, 3, false},
        {"rgb 4", 4, 3, false},
        {"rgb 5", 5, 3, false},
        {"rgb 6", 6, 3, false},
        {"rgb 6 tiled", 6, 3, false, "", true},
        {"rgb 7", 7, 3, false},
        {"rgb 9", 9, 3, false},
        {"rgb 10", 10, 3, false},
        {"rgb 10 with alpha", 10, 3, true},
        {"rgb 11", 11, 3, false},
        {"rgb 12", 12, 3, false},
        {"rgb 12 separate planes", 12, 3, false, "-interlace plane"},
        {"rgb 13", 13, 3, false},
        {"rgb 14", 14, 3, false},
        {"rgb 14 tiled", 14, 3, false, "", true},
        {"rgb 15", 15, 3, false},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing over the case, rather than skipping the test, keeps the other depths running on
        // a machine that has only ImageMagick.
        if (c.tiledByTiffcp && !HaveLibtiffTools()) continue;
        const int samples = c.channels + (c.alpha ? 1 : 0);
        const unsigned max = (1u << c.bits) - 1;
        // Samples are stretched to 16 bits before ImageMagick reduces them to n. At 3 bits the
        // value 5 becomes 5 * 65535 / 7 = 46810. The product fits 32 bits even at 15 bits, where
        // 32767 * 65535 is below 2^31.
        Bytes raw;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < kRampW; ++x)
                for (int s = 0; s < samples; ++s)
                    Put(raw, static_cast<uint16_t>(DepthSample(c.bits, x, y, s) * 65535u / max));
        WriteBytes(dir / "source.raw", raw);
        // The coder tells ImageMagick how many 16-bit samples make a pixel, so it must agree with
        // the count written above. Alpha is looked at only for RGB; a grey case with alpha would
        // write two samples a pixel but be read as one.
        const char* coder = c.channels == 1 ? "gray" : c.alpha ? "rgba" : "rgb";
        std::string file = dir / "made.tif";
        // Raw data carries no dimensions, so 64x2 repeats kRampW and the two rows and must change
        // with them. The first -depth describes the input, the second the file to write.
        ASSERT_TRUE(RunQuiet(convert + " -size 64x2 -depth 16 -endian LSB " + coder + ":" +
                             (dir / "source.raw") + " -depth " + std::to_string(c.bits) + " " +
                             c.options + " " + file));
        if (c.tiledByTiffcp) {
            // Tiles of 16 by 16 cut the 64 by 2 image into four, each with only two of its rows
            // inside the picture, so the reader has to leave out the padding.
            ASSERT_TRUE(RunQuiet("tiffcp -t -w 16 -l 16 " + file + " " + (dir / "tiled.tif")));
            file = dir / "tiled.tif";
        }
        // The file's n-bit samples as ImageMagick reads them, at 16 bits.
        ASSERT_TRUE(RunQuiet(convert + " " + file +
                             " -depth 16 -endian LSB rgba:" + (dir / "samples.raw")));
        const Bytes wide = ReadBytes(dir / "samples.raw");
        // 64 columns, 2 rows, 4 channels and 2 bytes make 1024. The lambda below indexes without a
        // bounds check and relies on this.
        ASSERT_EQ(wide.size(), std::size_t{kRampW} * 2 * 4 * 2);
        // Gives the 8-bit value of channel k at (x, y). The buffer has four channels even for grey
        // files, so pixel (1, 1), channel 2 starts at byte ((64 + 1) * 4 + 2) * 2 = 524.
        auto expected = [&](int x, int y, int k) {
            const std::size_t at =
                ((std::size_t{static_cast<unsigned>(y)} * kRampW + x) * 4 + k) * 2;
            // Joins the low byte and the high byte, in the LSB order asked for above.
            const unsigned q = wide[at] | wide[at + 1] << 8;
            // Its scaling to 16 bits is v * 65535 / max in some layouts and
            // v << (16 - n) in others: the top n bits are v either way.
            const unsigned v = q >> (16 - c.bits);
            // Scales to 8 bits with rounding: v = 5 at 3 bits gives (1275 + 3) / 7 = 182, and v =
            // max gives exactly 255.
            return static_cast<int>((v * 255 + max / 2) / max);
        };
        Picture p;
        const Status st = ReadFile(file, p);
        EXPECT_TRUE(st.ok) << st.message;
        // A failed read is recorded and the loop moves on, so one unreadable depth does not hide
        // the results of the rest.
        if (!st.ok) continue;
        ASSERT_EQ(p.bitmap.width(), kRampW);
        ASSERT_EQ(p.bitmap.height(), 2);
        ExpectEveryPixel(p.bitmap, [&](int x, int y) {
            // Files without alpha must read as fully opaque, so 255 is demanded here instead of
            // taking ImageMagick's fourth channel.
            return Rgba{expected(x, y, 0), expected(x, y, 1), expected(x, y, 2),
                        c.alpha ? expected(x, y, 3) : 255};
        });
    }
}

// ---- signed, 32-bit and floating-point samples ----

// Samples and the 8-bit values they must read as, pixel by pixel.
struct SampleCase {
    const char* name;
    const char* type;  // raw2tiff's -d
    int bands;
    // Samples in file order, interleaved by band, in one row. A double holds each 32-bit integer
    // exactly, so one vector type serves all the sample types.
    std::vector<double> values;
    // One entry for each sample, not for each pixel, so it has the same length as values.
    std::vector<int> expected;
};

// Converts the values to the C++ type that matches raw2tiff's name for it. A name not listed here
// yields no bytes, and integer values must lie within the target type, since converting an
// out-of-range double is undefined.
Bytes RawSamples(const SampleCase& c) {
    Bytes b;
    const std::string t = c.type;
    for (double v : c.values) {
        if (t == "sbyte") Put(b, static_cast<int8_t>(v));
        if (t == "sshort") Put(b, static_cast<int16_t>(v));
        if (t == "long") Put(b, static_cast<uint32_t>(v));
        if (t == "slong") Put(b, static_cast<int32_t>(v));
        if (t == "float") Put(b, static_cast<float>(v));
        if (t == "double") Put(b, v);
    }
    return b;
}

// Shared by the tests whose picture is a single row. The width is asserted first so that the loop
// stays inside the bitmap; that assertion returns from this helper only, and the caller's loop
// goes on.
void ExpectSamples(const Picture& p, const std::vector<int>& expected, int bands) {
    const int pixels = static_cast<int>(expected.size()) / bands;
    ASSERT_EQ(p.bitmap.width(), pixels);
    for (int x = 0; x < pixels; ++x) {
        const Rgba got = PixelAt(p.bitmap, x, 0);
        const int* e = expected.data() + x * bands;
        // One band must come out as grey with three equal channels; any other count is read as
        // three bands.
        const Rgba want = bands == 1 ? Rgba{e[0], e[0], e[0]} : Rgba{e[0], e[1], e[2]};
        EXPECT_EQ(got, want) << "pixel " << x;
    }
}

// The expected values are worked out by hand here, as no second decoder is asked. raw2tiff puts a
// TIFF header on bytes that RawSamples made, which gives full control over the stored samples.
TEST(TiffTools, Raw2tiffSignedWideAndFloatingPointSamples) {
    SKIP_WITHOUT_LIBTIFF_TOOLS();
    const double kMinI32 = -2147483648.0, kMaxI32 = 2147483647.0, kMaxU32 = 4294967295.0;
    // The expected numbers are rounded to nearest. 16-bit signed -16384 moves up to 16384, and
    // 16384 * 255 / 65535 = 63.75 reads as 64; -1 and 0 fall on either side of 127.5, giving 127
    // and 128. For 32-bit unsigned, 16843009 is 4294967295 / 255, exactly one step.
    const SampleCase cases[] = {
        // Signed: moved up by half the range, so the most negative is black.
        {"8-bit signed",
         "sbyte",
         1,
         {-128, -127, -1, 0, 1, 126, 127},
         {0, 1, 127, 128, 129, 254, 255}},
        {"16-bit signed", "sshort", 1, {-32768, -1, 0, 32767, -16384}, {0, 127, 128, 255, 64}},
        {"16-bit signed rgb",
         "sshort",
         3,
         {-32768, 32767, 0, 16384, -16384, -1},
         {0, 255, 128, 191, 64, 127}},
        // 32-bit integers over the type's range.
        {"32-bit unsigned", "long", 1, {0, kMaxU32, 2147483648.0, 16843009}, {0, 255, 128, 1}},
        {"32-bit signed", "slong", 1, {kMinI32, kMaxI32, 0, -1}, {0, 255, 128, 127}},
        // Floating point over 0..1, clipped outside it.
        {"float", "float", 1, {0, 1, 0.5, 0.25, -0.5, 1.5, 0.1}, {0, 255, 128, 64, 0, 255, 26}},
        {"double", "double", 1, {0, 1, 0.5, 0.25, -0.5, 1.5, 0.1}, {0, 255, 128, 64, 0, 255, 26}},
        {"float rgb", "float", 3, {1, 0, 0.5, 0.25, 0.75, 1}, {255, 0, 128, 64, 191, 255}},
    };
    ScratchDir dir;
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir / "in.raw", RawSamples(c));
        const std::string file = dir / "made.tif";
        // The width is in pixels while values counts samples: six values in three bands make two
        // pixels.
        const std::size_t pixels = c.values.size() / static_cast<std::size_t>(c.bands);
        // minisblack makes the lowest sample black, as the expected values assume. The spaces at
        // the ends of the string pieces separate the arguments.
        ASSERT_TRUE(RunQuiet("raw2tiff -w " + std::to_string(pixels) + " -l 1 -b " +
                             std::to_string(c.bands) + " -d " + c.type + " -p " +
                             (c.bands == 1 ? "minisblack " : "rgb ") + (dir / "in.raw") + " " +
                             file));
        Picture p;
        const Status st = ReadFile(file, p);
        EXPECT_TRUE(st.ok) << st.message;
        if (st.ok) ExpectSamples(p, c.expected, c.bands);
    }
}

TEST(TiffTools, PillowSampleRangesScaleWideSamples) {
    const std::string python = PythonWithPil();
    if (python.empty()) GTEST_SKIP() << "python3 with PIL is not installed";
    struct Case {
        const char* name;
        const char* mode;
        // A Python dict literal pasted into the script. Tags 340 and 341 are TIFF's
        // SMinSampleValue and SMaxSampleValue; an empty dict adds neither.
        const char* tags;  // Pillow's tiffinfo
        std::vector<double> values;
        std::vector<int> expected;
    };
    // With a range, the samples scale between its ends and clip outside it: 500 in -1000 to 1000
    // is 1500 / 2000 * 255 = 191.25, so 191, and -2000 reads as 0. Without one, floats are taken
    // over 0 to 1 and integers over the whole 32-bit range.
    const Case cases[] = {
        {"float, range 0 to 2",
         "F",
         "{340: 0.0, 341: 2.0}",
         {0, 1, 2, 0.5, 3},
         {0, 128, 255, 64, 255}},
        {"float, no range", "F", "{}", {0, 1, 0.5, 2, -1}, {0, 255, 128, 255, 0}},
        {"32-bit signed, no range",
         "I",
         "{}",
         {-2147483648.0, 2147483647.0, 0, -1},
         {0, 255, 128, 127}},
        {"32-bit signed, range -1000 to 1000",
         "I",
         "{340: -1000.0, 341: 1000.0}",
         {-1000, 1000, 0, 500, -2000},
         {0, 255, 128, 191, 0}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string values;
        for (double v : c.values) {
            char text[40];
            std::snprintf(text, sizeof text, std::string(c.mode) == "I" ? "%.0f," : "%.17g,", v);
            values += text;
        }
        // The script builds an image one row high, with a pixel for each value, and saves it to
        // the path given as its first argument.
        const std::string script = std::string("import sys\nfrom PIL import Image\n") +
                                   "values = [" + values + "]\n" + "im = Image.new('" + c.mode +
                                   "', (len(values), 1))\n" +
                                   "for i, v in enumerate(values): im.putpixel((i, 0), v)\n" +
                                   "im.save(sys.argv[1], tiffinfo=" + c.tags + ")\n";
        WriteBytes(dir / "make.py", Bytes(script.begin(), script.end()));
        const std::string file = dir / "made.tif";
        ASSERT_TRUE(RunQuiet(python + " " + (dir / "make.py") + " " + file));
        Picture p;
        const Status st = ReadFile(file, p);
        EXPECT_TRUE(st.ok) << st.message;
        if (st.ok) ExpectSamples(p, c.expected, 1);
    }
}

// ImageMagick's floating-point TIFFs: half, single and double precision,
// with the floating-point predictor, and the range 0 to 1 in the tags.
TEST(TiffTools, ImageMagickFloatingPointSamples) {
    SKIP_WITHOUT_MAGICK(convert);
    struct Case {
        const char* name;
        int bits;
        const char* compression;
        bool rgb;
    };
    const Case cases[] = {
        {"16-bit float, deflate", 16, "zip", false}, {"16-bit float, lzw", 16, "lzw", false},
        {"32-bit float", 32, "zip", false},          {"64-bit float", 64, "zip", false},
        {"16-bit float rgb", 16, "zip", true},       {"32-bit float rgb", 32, "lzw", true},
    };
    // 16-bit source samples and the 8-bit values they read as.
    const std::vector<uint16_t> samples = {0, 65535, 32768, 16384, 6554, 52428};
    // 6554 is the delicate one: 6554 / 65535 is about 0.100008, the nearest half-precision value
    // is about 0.100037, and times 255 that is 25.51, which still rounds to 26.
    const std::vector<int> expected = {0, 255, 128, 64, 26, 204};
    ScratchDir dir;
    Bytes raw;
    for (uint16_t v : samples) Put(raw, v);
    WriteBytes(dir / "source.raw", raw);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / "float.tif";
        // The same six samples serve as six grey pixels or two RGB ones, so one source file and
        // one expected list cover both.
        const std::string size = c.rgb ? "2x1" : "6x1";
        // The options before the input describe the raw 16-bit integers; those after it ask for
        // floating-point output of the given width and compression.
        ASSERT_TRUE(RunQuiet(convert + " -size " + size + " -depth 16 -endian LSB " +
                             (c.rgb ? "rgb:" : "gray:") + (dir / "source.raw") +
                             " -define quantum:format=floating-point -depth " +
                             std::to_string(c.bits) + " -compress " + c.compression + " " + file));
        Picture p;
        const Status st = ReadFile(file, p);
        EXPECT_TRUE(st.ok) << st.message;
        if (st.ok) ExpectSamples(p, expected, c.rgb ? 3 : 1);
    }
}

// ---- CIE L*a*b* ----

struct LabPatch {
    double L, a, b;
    Rgba srgb;
    // Greys have a* and b* of zero, which even whole units store exactly, so ExpectPatches allows
    // them no tolerance.
    bool neutral;
};

// The white point, black, a mid grey and the sRGB primaries as Lab relative
// to D50 (Little CMS's transicc), and relative to D65.
const std::vector<LabPatch> kD50Patches = {
    {100, 0, 0, {255, 255, 255}, true},
    {0, 0, 0, {0, 0, 0}, true},
    {50.0344, 0, 0, {119, 119, 119}, true},
    {54.2896, 80.8144, 69.8897, {255, 0, 0}, false},
    {87.8194, -79.2749, 80.9927, {0, 255, 0}, false},
    {29.5659, 68.2862, -112.0329, {0, 0, 255}, false},
};
// Same colours in the same order as above. The neutral rows are identical because Lab is relative
// to its white point; only the primaries show which white the reader used.
const std::vector<LabPatch> kD65Patches = {
    {100, 0, 0, {255, 255, 255}, true},
    {0, 0, 0, {0, 0, 0}, true},
    {50.0344, 0, 0, {119, 119, 119}, true},
    {53.2408, 80.0925, 67.2032, {255, 0, 0}, false},
    {87.7347, -86.1827, 83.1793, {0, 255, 0}, false},
    {32.2970, 79.1875, -107.8602, {0, 0, 255}, false},
};

// Neutral patches read exactly; a primary within what the file's precision
// allows: at 8 bits a* and b* are whole units, and a channel near 0 moves by
// several steps for a tenth of one.
void ExpectPatches(const Picture& p, const std::vector<LabPatch>& patches, int bits) {
    // Patch i is pixel i of a single row, so the picture must be as wide as the list is long.
    ASSERT_EQ(p.bitmap.width(), static_cast<int>(patches.size()));
    for (std::size_t i = 0; i < patches.size(); ++i) {
        const Rgba got = PixelAt(p.bitmap, static_cast<int>(i), 0);
        const Rgba& want = patches[i].srgb;
        const int t = patches[i].neutral ? 0 : bits == 8 ? 10 : 2;
        EXPECT_TRUE(std::abs(got.r - want.r) <= t && std::abs(got.g - want.g) <= t &&
                    std::abs(got.b - want.b) <= t)
            << "patch " << i << " is " << got << ", expected " << want;
    }
}

// A case makes its file with raw2tiff or Pillow, may then have a white point set or be copied by
// tiffcp, and only the last file is read. The different routes lead to the same patches, so layout
// and writer must not change the colours.
TEST(TiffTools, CieLabFromRaw2tiffAndPillowReadsAsSrgb) {
    SKIP_WITHOUT_LIBTIFF_TOOLS();
    struct Case {
        const char* name;
        int bits;
        const char* whitePoint;  // for tiffset, "" for none
        const std::vector<LabPatch>* patches;
        bool pillow = false;
        const char* tiffcp = "";  // options of a copy that is read instead
    };
    // Files without a white point are expected to read like those marked D50, so they share
    // kD50Patches. The D65 cases store other numbers for the same sRGB colours and fail if the tag
    // is ignored.
    const Case cases[] = {
        {"raw2tiff 8 bits", 8, "", &kD50Patches},
        {"raw2tiff 16 bits", 16, "", &kD50Patches},
        {"raw2tiff 8 bits, white point D50", 8, "0.3457 0.3585", &kD50Patches},
        {"raw2tiff 8 bits, white point D65", 8, "0.3127 0.329", &kD65Patches},
        {"raw2tiff 16 bits, white point D65", 16, "0.3127 0.329", &kD65Patches},
        {"Pillow 8 bits", 8, "", &kD50Patches, true},
        {"tiffcp, separate planes", 8, "", &kD50Patches, false, "-p separate"},
        {"tiffcp, tiles and LZW", 8, "", &kD50Patches, false, "-t -w 16 -l 16 -c lzw"},
    };
    const std::string python = PythonWithPil();
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pillow && python.empty()) continue;
        const std::vector<LabPatch>& patches = *c.patches;
        std::string file = dir / "lab.tif";
        if (c.pillow) {
            // Pillow keeps a* and b* moved up by 128 in memory, signed in the file.
            std::string pixels;
            // L* of 0 to 100 is spread over 0 to 255. For D50 red, a* = 80.8144 rounds to 81 and
            // is given as 209; for blue, b* = -112.0329 becomes 16.
            for (const LabPatch& l : patches)
                pixels += "(" + std::to_string(std::lround(l.L * 255 / 100)) + "," +
                          std::to_string(std::lround(l.a) + 128) + "," +
                          std::to_string(std::lround(l.b) + 128) + "),";
            const std::string script =
                "import sys\nfrom PIL import Image\npixels = [" + pixels +
                "]\nim = Image.new('LAB', (len(pixels), 1))\n"
                "for i, v in enumerate(pixels): im.putpixel((i, 0), v)\nim.save(sys.argv[1])\n";
            WriteBytes(dir / "make.py", Bytes(script.begin(), script.end()));
            ASSERT_TRUE(RunQuiet(python + " " + (dir / "make.py") + " " + file));
        } else {
            Bytes raw;
            for (const LabPatch& l : patches) {
                // At 8 bits L* is an unsigned byte and a* and b* are signed bytes in whole units:
                // D50 red is stored as 138, 81, 70.
                if (c.bits == 8) {
                    Put(raw, static_cast<uint8_t>(std::lround(l.L * 255 / 100)));
                    Put(raw, static_cast<int8_t>(std::lround(l.a)));
                    Put(raw, static_cast<int8_t>(std::lround(l.b)));
                } else {
                    // At 16 bits L* fills the unsigned range, while a* and b* are signed in steps
                    // of 1/256: D50 red has L* 35579 and a* 20688. Values must stay within -128 to
                    // just under 128 to fit.
                    Put(raw, static_cast<uint16_t>(std::lround(l.L * 65535 / 100)));
                    Put(raw, static_cast<int16_t>(std::lround(l.a * 256)));
                    Put(raw, static_cast<int16_t>(std::lround(l.b * 256)));
                }
            }
            WriteBytes(dir / "lab.raw", raw);
            // Here -d only sets the sample width. That a* and b* are signed follows from the
            // CIELAB photometric type, not from the name byte or short.
            ASSERT_TRUE(RunQuiet("raw2tiff -w " + std::to_string(patches.size()) +
                                 " -l 1 -b 3 -p cielab -d " + (c.bits == 8 ? "byte " : "short ") +
                                 (dir / "lab.raw") + " " + file));
            // Tag 318 is WhitePoint; its x and y go in unquoted so that tiffset receives two
            // arguments. The file is changed in place, ahead of any copy.
            if (*c.whitePoint) {
                ASSERT_TRUE(RunQuiet("tiffset -s 318 " + std::string(c.whitePoint) + " " + file));
            }
        }
        // The copy rearranges the stored samples into separate planes or a padded tile, and file
        // is pointed at it so that the copy is what gets read.
        if (*c.tiffcp) {
            ASSERT_TRUE(RunQuiet("tiffcp " + std::string(c.tiffcp) + " " + file + " " +
                                 (dir / "copy.tif")));
            file = dir / "copy.tif";
        }
        Picture p;
        const Status st = ReadFile(file, p);
        EXPECT_TRUE(st.ok) << st.message;
        if (st.ok) ExpectPatches(p, patches, c.bits);
    }
}

// ImageMagick writes its Lab (relative to D65) with a D65 white point. (Its
// 8-bit Lab is left out: it stores white's a* and b* as -2, and shows such
// a file cyan itself.)
TEST(TiffTools, CieLabFromImageMagickReadsAsItsSource) {
    SKIP_WITHOUT_MAGICK(convert);
    // White and black must stay first, because they are checked by position below.
    const std::vector<Rgba> colours = {{255, 255, 255}, {0, 0, 0},      {255, 0, 0},
                                       {0, 255, 0},     {0, 0, 255},    {128, 64, 32},
                                       {30, 200, 160},  {119, 119, 119}};
    ScratchDir dir;
    // A binary PPM header: width, a height of 1 and the maximum value 255. The single newline
    // after it ends the header, and the colour bytes follow directly.
    std::string ppm = "P6\n" + std::to_string(colours.size()) + " 1\n255\n";
    Bytes source(ppm.begin(), ppm.end());
    for (const Rgba& c : colours)
        source.insert(source.end(), {uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)});
    WriteBytes(dir / "source.ppm", source);
    const std::string file = dir / "lab.tif";
    ASSERT_TRUE(
        RunQuiet(convert + " " + (dir / "source.ppm") + " -colorspace Lab -depth 16 " + file));
    Picture p;
    const Status st = ReadFile(file, p);
    ASSERT_TRUE(st.ok) << st.message;
    // White and black are held to exact values; the loop below would accept them two steps off.
    EXPECT_EQ(PixelAt(p.bitmap, 0, 0), (Rgba{255, 255, 255}));
    EXPECT_EQ(PixelAt(p.bitmap, 1, 0), (Rgba{0, 0, 0}));
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const Rgba got = PixelAt(p.bitmap, static_cast<int>(i), 0), want = colours[i];
        // The colours have been to 16-bit Lab and back, so each channel may differ by up to two
        // steps from rounding in the two conversions.
        EXPECT_TRUE(std::abs(got.r - want.r) <= 2 && std::abs(got.g - want.g) <= 2 &&
                    std::abs(got.b - want.b) <= 2)
            << "colour " << i << " is " << got << ", expected " << want;
    }
}

}  // namespace
}  // namespace dorvane::imaging::codecs
