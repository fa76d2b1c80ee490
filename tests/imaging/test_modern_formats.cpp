// HEIF, AVIF, WebP and JPEG XL against the formats' reference tools: files
// the reference encoders make are read back here, files written here are
// decoded by the reference decoders, each compared with the source picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "imaging/codecs/modern.h"
#include "imaging/imaging.h"
#include "imaging/photo.h"
#include "pixel_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

namespace fs = std::filesystem;

constexpr int kW = 96, kH = 64;

// A smooth picture with a red block in its top-left corner (to see turns by)
// and, when asked, an alpha ramp from left to right.
void MakeSource(Picture& p, bool alpha) {
    ASSERT_TRUE(p.bitmap.Allocate(kW, kH, PixelFormat::Bgr24));
    for (int y = 0; y < kH; ++y) {
        uint8_t* row = p.bitmap.row(y);
        for (int x = 0; x < kW; ++x) {
            const bool block = x < 16 && y < 16;
            row[3 * x + 0] = static_cast<uint8_t>(block ? 0 : 40 + x * 2);
            row[3 * x + 1] = static_cast<uint8_t>(block ? 0 : 60 + y * 2);
            row[3 * x + 2] = static_cast<uint8_t>(block ? 255 : 120 + (x + y) / 2);
        }
    }
    if (alpha) {
        ASSERT_TRUE(p.bitmap.AllocateAlpha());
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) p.bitmap.alphaRow(y)[x] = static_cast<uint8_t>(64 + x * 2);
    }
}

// Peak signal-to-noise ratio of the colour channels, and the largest alpha
// difference (0 when neither has alpha; 255 when only one has).
struct Difference {
    double psnr = 0;
    int alphaError = 0;
};
Difference Compare(const Bitmap& a, const Bitmap& b) {
    Difference d;
    if (a.width() != b.width() || a.height() != b.height()) return d;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const Rgba p = PixelAt(a, x, y), q = PixelAt(b, x, y);
            sum +=
                (p.r - q.r) * (p.r - q.r) + (p.g - q.g) * (p.g - q.g) + (p.b - q.b) * (p.b - q.b);
            d.alphaError = std::max(d.alphaError, std::abs(p.a - q.a));
        }
    if (a.hasAlpha() != b.hasAlpha()) d.alphaError = 255;
    const double mse = sum / (3.0 * a.width() * a.height());
    d.psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    return d;
}

// Runs a command quietly (unless it sends its output to a file itself).
bool Shell(const std::string& command) {
    const bool redirected = command.find('>') != std::string::npos;
    return std::system((command + (redirected ? " 2>/dev/null" : " >/dev/null 2>&1")).c_str()) == 0;
}

Bytes ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

class ModernFormats : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("dorvane-modern-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // The source as a PNG file the reference encoders take.
    std::string SourcePng(const Picture& source, const std::string& name) const {
        EXPECT_TRUE(Save(source, Path(name)));
        return Path(name);
    }

    fs::path dir_;
};

// ---- the reference encoders' files read back ----

struct MadeCase {
    const char* name;
    const char* ext;
    bool alpha;
    // The command, with IN for the source PNG (16 bits a channel when deep)
    // and OUT for the file to make.
    const char* command;
    bool deep;
    double minPsnr;  // 99: the very pixels
    int maxAlphaError;
};

std::string Substitute(std::string s, const std::string& in, const std::string& out) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"IN", in}, {"OUT", out}})
        for (std::size_t at; (at = s.find(key)) != std::string::npos;)
            s.replace(at, key.size(), value);
    return s;
}

