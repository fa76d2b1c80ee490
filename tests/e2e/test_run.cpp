// The run as a user sees it: banner, usage, early endings, the listing.
#include <gtest/gtest.h>

#include <algorithm>

#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

// Each test starts the program in its own Sandbox, then checks the captured console lines and
// mostly the exit status too. Runs that end before any file is listed are compared whole, line by
// line, so an extra, missing or reordered line fails. Runs that list files are searched for single
// lines, because those lines carry the sandbox's path. The expected statuses are 0 for bare usage
// or nothing to process, 1 when a listed file is not supported, and 2 for wrong parameters or
// paths.
const std::vector<std::string> kBanner = {
    "Dorvane Command Line [Version 1.3.3]",
    "Resize, watermark, rename and optimize pictures quickly and easily.",
    "",
};

// Starts with an empty line of its own. Right after the banner, which ends with one, the output
// therefore holds two empty lines in a row.
const std::vector<std::string> kUsage = {
    "",
    "Usage: DorvaneCmd -s config-file -i source-files -o output-dir",
    "",
    "  -s\tSpecify the name of the configuration for processing",
    "  \te.g. -s demo.set. You can use 'Settings Editor' to create it easily",
    "  -i\tSpecify source folder and files of type",
    "  \te.g. -i '/pics/photo??.jpg' or -i '/pics/*.*'",
    "  -o\tSpecify processed files into destination folder",
    "  \te.g. -o /converted",
};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Compares whole lines, so a message that is only part of a longer line does not count.
bool Contains(const RunResult& r, const std::string& line) {
    return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
}

TEST(Run, NoArgumentsPrintsBannerAndUsage) {
    Sandbox box;
    RunResult r = box.Run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, Join({kBanner, kUsage}));
}

struct EarlyEnd {
    const char* name;
    std::vector<std::string> args;  // "IN" and "OUT" stand for existing folders
    // Lines after the banner, which the test puts in front itself; "USAGE" stands for the whole
    // usage block.
    std::vector<std::string> expected;
};

class EarlyEndings : public ::testing::TestWithParam<EarlyEnd> {};

TEST_P(EarlyEndings, PrintExactlyTheirLinesAndExitWith2) {
    Sandbox box;
    // Present in every case, so that a run without -s, or with a missing -s file, still has the
    // default configuration to load.
    box.WriteSettings("demo.set", "");
    const std::string in = box.Folder("in").string() + "/";
    const std::string out = box.Folder("out").string();
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        // Only an argument that is exactly the placeholder is replaced. The loop takes a copy
        // because the test's parameters are const.
        if (a == "IN") a = in + "*.*";
        if (a == "OUT") a = out;
        args.push_back(a);
    }
    RunResult r = box.Run(args);
    EXPECT_EQ(r.status, 2);
    std::vector<std::string> expected = kBanner;
    for (std::string line : GetParam().expected) {
        if (line == "USAGE") {
            expected.insert(expected.end(), kUsage.begin(), kUsage.end());
            continue;
        }
        expected.push_back(line);
    }
    EXPECT_EQ(r.lines, expected);
}

// A bad path ends the run at its own option: no "Loading settings" line precedes it, and an -s
// after it is not reached. The default demo.set is loaded only once the arguments are through
// without a configuration, hence its place before the parameter error.
INSTANTIATE_TEST_SUITE_P(
    Table, EarlyEndings,
    ::testing::Values(
        EarlyEnd{"MissingSource",
                 {"-i", "/no/such/folder/*.jpg", "-o", "OUT"},
                 {"Source file: /no/such/folder/*.jpg does not exist!"}},
        EarlyEnd{"MissingDestination",
                 {"-i", "IN", "-o", "/no/such/out"},
                 {"Destination folder: /no/such/out does not exist!"}},
        EarlyEnd{"NoSource",
                 {"-o", "OUT"},
                 {"Loading settings: demo.set", "Incorrect command-line parameters!", "USAGE"}},
        EarlyEnd{"NoDestination",
                 {"-i", "IN"},
                 {"Loading settings: demo.set", "Incorrect command-line parameters!", "USAGE"}},
        EarlyEnd{"MissingConfigAndNoDestination",
                 {"-s", "nope.set", "-i", "IN"},
                 {"Configuration file: nope.set does not exist!", "Loading settings: demo.set",
                  "Incorrect command-line parameters!", "USAGE"}},
        EarlyEnd{"SourceCheckedBeforeLaterSettings",
                 {"-i", "/none/x", "-s", "demo.set"},
                 {"Source file: /none/x does not exist!"}}),
    [](const auto& info) { return info.param.name; });

TEST(Run, NoConfigurationAtAllEndsWithParameterError) {
    // Both folders exist, so the configuration is all that is missing.
    Sandbox box;  // no demo.set in Data/
    const std::string in = box.Folder("in").string() + "/";
    RunResult r = box.Run({"-i", in, "-o", box.Folder("out").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.lines, Join({kBanner,
                             {"Configuration file: demo.set does not exist!",
                              "Incorrect command-line parameters!"},
                             kUsage}));
}

TEST(Run, OptionsInAnyCaseAndStrayArgumentsIgnored) {
    Sandbox box;
    box.WriteSettings("mine.set", "ResizeChecked=0\n");
    const std::string in = box.Folder("in").string() + "/";
    RunResult r =
        box.Run({"stray", "-S", "mine.set", "-I", in, "x", "-O", box.Folder("out").string(), "y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, Join({kBanner,
                             {"Loading settings: mine.set",
                              "Searching and checking source file(s). Please wait...", "",
                              "No picture(s) need to process!"}}));
}

