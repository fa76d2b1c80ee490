// HEIC, AVIF, WebP and JPEG XL through the program: the output formats and
// their keys, a phone's HEIC turned once, KeepQuality of a lossless WebP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "imaging/imaging.h"
#include "imaging/photo.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

bool HaveTool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct Batch : BatchFolders {
    Batch() : BatchFolders("KeepDateTime=0\nResizeChecked=0\n") {}
    bool Printed(const RunResult& r, const std::string& source, const std::string& result) const {
        return std::find(r.lines.begin(), r.lines.end(), PictureLine(in + source, result)) !=
               r.lines.end();
    }
};

// Colour ramps with a red block in the top-left corner.
imaging::Picture Marked(int w, int h) {
    imaging::Picture p;
    EXPECT_TRUE(p.bitmap.Allocate(w, h, imaging::PixelFormat::Bgr24));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = p.bitmap.row(y) + 3 * x;
            const bool block = x < w / 5 && y < h / 5;
            px[0] = static_cast<uint8_t>(block ? 0 : x * 255 / w);
            px[1] = static_cast<uint8_t>(block ? 0 : y * 255 / h);
            px[2] = static_cast<uint8_t>(block ? 255 : 128);
        }
    return p;
}

int MaxDifference(const imaging::Bitmap& a, const imaging::Bitmap& b) {
    if (a.width() != b.width() || a.height() != b.height()) return 256;
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width() * 3; ++x)
            worst = std::max(worst, std::abs(a.row(y)[x] - b.row(y)[x]));
    return worst;
}

double MeanDifference(const imaging::Bitmap& a, const imaging::Bitmap& b) {
    if (a.width() != b.width() || a.height() != b.height()) return 256;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width() * 3; ++x) sum += std::abs(a.row(y)[x] - b.row(y)[x]);
    return sum / (3.0 * a.width() * a.height());
}

