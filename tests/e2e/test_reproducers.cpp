// Reproducers of faults found by fuzzing the readers, replayed through the
// program: each costs its picture one line, little memory, and never the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kSetup[] = "KeepDateTime=0\nResizeChecked=0\nRenameChecked=0\nOutputFormat=2\n";

bool Printed(const RunResult& run, const std::string& line) {
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
}

struct Reproducer {
    const char* file;
    bool usable;  // the picture is whole before the damage
};

// A text chunk that claims more bytes than the file has left ends the file
// there: after the image data the picture is whole and converts without that
// chunk, before it there is no picture. Either way nothing near the declared
// 2 GiB is taken. A codestream far too short for the tiles it declares is
// refused before its planes are allocated.
TEST(Reproducers, DeclaredSizesBeyondTheFileCostNoMemory) {
    const Reproducer cases[] = {
        {"png-text-after-idat-2gib.png", true}, {"png-ztxt-after-idat-2gib.png", true},
        {"png-itxt-after-idat-2gib.png", true}, {"png-text-before-idat-2gib.png", false},
        {"jp2-400mp-4.8gb.j2k", false},
    };
    for (const Reproducer& c : cases) {
        SCOPED_TRACE(c.file);
        BatchFolders f;
        f.box.CopyFixture(std::string("hostile/") + c.file, std::string("in/") + c.file);
        const RunResult run = f.Run(kSetup);
        const std::string stem = fs::path(c.file).stem().string();
        const std::string result =
            c.usable ? f.out + stem + ".png\tOK!" : "Error reading " + std::string(c.file) + " ...";
        EXPECT_TRUE(Printed(run, PictureLine(f.in + c.file, result))) << run.output;
        EXPECT_EQ(run.status, c.usable ? 0 : 1);
        EXPECT_LT(run.peakKiB, 200L << 10) << "peak memory above 200 MiB";
    }
}

}  // namespace
}  // namespace dorvane::e2e
