// Resize, cut and the image watermark seen from outside: the sizes and pixels
// of the files written, and the lines of refused settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "imaging/imaging.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

// Keys shared by the tests here; each passes only its own to Run. File names are appended directly
// to in and out.
struct Batch : BatchFolders {
    Batch() : BatchFolders("KeepDateTime=0\nPNGComp=1\n") {}
};

// A 24-bit picture whose blue, green and red come from bgr(x, y).
imaging::Picture Make(int w, int h, const std::function<uint32_t(int, int)>& bgr) {
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a Picture cannot do.
    imaging::Picture p;
    EXPECT_TRUE(p.bitmap.Allocate(w, h, imaging::PixelFormat::Bgr24));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The lowest byte is blue: 0x336699 is stored as 99 66 33.
            const uint32_t c = bgr(x, y);
            uint8_t* px = p.bitmap.row(y) + 3 * x;
            px[0] = c & 0xFF, px[1] = c >> 8 & 0xFF, px[2] = c >> 16 & 0xFF;
        }
    p.params.pngLevel = 1;
    return p;
}

// The inverse of Make's packing, so pixels compare with the same constants. It reads three bytes a
// pixel and needs a Bgr24 bitmap and a position inside it.
uint32_t Bgr(const imaging::Bitmap& b, int x, int y) {
    const uint8_t* p = b.row(y) + 3 * x;
    return p[0] | p[1] << 8 | p[2] << 16;
}

// Loads an output and brings it to the 24 bits that Bgr reads, whatever depth the file was stored
// in. A failed load is recorded and leaves the bitmap empty, so the conversion is skipped.
imaging::Picture Written(const std::string& path) {
    imaging::Picture p;
    EXPECT_TRUE(imaging::Load(path, p)) << path;
    if (!p.bitmap.empty()) {
        EXPECT_TRUE(imaging::ConvertToBgr24(p.bitmap));
    }
    return p;
}

TEST(Operations, ResizeGivesTheSizesOfItsArithmetic) {
    struct Case {
        int w, h;
        const char* setup;
        int outW, outH;
    };
    // The first case pins the rounding: 800 * 193 / 100 is exactly 1544, yet 1543 is expected.
    // Cases without RsWidth and RsHeight work with 640 x 480. There 4000 x 5 would scale to a
    // height of 0.8 but keeps 5. Swap=1 turns the box to 480 x 640 for the upright picture, which
    // fills it at 0.4; with Swap=0 the scale is 480 / 1600 = 0.3, giving 360 x 480.
    const Case cases[] = {
        {800, 100, "RsType=1\nRsHeight=193\n", 1543, 193},
        {1200, 100, "RsType=1\nRsHeight=76\n", 912, 76},
        {4000, 5, "RsType=3\n", 640, 5},
        {1200, 1600, "RsType=3\nSwap=1\n", 480, 640},
        {1200, 1600, "RsType=3\nSwap=0\n", 360, 480},
        {100, 50, "RsType=0\nFillColorChecked=1\n", 640, 480},
    };
    for (const Case& c : cases) {
        Batch b;
        ASSERT_TRUE(
            imaging::Save(Make(c.w, c.h, [](int, int) { return 0x336699u; }), b.in + "a.png"));
        RunResult r =
            b.Run(std::string("OutputFormat=2\nResizeChecked=1\nRsMode=1\nFilter=5\n") + c.setup);
        ASSERT_EQ(r.status, 0) << r.output;
        imaging::Picture out = Written(b.out + "a.png");
        EXPECT_EQ(out.bitmap.width(), c.outW) << c.setup;
        EXPECT_EQ(out.bitmap.height(), c.outH) << c.setup;
        // The far corner shows filter weights that do not add up to one at the border. In the
        // RsType=0 case it also shows that the picture is stretched over the whole 640 x 480:
        // fitted, it would be 640 x 320 and leave the fill colour here.
        EXPECT_EQ(Bgr(out.bitmap, c.outW - 1, c.outH - 1), 0x336699u)
            << "a constant stays constant";
    }
}

