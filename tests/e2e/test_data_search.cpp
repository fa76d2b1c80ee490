// Where presets and the default watermark image are found: Data/ beside the
// program first, then the XDG configuration folder, then each XDG data
// folder; and what --version prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>

#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

bool Contains(const RunResult& r, const std::string& line) {
    return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
}

bool AnyStartsWith(const RunResult& r, const std::string& prefix) {
    return std::any_of(r.lines.begin(), r.lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
}

// The folders a file can be put in, below the sandbox root; a name with ".."
// puts it where that name leads from there. "home" is $HOME/.config/dorvane,
// searched when XDG_CONFIG_HOME is unset or relative.
const std::map<std::string, std::string> kPlaces = {
    {"beside", "bin/Data"},      {"config", "xdg/config/dorvane"}, {"home", "home/.config/dorvane"},
    {"data1", "xdg/d1/dorvane"}, {"data2", "xdg/d2/dorvane"},
};

Sandbox::Environment SearchEnvironment(const Sandbox& box, std::optional<std::string> configHome) {
    const std::string root = box.root().string();
    return {{"HOME", root + "/home"},
            {"XDG_CONFIG_HOME", configHome},
            {"XDG_DATA_DIRS", root + "/xdg/d1:" + root + "/xdg/d2"}};
}

struct SearchCase {
    const char* label;
    std::optional<std::string> name;  // the -s value; none: no -s, demo.set
    std::vector<std::string> places;  // where a file of that name is put
    std::string configHome;           // "ABS" for the sandbox folder, "UNSET", or as given
    std::string expected;             // the place whose file is loaded; "" none
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.label; }

class SearchOrder : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchOrder, FirstFolderHoldingTheFileWins) {
    const SearchCase& c = GetParam();
    Sandbox box;
    const std::string file = c.name.value_or("demo.set");
    for (const std::string& place : c.places) {
        // Each copy names its output after its folder, so the output shows
        // which one was read.
        box.WriteFile(
            kPlaces.at(place) + "/" + file,
            "[Setup]\nResizeChecked=0\nOutputFormat=2\nRenameChecked=1\nRnMask=" + place + "\n");
    }
    const fs::path source = box.CopyFixture("photo.png", "in/photo.png");
    const std::string out = box.Folder("out").string();

    std::optional<std::string> configHome = c.configHome;
    if (c.configHome == "ABS") configHome = (box.root() / "xdg/config").string();
    if (c.configHome == "UNSET") configHome.reset();

    std::vector<std::string> args = {"-i", box.root().string() + "/in/*.*", "-o", out};
    if (c.name) args.insert(args.begin(), {"-s", *c.name});
    const RunResult r = box.Run(args, SearchEnvironment(box, configHome));

    if (c.expected.empty()) {
        EXPECT_TRUE(Contains(r, "Configuration file: " + file + " does not exist!")) << r.output;
        EXPECT_EQ(r.status, 2) << r.output;
        return;
    }
    EXPECT_TRUE(Contains(r, "Loading settings: " + file)) << r.output;
    EXPECT_TRUE(Contains(r, PictureLine(source.string(), out + "/" + c.expected + ".png\tOK!")))
        << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Places, SearchOrder,
    ::testing::Values(
        SearchCase{
            "BesideTheProgramFirst", "x.set", {"beside", "config", "data1"}, "ABS", "beside"},
        SearchCase{"ConfigBeforeData", "x.set", {"config", "data1", "data2"}, "ABS", "config"},
        SearchCase{"HomeConfigWhenUnset", "x.set", {"home", "data1"}, "UNSET", "home"},
        SearchCase{"HomeConfigWhenRelative", "x.set", {"home", "data1"}, "xdg/config", "home"},
        SearchCase{"FirstDataFolder", "x.set", {"data1", "data2"}, "ABS", "data1"},
        SearchCase{"SecondDataFolder", "x.set", {"data2"}, "ABS", "data2"},
        SearchCase{"NowhereIsMissing", "x.set", {}, "ABS", ""},
        SearchCase{"SubFolderName", "sub/x.set", {"data2"}, "ABS", "data2"},
        SearchCase{"DotDotBesideAsToday", "../x.set", {"beside"}, "ABS", "beside"},
        SearchCase{"DotDotNotOutOfXdg", "../x.set", {"config"}, "ABS", ""},
        SearchCase{"AbsoluteNotInXdg", "/x.set", {"config"}, "ABS", ""},
        SearchCase{"DefaultDemoSet", std::nullopt, {"data1"}, "ABS", "data1"},
        SearchCase{"DefaultDemoSetBeside", std::nullopt, {"beside", "config"}, "ABS", "beside"}),
    [](const auto& info) { return std::string(info.param.label); });

