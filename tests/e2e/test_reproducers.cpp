// Reproducers of faults found by fuzzing the readers, replayed through the
// program: each costs its picture one line, little memory, and never the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "sandbox.h"

namespace dorvane::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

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
    // What a run over one small sound picture takes here (sanitizer builds
    // take much more than plain ones).
    long floorKiB = 0;
    {
        BatchFolders f;
        f.box.CopyFixture("photo.png", "in/photo.png");
        floorKiB = f.Run(kSetup).peakKiB;
    }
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
        EXPECT_LT(run.peakKiB, floorKiB + (100L << 10))
            << "peak memory 100 MiB above a small picture's";
    }
}

// A raw file that makes LibRaw overflow a buffer (the C library's fortify
// check aborts its process), under its own extension and as a .jpg sniffed
// for its raw magic: each costs its own line, every good picture around it
// converts, on one worker and on several.
TEST(Reproducers, LibraryCrashCostsOnlyItsPicture) {
    // Sanitizer builds decode raws in process (their allocator is not
    // fork-safe), so the library's crash is the run's there.
    if (kAddressSanitizer) GTEST_SKIP() << "raw decoders are not isolated under AddressSanitizer";
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        BatchFolders f;
        const char* hostile[] = {"raw-libraw-hassy-strcat.nef",
                                 "raw-libraw-hassy-strcat-orf-magic.jpg"};
        for (const char* name : hostile)
            f.box.CopyFixture(std::string("hostile/") + name, std::string("in/") + name);
        const char* good[] = {"a.jpg", "b.png", "s.jp2", "z.jpg"};
        f.box.CopyFixture("photo.jpg", "in/a.jpg");
        f.box.CopyFixture("photo.png", "in/b.png");
        f.box.CopyFixture("pattern.jp2", "in/s.jp2");
        f.box.CopyFixture("exif.jpg", "in/z.jpg");
        f.box.WriteSettings("t.set", kSetup);
        const RunResult run =
            f.box.Run({"-s", "t.set", "-i", f.in + "*.*", "-o", f.out, "-j", jobs});
        for (const char* name : good) {
            const std::string stem = fs::path(name).stem().string();
            EXPECT_TRUE(Printed(run, PictureLine(f.in + name, f.out + stem + ".png\tOK!")))
                << name << "\n"
                << run.output;
        }
        for (const char* name : hostile)
            EXPECT_TRUE(Printed(
                run, PictureLine(f.in + name, "Error reading " + std::string(name) + " ...")))
                << name << "\n"
                << run.output;
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back(), "Total 4 picture(s) have been processed!");
        EXPECT_EQ(run.status, 1);
    }
}

}  // namespace
}  // namespace dorvane::e2e
