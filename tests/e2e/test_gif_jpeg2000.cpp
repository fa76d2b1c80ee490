// GIF and JPEG 2000 sources through the program, and GIF output.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "imaging/imaging.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

// The pattern the committed pattern.jp2 holds losslessly (24 x 16 RGB).
imaging::PaletteEntry PatternAt(int x, int y) {
    // Within 24 x 16 only the third channel wraps: x * 10 ends at 230 and y * 15 at 225, but (23 +
    // 15) * 7 = 266 becomes 10.
    return {static_cast<uint8_t>(x * 10 % 256), static_cast<uint8_t>(y * 15 % 256),
            static_cast<uint8_t>((x + y) * 7 % 256)};
}

// Lets the tests compare colours whichever way a picture is stored. Anything but Bgr24 is read as
// one palette index per byte, and at() throws if an index lies past the palette.
imaging::PaletteEntry ColourAt(const imaging::Bitmap& bmp, int x, int y) {
    if (bmp.format() == imaging::PixelFormat::Bgr24) {
        // Pixels take three bytes with blue first, so they are read backwards to give red, green,
        // blue.
        const uint8_t* p = bmp.row(y) + 3 * x;
        return {p[2], p[1], p[0]};
    }
    return bmp.palette().at(bmp.row(y)[x]);
}

// The length must stay in step with the % 4 in WriteGif and in the pixel check.
const std::vector<imaging::PaletteEntry> kPalette = {
    {0, 0, 0}, {250, 10, 20}, {30, 200, 40}, {1, 2, 250}};

// Returns void because the ASSERT macros need that.
void WriteGif(const std::string& path) {
    imaging::Picture p;
    ASSERT_TRUE(p.bitmap.Allocate(10, 7, imaging::PixelFormat::Pal8));
    p.bitmap.palette() = kPalette;
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 10; ++x) p.bitmap.row(y)[x] = static_cast<uint8_t>((x + y) % 4);
    // One transparent corner: the GIF's transparent index, then PNG alpha.
    ASSERT_TRUE(p.bitmap.AllocateAlpha());
    // Pixel (4, 0) also has index 0 but must stay opaque, so transparency cannot simply be tied to
    // that palette entry.
    p.bitmap.alphaRow(0)[0] = 0;
    ASSERT_TRUE(imaging::Save(p, path));
}

TEST(GifAndJpeg2000, SourcesBecomePngWithTheirPixels) {
    Sandbox box;
    const std::string in = box.Folder("in").string() + "/", out = box.Folder("out").string() + "/";
    WriteGif(in + "a.gif");
    // Named to sort after a.gif, the order in which the result lines are expected.
    box.CopyFixture("pattern.jp2", "in/b.jp2");
    box.WriteSettings("t.set", "KeepDateTime=0\nResizeChecked=0\nOutputFormat=2\n");
    RunResult r = box.Run({"-s", "t.set", "-i", in + "*.*", "-o", out});
    EXPECT_EQ(r.status, 0) << r.output;
    // Guards the end() - 4 below. Of six lines, the third and fourth would be taken.
    ASSERT_GE(r.lines.size(), 4u);
    const std::vector<std::string> lines(r.lines.end() - 4, r.lines.end() - 2);
    EXPECT_EQ(lines, (std::vector<std::string>{PictureLine(in + "a.gif", out + "a.png\tOK!"),
                                               PictureLine(in + "b.jp2", out + "b.png\tOK!")}));

    imaging::Picture gif, jp2;
    ASSERT_TRUE(imaging::Load(out + "a.png", gif));
    ASSERT_TRUE(imaging::Load(out + "b.png", jp2));
    EXPECT_EQ(gif.loadedType, imaging::FileType::Png);
    ASSERT_EQ(gif.bitmap.width(), 10);
    ASSERT_EQ(gif.bitmap.height(), 7);
    ASSERT_TRUE(gif.bitmap.hasAlpha());
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 10; ++x) {
            const bool corner = x == 0 && y == 0;
            ASSERT_EQ(gif.bitmap.alphaRow(y)[x], corner ? 0 : 255);
            // The transparent corner is checked by its alpha alone; its colour is left open.
            if (!corner) {
                ASSERT_EQ(ColourAt(gif.bitmap, x, y), kPalette[(x + y) % 4]);
            }
        }
    ASSERT_EQ(jp2.bitmap.width(), 24);
    ASSERT_EQ(jp2.bitmap.height(), 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x) ASSERT_EQ(ColourAt(jp2.bitmap, x, y), PatternAt(x, y));
}

TEST(GifAndJpeg2000, GifOutputOfAJpeg2000Source) {
    Sandbox box;
    const std::string in = box.Folder("in").string() + "/", out = box.Folder("out").string() + "/";
    box.CopyFixture("pattern.jp2", "in/b.jp2");
    box.WriteSettings("t.set", "KeepDateTime=0\nResizeChecked=0\nOutputFormat=4\nGIFColor=0\n");
    RunResult r = box.Run({"-s", "t.set", "-i", in + "*.*", "-o", out});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(
        std::find(r.lines.begin(), r.lines.end(), PictureLine(in + "b.jp2", out + "b.gif\tOK!")),
        r.lines.end())
        << r.output;
    imaging::Picture gif;
    ASSERT_TRUE(imaging::Load(out + "b.gif", gif));
    EXPECT_EQ(gif.loadedType, imaging::FileType::Gif);
    // The pattern has 24 * 16 = 384 different colours and a byte index reaches only 256, so format
    // and size are checked here, not exact pixels.
    EXPECT_EQ(gif.bitmap.format(), imaging::PixelFormat::Pal8);
    EXPECT_EQ(gif.bitmap.width(), 24);
    EXPECT_EQ(gif.bitmap.height(), 16);
}

}  // namespace
}  // namespace dorvane::e2e