TEST_F(ModernFormats, FilesOfTheReferenceEncodersReadAsTheirSource) {
    static const MadeCase kCases[] = {
        {"webp lossy", "webp", false, "cwebp -quiet -q 90 IN -o OUT", false, 34, 0},
        {"webp lossy alpha", "webp", true, "cwebp -quiet -q 90 IN -o OUT", false, 34, 2},
        {"webp lossless alpha", "webp", true, "cwebp -quiet -lossless -exact IN -o OUT", false, 99,
         0},
        {"avif 8-bit", "avif", false, "avifenc -s 8 --min 0 --max 10 IN OUT", false, 38, 0},
        {"avif 10-bit alpha", "avif", true, "avifenc -s 8 -d 10 --min 0 --max 10 IN OUT", false, 38,
         3},
        {"avif 12-bit", "avif", false, "avifenc -s 8 -d 12 --min 0 --max 10 IN OUT", false, 38, 0},
        {"heic 8-bit", "heic", false, "heif-enc -q 90 IN -o OUT", false, 34, 0},
        {"heic alpha", "heic", true, "heif-enc -q 90 IN -o OUT", false, 34, 4},
        {"heic 10-bit", "heic", false, "heif-enc -q 90 -b 10 IN -o OUT", true, 34, 0},
        {"jxl lossless", "jxl", false, "cjxl -d 0 IN OUT", false, 99, 0},
        {"jxl lossless alpha", "jxl", true, "cjxl -d 0 IN OUT", false, 99, 0},
        {"jxl 16-bit alpha", "jxl", true, "cjxl -d 0 IN OUT", true, 99, 0},
        {"jxl lossy", "jxl", false, "cjxl -d 1 IN OUT", false, 34, 0},
    };
    for (const bool alpha : {false, true}) {
        Picture source;
        MakeSource(source, alpha);
        const std::string png = SourcePng(source, alpha ? "alpha.png" : "plain.png");
        const std::string deep = Path(alpha ? "alpha16.png" : "plain16.png");
        ASSERT_TRUE(Shell("convert " + png + " -depth 16 " + deep));
        for (const MadeCase& c : kCases) {
            if (c.alpha != alpha) continue;
            SCOPED_TRACE(c.name);
            std::string stem = c.name;
            std::replace(stem.begin(), stem.end(), ' ', '_');
            const std::string out = Path(stem + "." + c.ext);
            ASSERT_TRUE(Shell(Substitute(c.command, c.deep ? deep : png, out))) << c.command;
            Picture read;
            const Status s = Load(out, read);
            ASSERT_TRUE(s) << s.message;
            const Difference d = Compare(read.bitmap, source.bitmap);
            EXPECT_GE(d.psnr, c.minPsnr);
            EXPECT_LE(d.alphaError, c.maxAlphaError);
            const auto probed = Probe(out);
            ASSERT_TRUE(probed);
            EXPECT_EQ(probed->width, static_cast<uint32_t>(kW));
            EXPECT_EQ(probed->height, static_cast<uint32_t>(kH));
        }
    }
}

TEST_F(ModernFormats, AnimationsReadTheirFirstFrameAndCollectionsTheirPrimary) {
    Picture first, second;
    MakeSource(first, false);
    MakeSource(second, false);
    for (int y = 0; y < kH; ++y) std::memset(second.bitmap.row(y), 200, kW * 3);
    const std::string a = SourcePng(first, "a.png"), b = SourcePng(second, "b.png");
    ASSERT_TRUE(Shell("convert -delay 10 " + a + " " + b + " " + Path("anim.gif")));
    struct Case {
        const char* command;
        const char* file;
        double minPsnr;
    };
    const Case cases[] = {
        {"img2webp -lossless IN -lossless B -o OUT", "anim.webp", 99},
        {"avifenc -s 8 --min 0 --max 10 IN B OUT", "anim.avif", 38},
        {"cjxl -d 0 GIF OUT", "anim.jxl", 99},
        // Two pictures in one HEIF file: the first is the primary one.
        {"heif-enc -q 90 IN B -o OUT", "collection.heic", 34},
    };
    Picture gifFirst;
    ASSERT_TRUE(Load(Path("anim.gif"), gifFirst));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string command = Substitute(c.command, a, Path(c.file));
        if (const auto at = command.find(" B "); at != std::string::npos)
            command.replace(at, 3, " " + b + " ");
        if (const auto at = command.find("GIF"); at != std::string::npos)
            command.replace(at, 3, Path("anim.gif"));
        ASSERT_TRUE(Shell(command)) << command;
        Picture read;
        const Status s = Load(Path(c.file), read);
        ASSERT_TRUE(s) << s.message;
        // The GIF went through a palette: the JPEG XL holds those colours.
        const Bitmap& want = std::string(c.file) == "anim.jxl" ? gifFirst.bitmap : first.bitmap;
        EXPECT_GE(Compare(read.bitmap, want).psnr, c.minPsnr);
    }
}

