// The text watermark through the real program: placement, opacities
// measured on flat grey, angles, placeholders and clipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "platform/platform.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

// Written as BMP so that every pixel of the output is the stamped one.
const std::string kStamp =
    "KeepDateTime=0\nResizeChecked=0\nWatermarkChecked=1\nWmType=0\nOutputFormat=1\nChangeCase=1\n";

struct Batch : BatchFolders {
    Batch() : BatchFolders(kStamp) {}
    // A flat picture of one grey in the source folder.
    void Grey(const std::string& name, int w, int h, uint8_t grey = 128,
              imaging::PixelFormat format = imaging::PixelFormat::Bgr24) {
        imaging::Picture p;
        ASSERT_TRUE(p.bitmap.Allocate(w, h, format));
        for (int y = 0; y < h; ++y) std::memset(p.bitmap.row(y), grey, p.bitmap.stride());
        ASSERT_TRUE(imaging::Save(p, in + name));
    }
};

struct Output {
    imaging::Bitmap bitmap;
    // Bounding box of the pixels that are not `grey`: left, top, right,
    // bottom (inclusive); left > right when none.
    int left = 1, top = 1, right = 0, bottom = 0;
    int lightest = 0, darkest = 255;
    bool changed() const { return left <= right; }
};

Output Read(const std::string& path, uint8_t grey = 128) {
    imaging::Picture p;
    Output o;
    EXPECT_TRUE(imaging::Load(path, p)) << path;
    EXPECT_TRUE(imaging::ConvertToBgr24(p.bitmap));
    o.left = p.bitmap.width();
    o.top = p.bitmap.height();
    o.right = o.bottom = -1;
    for (int y = 0; y < p.bitmap.height(); ++y)
        for (int x = 0; x < p.bitmap.width(); ++x) {
            const uint8_t* px = p.bitmap.row(y) + 3 * x;
            if (px[0] == grey && px[1] == grey && px[2] == grey) continue;
            o.left = std::min(o.left, x);
            o.top = std::min(o.top, y);
            o.right = std::max(o.right, x);
            o.bottom = std::max(o.bottom, y);
            o.lightest = std::max({o.lightest, int(px[0]), int(px[1]), int(px[2])});
            o.darkest = std::min({o.darkest, int(px[0]), int(px[1]), int(px[2])});
        }
    o.bitmap = std::move(p.bitmap);
    return o;
}

std::vector<uint8_t> Pixels(const imaging::Bitmap& b) {
    std::vector<uint8_t> px;
    for (int y = 0; y < b.height(); ++y) px.insert(px.end(), b.row(y), b.row(y) + 3 * b.width());
    return px;
}

Output Stamp(const std::string& setup, int w = 420, int h = 160) {
    Batch b;
    b.Grey("grey.bmp", w, h);
    RunResult r = b.Run(setup);
    EXPECT_EQ(r.status, 0) << r.output;
    return Read(b.out + "grey.bmp");
}

TEST(TextWatermark, DefaultsSitBottomRightAndPositionsFollowTheBlock) {
    const Output p1 = Stamp("WmPosit=1\n"), p5 = Stamp("WmPosit=5\n"), p9 = Stamp("");
    ASSERT_TRUE(p1.changed() && p5.changed() && p9.changed());
    // Position 9 moves the block by (W - w, H - h) from position 1, 5 by half
    // of that, truncated.
    const int dx = p9.left - p1.left, dy = p9.top - p1.top;
    EXPECT_GT(dx, 0);
    EXPECT_GT(dy, 0);
    EXPECT_EQ(p9.right - p1.right, dx);
    EXPECT_EQ(p9.bottom - p1.bottom, dy);
    EXPECT_EQ(p5.left - p1.left, dx / 2);
    EXPECT_EQ(p5.top - p1.top, dy / 2);
    // The block touches the right and bottom edges: the shadow, 2 pixels
    // right of and below the letters, ends at the block's edge; only the
    // glyph's bearing and the face's descent room lie between.
    EXPECT_LE(420 - 1 - p9.right, 4);
    EXPECT_LE(160 - 1 - p9.bottom, 10);
    EXPECT_LE(p1.left, 4);
    EXPECT_LE(p1.top, 12);
}

