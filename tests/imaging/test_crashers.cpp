// Files that once crashed, hung or exhausted a reader (kept by scripts/fuzz-ci
// in crashers/): each must now end in a status, through the loader and
// through every reader of the table directly, as the fuzz targets call them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/imaging.h"

namespace dorvane::imaging {
namespace {

TEST(Crashers, EveryOnceCrashingFileLoadsOrFailsCleanly) {
    int seen = 0;
    std::size_t count = 0;
    const codecs::CodecEntry* table = codecs::CodecTable(count);
    for (const auto& entry : std::filesystem::directory_iterator(DORVANE_CRASHERS)) {
        SCOPED_TRACE(entry.path().string());
        Picture picture;
        if (!Load(entry.path().string(), picture)) {
            EXPECT_TRUE(picture.bitmap.empty());
        }

        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        for (std::size_t i = 0; i < count; ++i) {
            if (!table[i].read) continue;
            if (table[i].sniff) table[i].sniff(bytes.data(), bytes.size());
            Picture direct;
            if (table[i].read(bytes.data(), bytes.size(), direct) && !direct.bitmap.empty()) {
                EXPECT_LE(uint64_t(direct.bitmap.width()) * direct.bitmap.height(), kMaxPixels);
            }
        }
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace dorvane::imaging