// Turns made by the container are applied once: the EXIF orientation the
// file carries as well is set to 1, so that AutoRotate leaves it alone.
TEST_F(ModernFormats, ContainerTurnsApplyOnceAndTheExifOrientationBecomesOne) {
    Picture source;
    MakeSource(source, false);
    const std::string png = SourcePng(source, "s.png");
    ASSERT_TRUE(Shell("convert " + png + " -quality 95 " + Path("s.jpg")));
    ASSERT_TRUE(Shell("exiftool -q -overwrite_original -Orientation#=6 " + Path("s.jpg")));
    ASSERT_TRUE(Shell("exiftool -q -Exif -b " + Path("s.jpg") + " > " + Path("exif.bin")));

    // avifenc: a quarter turn anticlockwise (irot 1) moves the top-left block
    // to the bottom left; a left-right mirror after it to the bottom right.
    ASSERT_TRUE(Shell("avifenc -s 8 --exif " + Path("exif.bin") + " --irot 1 " + png + " " +
                      Path("turned.avif")));
    ASSERT_TRUE(Shell("avifenc -s 8 --exif " + Path("exif.bin") + " --irot 1 --imir 1 " + png +
                      " " + Path("mirrored.avif")));
    // heif-enc writes no transforms: its pixi box becomes an irot of the
    // same length, turning by a quarter anticlockwise too.
    ASSERT_TRUE(Shell("heif-enc -q 90 " + Path("s.jpg") + " -o " + Path("plain.heic")));
    Bytes heic = ReadBytes(Path("plain.heic"));
    const std::string text(heic.begin(), heic.end());
    const std::size_t pixi = text.find("pixi");
    ASSERT_NE(pixi, std::string::npos);
    ASSERT_EQ(heic[pixi - 1], 16);  // the box's length: 16
    const uint8_t irot[12] = {'i', 'r', 'o', 't', 1, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(heic.data() + pixi, irot, sizeof irot);
    std::ofstream(Path("turned.heic"), std::ios::binary)
        .write(reinterpret_cast<const char*>(heic.data()),
               static_cast<std::streamsize>(heic.size()));

    struct Case {
        const char* file;
        int blockX, blockY;  // where the red block's centre ends up
    };
    for (const Case& c : {Case{"turned.avif", 8, kW - 8}, Case{"mirrored.avif", kH - 8, kW - 8},
                          Case{"turned.heic", 8, kW - 8}}) {
        SCOPED_TRACE(c.file);
        Picture read;
        const Status s = Load(Path(c.file), read);
        ASSERT_TRUE(s) << s.message;
        EXPECT_EQ(read.bitmap.width(), kH);
        EXPECT_EQ(read.bitmap.height(), kW);
        const Rgba block = PixelAt(read.bitmap, c.blockX, c.blockY);
        EXPECT_GT(block.r, 200);
        EXPECT_LT(block.g, 60);
        EXPECT_EQ(ExifOrientation(read.metadata.exif), 1);
        const auto probed = Probe(Path(c.file));
        ASSERT_TRUE(probed);
        EXPECT_EQ(probed->width, static_cast<uint32_t>(kH));
    }
}

// JPEG XL's own orientation is applied by the decoder (cjxl takes it from
// the JPEG's EXIF when it recompresses one); a WebP's EXIF orientation is
// left to AutoRotate, as a JPEG's is.
TEST_F(ModernFormats, JxlTurnsByItsCodestreamAndWebpLeavesTheExifToAutoRotate) {
    Picture source;
    MakeSource(source, false);
    const std::string png = SourcePng(source, "s.png");
    ASSERT_TRUE(Shell("convert " + png + " -quality 95 " + Path("s.jpg")));
    ASSERT_TRUE(Shell("exiftool -q -overwrite_original -Orientation#=6 " + Path("s.jpg")));
    ASSERT_TRUE(Shell("cjxl " + Path("s.jpg") + " " + Path("s.jxl")));
    Picture jxl;
    ASSERT_TRUE(Load(Path("s.jxl"), jxl));
    EXPECT_EQ(jxl.bitmap.width(), kH);
    EXPECT_EQ(jxl.bitmap.height(), kW);
    // Orientation 6 turns clockwise: the top-left block to the top right.
    EXPECT_GT(PixelAt(jxl.bitmap, kH - 8, 8).r, 200);
    EXPECT_EQ(ExifOrientation(jxl.metadata.exif), 1);

    ASSERT_TRUE(Shell("cwebp -quiet -metadata exif " + Path("s.jpg") + " -o " + Path("s.webp")));
    Picture webp;
    ASSERT_TRUE(Load(Path("s.webp"), webp));
    EXPECT_EQ(webp.bitmap.width(), kW);
    EXPECT_EQ(ExifOrientation(webp.metadata.exif), 6);
    // Its header tells the orientation too, for the choice of a smaller decode.
    const Bytes bytes = ReadBytes(Path("s.webp"));
    HeaderInfo info;
    ASSERT_TRUE(HeaderWebp(MemoryAccess(bytes.data(), bytes.size()), info));
    EXPECT_EQ(info.orientation, 6);
}

// Colour spaces given by code points (an nclx box) rather than a profile:
// Display P3 with the sRGB curve comes with a profile that says so, and
// turns more saturated once converted to sRGB; sRGB itself needs none.
// (heif-enc 1.15 writes no nclx box; HEIF files take the same path.)
TEST_F(ModernFormats, CodePointColourSpacesComeWithAProfile) {
    Picture flat;
    ASSERT_TRUE(flat.bitmap.Allocate(32, 32, PixelFormat::Bgr24));
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            uint8_t* px = flat.bitmap.row(y) + 3 * x;
            px[0] = 50, px[1] = 100, px[2] = 200;
        }
    const std::string png = SourcePng(flat, "flat.png");
    struct Case {
        const char* command;
        const char* file;
        bool profile;
    };
    const Case cases[] = {
        {"avifenc -s 8 -l --cicp 12/13/0 IN OUT", "p3.avif", true},
        {"avifenc -s 8 -l --cicp 1/13/0 IN OUT", "srgb.avif", false},
    };
    ColorTransforms transforms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(Shell(Substitute(c.command, png, Path(c.file)))) << c.command;
        Picture read;
        ASSERT_TRUE(Load(Path(c.file), read));
        EXPECT_EQ(!read.metadata.icc.empty(), c.profile);
        if (!c.profile) continue;
        EXPECT_FALSE(IsSrgbProfile(read.metadata.icc));
        const Rgba before = PixelAt(read.bitmap, 16, 16);
        ASSERT_TRUE(ConvertToSrgb(read, transforms));
        const Rgba after = PixelAt(read.bitmap, 16, 16);
        EXPECT_GT(after.r, before.r + 5) << before << " " << after;
        EXPECT_LT(after.b, before.b - 5) << before << " " << after;
    }
}