TEST(TextWatermark, DefaultBlockTouchesTheCornerOfARealPhoto) {
    Batch b;
    fs::copy_file(fs::path(DORVANE_SAMPLES) / "fallen_leaf.jpg", b.in + "leaf.jpg");
    ASSERT_EQ(b.Run("WatermarkChecked=0\n").status, 0);
    imaging::Picture plain;
    ASSERT_TRUE(imaging::Load(b.out + "leaf.bmp", plain));
    ASSERT_EQ(b.Run("").status, 0);
    imaging::Picture stamped;
    ASSERT_TRUE(imaging::Load(b.out + "leaf.bmp", stamped));
    const int w = plain.bitmap.width(), h = plain.bitmap.height();
    ASSERT_EQ(stamped.bitmap.width(), w);
    int left = w, top = h, right = -1, bottom = -1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (std::memcmp(plain.bitmap.row(y) + 3 * x, stamped.bitmap.row(y) + 3 * x, 3) != 0) {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
    EXPECT_LE(w - 1 - right, 4);
    EXPECT_LE(h - 1 - bottom, 10);
    EXPECT_GT(left, w / 2);
    EXPECT_GT(top, h - 60);
}

TEST(TextWatermark, LetterAndShadowOpacitiesOnFlatGrey) {
    // On grey 128: letters white at WmTrans %, the shadow black at half of
    // it; a fully covered letter pixel with shadow under it lies between.
    struct Case {
        int trans;
        int lightest, darkest;
    } cases[] = {
        // 60: letter weight 152/256 -> 128 + 127*152/256 = 203; shadow
        // weight 75/256 -> 128 - 38 = 90.
        {60, 203, 90},
        // 100: letters opaque; shadow weight 127/256 -> 64.
        {100, 255, 64},
        // Above 100 the opacity blends as 100; 356 keeps 100 in its low byte.
        {356, 255, 64},
    };
    for (const Case& c : cases) {
        const Output o = Stamp("WmText=HIJ\nWmTrans=" + std::to_string(c.trans) + "\n");
        EXPECT_EQ(o.lightest, c.lightest) << c.trans;
        EXPECT_EQ(o.darkest, c.darkest) << c.trans;
    }
}

TEST(TextWatermark, NothingVisibleChangesNoPixel) {
    for (const std::string setup :
         {"WmTrans=0\n", "WmTrans=256\n", "WmText=\n", "WmText=\nWmAngle=45\n"})
        EXPECT_FALSE(Stamp(setup).changed()) << setup;
}

TEST(TextWatermark, AngleTakesItsLowSixteenBits) {
    const Output a = Stamp("WmAngle=90\nWmPosit=5\n"), b = Stamp("WmAngle=65626\nWmPosit=5\n");
    const Output flat = Stamp("WmPosit=5\n");
    EXPECT_EQ(Pixels(a.bitmap), Pixels(b.bitmap));
    // Upwards: the block is tall and narrow.
    EXPECT_GT(a.bottom - a.top, 2 * (a.right - a.left));
    EXPECT_NE(Pixels(a.bitmap), Pixels(flat.bitmap));
}

TEST(TextWatermark, TextWiderThanThePictureIsClipped) {
    // The last text is longer than the pieces a long text is first measured
    // in, and its block still fits the limit.
    for (const std::string& setup :
         {std::string(), std::string("WmPosit=1\n"), std::string("WmPosit=5\nWmAngle=30\n"),
          std::string("WmPosit=0\n"),
          "WmPosit=1\nFontSize=8\nWmText=" + std::string(6000, 'i') + "\n"}) {
        const Output o = Stamp(setup, 90, 30);
        ASSERT_TRUE(o.changed()) << setup;
        EXPECT_TRUE(o.left == 0 || o.right == 89) << setup;
    }
}

TEST(TextWatermark, AFailedStampIsReported) {
    Batch b;
    b.Grey("grey.bmp", 64, 64);
    RunResult r = b.Run("FontSize=400000\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(PictureLine(b.in + "grey.bmp", "Error adding text watermarking ...")),
              std::string::npos)
        << r.output;
}

TEST(TextWatermark, PaletteAndBilevelPicturesAreStamped) {
    for (auto format : {imaging::PixelFormat::Pal8, imaging::PixelFormat::Bw1}) {
        Batch b;
        b.Grey("flat.bmp", 300, 80, format == imaging::PixelFormat::Bw1 ? 0 : 128, format);
        RunResult r = b.Run("WmTrans=100\n");
        EXPECT_EQ(r.status, 0) << r.output;
        const Output o = Read(b.out + "flat.bmp", format == imaging::PixelFormat::Bw1 ? 0 : 128);
        EXPECT_TRUE(o.changed());
    }
}

TEST(TextWatermark, PlaceholdersGiveTheirTexts) {
    const std::string point = platform::LocaleDecimalPoint();
    struct Case {
        std::string fixture, name, text, literal, extra;
    } cases[] = {
        {"photo.jpg", "photo01.jpg", "{$FU}", "PHOTO01.JPG", ""},
        {"photo.jpg", "PhOtO-01.Jpg", "[{$FL}] {$fl}", "[photo-01.jpg] {$fl}", ""},
        {"photo.jpg", "Caf\xC3\xA9.jpg", "{$FU}", "CAF\xC3\xA9.JPG", ""},
        {"exif.jpg", "exif.jpg", "{$ED}|{$EC}|{$EX}|{$ES}",
         "2011:03:03 10:20:30|(c) Dorvane|4" + point + "5|-0" + point + "333333333333333", ""},
        {"photo.jpg", "photo.jpg", "{$ED}|{$EC}|{$EX}|{$ES}", "||0|0", ""},
        {"exif.jpg", "exif.jpg", "{$ED}|{$EC}|{$EX}|{$ES}", "||0|0", "RemoveExif=1\n"},
        {"", "fallen_leaf.jpg", "{$ED} f{$EX}", "2015:11:12 19:31:21 f2", ""},
        {"photo.jpg", "photo.jpg", "{$DN}", platform::FormatLocaleDate(platform::Now()), ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> stamped[2];
        for (int i = 0; i < 2; ++i) {
            Batch b;
            if (c.fixture.empty())
                fs::copy_file(fs::path(DORVANE_SAMPLES) / c.name, b.in + c.name);
            else
                b.box.CopyFixture(c.fixture, "in/" + c.name);
            RunResult r = b.Run(c.extra + "WmPosit=1\nWmTrans=100\nFontSize=12\nWmText=" +
                                (i == 0 ? c.text : c.literal) + "\n");
            EXPECT_EQ(r.status, 0) << r.output;
            const std::string outName = c.name.substr(0, c.name.rfind('.')) + ".bmp";
            imaging::Picture p;
            ASSERT_TRUE(imaging::Load(b.out + outName, p)) << outName;
            stamped[i] = Pixels(p.bitmap);
        }
        EXPECT_EQ(stamped[0], stamped[1]) << c.name << ": " << c.text << " as " << c.literal;
    }
}

}  // namespace
}  // namespace dorvane::e2e