// A missing file after loaded ones does not bring back the default: demo.set is absent here, and
// trying it would print a second "does not exist" line.
TEST(Run, EverySettingsOptionLoadsAnew) {
    Sandbox box;
    box.WriteSettings("a.set", "");
    box.WriteSettings("b.set", "");
    RunResult r = box.Run({"-s", "a.set", "-s", "b.set", "-s", "c.set"});
    EXPECT_EQ(r.lines, Join({kBanner,
                             {"Loading settings: a.set", "Loading settings: b.set",
                              "Configuration file: c.set does not exist!",
                              "Incorrect command-line parameters!"},
                             kUsage}));
}

// Which names a mask lists, in which order.
struct MaskCase {
    // Becomes part of the test's name, so it must be unique and free of spaces and punctuation.
    const char* name;
    const char* mask;
    std::vector<std::string> listed;
};

class Masks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Masks, ListMatchingFilesSortedWithoutSubFolders) {
    Sandbox box;
    box.WriteSettings("demo.set", "ResizeChecked=0\n");
    // The contents are no picture, so each listed file gets a result line but none is converted.
    // The names try letter case, a missing dot, a semicolon, and one digit against two.
    for (const char* n : {"b.xyz", "A.xyz", "README", "c;d.xyz", "photo12.xyz", "photo1.xyz"})
        box.WriteFile(std::string("in/") + n, "x");
    // Would match "*.*" if the search went into sub-folders.
    box.WriteFile("in/sub/deep.xyz", "x");
    const std::string in = box.Folder("in").string() + "/";
    RunResult r = box.Run({"-i", in + GetParam().mask, "-o", box.Folder("out").string()});
    std::vector<std::string> listed;
    for (const auto& line : r.lines) {
        auto arrow = line.find("\t\t -> ");
        // Cuts the name out between folder and arrow: with "/t/in/" (6 characters) and the arrow
        // at 11, substr(6, 5) gives "A.xyz".
        if (arrow != std::string::npos) listed.push_back(line.substr(in.size(), arrow - in.size()));
    }
    EXPECT_EQ(listed, GetParam().listed);
    // Nothing matched and nothing converted end with different lines.
    EXPECT_TRUE(Contains(r, GetParam().listed.empty() ? "No picture(s) need to process!"
                                                      : "Total 0 picture(s) have been processed!"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Masks,
    ::testing::Values(
        MaskCase{"StarDotStar", "*.*", {"A.xyz", "b.xyz", "c;d.xyz", "photo1.xyz", "photo12.xyz"}},
        MaskCase{"EmptyMeansStarDotStar",
                 "",
                 {"A.xyz", "b.xyz", "c;d.xyz", "photo1.xyz", "photo12.xyz"}},
        MaskCase{"Star", "*", {"A.xyz", "b.xyz", "c;d.xyz", "photo1.xyz", "photo12.xyz", "README"}},
        MaskCase{"QuestionMarks", "photo??.XYZ", {"photo12.xyz"}},
        MaskCase{"SemicolonIsLiteral", "c;d.xyz", {"c;d.xyz"}},
        MaskCase{"NotAList", "a.xyz;b.xyz", {}}),
    [](const auto& info) { return info.param.name; });

TEST(Run, FolderWithoutTrailingSeparatorIsAMask) {
    Sandbox box;
    box.WriteSettings("demo.set", "ResizeChecked=0\n");
    box.WriteFile("a/pics", "x");  // a file named like a folder
    box.WriteFile("a/pics.d/inner.xyz", "x");
    const std::string a = box.root().string() + "/a";
    RunResult r = box.Run({"-i", a + "/pics", "-o", box.Folder("out").string()});
    EXPECT_EQ(r.status, 1) << r.output;
    // The result starts with a space because the upper-cased extension before it is empty for a
    // name without a dot.
    EXPECT_TRUE(Contains(r, PictureLine(a + "/pics", " files are not supported ..."))) << r.output;
    EXPECT_TRUE(Contains(r, "Total 0 picture(s) have been processed!"));
}

TEST(Run, BareMaskSearchesTheCurrentFolder) {
    Sandbox box;
    box.WriteSettings("demo.set", "ResizeChecked=0\n");
    box.WriteFile("here.xyz", "x");
    RunResult r = box.Run({"-i", "*.xyz", "-o", box.Folder("out").string()});
    // The listing shows the resolved current folder, so links in the sandbox's path must be
    // resolved here as well.
    EXPECT_TRUE(Contains(r, PictureLine(fs::canonical(box.root()).string() + "/here.xyz",
                                        ".XYZ files are not supported ...")))
        << r.output;
}

}  // namespace
}  // namespace dorvane::e2e
