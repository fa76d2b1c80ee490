// The metafile readers against files written record by record: each drawing
// has pixels known from its geometry, and each hostile file ends in a status.
#include <gtest/gtest.h>

#include <chrono>

#include "metafile_writer.h"
#include "own_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

using testing::Dib24;
using testing::EmfWriter;
using testing::Utf16;
using testing::WmfWriter;

// Builds WMF and EMF files in memory with WmfWriter and EmfWriter, reads them with ReadWmf and
// ReadEmf, and probes single pixels whose colour follows from the drawing's geometry. Untouched
// pixels keep alpha 0 and painted ones are opaque, so a probe tells "not drawn" from "drawn
// white". Later tests feed both readers impossible sizes, counts and offsets as well as damaged
// copies, and look at the status rather than the pixels. The last one compares the size Probe
// finds in a file with the size of the picture read from it.
struct Rgba {
    int r, g, b, a;
};

// Rows hold blue, green, red, so the bytes are swapped here. The step of 3 bytes a pixel fits
// 24-bit rows only, and a picture without an alpha plane counts as opaque.
Rgba At(const Picture& p, int x, int y) {
    const Bitmap& bm = p.bitmap;
    const uint8_t* s = bm.row(y) + 3 * x;
    return {s[2], s[1], s[0], bm.hasAlpha() ? bm.alphaRow(y)[x] : 255};
}

// Wants full opacity and the exact colour, so a probe that lands on a blended edge pixel fails.
bool Is(const Picture& p, int x, int y, int r, int g, int b) {
    const Rgba c = At(p, x, y);
    return c.a == 255 && c.r == r && c.g == g && c.b == b;
}
bool Clear(const Picture& p, int x, int y) { return At(p, x, y).a == 0; }

// EXPECT is used because ASSERT returns without a value, which a function returning a Picture
// can't do. After a failed read the caller goes on with whatever p holds.
Picture Wmf(const Bytes& b) {
    Picture p;
    const Status s = ReadWmf(b.data(), b.size(), p);
    EXPECT_TRUE(s.ok) << s.message;
    return p;
}
Picture Emf(const Bytes& b) {
    Picture p;
    const Status s = ReadEmf(b.data(), b.size(), p);
    EXPECT_TRUE(s.ok) << s.message;
    return p;
}

// Red sits in the low byte, as in a GDI COLORREF. The colours given to Dib24 below run the other
// way: 0xFF0000 is blue here and red there.
constexpr uint32_t kRed = 0x0000FF, kBlue = 0xFF0000;

// A 100x100 placeable metafile (units per inch 96) with a red brush and no pen.
WmfWriter RedNoPen() {
    WmfWriter w;
    // A WMF record that creates an object names no slot; the object takes the lowest free one. The
    // brush is therefore 0 and the pen 1, and the next object a test creates gets 2.
    w.SolidBrush(kRed).Select(0).NullPen().Select(1);
    return w;
}