TEST(Operations, FillCanvasCentresTheFittedPicture) {
    Batch b;
    ASSERT_TRUE(
        imaging::Save(Make(1200, 1600, [](int, int) { return 0x336699u; }), b.in + "a.png"));
    // ResizeChecked is not set and the picture is still resized; tests that want no resizing have
    // to say ResizeChecked=0.
    RunResult r = b.Run("OutputFormat=2\nRsMode=1\nRsType=3\nFillColorChecked=1\nFillColor=255\n");
    ASSERT_EQ(r.status, 0) << r.output;
    imaging::Picture out = Written(b.out + "a.png");
    ASSERT_EQ(out.bitmap.width(), 640);
    ASSERT_EQ(out.bitmap.height(), 480);
    // Fitted into 640 x 480 the picture is 360 x 480, so (640 - 360) / 2 = 140 columns of fill
    // stand on each side, and the picture covers x from 140 to 499. The first, middle and last
    // rows show that it has the full height.
    for (int y : {0, 240, 479})
        for (int x = 0; x < 640; ++x)
            ASSERT_EQ(Bgr(out.bitmap, x, y), x >= 140 && x < 500 ? 0x336699u : 0xFF0000u)
                << x << "," << y;  // FillColor 255 is red (0x00BBGGRR)
}

TEST(Operations, CutKeepsTheAlignedBlock) {
    // Each pixel names its position: blue x, green y, red their high bits
    // with the top bit set, so that no pixel of the picture is black.
    auto coordinates = [](int x, int y) {
        // For x = 600, y = 500: blue 0x58, green 0xF4, red 0x80 | 2 | 1 << 4 = 0x92. The high bits
        // of x and y stay apart in red as long as x is below 4096 and y below 2048, so each
        // position has its own colour.
        return static_cast<uint32_t>((x & 0xFF) | (y & 0xFF) << 8 |
                                     (0x80 | (x >> 8) | (y >> 8) << 4) << 16);
    };
    // W and H are the output's size. The src offsets say where the kept block starts in the
    // source, the dst offsets where it lands in the output.
    struct Case {
        const char* setup;
        int W, H, srcX, dstX, srcY, dstY;
    };
    // Narrower than the 1000 x 800 source, the cut drops (1000 - 640) / 2 = 180 columns on the
    // left, and bottom alignment drops the upper 800 - 480 = 320 rows. Wider than the source, it
    // leaves (1200 - 1000) / 2 = 100 black columns on each side.
    const Case cases[] = {
        {"RsWidth=640\nRsHeight=480\nRsAlign=1\nRsValign=2\n", 640, 480, 180, 0, 320, 0},
        {"RsWidth=1200\nRsHeight=480\nRsAlign=1\nRsValign=0\n", 1200, 480, 0, 100, 0, 0},
    };
    for (const Case& c : cases) {
        Batch b;
        ASSERT_TRUE(imaging::Save(Make(1000, 800, coordinates), b.in + "a.bmp"));
        RunResult r = b.Run(std::string("OutputFormat=1\nBmpColor=0\nRsMode=0\n") + c.setup);
        ASSERT_EQ(r.status, 0) << r.output;
        imaging::Picture out = Written(b.out + "a.bmp");
        ASSERT_EQ(out.bitmap.width(), c.W);
        ASSERT_EQ(out.bitmap.height(), c.H);
        // An axis keeps no more than the source has: the second case keeps 1000 x 480.
        const int keptW = std::min(c.W, 1000), keptH = std::min(c.H, 800);
        for (int y = 0; y < c.H; ++y)
            for (int x = 0; x < c.W; ++x) {
                const bool inside =
                    x >= c.dstX && x < c.dstX + keptW && y >= c.dstY && y < c.dstY + keptH;
                // Undoes the placement: in the first case output (0, 0) must show source (180,
                // 320), in the second output (100, 0) shows source (0, 0).
                ASSERT_EQ(Bgr(out.bitmap, x, y),
                          inside ? coordinates(x - c.dstX + c.srcX, y - c.dstY + c.srcY) : 0u)
                    << c.setup << " at " << x << "," << y;
            }
    }
}