// ---- our files through the reference decoders ----

struct DecodeCase {
    const char* name;
    WriteFn write;
    const char* ext;
    const char* decoder;  // IN to OUT (a PNG)
    void (*set)(EncoderParams&);
    double minPsnr;
    int maxAlphaError;
};

TEST_F(ModernFormats, OurFilesDecodeWithTheReferenceDecoders) {
    static const DecodeCase kCases[] = {
        {"webp default", WriteWebp, "webp", "dwebp IN -o OUT", [](EncoderParams&) {}, 32, 3},
        {"webp lossless", WriteWebp, "webp", "dwebp IN -o OUT",
         [](EncoderParams& p) { p.webpLossless = true; }, 99, 0},
        {"avif default", WriteAvif, "avif", "avifdec IN OUT", [](EncoderParams&) {}, 30, 8},
        {"avif 95", WriteAvif, "avif", "avifdec IN OUT",
         [](EncoderParams& p) { p.avifQuality = 95; }, 40, 3},
        {"jxl default", WriteJxl, "jxl", "djxl IN OUT", [](EncoderParams&) {}, 36, 3},
        {"jxl lossless", WriteJxl, "jxl", "djxl IN OUT",
         [](EncoderParams& p) { p.jxlQuality = 100; }, 99, 0},
    };
    for (const bool alpha : {false, true}) {
        Picture source;
        MakeSource(source, alpha);
        for (const DecodeCase& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (alpha ? " with alpha" : ""));
            Picture p;
            ASSERT_TRUE(source.bitmap.CloneTo(p.bitmap));
            c.set(p.params);
            const std::string file = Path("ours." + std::string(c.ext)), png = Path("decoded.png");
            ASSERT_TRUE(Save(p, file));
            ASSERT_TRUE(Shell(Substitute(c.decoder, file, png))) << c.decoder;
            Picture decoded;
            ASSERT_TRUE(Load(png, decoded));
            const Difference d = Compare(decoded.bitmap, source.bitmap);
            EXPECT_GE(d.psnr, c.minPsnr);
            if (alpha)
                EXPECT_LE(d.alphaError, c.maxAlphaError);
            else
                EXPECT_TRUE(!decoded.bitmap.hasAlpha() || d.alphaError == 0);
        }
    }
}

