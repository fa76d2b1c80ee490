// Files that once crashed a reader: each must now end in a status.
#include <gtest/gtest.h>

#include <filesystem>

#include "imaging/imaging.h"

namespace dorvane::imaging {
namespace {

TEST(Crashers, EveryOnceCrashingFileLoadsOrFailsCleanly) {
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(DORVANE_CRASHERS)) {
        Picture picture;
        Status s = Load(entry.path().string(), picture);
        if (!s) {
            EXPECT_TRUE(picture.bitmap.empty()) << entry.path();
        }
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace dorvane::imaging