TEST(Operations, ImageWatermarkBlendsWithItsKeyAndOpacity) {
    Batch b;
    ASSERT_TRUE(imaging::Save(Make(40, 30, [](int, int) { return 0x646464u; }), b.in + "a.bmp"));
    // Grey 200 with a white top-left pixel that the colour key removes.
    imaging::Picture mark =
        Make(10, 10, [](int x, int y) { return x == 0 && y == 0 ? 0xFFFFFFu : 0xC8C8C8u; });
    // Outside the input folder, so that the mark is not taken for a picture to process.
    const std::string markPath = b.box.root().string() + "/mark.png";
    ASSERT_TRUE(imaging::Save(mark, markPath));
    // WmBgColor 16777215 is 0xFFFFFF, the white of the mark's corner pixel. WmTrans=60 gives the
    // mark 60 percent: 100 + (200 - 100) * 60 / 100 = 160, which is 0xA0.
    RunResult r = b.Run(
        "OutputFormat=1\nBmpColor=0\nResizeChecked=0\nWatermarkChecked=1\n"
        "WmType=1\nWmImage=" +
        markPath + "\nRemoveBgChecked=1\nWmBgColor=16777215\nWmTrans=60\nWmPosit=9\n");
    ASSERT_EQ(r.status, 0) << r.output;
    imaging::Picture out = Written(b.out + "a.bmp");
    ASSERT_EQ(out.bitmap.width(), 40);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            // WmPosit=9 puts the 10 x 10 mark in the bottom-right corner of 40 x 30, from (30, 20)
            // on. The keyed pixel lands on (30, 20) itself and must leave the picture's grey.
            const bool under = x >= 30 && y >= 20 && !(x == 30 && y == 20);
            ASSERT_EQ(Bgr(out.bitmap, x, y), under ? 0xA0A0A0u : 0x646464u) << x << "," << y;
        }
}

TEST(Operations, UndecodableWatermarkIsReportedAndPicturesGoOn) {
    Batch b;
    ASSERT_TRUE(imaging::Save(Make(8, 6, [](int, int) { return 0x646464u; }), b.in + "a.bmp"));
    const std::string markPath = b.box.WriteFile("broken.png", "\x89PNG broken").string();
    RunResult r = b.Run(
        "OutputFormat=1\nBmpColor=0\nResizeChecked=0\nWatermarkChecked=1\n"
        "WmType=1\nWmImage=" +
        markPath + "\n");
    // An unreadable mark does not change the exit status; a picture that fails its step does.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(),
                         "Image watermark file: " + markPath + " cannot be read!"),
              1)
        << r.output;
    EXPECT_EQ(r.lines.back(), "Total 1 picture(s) have been processed!");
    EXPECT_EQ(Bgr(Written(b.out + "a.bmp").bitmap, 7, 5), 0x646464u);
}

TEST(Operations, AbsurdSizesFailTheirStepAndWriteNothing) {
    struct Case {
        const char* setup;
        const char* result;
    };
    // A side of 1 is refused just as a huge one is. The texts have to match the program's output
    // letter by letter, spelling included.
    const Case cases[] = {
        {"RsMode=1\nRsWidth=1\n", "Error resizing pictuers ..."},
        {"RsMode=1\nRsType=0\nRsWidth=100000\nRsHeight=100000\n", "Error resizing pictuers ..."},
        {"RsMode=1\nRsType=3\nRsWidth=100000\nRsHeight=100000\nFillColorChecked=1\n",
         "Error resizing pictuers ..."},
        {"RsMode=0\nRsWidth=50000\nRsHeight=50000\n", "Error cutting pictures ..."},
        {"RsMode=0\nRsWidth=640\nRsHeight=1\n", "Error cutting pictures ..."},
    };
    for (const Case& c : cases) {
        Batch b;
        ASSERT_TRUE(imaging::Save(Make(8, 6, [](int, int) { return 0x646464u; }), b.in + "a.bmp"));
        RunResult r = b.Run(std::string("OutputFormat=1\nResizeChecked=1\n") + c.setup);
        EXPECT_EQ(r.status, 1) << r.output;
        // Compares a whole line, so extra text around the message fails too.
        EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), PictureLine(b.in + "a.bmp", c.result)),
                  r.lines.end())
            << c.setup << r.output;
        EXPECT_TRUE(fs::is_empty(b.out)) << c.setup;
    }
}

}  // namespace
}  // namespace dorvane::e2e