TEST(MetafileWmf, ShapesLandWhereTheirGeometrySays) {
    {
        SCOPED_TRACE("rectangle");
        WmfWriter w = RedNoPen();
        w.Rectangle(20, 20, 60, 60);
        const Picture p = Wmf(w.Placeable(0, 0, 100, 100, 96));
        ASSERT_EQ(p.bitmap.width(), 100);
        ASSERT_EQ(p.bitmap.height(), 100);
        EXPECT_TRUE(Is(p, 40, 40, 255, 0, 0));
        EXPECT_TRUE(Is(p, 20, 20, 255, 0, 0));
        EXPECT_TRUE(Clear(p, 10, 10));
        EXPECT_TRUE(Clear(p, 70, 70));
        EXPECT_TRUE(Clear(p, 60, 40));  // right edge excluded, as GDI fills
    }
    {
        SCOPED_TRACE("ellipse");
        WmfWriter w = RedNoPen();
        // WMF stores the box backwards: bottom, right, top, left. Centre 50 and radius 40 put (50,
        // 12) inside at a distance of 38, and (12, 12) outside at about 54.
        w.Add(0x0418, {90, 90, 10, 10});
        const Picture p = Wmf(w.Placeable(0, 0, 100, 100, 96));
        EXPECT_TRUE(Is(p, 50, 50, 255, 0, 0));
        EXPECT_TRUE(Is(p, 50, 12, 255, 0, 0));
        EXPECT_TRUE(Clear(p, 12, 12));  // the box's corner lies outside
    }
    {
        SCOPED_TRACE("polygon");
        WmfWriter w = RedNoPen();
        // The point count comes first, then x, y pairs. The sides spread half a pixel per row from
        // the apex at (50, 10), so row 12 covers only about 49 to 51 and row 60 covers 25 to 75.
        w.Add(0x0324, {3, 50, 10, 90, 90, 10, 90});
        const Picture p = Wmf(w.Placeable(0, 0, 100, 100, 96));
        EXPECT_TRUE(Is(p, 50, 60, 255, 0, 0));
        EXPECT_TRUE(Clear(p, 40, 12));  // beside the apex
        EXPECT_TRUE(Clear(p, 50, 95));
    }
    {
        SCOPED_TRACE("pen outline without a fill");
        WmfWriter w;
        // GDI starts out with a white brush, so the fill must be switched off for the middle to
        // stay clear.
        w.Add(0x02FC, {1, 0, 0, 0}).Select(0);                            // null brush
        // The colour is split into a low and a high word. The line is centred on the edge, so at x
        // 20 it covers about 18 to 22 and the probe sits in its middle.
        w.Add(0x02FA, {0, 4, 0, kBlue & 0xFFFF, kBlue >> 16}).Select(1);  // 4 units blue
        w.Rectangle(20, 20, 80, 80);
        const Picture p = Wmf(w.Placeable(0, 0, 100, 100, 96));
        EXPECT_TRUE(Is(p, 20, 50, 0, 0, 255));
        EXPECT_TRUE(Clear(p, 50, 50));
    }
}

TEST(MetafileWmf, NothingDrawnIsTransparent) {
    WmfWriter w;
    const Picture p = Wmf(w.Placeable(0, 0, 30, 20, 96));
    ASSERT_EQ(p.bitmap.width(), 30);
    ASSERT_TRUE(p.bitmap.hasAlpha());
    // ASSERT stops at the first painted pixel instead of reporting up to 600 of them.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) ASSERT_TRUE(Clear(p, x, y));
    // White under the transparency, for outputs without alpha.
    EXPECT_EQ(At(p, 5, 5).r, 255);
}

TEST(MetafileWmf, SizeRules) {
    {
        SCOPED_TRACE("placeable: bounding box at 96 dpi");
        WmfWriter w;
        const Picture p = Wmf(w.Placeable(0, 0, 1440, 720, 1440));  // one inch by a half
        EXPECT_EQ(p.bitmap.width(), 96);
        EXPECT_EQ(p.bitmap.height(), 48);
    }
    {
        SCOPED_TRACE("bare: the window extent in pixels");
        WmfWriter w;
        // WMF puts y before x, so {30, 50} is a window 50 wide and 30 high.
        w.Add(0x020B, {0, 0}).Add(0x020C, {30, 50});
        w.SolidBrush(kRed).Select(0).NullPen().Select(1).Rectangle(0, 0, 25, 30);
        const Bytes b = w.Bare();
        uint32_t wd = 0, ht = 0;
        // The header reader returns an error text, or null when the size could be read.
        ASSERT_EQ(ReadWmfHeader(b.data(), b.size(), wd, ht), nullptr);
        EXPECT_EQ(wd, 50u);
        EXPECT_EQ(ht, 30u);
        const Picture p = Wmf(b);
        EXPECT_TRUE(Is(p, 10, 10, 255, 0, 0));
        EXPECT_TRUE(Clear(p, 40, 10));
    }
}