// What exiftool sees in our outputs: the EXIF tags, the XMP packet and the
// profile's description, and our own reader gets the same blocks back.
TEST_F(ModernFormats, MetadataReachesOurOutputs) {
    Picture source;
    MakeSource(source, false);
    const std::string png = SourcePng(source, "s.png");
    ASSERT_TRUE(Shell("convert " + png + " -quality 95 " + Path("s.jpg")));
    ASSERT_TRUE(
        Shell("exiftool -q -overwrite_original -Artist='Ada Lovelace' -XMP-dc:Title='Harbour'"
              " '-ICC_Profile<=/usr/share/color/icc/colord/AdobeRGB1998.icc' " +
              Path("s.jpg")));
    Picture photo;
    ASSERT_TRUE(Load(Path("s.jpg"), photo));
    ASSERT_FALSE(photo.metadata.exif.empty());
    ASSERT_FALSE(photo.metadata.xmp.empty());
    ASSERT_FALSE(photo.metadata.icc.empty());
    // exiftool cannot see the profile inside a JPEG XL codestream; our own
    // reader does, from a lossless file (a lossy one decodes to sRGB).
    photo.params.jxlQuality = 100;
    for (const char* ext : {"webp", "avif", "jxl"}) {
        SCOPED_TRACE(ext);
        const std::string file = Path(std::string("meta.") + ext);
        ASSERT_TRUE(Save(photo, file));
        const std::string seen =
            CommandOutput("exiftool -s -s -s -Artist -Title -ProfileDescription " + file);
        EXPECT_NE(seen.find("Ada Lovelace"), std::string::npos) << seen;
        EXPECT_NE(seen.find("Harbour"), std::string::npos) << seen;
        if (std::string(ext) != "jxl") {
            EXPECT_NE(seen.find("Adobe RGB"), std::string::npos) << seen;
        }
        Picture back;
        ASSERT_TRUE(Load(file, back));
        EXPECT_EQ(back.metadata.exif, photo.metadata.exif);
        EXPECT_EQ(back.metadata.xmp, photo.metadata.xmp);
        EXPECT_EQ(back.metadata.icc, photo.metadata.icc);
    }
}

// ---- the keys ----

