// The pipeline fuzz target's cases (fuzz/pipeline_case.h): inputs it once
// failed on (kept by scripts/fuzz-ci in pipeline-crashers/) and a few made
// here from real pictures and settings, each taken through the whole road.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pipeline_case.h"

namespace dorvane::driver {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector and no error, so a caller that needs the
// bytes has to check for that.
std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Lays out one input: a byte for the extension, the settings' length in two bytes with the low one
// first, the settings, then the picture. "OutputFormat=2\n" has 15 characters, so its length bytes
// are 15 and 0. The length must fit in 16 bits.
std::vector<uint8_t> Case(char extension, const std::string& settings,
                          const std::vector<uint8_t>& picture) {
    std::string c = {extension, static_cast<char>(settings.size() & 0xFF),
                     static_cast<char>(settings.size() >> 8)};
    c += settings;
    c.append(picture.begin(), picture.end());
    return {c.begin(), c.end()};
}

TEST(PipelineFuzzCases, EveryCaseEndsWithoutACrash) {
    // The process id keeps test processes running at the same time out of each other's folders.
    const fs::path folder =
        fs::temp_directory_path() / ("dorvane-pipeline-" + std::to_string(::getpid()));
    fs::create_directories(folder / "in");
    fs::create_directories(folder / "out");
    std::vector<std::vector<uint8_t>> cases;
    const std::vector<uint8_t> jpeg = ReadAll(DORVANE_E2E_DATA "/photo.jpg");
    const std::vector<uint8_t> png = ReadAll(DORVANE_E2E_DATA "/photo.png");
    ASSERT_FALSE(jpeg.empty());
    ASSERT_FALSE(png.empty());
    // Order matters here: the check in the loop expects exactly the first four cases to be
    // processed, so a new sound picture must go before the cut one and raise that bound.
    cases.push_back(Case(0, "", jpeg));
    cases.push_back(
        Case(1, "RsMode=0\nRsWidth=50\nRsHeight=30\nOutputFormat=5\nPCXColor=1\n", png));
    cases.push_back(
        Case(1, "Filter=13\nRsWidth=300\nRsHeight=20\nOutputFormat=1\nBmpColor=1\n", png));
    cases.push_back(Case(0, "WmAngle=-3600\nFontStyle=15\nOutputFormat=6\nTGAColor=1\n", jpeg));
    cases.push_back(Case(2, "OutputFormat=2\n", {jpeg.begin(), jpeg.begin() + jpeg.size() / 2}));
    // The folder may be absent. Its files are added as they are, already in the layout Case
    // builds, and with indexes from 5 up they are expected to be refused.
    if (fs::is_directory(DORVANE_PIPELINE_CRASHERS))
        for (const auto& entry : fs::directory_iterator(DORVANE_PIPELINE_CRASHERS))
            cases.push_back(ReadAll(entry.path()));
    effects::FontCache fonts;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const bool processed = fuzzing::RunPipelineCase(cases[i].data(), cases[i].size(),
                                                        folder.string() + "/", fonts);
        // The sound pictures are processed; the one cut in half is refused.
        EXPECT_EQ(processed, i < 4) << "case " << i;
        // Holds for the processed pictures too: no output may remain once the call has returned.
        EXPECT_TRUE(fs::is_empty(folder / "out"));
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace dorvane::driver