TEST(MetafileWmf, WindowAndViewportScaling) {
    {
        SCOPED_TRACE("window of 1000 units on 100 pixels");
        WmfWriter w = RedNoPen();
        w.Add(0x0103, {8}).Add(0x020B, {0, 0}).Add(0x020C, {1000, 1000});
        w.Rectangle(200, 200, 600, 600);
        // 1000 units at 960 to the inch make 1000 * 96 / 960 = 100 pixels, so the rectangle from
        // 200 to 600 lands on 20 to 60.
        const Picture p = Wmf(w.Placeable(0, 0, 1000, 1000, 960));
        ASSERT_EQ(p.bitmap.width(), 100);
        EXPECT_TRUE(Is(p, 21, 21, 255, 0, 0));
        EXPECT_TRUE(Is(p, 58, 58, 255, 0, 0));
        EXPECT_TRUE(Clear(p, 18, 40));
        EXPECT_TRUE(Clear(p, 62, 40));
    }
    {
        SCOPED_TRACE("viewport half the picture, moved right");
        WmfWriter w = RedNoPen();
        // The extent is 50 by 50 and the origin, y first, is x 50, y 0. The whole 100 by 100
        // window thus shrinks into the top right quarter.
        w.Add(0x020E, {50, 50}).Add(0x020D, {0, 50});
        w.Rectangle(0, 0, 100, 100);
        const Picture p = Wmf(w.Placeable(0, 0, 100, 100, 96));
        EXPECT_TRUE(Is(p, 75, 25, 255, 0, 0));
        EXPECT_TRUE(Clear(p, 25, 25));
        EXPECT_TRUE(Clear(p, 75, 75));
    }
    {
        SCOPED_TRACE("isotropic keeps the aspect");
        WmfWriter w = RedNoPen();
        // The window is 200 wide and 100 high on a square viewport. Separate scales would be 0.5
        // across and 1 down, and the rectangle would then cover (50, 60) too.
        w.Add(0x0103, {7}).Add(0x020C, {100, 200}).Add(0x020E, {100, 100});
        w.Rectangle(0, 0, 200, 100);
        const Picture p = Wmf(w.Placeable(0, 0, 100, 100, 96));
        EXPECT_TRUE(Is(p, 90, 40, 255, 0, 0));
        EXPECT_TRUE(Clear(p, 50, 60));  // 0.5 a unit both ways: the rectangle is 50 high
    }
}

TEST(MetafileWmf, ClipRectangles) {
    WmfWriter w = RedNoPen();
    // Both clip records also run bottom, right, top, left. They have to come before the rectangle,
    // since clipping affects only what is drawn after it.
    w.Add(0x0416, {100, 50, 0, 0});   // intersect with the left half
    w.Add(0x0415, {30, 30, 20, 20});  // exclude a hole
    w.Rectangle(0, 0, 100, 100);
    // The state is saved and restored after the drawing, so no probe depends on this pair; it only
    // has to be read without an error.
    w.Add(0x001E, {});
    w.Add(0x0127, {-1});
    const Picture p = Wmf(w.Placeable(0, 0, 100, 100, 96));
    EXPECT_TRUE(Is(p, 10, 10, 255, 0, 0));
    EXPECT_TRUE(Clear(p, 75, 10));
    EXPECT_TRUE(Clear(p, 25, 25));
}

TEST(MetafileWmf, FillModesOnASelfCrossingStar) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode == 1 ? "alternate" : "winding");
        WmfWriter w = RedNoPen();
        // The centre is wound twice: an even count leaves a hole in alternate mode, while any
        // count other than zero fills in winding mode. The point at (50, 20) is wound once and is
        // filled either way.
        w.Add(0x0106, {mode});
        // A five-pointed star drawn in one stroke: its centre is wound twice.
        w.Add(0x0324, {5, 50, 5, 79, 95, 3, 38, 97, 38, 21, 95});
        const Picture p = Wmf(w.Placeable(0, 0, 100, 100, 96));
        EXPECT_TRUE(Is(p, 50, 20, 255, 0, 0));  // a point of the star
        if (mode == 1)
            EXPECT_TRUE(Clear(p, 50, 55));
        else
            EXPECT_TRUE(Is(p, 50, 55, 255, 0, 0));
    }
}

TEST(MetafileWmf, StretchedDibQuadrantsTheRightWayUp) {
    // Colours are listed from the top row down, as the probes below show: red and green above,
    // blue and white beneath.
    const Bytes dib = Dib24(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF});
    // The two records differ by one word, the 0 after the raster operation, which shifts all
    // fields behind it. Both stretch 2 by 2 pixels over 10 to 90, so each source pixel covers 40
    // by 40 and the probes hit the middles.
    for (uint16_t function : {uint16_t{0x0F43}, uint16_t{0x0B41}}) {
        SCOPED_TRACE(function);
        WmfWriter w;
        if (function == 0x0F43)
            w.Add(function, {0x0020, 0x00CC, 0, 2, 2, 0, 0, 80, 80, 10, 10}, dib);
        else
            w.Add(function, {0x0020, 0x00CC, 2, 2, 0, 0, 80, 80, 10, 10}, dib);
        const Picture p = Wmf(w.Placeable(0, 0, 100, 100, 96));
        EXPECT_TRUE(Is(p, 30, 30, 255, 0, 0));
        EXPECT_TRUE(Is(p, 70, 30, 0, 255, 0));
        EXPECT_TRUE(Is(p, 30, 70, 0, 0, 255));
        EXPECT_TRUE(Is(p, 70, 70, 255, 255, 255));
        EXPECT_TRUE(Clear(p, 5, 5));
    }
}