// A noisy photo-like picture, where quality shows in the size.
void MakePhoto(Picture& p) {
    ASSERT_TRUE(p.bitmap.Allocate(160, 120, PixelFormat::Bgr24));
    uint32_t seed = 99;
    for (int y = 0; y < 120; ++y) {
        uint8_t* row = p.bitmap.row(y);
        for (int x = 0; x < 160 * 3; ++x) {
            seed = seed * 134775813u + 1;
            row[x] = static_cast<uint8_t>((x / 3 + y) + (seed >> 27));
        }
    }
}

TEST(ModernFormatKeys, EachKeyMovesTheSizeTheWayItSays) {
    Picture photo;
    MakePhoto(photo);
    struct Case {
        const char* name;
        WriteFn write;
        void (*smaller)(EncoderParams&);
        void (*larger)(EncoderParams&);
    };
    const Case cases[] = {
        {"WebPQuality", WriteWebp, [](EncoderParams& p) { p.webpQuality = 30; },
         [](EncoderParams& p) { p.webpQuality = 95; }},
        {"WebPLossless", WriteWebp, [](EncoderParams&) {},
         [](EncoderParams& p) { p.webpLossless = true; }},
        {"AVIFQuality", WriteAvif, [](EncoderParams& p) { p.avifQuality = 30; },
         [](EncoderParams& p) { p.avifQuality = 90; }},
        {"JXLQuality", WriteJxl, [](EncoderParams& p) { p.jxlQuality = 50; },
         [](EncoderParams& p) { p.jxlQuality = 95; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        photo.params.Reset();
        c.smaller(photo.params);
        const std::size_t small = WriteWith(c.write, photo).size();
        photo.params.Reset();
        c.larger(photo.params);
        const std::size_t large = WriteWith(c.write, photo).size();
        EXPECT_LT(small, large);
    }
}

// The speed and effort keys trade time for size; which way the size goes
// depends on the picture, but the encoder must have taken them.
TEST(ModernFormatKeys, SpeedAndEffortReachTheEncoder) {
    Picture photo;
    MakePhoto(photo);
    const Bytes avifDefault = WriteWith(WriteAvif, photo);
    photo.params.avifSpeed = 10;
    EXPECT_FALSE(WriteWith(WriteAvif, photo) == avifDefault);
    photo.params.Reset();
    const Bytes jxlDefault = WriteWith(WriteJxl, photo);
    photo.params.jxlEffort = 3;
    EXPECT_FALSE(WriteWith(WriteJxl, photo) == jxlDefault);
}

// Idle cores change how fast a picture is encoded, never its bytes.
TEST(ModernFormatKeys, EncoderThreadsGiveTheSameBytes) {
    Picture photo;
    MakePhoto(photo);
    ASSERT_TRUE(photo.bitmap.AllocateAlpha(200));
    struct Writer {
        const char* name;
        WriteFn write;
    };
    for (const Writer& w :
         {Writer{"webp", WriteWebp}, Writer{"avif", WriteAvif}, Writer{"jxl", WriteJxl}}) {
        for (const bool lossless : {false, true}) {
            SCOPED_TRACE(std::string(w.name) + (lossless ? " lossless" : ""));
            photo.params.Reset();
            photo.params.webpLossless = lossless;
            photo.params.jxlQuality = lossless ? 100 : 90;
            photo.params.avifQuality = lossless ? 100 : 60;
            const Bytes one = WriteWith(w.write, photo);
            photo.params.encoderThreads = 4;
            EXPECT_TRUE(WriteWith(w.write, photo) == one);
        }
    }
}

// ---- recognition, headers and damage ----

TEST(ModernFormatSniff, SignaturesAndBrands) {
    auto ftyp = [](const char* major, const char* compatible) {
        std::string b(4, '\0');
        b += "ftyp";
        b += major;
        b += std::string(4, '\0');
        b += compatible;
        b[3] = static_cast<char>(b.size());
        return b;
    };
    struct Case {
        std::string bytes;
        FileType type;
    };
    const Case cases[] = {
        {ftyp("heic", "mif1heic"), FileType::Heif},
        {ftyp("mif1", "heix"), FileType::Heif},
        {ftyp("msf1", "hevc"), FileType::Heif},
        {ftyp("avif", "mif1miaf"), FileType::Avif},
        {ftyp("mif1", "avifmiaf"), FileType::Avif},
        {ftyp("avis", "msf1"), FileType::Avif},
        {ftyp("isom", "mp41"), FileType::Unknown},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), FileType::Webp},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), FileType::Unknown},
        {std::string("\xFF\x0A\xFA\x7F", 4), FileType::Jxl},
        {std::string("\0\0\0\x0CJXL \r\n\x87\n\0\0\0\x14", 16), FileType::Jxl},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SniffType(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
                  c.type)
            << c.bytes.substr(4, 8);
    }
    for (const char* ext : {"heic", "HEIF", "hif", "avif", "webp", "jxl"})
        EXPECT_TRUE(IsReadableExtension(ext)) << ext;
}

