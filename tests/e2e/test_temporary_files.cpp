// The run's own temporary files: names that fit wherever the output's name
// fits, leftovers of a killed run neither listed nor kept, and every stop
// request cleaning up as Ctrl-C does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "imaging/imaging.h"
#include "platform/files.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

imaging::Picture Varied(int w, int h) {
    imaging::Picture p;
    EXPECT_TRUE(p.bitmap.Allocate(w, h, imaging::PixelFormat::Bgr24));
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x) {
            seed = seed * 134775813u + 1;
            p.bitmap.row(y)[x] = static_cast<uint8_t>((x + y) ^ (seed >> 29));
        }
    return p;
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Output names up to the longest a folder entry may have (255 bytes).
TEST(TemporaryFiles, LongestNamesAreWritten) {
    BatchFolders f;
    std::vector<std::string> expected;
    for (const std::size_t length : {244u, 250u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".bmp";
        ASSERT_TRUE(imaging::Save(Varied(8, 6), f.in + name)) << length;
        expected.push_back(name);
    }
    const RunResult r = f.Run("KeepDateTime=0\nOutputFormat=1\n");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string& name : expected)
        EXPECT_NE(r.output.find(PictureLine(f.in + name, f.out + name + "\tOK!")),
                  std::string::npos)
            << name.size() << "\n"
            << r.output;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(f.Outputs(), expected);
}

// A run killed in the middle left its temporary files in a folder that is
// both source and destination; a run that is still writing holds one too.
TEST(TemporaryFiles, LeftoversOfAKilledRunAreNotListedAndGo) {
    Sandbox box;
    const fs::path dir = box.Folder("pics");
    ASSERT_TRUE(imaging::Save(Varied(16, 12), (dir / "a.bmp").string()));
    box.WriteFile("pics/.dorvane-AbCdEf012345.tmp", "");
    box.WriteFile("pics/.dorvane-0123456789ab.tmp", std::string(5000, 'p'));
    platform::TempFile live;
    ASSERT_TRUE(live.Create((dir / "b.bmp").string()));
    const std::string liveName = fs::path(live.path()).filename().string();

    box.WriteSettings("t.set", "KeepDateTime=0\nOutputFormat=1\n");
    const RunResult r = box.Run({"-s", "t.set", "-i", dir.string() + "/*.*", "-o", dir.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("TMP"), std::string::npos) << r.output;
    EXPECT_EQ(r.lines.back(), "Total 1 picture(s) have been processed!") << r.output;
    std::vector<std::string> expected{"a.bmp", liveName};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir), expected);
}

// The same with -r, in a folder below the source that is mirrored below the
// destination.
TEST(TemporaryFiles, LeftoversInAMirroredFolderAreNotListedAndGo) {
    Sandbox box;
    const fs::path in = box.Folder("in/sub");
    const fs::path out = box.Folder("out/sub");
    ASSERT_TRUE(imaging::Save(Varied(16, 12), (in / "a.bmp").string()));
    box.WriteFile("in/sub/.dorvane-AbCdEf012345.tmp", "");
    box.WriteFile("out/sub/.dorvane-0123456789ab.tmp", "partial");
    box.WriteSettings("t.set", "KeepDateTime=0\nOutputFormat=1\n");
    const RunResult r = box.Run({"-s", "t.set", "-i", box.root().string() + "/in/*.*", "-o",
                                 box.root().string() + "/out", "-r"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.lines.back(), "Total 1 picture(s) have been processed!") << r.output;
    EXPECT_EQ(Names(out), (std::vector<std::string>{"a.bmp"}));
}

// SIGTERM, a closed terminal (SIGHUP) and SIGQUIT stop the run as Ctrl-C
// does: the process ends on its own with 128 + the signal's number, the
// pictures reported are complete and nothing else is left behind.
TEST(TemporaryFiles, EveryStopSignalLeavesNoTemporaryAndNoPartialOutput) {
    Sandbox box;
    const std::string in = box.Folder("in").string() + "/";
    ASSERT_TRUE(imaging::Save(Varied(500, 400), in + "p00.jpg"));
    constexpr int kPictures = 40;
    for (int i = 1; i < kPictures; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%02d.jpg", i);
        fs::create_hard_link(in + "p00.jpg", in + name);
    }
    box.WriteSettings("t.set", "OutputFormat=2\nPNGComp=9\n");
    for (const int stop : {SIGTERM, SIGHUP, SIGQUIT}) {
        // The program gets the signal's default disposition, whatever this
        // test was started with (nohup would leave SIGHUP ignored).
        ::signal(stop, SIG_DFL);
        const std::string out = box.Folder("out" + std::to_string(stop)).string() + "/";
        // A console file of its own, so that the last run's "OK!" is not
        // taken for this one's where spawning returns before the child has
        // opened it (user-mode emulation).
        const auto started = box.Start({"-s", "t.set", "-i", in + "*.*", "-o", out, "-j", "3"},
                                       ".console" + std::to_string(stop));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ReadFile(started.console).find("OK!") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(started.pid, stop);
        int wstatus = 0;
        ASSERT_EQ(::waitpid(started.pid, &wstatus, 0), started.pid);
        ASSERT_TRUE(WIFEXITED(wstatus)) << "signal " << stop << " ended the process at once";
        EXPECT_EQ(WEXITSTATUS(wstatus), 128 + stop);

        std::vector<std::string> reported;
        const std::string console = ReadFile(started.console);
        std::size_t at = 0;
        for (std::size_t end; (end = console.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = console.substr(at, end - at);
            const auto arrow = line.find("\t\t -> ");
            if (arrow == std::string::npos) continue;
            ASSERT_EQ(line.substr(line.size() - 4), "\tOK!") << line;
            reported.push_back(
                fs::path(line.substr(arrow + 6, line.size() - 4 - arrow - 6)).filename().string());
        }
        EXPECT_GE(reported.size(), 1u) << stop;
        EXPECT_LT(reported.size(), static_cast<std::size_t>(kPictures)) << "not stopped: " << stop;
        std::sort(reported.begin(), reported.end());
        EXPECT_EQ(Names(out), reported) << stop;
    }
}

// Under nohup (SIGHUP ignored from the start) a closed terminal does not
// stop the run.
TEST(TemporaryFiles, IgnoredHangupKeepsTheRunGoing) {
    Sandbox box;
    const std::string in = box.Folder("in").string() + "/";
    ASSERT_TRUE(imaging::Save(Varied(300, 200), in + "p0.jpg"));
    for (int i = 1; i < 8; ++i)
        fs::create_hard_link(in + "p0.jpg", in + "p" + std::to_string(i) + ".jpg");
    box.WriteSettings("t.set", "OutputFormat=2\nPNGComp=9\n");
    const std::string out = box.Folder("out").string() + "/";
    ::signal(SIGHUP, SIG_IGN);  // inherited by the program, as nohup does it
    const auto started =
        box.Start({"-s", "t.set", "-i", in + "*.*", "-o", out, "-j", "1"}, ".console");
    ::signal(SIGHUP, SIG_DFL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadFile(started.console).find("OK!") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(started.pid, SIGHUP);
    const RunResult r = Sandbox::Wait(started);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.lines.back(), "Total 8 picture(s) have been processed!");
    EXPECT_EQ(Names(out).size(), 8u);
}

}  // namespace
}  // namespace dorvane::e2e
