// Our own small formats through the program: as sources, and as outputs
// (OutputFormat 5, 6 and 7).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "imaging/imaging.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

using Folders = BatchFolders;

// Appends the n low bytes of v, lowest first: Le(s, 22, 4) adds 16 00 00 00. The widening to 64
// bits keeps shifts of 32 and more defined, so n may go up to 8.
void Le(std::string& s, uint32_t v, int n) {
    for (int k = 0; k < n; ++k) s.push_back(static_cast<char>(uint64_t{v} >> (8 * k)));
}
// The same with the highest byte first: Be(s, 3, 2) adds 00 03. The six-byte field of the
// Photoshop header shifts by up to 40 bits and needs the wider type.
void Be(std::string& s, uint32_t v, int n) {
    for (int k = n - 1; k >= 0; --k) s.push_back(static_cast<char>(uint64_t{v} >> (8 * k)));
}

// One run converts all five sources into one folder. Their stems must differ, because each output
// is named after its stem with .png.
TEST(OwnFormats, SourcesOfEveryOwnFormatConvertToPng) {
    Folders f;
    imaging::Picture photo;
    ASSERT_TRUE(imaging::Load(std::string(DORVANE_FIXTURES) + "/photo.png", photo));
    ASSERT_TRUE(imaging::Save(photo, f.in + "a.pcx"));
    ASSERT_TRUE(imaging::Save(photo, f.in + "b.tga"));
    // 4 x 3 pixels of three bytes make the 36 bytes; the # line checks that a comment in the
    // header is skipped.
    std::string ppm = "P6\n# made here\n4 3\n255\n" + std::string(36, '\x7f');
    f.box.WriteFile("in/c.ppm", ppm);
    // An icon whose one entry is a PNG file.
    const std::string png = ReadFile(std::string(DORVANE_FIXTURES) + "/photo.png");
    std::string ico;
    // Reserved word, type 1 for an icon, and one entry.
    Le(ico, 0, 2), Le(ico, 1, 2), Le(ico, 1, 2);
    ico += std::string(8, '\0');
    Le(ico, static_cast<uint32_t>(png.size()), 4);
    // The image's offset: 6 bytes of header and 16 of the single entry, so the PNG starts at 22.
    Le(ico, 22, 4);
    f.box.WriteFile("in/d.ico", ico + png);
    // A Photoshop file of 2 x 2 pixels, raw RGB.
    std::string psd = "8BPS";
    // In order: version, reserved bytes, channels, height, width, depth and colour mode 3 for RGB,
    // then three empty sections and compression 0 for raw data.
    Be(psd, 1, 2), Be(psd, 0, 6), Be(psd, 3, 2), Be(psd, 2, 4), Be(psd, 2, 4), Be(psd, 8, 2),
        Be(psd, 3, 2), Be(psd, 0, 4), Be(psd, 0, 4), Be(psd, 0, 4), Be(psd, 0, 2);
    // Three channels of 2 x 2 bytes, all of one value, so the order of the channels plays no part.
    f.box.WriteFile("in/e.psd", psd + std::string(12, '\x40'));

    RunResult r = f.Run("KeepDateTime=0\nResizeChecked=0\nOutputFormat=2\n");
    EXPECT_EQ(r.status, 0) << r.output;
    const struct {
        const char* source;
        // The icon's expected width is that of the PNG inside it, as its entry gives no size.
        int width;
    } cases[] = {{"a.pcx", photo.bitmap.width()},
                 {"b.tga", photo.bitmap.width()},
                 {"c.ppm", 4},
                 {"d.ico", photo.bitmap.width()},
                 {"e.psd", 2}};
    for (const auto& c : cases) {
        const std::string stem = fs::path(c.source).stem().string();
        const std::string line = PictureLine(f.in + c.source, f.out + stem + ".png\tOK!");
        EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), line), r.lines.end()) << line << "\n"
                                                                                  << r.output;
        imaging::Picture written;
        ASSERT_TRUE(imaging::Load(f.out + stem + ".png", written)) << c.source;
        EXPECT_EQ(written.bitmap.width(), c.width) << c.source;
    }
}

TEST(OwnFormats, PcxTgaAndWmfOutputsAreWritten) {
    const struct {
        int format;
        const char* ext;
        imaging::FileType type;
    } cases[] = {{5, ".pcx", imaging::FileType::Pcx},
                 {6, ".tga", imaging::FileType::Tga},
                 {7, ".wmf", imaging::FileType::Wmf}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        Folders f;
        f.box.CopyFixture("photo.png", "in/photo.png");
        RunResult r = f.Run(
            "KeepDateTime=0\nResizeChecked=0\nOutputFormat=" + std::to_string(c.format) + "\n");
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string out = f.out + "photo" + c.ext;
        EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                            PictureLine(f.in + "photo.png", out + "\tOK!")),
                  r.lines.end())
            << r.output;
        const std::string bytes = ReadFile(out);
        // The type is judged from the bytes written, so a right extension on the wrong format does
        // not pass.
        EXPECT_EQ(imaging::SniffType(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                  c.type);
        if (c.type == imaging::FileType::Wmf) continue;  // written, not read
        imaging::Picture back, source;
        ASSERT_TRUE(imaging::Load(out, back));
        ASSERT_TRUE(imaging::Load(f.in + "photo.png", source));
        // Only the size is compared with the source, not the pixels.
        EXPECT_EQ(back.bitmap.width(), source.bitmap.width());
        EXPECT_EQ(back.bitmap.height(), source.bitmap.height());
    }
}

}  // namespace
}  // namespace dorvane::e2e