// Counts over a half-open box. Glyph edges are blended, hence thresholds rather than exact values;
// darkness is judged by red, which black text leaves near 0.
int DarkPixels(const Picture& p, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const Rgba c = At(p, x, y);
            n += c.a > 128 && c.r < 100;
        }
    return n;
}

TEST(MetafileWmf, TextIsDrawnInItsBox) {
    WmfWriter w;
    Bytes face = {'A', 'r', 'i', 'a', 'l', 0};
    Bytes font;
    // Five 16-bit fields from height to weight, then 8 single bytes, then the face name. The
    // negative height goes through uint32_t and keeps its low 16 bits.
    for (int v : {-40, 0, 0, 0, 700}) Put16(font, static_cast<uint32_t>(v));
    for (int i = 0; i < 8; ++i) font.push_back(0);
    font.insert(font.end(), face.begin(), face.end());
    w.Add(0x02FB, {}, font).Select(0);
    w.Add(0x0102, {1});  // transparent background
    // The length comes first, then both letters packed into one word with the first in the low
    // byte, then the position.
    w.Add(0x0521, {2, 'H' | 'H' << 8, 10, 10});
    const Picture p = Wmf(w.Placeable(0, 0, 200, 100, 96));
    EXPECT_GT(DarkPixels(p, 10, 10, 90, 60), 100);
    EXPECT_EQ(DarkPixels(p, 0, 60, 200, 100), 0);
    EXPECT_EQ(DarkPixels(p, 100, 0, 200, 100), 0);
}

TEST(MetafileWmf, ExtTextOutOpaqueRectangleAndAlignment) {
    WmfWriter w;
    Bytes font;
    for (int v : {-30, 0, 0, 0, 400}) Put16(font, static_cast<uint32_t>(v));
    // No face name follows here, so the record ends with its fixed part and must still give a
    // usable font.
    for (int i = 0; i < 8; ++i) font.push_back(0);
    w.Add(0x02FB, {}, font).Select(0);
    w.Add(0x0201, {kBlue & 0xFFFF, kBlue >> 16});  // background colour
    w.Add(0x012E, {6 | 24});                       // centred on its baseline
    // y, x, length, ETO_OPAQUE, rectangle, "I", padded, one advance
    w.Add(0x0A32, {60, 100, 1, 2, 80, 20, 120, 80, 'I', 10});
    const Picture p = Wmf(w.Placeable(0, 0, 200, 100, 96));
    // Just inside the corner at (80, 20) and well away from the letter near x 100, so only the
    // background colour can show here.
    EXPECT_TRUE(Is(p, 82, 22, 0, 0, 255));  // inside the opaque rectangle
    EXPECT_TRUE(Clear(p, 130, 50));
    EXPECT_GT(DarkPixels(p, 90, 30, 110, 61), 20);  // the letter stands on y 60 around x 100
}

TEST(MetafileWmf, OurOwnOutputReadsBackExactly) {
    // A width of 37 fills no row evenly in any of these formats: DIB rows are padded to 4 bytes,
    // so 111 bytes become 112, 37 become 40 and 5 become 8. A wrong stride would shear the
    // picture.
    for (PixelFormat format : {PixelFormat::Bgr24, PixelFormat::Pal8, PixelFormat::Bw1}) {
        SCOPED_TRACE(static_cast<int>(format));
        const Picture src = PictureOf(Pattern(format, 37, 23));
        const Bytes b = WriteWith(WriteWmf, src);
        const Picture back = Wmf(b);
        ASSERT_EQ(back.bitmap.width(), 37);
        ASSERT_EQ(back.bitmap.height(), 23);
        // The bitmap covers the whole picture, so unlike the empty drawing above it comes back
        // without an alpha plane.
        EXPECT_FALSE(back.bitmap.hasAlpha());
        EXPECT_EQ(MaxDifference(ToRgba(back.bitmap), ToRgba(src.bitmap)), 0);
    }
}

