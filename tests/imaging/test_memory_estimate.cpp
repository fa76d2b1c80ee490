// The memory a batch admits a picture with, for what is to become of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "imaging/imaging.h"
#include "imaging/memory_share.h"

namespace dorvane::imaging {
namespace {

namespace fs = std::filesystem;

// Checks the memory figure that EstimateLoadCost gives for a file together with the work planned
// for it. One 320 by 240 picture is saved as JPEG, PNG and TIFF, because the expected figures
// build on the sizes those files really have on disk. A table then pairs each file with a
// PictureWork and a formula, and one loop compares the two.
TEST(MemoryEstimate, FullSizeWorkCountsWhatItHolds) {
    const fs::path dir =
        fs::temp_directory_path() / ("dorvane-estimate-" + std::to_string(random()));
    fs::create_directories(dir);
    Picture p;
    ASSERT_TRUE(p.bitmap.Allocate(320, 240, PixelFormat::Bgr24));
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 3 * 320; ++x) p.bitmap.row(y)[x] = static_cast<uint8_t>(x ^ y);
    const std::string jpeg = (dir / "p.jpg").string(), png = (dir / "p.png").string(),
                      tiff = (dir / "p.tif").string();
    ASSERT_TRUE(Save(p, jpeg));
    ASSERT_TRUE(Save(p, png));
    ASSERT_TRUE(Save(p, tiff));
    const uint64_t pixels = 320 * 240;
    const auto file = [](const std::string& path) { return uint64_t{fs::file_size(path)}; };

    struct Case {
        const char* why;
        std::string path;
        PictureWork work;
        uint64_t expected;
    };
    // With 76800 pixels, 4 bytes a pixel come to 307200. PNG to TIFF thus expects 307200 + 153600
    // = 460800, unless the file itself is over 153600 bytes and the decode becomes the larger
    // side.
    const Case cases[] = {
        {"any other work: the default",
         jpeg,
         {false, FileType::Jpeg, false, false},
         EstimateLoadCost(jpeg)},
        {"JPEG to JPEG streams: the file and the coefficients",
         jpeg,
         {true, FileType::Jpeg, true, false},
         file(jpeg) + 3 * pixels + 320 * 3 * 16 * 4},
        {"JPEG to JPEG without its metadata: the decode, or the picture and coefficients",
         jpeg,
         {true, FileType::Jpeg, false, true},
         std::max(file(jpeg) + 4 * pixels, 4 * pixels + 3 * pixels)},
        {"PNG to PNG: the decode, or the picture and the compressed pieces",
         png,
         {true, FileType::Png, false, false},
         std::max(file(png) + 4 * pixels, 4 * pixels + pixels)},
        {"PNG to TIFF: the decode, or the picture and the file made",
         png,
         {true, FileType::Tiff, false, false},
         std::max(file(png) + 4 * pixels, 4 * pixels + 2 * pixels)},
        {"TIFF to TIFF: the larger of the file and the picture, or the encode",
         tiff,
         {true, FileType::Tiff, false, false},
         std::max(std::max(file(tiff), 4 * pixels), 4 * pixels + 2 * pixels)},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(EstimateLoadCost(k.path, k.work), k.expected) << k.why;
        // Knowing the work may lower the default figure but not raise it; the first case, where
        // both are equal, needs the "or equal".
        EXPECT_LE(EstimateLoadCost(k.path, k.work), EstimateLoadCost(k.path)) << k.why;
    }
    // With an error code, remove_all reports a failed cleanup instead of throwing.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace dorvane::imaging
