// How our JPEG files are coded: Huffman tables made for each picture, and
// progressive scans when asked, neither of which changes a pixel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "codec_test_util.h"
#include "imaging/codecs/codec.h"
#include "imaging/imaging.h"

namespace dorvane::imaging::codecs {
namespace {

namespace fs = std::filesystem;

// Whether the frame header is the one of a progressive (SOF2) or a
// sequential Huffman file (SOF0/SOF1).
bool HasMarker(const Bytes& b, uint8_t marker) {
    for (std::size_t i = 0; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == marker) return true;
    return false;
}

bool SamePixels(const Bitmap& a, const Bitmap& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.format() != b.format())
        return false;
    for (int y = 0; y < a.height(); ++y)
        if (!std::equal(a.row(y), a.row(y) + a.width() * 3, b.row(y))) return false;
    return true;
}

TEST(JpegScans, ProgressiveAndOptimisedCodingKeepEveryPixel) {
    Picture photo;
    ASSERT_TRUE(Load(std::string(DORVANE_SAMPLES) + "/dandelions.jpg", photo));
    photo.metadata.Clear();
    photo.params.Reset();
    photo.params.jpegQuality = 80;
    const Bytes sequential = WriteWith(WriteJpeg, photo);
    photo.params.jpegProgressive = true;
    const Bytes progressive = WriteWith(WriteJpeg, photo);
    EXPECT_TRUE(HasMarker(sequential, 0xC0) || HasMarker(sequential, 0xC1));
    EXPECT_FALSE(HasMarker(sequential, 0xC2));
    EXPECT_TRUE(HasMarker(progressive, 0xC2));

    Picture a, b;
    ASSERT_TRUE(ReadJpeg(sequential.data(), sequential.size(), a));
    ASSERT_TRUE(ReadJpeg(progressive.data(), progressive.size(), b));
    EXPECT_TRUE(SamePixels(a.bitmap, b.bitmap));
    EXPECT_FALSE(a.params.jpegProgressive);
    EXPECT_TRUE(b.params.jpegProgressive);  // so KeepQuality keeps it
    EXPECT_EQ(b.params.jpegQuality, 80);

    // libjpeg's standard tables (cjpeg without -optimize) on the same pixels
    // at the same quality: the same picture in a larger file.
    if (std::system("command -v cjpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs cjpeg";
    const fs::path dir =
        fs::temp_directory_path() / ("dorvane-scans-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    photo.params.Reset();
    ASSERT_TRUE(a.bitmap.CloneTo(photo.bitmap));
    ASSERT_TRUE(Save(photo, (dir / "p.tif").string()));
    const std::string tif = (dir / "p.tif").string(), ppm = (dir / "p.ppm").string();
    ASSERT_EQ(std::system(("convert " + tif + " " + ppm + " && cjpeg -quality 80 -outfile " +
                           (dir / "std.jpg").string() + " " + ppm)
                              .c_str()),
              0);
    std::ifstream in(dir / "std.jpg", std::ios::binary);
    const Bytes standard(std::istreambuf_iterator<char>(in), {});
    fs::remove_all(dir);
    photo.params.jpegQuality = 80;
    const Bytes ours = WriteWith(WriteJpeg, photo);
    Picture s, o;
    ASSERT_TRUE(ReadJpeg(standard.data(), standard.size(), s));
    ASSERT_TRUE(ReadJpeg(ours.data(), ours.size(), o));
    EXPECT_TRUE(SamePixels(s.bitmap, o.bitmap));
    EXPECT_LT(ours.size(), standard.size());
    std::printf("standard tables %zu bytes, optimised %zu (%.1f %% smaller)\n", standard.size(),
                ours.size(), 100.0 * (1.0 - double(ours.size()) / double(standard.size())));
}

}  // namespace
}  // namespace dorvane::imaging::codecs