TEST(MetafileEmf, FrameSizeShapesBitmapsAndPaths) {
    {
        SCOPED_TRACE("rectangle, stock pen");
        EmfWriter e;
        // EMF objects carry the index they are created with, here 1, instead of taking a free
        // slot. The high bit marks a stock object, which needs no creation.
        e.SolidBrush(1, kRed).Select(1).Select(0x80000008u).Rectangle(20, 20, 60, 60);
        // The frame is in hundredths of a millimetre: 2646 * 96 / 2540 is 100 pixels.
        const Bytes b = e.Build(0, 0, 2646, 2646);
        uint32_t wd = 0, ht = 0;
        ASSERT_EQ(ReadEmfHeader(b.data(), b.size(), wd, ht), nullptr);
        EXPECT_EQ(wd, 100u);
        EXPECT_EQ(ht, 100u);
        const Picture p = Emf(b);
        EXPECT_TRUE(Is(p, 40, 40, 255, 0, 0));
        EXPECT_TRUE(Clear(p, 10, 10));
        EXPECT_TRUE(Clear(p, 70, 40));
    }
    {
        SCOPED_TRACE("a frame that starts away from the origin");
        EmfWriter e;
        e.SolidBrush(1, kRed).Select(1).Select(0x80000008u).Rectangle(100, 100, 140, 140);
        // The frame's corner becomes the picture's origin, so the rectangle from 100 to 140
        // appears at 0 to 40.
        const Picture p = Emf(e.Build(2646, 2646, 5292, 5292));  // device pixels 100..200
        EXPECT_TRUE(Is(p, 20, 20, 255, 0, 0));
        EXPECT_TRUE(Clear(p, 60, 60));
    }
    {
        SCOPED_TRACE("stretched top-down DIB");
        const Bytes dib = Dib24(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}, true);
        // Offsets count from the start of the record: 8 bytes of type and size plus 18 fields of 4
        // bytes make 80, where the DIB header begins. The pixels follow 40 bytes later; adding a
        // field would move both.
        const uint32_t info = 40, bits = static_cast<uint32_t>(dib.size() - 40);
        EmfWriter e;
        // bounds, dest x y, src x y w h, offBmi cbBmi offBits cbBits, usage, rop, dest w h
        e.Add(81, {0, 0, 0, 0, 10, 10, 0, 0, 2, 2, 80, info, 80 + info, bits, 0, 0xCC0020, 80, 80},
              dib);
        const Picture p = Emf(e.Build(0, 0, 2646, 2646));
        EXPECT_TRUE(Is(p, 30, 30, 255, 0, 0));
        EXPECT_TRUE(Is(p, 70, 30, 0, 255, 0));
        EXPECT_TRUE(Is(p, 30, 70, 0, 0, 255));
        EXPECT_TRUE(Is(p, 70, 70, 255, 255, 255));
    }
    {
        SCOPED_TRACE("path filled");
        EmfWriter e;
        e.SolidBrush(1, kBlue).Select(1).Select(0x80000008u);
        // Between opening and closing the path the polygon is collected, not painted; the record
        // after the close fills it with the current brush.
        e.Add(59, {});
        e.Add(3, {0, 0, 0, 0, 3, 50, 10, 90, 90, 10, 90});
        e.Add(60, {});
        e.Add(62, {0, 0, 0, 0});
        const Picture p = Emf(e.Build(0, 0, 2646, 2646));
        EXPECT_TRUE(Is(p, 50, 60, 0, 0, 255));
        EXPECT_TRUE(Clear(p, 40, 12));
    }
    {
        SCOPED_TRACE("metric mapping: tenths of a millimetre, y up");
        EmfWriter e;
        e.SolidBrush(1, kRed).Select(1).Select(0x80000008u);
        e.Add(17, {2});                   // MM_LOMETRIC
        // 5.3 mm * 96 / 25.4 is 20 pixels and 15.9 mm is 60. The y values are negative because y
        // grows upwards from the top edge.
        e.Rectangle(53, -53, 159, -159);  // 20..60 pixels
        const Picture p = Emf(e.Build(0, 0, 2646, 2646));
        EXPECT_TRUE(Is(p, 40, 40, 255, 0, 0));
        EXPECT_TRUE(Clear(p, 10, 10));
        EXPECT_TRUE(Clear(p, 70, 70));
    }
}