struct WatermarkCase {
    const char* label;
    std::string place;     // where dontcopy.png is put; "" nowhere
    std::string fixture;   // what it holds
    std::string expected;  // the line about it, with PLACE for its folder; "" none
};

void PrintTo(const WatermarkCase& c, std::ostream* os) { *os << c.label; }

class DefaultWatermark : public ::testing::TestWithParam<WatermarkCase> {};

TEST_P(DefaultWatermark, FollowsTheSameSearch) {
    const WatermarkCase& c = GetParam();
    Sandbox box;
    box.WriteSettings("w.set", "WatermarkChecked=1\nWmType=1\n");
    if (!c.place.empty()) box.CopyFixture(c.fixture, kPlaces.at(c.place) + "/dontcopy.png");
    box.CopyFixture("photo.png", "in/photo.png");
    const RunResult r = box.Run(
        {"-s", "w.set", "-i", box.root().string() + "/in/*.*", "-o", box.Folder("out").string()},
        SearchEnvironment(box, (box.root() / "xdg/config").string()));
    if (c.expected.empty()) {
        EXPECT_FALSE(AnyStartsWith(r, "Image watermark file: ")) << r.output;
    } else {
        const std::string folder =
            (box.root() / kPlaces.at(c.place.empty() ? "beside" : c.place)).string();
        EXPECT_TRUE(Contains(r, std::regex_replace(c.expected, std::regex("PLACE"), folder)))
            << r.output;
    }
    EXPECT_EQ(r.status, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Places, DefaultWatermark,
    ::testing::Values(WatermarkCase{"NowhereNamesTheDataPath", "", "",
                                    "Image watermark file: PLACE/dontcopy.png does not exist!"},
                      WatermarkCase{"FoundInXdgConfig", "config", "photo.png", ""},
                      WatermarkCase{"FoundInXdgDataIsTheOneRead", "data2", "garbage.jpg",
                                    "Image watermark file: PLACE/dontcopy.png cannot be read!"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Version, ProgramAndLibraryVersionsWithoutBanner) {
    Sandbox box;
    const RunResult r = box.Run({"--version"});
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], "DorvaneCmd 1.3.3");
    for (const char* library :
         {"libjpeg-turbo", "libpng", "zlib", "FreeType", "HarfBuzz", "fontconfig"}) {
        const std::regex line(std::string(library) + " [0-9]+\\.[0-9]+(\\.[0-9]+)?.*");
        EXPECT_TRUE(std::any_of(r.lines.begin(), r.lines.end(),
                                [&](const std::string& l) { return std::regex_match(l, line); }))
            << library << "\n"
            << r.output;
    }
}

TEST(Version, AnywhereButAloneIsAnIgnoredArgument) {
    Sandbox box;
    const RunResult r = box.Run({"--version", "-x"});
    EXPECT_EQ(r.status, 2);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], "Dorvane Command Line [Version 1.3.3]");
    EXPECT_TRUE(Contains(r, "Incorrect command-line parameters!")) << r.output;
}

}  // namespace
}  // namespace dorvane::e2e
