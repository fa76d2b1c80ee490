// EXIF blocks that once crashed or hung the watermark's EXIF values or the
// orientation (kept by scripts/fuzz-ci in crashers/): each must now read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "imaging/photo.h"
#include "picture/text_watermark.h"

namespace dorvane::picture {
namespace {

TEST(ExifCrashers, EveryOnceCrashingBlockReads) {
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(DORVANE_EXIF_CRASHERS)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> block((std::istreambuf_iterator<char>(in)), {});
        ReadExifValues(block);
        const int orientation = imaging::ExifOrientation(block);
        EXPECT_GE(orientation, 0);
        EXPECT_LE(orientation, 8);
        imaging::SetExifOrientation(block, 1);
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace dorvane::picture