TEST(MetafileEmf, ExtTextOutWide) {
    EmfWriter e;
    Bytes lf;
    for (int32_t v : {-40, 0, 0, 0, 700}) Put32(lf, static_cast<uint32_t>(v));
    for (int i = 0; i < 8; ++i) lf.push_back(0);
    const Bytes face = Utf16("Arial");
    lf.insert(lf.end(), face.begin(), face.end());
    // The face name is a fixed field of 32 UTF-16 units, 64 bytes, after 28 bytes of numbers, so a
    // short name is padded with zeros.
    lf.resize(28 + 64, 0);
    e.Add(82, {1}, lf).Select(1);
    e.Add(18, {1});
    // Appended behind 8 bytes of type and size and 17 fields of 4 bytes, hence the text offset of
    // 76 below.
    const Bytes text = Utf16("HH");
    // bounds, graphics mode, scales, ref x y, chars, offString, options, rect, offDx
    e.Add(84, {0, 0, 0, 0, 1, 0, 0, 10, 10, 2, 76, 0, 0, 0, 0, 0, 0}, text);
    const Picture p = Emf(e.Build(0, 0, 5292, 2646));
    ASSERT_EQ(p.bitmap.width(), 200);
    EXPECT_GT(DarkPixels(p, 10, 10, 90, 60), 100);
    EXPECT_EQ(DarkPixels(p, 0, 60, 200, 100), 0);
}

