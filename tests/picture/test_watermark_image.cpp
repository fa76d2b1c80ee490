/*
 * Checks the image watermark from the settings to the blended pixels. PrepareImageWatermark loads
 * the file, makes the key colour transparent and turns the percentage into a master alpha;
 * AddImageWatermark then blends the result into a picture at one of the numbered positions. The
 * blending tests skip the loading and build their marks in memory, so a failure points to one
 * stage. Colours come in two byte orders: the helpers and MakeColorTransparent have blue in the
 * lowest byte, the settings have red there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "picture/picture.h"

namespace dorvane::picture {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value, which a function with a
// result cannot do.
imaging::Bitmap Solid(int w, int h, uint32_t bgr) {
    imaging::Bitmap b;
    EXPECT_TRUE(b.Allocate(w, h, imaging::PixelFormat::Bgr24));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = b.row(y) + 3 * x;
            p[0] = bgr & 0xFF, p[1] = bgr >> 8 & 0xFF, p[2] = bgr >> 16 & 0xFF;
        }
    return b;
}

uint32_t Bgr(const imaging::Bitmap& b, int x, int y) {
    const uint8_t* p = b.row(y) + 3 * x;
    return p[0] | p[1] << 8 | p[2] << 16;
}

// Gives the whole image one alpha value, so a test can set the pixel alpha and the master alpha
// apart from each other.
WatermarkImage Mark(imaging::Bitmap image, uint8_t alpha, int master) {
    EXPECT_TRUE(image.AllocateAlpha(alpha));
    return {std::move(image), master};
}

// Lends the bitmap to a context for the call and moves it back whether or not the call succeeded,
// so the caller can look at the pixels either way.
bool Blend(imaging::Bitmap& picture, const WatermarkImage& mark, int32_t posit) {
    PictureContext context;
    context.picture.bitmap = std::move(picture);
    const bool ok = static_cast<bool>(AddImageWatermark(context, mark, {posit}));
    picture = std::move(context.picture.bitmap);
    return ok;
}

TEST(MakeColorTransparent, OnlyTheExactKeyLosesItsAlpha) {
    imaging::Bitmap image = Solid(4, 1, 0);
    ASSERT_TRUE(image.AllocateAlpha(200));
    // White, white with blue one lower, white with red one lower, and pure red. The two near
    // misses would be caught by a comparison with any tolerance.
    const uint32_t colours[] = {0xFFFFFF, 0xFFFFFE, 0xFEFFFF,
                                0xFF0000};  // blue|green|red: ..., red
    // Copies the three low bytes of each number, which on a little-endian machine are blue, green
    // and red in that order.
    for (int x = 0; x < 4; ++x) std::memcpy(image.row(0) + 3 * x, &colours[x], 3);
    MakeColorTransparent(image, 0x00FFFFFF);  // the alpha byte of the key plays no part
    EXPECT_EQ(std::vector<uint8_t>(image.alphaRow(0), image.alphaRow(0) + 4),
              (std::vector<uint8_t>{0, 200, 200, 200}));
    MakeColorTransparent(image, 0xFFFF0000);  // 0xAARRGGBB red
    EXPECT_EQ(image.alphaRow(0)[3], 0);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(Bgr(image, x, 0), colours[x]) << "colours stay";
}

// The result is 100 + (200 - 100) x w / 255, where w is the pixel alpha times the master alpha
// over 255. Master 153 alone gives 160; with pixel alpha 85, w is 51, a fifth, and gives 120. A
// master of 400 counts as 255 and one of -20 as 0.
TEST(AddImageWatermark, OpacityIsPixelAlphaTimesMasterAlpha) {
    struct Case {
        uint8_t alpha;
        int master;
        uint32_t expected;  // grey 100 under grey 200
    };
    const Case cases[] = {
        {255, 255, 200}, {255, 153, 160},  // WmTrans 100, 60
        {85, 153, 120},                    // w = 85 x 153 / 255 = 51
        {255, 0, 100},   {0, 255, 100},    // nothing drawn
        {255, 400, 200}, {255, -20, 100},  // out of range blends as its end
    };
    for (const Case& c : cases) {
        imaging::Bitmap picture = Solid(6, 5, 0x646464);
        const WatermarkImage mark = Mark(Solid(2, 2, 0xC8C8C8), c.alpha, c.master);
        ASSERT_TRUE(Blend(picture, mark, 1));
        // The multiplication repeats the grey value in all three channels: 160 is A0 and becomes
        // A0A0A0.
        EXPECT_EQ(Bgr(picture, 1, 1), c.expected * 0x010101u)
            << "alpha " << int{c.alpha} << " master " << c.master;
        EXPECT_EQ(Bgr(picture, 2, 1), 0x646464u) << "outside the mark";
    }
}

TEST(AddImageWatermark, ClippedAtEveryEdge) {
    // A 12x10 mark whose pixels name their position, on a 10x8 picture.
    imaging::Bitmap image;
    ASSERT_TRUE(image.Allocate(12, 10, imaging::PixelFormat::Bgr24));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x) {
            uint8_t* p = image.row(y) + 3 * x;
            p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = 0xAA;
        }
    const WatermarkImage mark = Mark(std::move(image), 255, 255);
    // The mark is two pixels larger each way, so the right and bottom positions start at -2 and
    // the centre at -1.
    struct Case {
        int posit, x, y;  // where the mark's top-left lands
    };
    for (Case c :
         {Case{1, 0, 0}, Case{3, -2, 0}, Case{5, -1, -1}, Case{7, 0, -2}, Case{9, -2, -2}}) {
        imaging::Bitmap picture = Solid(10, 8, 0x123456);
        ASSERT_TRUE(Blend(picture, mark, c.posit));
        // Every picture pixel is covered, and its colour tells which mark pixel landed there. At
        // position 9 the picture's (0, 0) must show the mark's (2, 2), which is AA0202, and its
        // last column the mark's column 11.
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 10; ++x)
                ASSERT_EQ(Bgr(picture, x, y), 0xAA0000u | (y - c.y) << 8 | (x - c.x))
                    << "posit " << c.posit << " at " << x << "," << y;
    }
    // A small mark at the bottom right touches only its own corner.
    imaging::Bitmap picture = Solid(10, 8, 0x123456);
    const WatermarkImage corner = Mark(Solid(3, 2, 0xFFFFFF), 255, 255);
    ASSERT_TRUE(Blend(picture, corner, 9));
    // 10 - 3 and 8 - 2 put the corner at (7, 6).
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x)
            EXPECT_EQ(Bgr(picture, x, y), x >= 7 && y >= 6 ? 0xFFFFFFu : 0x123456u);
}

TEST(AddImageWatermark, PictureIsPlain24BitAfterwards) {
    imaging::Bitmap picture;
    ASSERT_TRUE(picture.Allocate(4, 4, imaging::PixelFormat::Pal8));
    // The first number ends up as red: the entry 1, 2, 3 is read back below as 0x010203, with blue
    // 3 in the lowest byte.
    picture.palette()[7] = {1, 2, 3};
    for (int y = 0; y < 4; ++y) std::memset(picture.row(y), 7, picture.stride());
    ASSERT_TRUE(picture.AllocateAlpha(90));
    // With a master alpha of 0 nothing is drawn, yet the conversion to 24 bits and the loss of the
    // alpha plane must still happen.
    const WatermarkImage invisible = Mark(Solid(2, 2, 0xFFFFFF), 255, 0);  // WmTrans 0
    ASSERT_TRUE(Blend(picture, invisible, 5));
    EXPECT_EQ(picture.format(), imaging::PixelFormat::Bgr24);
    EXPECT_FALSE(picture.hasAlpha());
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(Bgr(picture, x, y), 0x010203u);
}

// A folder of its own, removed afterwards.
struct TempDir {
    fs::path path;
    TempDir() {
        // The random suffix keeps test processes running at the same time out of each other's
        // folders.
        path = fs::temp_directory_path() / ("dorvane-wm-" + std::to_string(std::random_device{}()));
        fs::create_directories(path);
    }
    ~TempDir() {
        // With an error code remove_all reports a failure instead of throwing, which would end the
        // program in a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

TEST(PrepareImageWatermark, LoadsKeysAndSetsTheMasterAlpha) {
    TempDir dir;
    // 2x1: red, white; the PNG carries alpha 77 on both, the BMP none.
    imaging::Picture withAlpha;
    withAlpha.bitmap = Solid(2, 1, 0xFF0000);  // blue|green|red: red
    std::memset(withAlpha.bitmap.row(0) + 3, 0xFF, 3);
    imaging::Picture opaque;
    // Cloned before the alpha plane is added, so the BMP is saved from a bitmap without one.
    ASSERT_TRUE(withAlpha.bitmap.CloneTo(opaque.bitmap));
    ASSERT_TRUE(withAlpha.bitmap.AllocateAlpha(77));
    ASSERT_TRUE(imaging::Save(withAlpha, dir / "mark.png"));
    ASSERT_TRUE(imaging::Save(opaque, dir / "mark.bmp"));

    struct Case {
        const char* file;
        bool removeBg;
        uint32_t key;  // 0x00BBGGRR
        int32_t trans;
        std::vector<uint8_t> alpha;
        int master;
    };
    // The master alpha is the percentage of 255 with the fraction dropped: 60 gives 153, and 1
    // gives 2.55 and so 2. Percentages outside 0 to 100 count as the nearer end. A file without
    // alpha gets 255 everywhere before the key is applied, and pixels that miss the key keep what
    // they had, as the 77 of the last case shows.
    const Case cases[] = {
        {"mark.png", false, 0, 60, {77, 77}, 153},
        {"mark.bmp", false, 0, 1, {255, 255}, 2},
        {"mark.bmp", true, 0x0000FF, 100, {0, 255}, 255},    // red key
        {"mark.bmp", true, 0xFF0000, 150, {255, 255}, 255},  // blue key: no pixel
        {"mark.png", true, 0x80000005, -5, {77, 0}, 0},      // window colour: white
    };
    for (const Case& c : cases) {
        settings::Settings s;
        s.WatermarkChecked = true;
        s.WmType = 1;
        s.WmImage = dir / c.file;
        s.RemoveBgChecked = c.removeBg;
        s.WmBgColor = c.key;
        s.WmTrans = c.trans;
        std::optional<WatermarkImage> mark;
        std::ostringstream out;
        PrepareImageWatermark(s, mark, out);
        EXPECT_EQ(out.str(), "");
        ASSERT_TRUE(mark);
        ASSERT_TRUE(mark->image.hasAlpha());
        EXPECT_EQ(std::vector<uint8_t>(mark->image.alphaRow(0), mark->image.alphaRow(0) + 2),
                  c.alpha)
            << c.file << " key " << c.key;
        EXPECT_EQ(mark->masterAlpha, c.master) << "WmTrans " << c.trans;
    }
}

// Only a checked watermark of type 1 touches the file. The other combinations name a missing file
// too and must print nothing.
TEST(PrepareImageWatermark, MissingOrUnreadableFileLeavesNoImage) {
    TempDir dir;
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // file is read.
    std::ofstream(dir / "broken.png") << "not a picture";
    struct Case {
        bool checked;
        int32_t type;
        std::string file;
        std::string line;
    };
    const Case cases[] = {
        {true, 1, dir / "none.png",
         "Image watermark file: " + (dir / "none.png") + " does not exist!\n"},
        {true, 1, dir / "broken.png",
         "Image watermark file: " + (dir / "broken.png") + " cannot be read!\n"},
        {false, 1, dir / "none.png", ""},
        {true, 2, dir / "none.png", ""},
        {true, 0, dir / "none.png", ""},
    };
    for (const Case& c : cases) {
        settings::Settings s;
        s.WatermarkChecked = c.checked;
        s.WmType = c.type;
        s.WmImage = c.file;
        std::optional<WatermarkImage> mark;
        std::ostringstream out;
        std::string reason;
        PrepareImageWatermark(s, mark, out, &reason);
        EXPECT_EQ(out.str(), c.line);
        EXPECT_FALSE(mark);
        // Only a file that cannot be read has a reader's reason to give.
        EXPECT_EQ(reason.empty(), c.line.find("cannot be read") == std::string::npos) << reason;
    }
}

}  // namespace
}  // namespace dorvane::picture
