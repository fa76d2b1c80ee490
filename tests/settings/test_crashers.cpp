// Configuration files that once crashed or hung the reader (kept by
// scripts/fuzz-ci in crashers/): each must now read as some settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "settings/settings.h"

namespace dorvane::settings {
namespace {

namespace fs = std::filesystem;

TEST(SettingsCrashers, EveryOnceCrashingFileReads) {
    const fs::path folder =
        fs::temp_directory_path() / ("dorvane-crashers-" + std::to_string(::getpid()));
    fs::create_directories(folder / "Data");
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(DORVANE_SETTINGS_CRASHERS)) {
        SCOPED_TRACE(entry.path().string());
        fs::copy_file(entry.path(), folder / "Data" / "c.set",
                      fs::copy_options::overwrite_existing);
        Settings s;
        EXPECT_EQ(ReadSettings(folder.string() + "/", "c.set", s), ReadResult::Loaded);
        ++seen;
    }
    fs::remove_all(folder);
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace dorvane::settings