// Hostile files: each ends in a status quickly, never a crash or a hang.
TEST(Metafile, HostileFilesEndInAStatus) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool emf;
        // Not every odd file is refused: a bad object index, unbalanced saves or sheer length must
        // still give a picture.
        bool ok;
    };
    std::vector<Case> cases;
    {
        WmfWriter w;
        // A reader that steps on by the stated size would stay at this record for good.
        w.Raw(0, 0x041B, {0, 0, 0, 0, 0, 0, 0, 0});
        cases.push_back({"record of size 0", w.Placeable(0, 0, 10, 10, 96), false, false});
    }
    {
        WmfWriter w;
        w.Raw(60000, 0x041B, {0, 0, 0, 0, 0, 0, 0, 0});
        cases.push_back({"record past the end", w.Placeable(0, 0, 10, 10, 96), false, false});
    }
    {
        WmfWriter w;
        // Only two points follow the count, so it has to be checked against the record's length.
        w.Add(0x0324, {65535, 1, 2, 3, 4});
        cases.push_back({"polygon of 65535 points", w.Placeable(0, 0, 10, 10, 96), false, false});
    }
    {
        WmfWriter w;
        // No object has been created, so 999 names nothing; the records are passed over and the
        // reading goes on.
        w.Select(999).Add(0x01F0, {999}).Rectangle(0, 0, 5, 5);
        cases.push_back(
            {"object index outside the table", w.Placeable(0, 0, 10, 10, 96), false, true});
    }
    {
        Bytes dib;
        // A 40-byte header promising 30000 rows of 90000 bytes, 2.7 billion in all, with no pixel
        // behind it.
        Put32(dib, 40);
        Put32(dib, 30000);
        Put32(dib, 30000);
        Put16(dib, 1);
        Put16(dib, 24);
        for (int i = 0; i < 6; ++i) Put32(dib, 0);
        WmfWriter w;
        w.Add(0x0F43, {0x0020, 0x00CC, 0, 30000, 30000, 0, 0, 10, 10, 0, 0}, dib);
        cases.push_back(
            {"DIB of 30000x30000 without data", w.Placeable(0, 0, 10, 10, 96), false, false});
    }
    {
        WmfWriter w;
        // At one unit to the inch each side would be 32767 * 96, over three million pixels.
        cases.push_back(
            {"bounding box too large", w.Placeable(0, 0, 32767, 32767, 1), false, false});
    }
    {
        WmfWriter w;
        for (int i = 0; i < 5000; ++i) w.Add(0x001E, {});
        cases.push_back({"SaveDC without end", w.Placeable(0, 0, 10, 10, 96), false, true});
    }
    {
        WmfWriter w;
        for (int i = 0; i < 1000000; ++i) w.Add(0x0102, {1});
        cases.push_back({"a million tiny records", w.Placeable(0, 0, 10, 10, 96), false, true});
    }
    {
        EmfWriter e;
        // The frame works out at about 75 million pixels a side, so the size must be refused
        // before a bitmap is allocated.
        cases.push_back(
            {"frame of 2 000 000 000", e.Build(0, 0, 2000000000, 2000000000), true, false});
    }
    {
        EmfWriter e;
        e.Raw({43, 0, 0, 0, 0, 0, 0, 0});  // size 0
        cases.push_back({"EMF record of size 0", e.Build(0, 0, 265, 265), true, false});
    }
    {
        EmfWriter e;
        e.Add(3, {0, 0, 0, 0, 65535, 1, 1});
        cases.push_back({"EMF polygon of 65535 points", e.Build(0, 0, 265, 265), true, false});
    }
    {
        EmfWriter e;
        // The record is 80 bytes long, so both the header offset 5000 and the pixel offset 9000
        // point past its end.
        e.Add(81, {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 5000, 40, 9000, 12, 0, 0xCC0020, 8, 8});
        cases.push_back(
            {"bitmap offsets outside the record", e.Build(0, 0, 265, 265), true, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture p;
        const auto start = std::chrono::steady_clock::now();
        const Status s = c.emf ? ReadEmf(c.bytes.data(), c.bytes.size(), p)
                               : ReadWmf(c.bytes.data(), c.bytes.size(), p);
        EXPECT_EQ(s.ok, c.ok) << s.message;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
}

TEST(Metafile, DamagedCopiesEndInAStatus) {
    WmfWriter w = RedNoPen();
    // Several kinds of record go into one file so that the damage reaches more than one parser;
    // the shapes also extend past the 10 by 10 picture.
    w.Add(0x0418, {90, 90, 10, 10}).Add(0x0324, {3, 50, 10, 90, 90, 10, 90});
    w.Add(0x0F43, {0x0020, 0x00CC, 0, 2, 2, 0, 0, 8, 8, 1, 1},
          Dib24(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}));
    ExpectMutationsEndInAStatus(w.Placeable(0, 0, 10, 10, 96), ReadWmf);
    EmfWriter e;
    e.SolidBrush(1, kRed).Select(1).Rectangle(1, 1, 8, 8).Add(42, {2, 2, 9, 9});
    ExpectMutationsEndInAStatus(e.Build(0, 0, 265, 265), ReadEmf);
}

}  // namespace
}  // namespace dorvane::imaging::codecs

namespace dorvane::imaging::codecs {
namespace {

// The size the memory budget reads from the header is the size drawn.
TEST(Metafile, HeaderSizeIsTheDrawnSize) {
    ScratchDir dir;
    testing::WmfWriter placeable, bare;
    placeable.Rectangle(0, 0, 5, 5);
    bare.Add(0x020C, {30, 70}).Rectangle(0, 0, 5, 5);
    testing::EmfWriter emf;
    emf.Rectangle(0, 0, 5, 5);
    // Expected sizes are 192 by 96 from the box, 70 by 30 from the window extent and 200 by 100
    // from the frame. Width and height differ in each, so a swap would show.
    const struct {
        const char* name;
        Bytes bytes;
        ReadFn read;
    } cases[] = {{"p.wmf", placeable.Placeable(0, 0, 2880, 1440, 1440), ReadWmf},
                 {"b.wmf", bare.Bare(), ReadWmf},
                 {"e.emf", emf.Build(0, 0, 5292, 2646), ReadEmf}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir / c.name, c.bytes);
        // Probe gets its size from the file on disk and the reader below from the same bytes in
        // memory, so the two results can be compared.
        const auto size = Probe(dir / c.name);
        ASSERT_TRUE(size);
        Picture p;
        ASSERT_TRUE(c.read(c.bytes.data(), c.bytes.size(), p));
        EXPECT_EQ(size->width, static_cast<uint32_t>(p.bitmap.width()));
        EXPECT_EQ(size->height, static_cast<uint32_t>(p.bitmap.height()));
    }
}

}  // namespace
}  // namespace dorvane::imaging::codecs
