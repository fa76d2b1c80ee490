/*
 * Builds small WBMP files in memory and checks what ReadWbmp makes of them. One test compares the
 * decoded size and every pixel with the file's own bits, one runs files produced by ImageMagick,
 * and one expects a failed status for damaged headers and wrong lengths. Wbmp supplies the bytes
 * of the hand-made files.
 */
#include <gtest/gtest.h>

#include "own_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

// Type 0, no extension headers, width and height as multi-byte integers.
Bytes Wbmp(Bytes widthBytes, Bytes heightBytes, std::size_t rows, std::size_t rowBytes) {
    Bytes b = {0, 0};
    b.insert(b.end(), widthBytes.begin(), widthBytes.end());
    b.insert(b.end(), heightBytes.begin(), heightBytes.end());
    // The cast keeps the low byte, so the data runs 0, 37, 74 and wraps at i = 7, where 259
    // becomes 3.
    for (std::size_t i = 0; i < rows * rowBytes; ++i) b.push_back(static_cast<uint8_t>(i * 37));
    return b;
}

TEST(Wbmp, MultiByteSizesAndBitsDecode) {
    // 200 = 0x81 0x48; 3 = 0x03.
    const Bytes file = Wbmp({0x81, 0x48}, {0x03}, 3, 25);
    Picture p;
    const Status st = ReadWbmp(file.data(), file.size(), p);
    ASSERT_TRUE(st.ok) << st.message;
    ASSERT_EQ(p.bitmap.format(), PixelFormat::Bw1);
    EXPECT_EQ(p.bitmap.width(), 200);
    EXPECT_EQ(p.bitmap.height(), 3);
    const Bytes rgba = ToRgba(p.bitmap);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 200; ++x) {
            // The header takes 5 bytes here. Pixel (10, 1) lies in byte 5 + 25 + 1 = 31, at bit 7
            // - 2 = 5.
            const uint8_t byte = file[5 + y * 25 + x / 8];
            const uint8_t want = (byte >> (7 - x % 8)) & 1 ? 255 : 0;  // 1 is white
            ASSERT_EQ(rgba[4 * (y * 200 + x)], want) << x << "," << y;
        }
}

TEST(Wbmp, ImageMagickFilesDecodeAsImageMagickSeesThem) {
    SKIP_WITHOUT_MAGICK(convert);
    ExpectMagickVariantsDecode(convert, "wbmp", ReadWbmp, {{"bilevel", ""}});
}

TEST(Wbmp, OnlyAHeaderThatAccountsForTheWholeFileIsTrusted) {
    ExpectMutationsEndInAStatus(Wbmp({10}, {4}, 4, 2), ReadWbmp);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Bytes extra = Wbmp({10}, {4}, 4, 2);
    extra.push_back(0);
    Bytes shortData = Wbmp({10}, {4}, 4, 2);
    shortData.pop_back();
    Bytes type1 = Wbmp({10}, {4}, 4, 2);
    type1[0] = 1;
    // Ten pixels need 2 bytes a row, so the intact file is 4 + 4 * 2 = 12 bytes. The huge side is
    // 16384 + 28 * 128 + 32 = 20000.
    const Case cases[] = {
        {"one byte too many", extra},
        {"one byte short", shortData},
        {"another type", type1},
        {"huge size, no data", Wbmp({0x81, 0x9C, 0x20}, {0x81, 0x9C, 0x20}, 0, 0)},
        {"endless integer", Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"zero width", Wbmp({0}, {4}, 4, 1)},
    };
    for (const Case& c : cases) {
        Picture p;
        EXPECT_FALSE(ReadWbmp(c.bytes.data(), c.bytes.size(), p)) << c.name;
    }
}

}  // namespace
}  // namespace dorvane::imaging::codecs
