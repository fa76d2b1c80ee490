// Colour depth of BMP output, read back from the written file's header.
#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

// Builds the number from its highest byte down: 18 00 at offset 28 gives 24. At most 4 bytes fit
// the result.
unsigned Le(const std::string& bytes, std::size_t at, int size) {
    unsigned v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

TEST(ColourDepth, BmpColorSetsTheBitsPerPixelOfTheFile) {
    struct Case {
        int bmpColor;
        unsigned bitsPerPixel, maxColours;  // maxColours 0: no palette
        imaging::PixelFormat readBack;
    };
    // Settings 0 and 4 both give 24 bits without a palette. The 4-bit file is read back as Pal8,
    // so only the header check tells it from the 8-bit one.
    for (Case c :
         {Case{1, 1, 2, imaging::PixelFormat::Bw1}, Case{2, 4, 16, imaging::PixelFormat::Pal8},
          Case{3, 8, 256, imaging::PixelFormat::Pal8}, Case{4, 24, 0, imaging::PixelFormat::Bgr24},
          Case{0, 24, 0, imaging::PixelFormat::Bgr24}}) {
        SCOPED_TRACE(c.bmpColor);
        Sandbox box;
        const std::string in = box.Folder("in").string() + "/",
                          out = box.Folder("out").string() + "/";
        box.CopyFixture("photo.jpg", "in/photo.jpg");
        box.WriteSettings("t.set", "KeepDateTime=0\nResizeChecked=0\nOutputFormat=1\nBmpColor=" +
                                       std::to_string(c.bmpColor) + "\n");
        RunResult r = box.Run({"-s", "t.set", "-i", in + "*.jpg", "-o", out});
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string bytes = ReadFile(out + "photo.bmp");
        // File header and info header are 14 + 40 bytes, so the reads at 28 and 46 stay inside.
        ASSERT_GE(bytes.size(), 54u);
        EXPECT_EQ(Le(bytes, 28, 2), c.bitsPerPixel);
        const unsigned colours = Le(bytes, 46, 4);
        EXPECT_LE(colours, c.maxColours);
        // A palette file must state its colour count, at least 2; without a palette both bounds
        // are 0, so the field must be exactly 0.
        EXPECT_GE(colours, c.maxColours ? 2u : 0u);

        imaging::Picture back;
        ASSERT_TRUE(imaging::Load(out + "photo.bmp", back));
        EXPECT_EQ(back.bitmap.format(), c.readBack);
        EXPECT_EQ(back.bitmap.width(), 120);
    }
}

}  // namespace
}  // namespace dorvane::e2e