// A header that promises more pixels than any picture may have is refused by
// The writers and header steps of the formats whose headers we read ourselves.
struct HeaderCase {
    const char* name;
    WriteFn write;
    bool (*header)(const RandomAccess&, HeaderInfo&);
};
const HeaderCase kHeaderCases[] = {
    {"webp", WriteWebp, HeaderWebp}, {"avif", WriteAvif, HeaderAvif}, {"jxl", WriteJxl, HeaderJxl}};

// the header reader's size, before a decoder allocates anything.
TEST(ModernFormatSniff, HeadersTellTheSizeBeforeDecoding) {
    Picture photo;
    MakePhoto(photo);
    for (const HeaderCase& c : kHeaderCases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = WriteWith(c.write, photo);
        HeaderInfo info;
        ASSERT_TRUE(c.header(MemoryAccess(bytes.data(), bytes.size()), info));
        EXPECT_EQ(info.width, 160u);
        EXPECT_EQ(info.height, 120u);
        EXPECT_EQ(info.frames, 1u);
        EXPECT_FALSE(info.alpha);
    }
}

// The budget reads the headers of every listed file before any is decoded:
// WebP, AVIF and JPEG XL headers take a few kilobytes of a large file at most
// (libheif 1.15 reads a whole HEIF file for its boxes, none of it decoded).
TEST(ModernFormatSniff, HeadersReadLittleOfTheFile) {
    Picture photo;
    ASSERT_TRUE(photo.bitmap.Allocate(800, 600, PixelFormat::Bgr24));
    uint32_t seed = 5;
    for (int y = 0; y < 600; ++y)
        for (std::size_t x = 0; x < 800 * 3; ++x) {
            seed = seed * 134775813u + 1;
            photo.bitmap.row(y)[x] = static_cast<uint8_t>(seed >> 24);
        }
    struct Counted {
        const uint8_t* data;
        std::size_t read = 0;
    };
    for (const HeaderCase& c : kHeaderCases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = WriteWith(c.write, photo);
        ASSERT_GT(bytes.size(), 100000u);
        Counted counted{bytes.data()};
        RandomAccess access;
        access.size = bytes.size();
        access.context = &counted;
        access.readAt = [](void* context, uint64_t offset, uint8_t* buffer, std::size_t n) {
            auto* k = static_cast<Counted*>(context);
            std::memcpy(buffer, k->data + offset, n);
            k->read += n;
            return n;
        };
        HeaderInfo info;
        ASSERT_TRUE(c.header(access, info));
        EXPECT_EQ(info.width, 800u);
        EXPECT_EQ(info.height, 600u);
        EXPECT_LE(counted.read, 20000u);
    }
}

TEST(ModernFormatSniff, DamagedFilesEndInAStatus) {
    Picture photo;
    MakePhoto(photo);
    ASSERT_TRUE(photo.bitmap.AllocateAlpha(128));
    ExpectMutationsEndInAStatus(WriteWith(WriteWebp, photo), ReadWebp);
    ExpectMutationsEndInAStatus(WriteWith(WriteAvif, photo), ReadAvif);
    ExpectMutationsEndInAStatus(WriteWith(WriteJxl, photo), ReadJxl);
}

}  // namespace
}  // namespace dorvane::imaging::codecs