TEST(ModernFormats, OutputFormatsWriteTheirTypeWithTheirKeys) {
    struct Case {
        const char* setting;
        const char* ext;
        imaging::FileType type;
        bool exact;  // else close on average
    };
    const Case cases[] = {
        {"OutputFormat=8\nWebPLossless=1\n", ".webp", imaging::FileType::Webp, true},
        {"OutputFormat=8\nWebPQuality=90\n", ".webp", imaging::FileType::Webp, false},
        {"OutputFormat=9\nAVIFQuality=90\nAVIFSpeed=9\n", ".avif", imaging::FileType::Avif, false},
        {"OutputFormat=10\nJXLQuality=100\nJXLEffort=3\n", ".jxl", imaging::FileType::Jxl, true},
        {"OutputFormat=10\n", ".jxl", imaging::FileType::Jxl, false},
        // Every value not in the table still counts as JPEG.
        {"OutputFormat=11\n", ".jpg", imaging::FileType::Jpeg, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Batch b;
        const imaging::Picture source = Marked(120, 80);
        ASSERT_TRUE(imaging::Save(source, b.in + "m.png"));
        const RunResult r = b.Run(c.setting);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string out = b.out + "m" + c.ext;
        EXPECT_TRUE(b.Printed(r, "m.png", out + "\tOK!")) << r.output;
        imaging::Picture back;
        ASSERT_TRUE(imaging::Load(out, back));
        EXPECT_EQ(back.loadedType, c.type);
        if (c.exact) {
            EXPECT_EQ(MaxDifference(back.bitmap, source.bitmap), 0);
        } else {
            EXPECT_LE(MeanDifference(back.bitmap, source.bitmap), 3.0);
        }
    }
}

// A phone's HEIC: the pixels stored sideways with a turn in the container
// and the EXIF orientation 6 that says the same. The container's turn
// stands the picture up; AutoRotate must not turn it again, and the JPEG
// made of it says orientation 1.
TEST(ModernFormats, HeicFromAPhoneIsTurnedOnce) {
    if (!HaveTool("heif-enc") || !HaveTool("exiftool")) GTEST_SKIP() << "needs heif-enc, exiftool";
    Batch b;
    // Stored sideways: the upright picture turned a quarter anticlockwise,
    // its red block in the bottom-left corner.
    imaging::Picture upright = Marked(120, 80);
    imaging::Picture stored;
    ASSERT_TRUE(upright.bitmap.CloneTo(stored.bitmap));
    ASSERT_TRUE(imaging::ApplyOrientation(stored.bitmap, 8));
    const std::string jpg = b.box.root().string() + "/stored.jpg";
    ASSERT_TRUE(imaging::Save(stored, jpg));
    ASSERT_EQ(std::system(("exiftool -q -overwrite_original -Orientation#=6 " + jpg).c_str()), 0);
    const std::string plain = b.box.root().string() + "/plain.heic";
    ASSERT_EQ(std::system(("heif-enc -q 90 " + jpg + " -o " + plain + " >/dev/null 2>&1").c_str()),
              0);
    // heif-enc writes no turn of its own: its 16-byte pixi property becomes
    // an irot of the same length, a quarter turn clockwise (3 quarters
    // anticlockwise), as a phone writes it.
    std::string heic = ReadFile(plain);
    const std::size_t pixi = heic.find("pixi");
    ASSERT_NE(pixi, std::string::npos);
    ASSERT_EQ(heic[pixi - 1], '\x10');
    std::memcpy(heic.data() + pixi, "irot\x03\0\0\0\0\0\0\0", 12);
    b.box.WriteFile("in/IMG_0001.HEIC", heic);

    const RunResult r = b.Run("OutputFormat=0\nAutoRotate=1\nJPEGQuality=95\n");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string out = b.out + "IMG_0001.jpg";
    ASSERT_TRUE(b.Printed(r, "IMG_0001.HEIC", out + "\tOK!")) << r.output;
    imaging::Picture back;
    ASSERT_TRUE(imaging::Load(out, back));
    ASSERT_EQ(back.bitmap.width(), 120);
    ASSERT_EQ(back.bitmap.height(), 80);
    const uint8_t* block = back.bitmap.row(8) + 3 * 8;
    EXPECT_GT(block[2], 200);
    EXPECT_LT(block[1], 60);
    EXPECT_EQ(imaging::ExifOrientation(back.metadata.exif), 1);
}

// KeepQuality keeps what the source tells: a lossless WebP stays lossless
// whatever WebPLossless says; without KeepQuality the key decides.
TEST(ModernFormats, KeepQualityKeepsALosslessWebpLossless) {
    Batch b;
    imaging::Picture source = Marked(120, 80);
    source.params.webpLossless = true;
    ASSERT_TRUE(imaging::Save(source, b.in + "m.webp"));
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        const RunResult r = b.Run(std::string("OutputFormat=8\nWebPLossless=0\nKeepQuality=") +
                                  (keep ? "1" : "0") + "\n");
        ASSERT_EQ(r.status, 0) << r.output;
        imaging::Picture back;
        ASSERT_TRUE(imaging::Load(b.out + "m.webp", back));
        EXPECT_EQ(back.params.webpLossless, keep);
        EXPECT_EQ(MaxDifference(back.bitmap, source.bitmap) == 0, keep);
    }
}

// JPEGProgressive=1 writes progressive scans; KeepQuality keeps a progressive
// source progressive whatever the key says.
TEST(ModernFormats, JpegProgressiveKeyAndKeepQuality) {
    const auto progressive = [](const std::string& file) {
        return ReadFile(file).find("\xFF\xC2") != std::string::npos;
    };
    Batch b;
    ASSERT_TRUE(imaging::Save(Marked(120, 80), b.in + "m.png"));
    struct Case {
        const char* setting;
        bool progressive;
    };
    for (const Case& c :
         {Case{"OutputFormat=0\nJPEGProgressive=1\n", true}, Case{"OutputFormat=0\n", false}}) {
        SCOPED_TRACE(c.setting);
        const RunResult r = b.Run(c.setting);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(progressive(b.out + "m.jpg"), c.progressive);
    }
    Batch keep;
    imaging::Picture source = Marked(120, 80);
    source.params.jpegProgressive = true;
    ASSERT_TRUE(imaging::Save(source, keep.in + "p.jpg"));
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept);
        const RunResult r =
            keep.Run(std::string("OutputFormat=0\nJPEGProgressive=0\nKeepQuality=") +
                     (kept ? "1" : "0") + "\n");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(progressive(keep.out + "p.jpg"), kept);
    }
}

}  // namespace
}  // namespace dorvane::e2e
