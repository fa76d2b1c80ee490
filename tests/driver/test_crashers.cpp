// Rename inputs that once crashed or hung the mask (kept by scripts/fuzz-ci
// in crashers/, laid out as fuzz/fuzz_rename.cpp reads them: mask, NUL, file
// name, NUL, four bytes of counter): each must now give a name.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "driver/naming.h"

namespace dorvane::driver {
namespace {

TEST(RenameCrashers, EveryOnceCrashingMaskGivesAName) {
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(DORVANE_RENAME_CRASHERS)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), {});
        const std::size_t cut = all.find('\0');
        const std::string mask = all.substr(0, cut);
        const std::string rest = cut == std::string::npos ? std::string() : all.substr(cut + 1);
        const std::size_t cut2 = rest.find('\0');
        const std::string name = rest.substr(0, cut2);
        int32_t counter = 1;
        if (cut2 != std::string::npos && rest.size() - cut2 - 1 >= sizeof counter)
            std::memcpy(&counter, rest.data() + cut2 + 1, sizeof counter);
        const auto clock = [] { return platform::DateTime{2024, 2, 29, 23, 59, 58}; };
        ApplyRenameMask(mask, name, counter, clock);
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace dorvane::driver
