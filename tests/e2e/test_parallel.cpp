// The parallel batch and sharded runs, seen from outside: the same files and
// the same console as one thread, whatever the number of workers or shards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "imaging/imaging.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

// The console with the output folder's path replaced, so that runs into
// different folders compare line by line.
std::vector<std::string> Neutral(const RunResult& r, const std::string& out) {
    std::vector<std::string> lines;
    for (std::string line : r.lines) {
        for (auto at = line.find(out); at != std::string::npos; at = line.find(out))
            line.replace(at, out.size(), "<out>/");
        lines.push_back(line);
    }
    return lines;
}

// A picture of its own for every index, so that a mix-up shows in the bytes.
imaging::Picture Synthetic(int index, int width, int height) {
    imaging::Picture p;
    EXPECT_TRUE(p.bitmap.Allocate(width, height, imaging::PixelFormat::Bgr24));
    uint32_t seed = 977u * static_cast<uint32_t>(index) + 1;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = p.bitmap.row(y);
        for (int x = 0; x < 3 * width; ++x) {
            seed = seed * 134775813u + 1;
            row[x] = static_cast<uint8_t>((x + y * index) ^ (seed >> 29));
        }
    }
    return p;
}

struct Corpus {
    Sandbox box;
    std::string in;
    std::vector<std::string> names;
    Corpus() : in(box.Folder("in").string() + "/") {}

    // count pictures in turn JPEG, PNG and BMP; those at `failing` are damaged.
    void Make(int count, std::vector<int> failing = {}) {
        const char* exts[] = {".jpg", ".png", ".bmp"};
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "p%02d%s", i, exts[i % 3]);
            if (std::find(failing.begin(), failing.end(), i) != failing.end()) {
                box.CopyFixture("garbage.jpg", "in/" + std::string(name));
            } else {
                ASSERT_TRUE(imaging::Save(Synthetic(i, 40 + 3 * i, 30 + i), in + name)) << name;
            }
            names.push_back(name);
        }
    }
    std::string Out(const std::string& name) const { return box.Folder(name).string() + "/"; }
    RunResult Run(const std::string& out, std::vector<std::string> extra) const {
        std::vector<std::string> args = {"-s", "t.set", "-i", in + "*.*", "-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        return box.Run(args);
    }
};

TEST(ParallelBatch, SameFilesAndConsoleAsOneThread) {
    struct Case {
        const char* why;
        const char* setup;
    };
    const Case cases[] = {
        {"counter, text watermark at a fixed place, JPEG",
         "RenameChecked=1\nRnMask=pic_{filename}_###\nStartNo=5\nOutputFormat=0\n"
         "JPEGQuality=70\nWatermarkChecked=1\nWmType=0\nWmText=Dorvane\nWmPosit=5\n"},
        {"source types kept, PNG and file times", "OutputFormat=2\nPNGComp=3\nKeepDateTime=1\n"},
        {"every picture on one name: the last one wins",
         "RenameChecked=1\nRnMask=same\nOutputFormat=1\nResizeChecked=0\n"},
        {"a Lanczos3 fit that decodes the JPEGs smaller",
         "OutputFormat=0\nResizeChecked=1\nRsMode=1\nRsType=3\nRsWidth=8\nRsHeight=6\n"
         "Filter=5\n"},
        // With -j 1 these encoders take every core, with -j 8 one each.
        {"AVIF on idle cores or one each", "OutputFormat=9\nAVIFSpeed=9\n"},
        {"JPEG XL on idle cores or one each", "OutputFormat=10\nJXLEffort=3\n"},
    };
    Corpus c;
    c.Make(24, {7, 13});
    for (const Case& k : cases) {
        c.box.WriteSettings("t.set", k.setup);
        const std::string out1 = c.Out(std::string("one-") + k.why),
                          out8 = c.Out(std::string("eight-") + k.why);
        const RunResult one = c.Run(out1, {"-j", "1"});
        const RunResult eight = c.Run(out8, {"-j", "8"});
        EXPECT_EQ(one.status, 1) << k.why << "\n" << one.output;
        EXPECT_EQ(eight.status, one.status) << k.why;
        EXPECT_EQ(Neutral(eight, out8), Neutral(one, out1)) << k.why;
        const auto files1 = FilesOf(out1), files8 = FilesOf(out8);
        EXPECT_EQ(Names(files8), Names(files1)) << k.why;
        EXPECT_TRUE(files8 == files1) << k.why << ": the bytes differ";
        for (const auto& [name, bytes] : files8) {
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << k.why;
            EXPECT_FALSE(bytes.empty()) << name;
            if (std::string(k.setup).find("KeepDateTime=1") != std::string::npos) {
                EXPECT_EQ(fs::last_write_time(out8 + name), fs::last_write_time(out1 + name))
                    << name;
            }
        }
    }
    // The last one: the picture that comes last in the listing.
    imaging::Picture last;
    ASSERT_TRUE(imaging::Load(
        c.Out("eight-every picture on one name: the last one wins") + "same.bmp", last));
    EXPECT_EQ(last.bitmap.width(), 40 + 3 * 23);
}

// A picture alone has the idle workers' threads: a JPEG written at full size
// is decoded on one of them while the encoder takes its rows. The bytes are
// those of one thread.
TEST(ParallelBatch, OnePictureAloneHasTheSameBytesOnOneThreadOrMore) {
    const char* setups[] = {
        "OutputFormat=0\nJPEGQuality=85\nResizeChecked=0\n",
        "OutputFormat=0\nJPEGProgressive=1\nKeepQuality=1\nResizeChecked=0\nRemoveExif=1\n",
    };
    Corpus c;
    ASSERT_TRUE(imaging::Save(Synthetic(3, 333, 250), c.in + "alone.jpg"));
    for (const char* setup : setups) {
        c.box.WriteSettings("t.set", setup);
        const std::string out1 = c.Out(std::string("one-") + setup),
                          out4 = c.Out(std::string("four-") + setup);
        EXPECT_EQ(c.Run(out1, {"-j", "1"}).status, 0) << setup;
        EXPECT_EQ(c.Run(out4, {"-j", "4"}).status, 0) << setup;
        const auto files1 = FilesOf(out1), files4 = FilesOf(out4);
        ASSERT_EQ(Names(files1), std::vector<std::string>{"alone.jpg"}) << setup;
        EXPECT_TRUE(files4 == files1) << setup << ": the bytes differ";
    }
}

TEST(ParallelBatch, BadWorkerOrShardValuesEndTheRunEarly) {
    struct Case {
        std::vector<std::string> args;
        const char* line;
    };
    const std::string jLine = "' (expected a number of worker threads from 1 to 1024)";
    const std::string sLine = "' (expected K/N with 1 <= K <= N)";
    const Case cases[] = {
        {{"-j", "0"}, "Incorrect value for -j: '0"},
        {{"-j", "x"}, "Incorrect value for -j: 'x"},
        {{"-J", "+2"}, "Incorrect value for -j: '+2"},
        {{"-j", "1025"}, "Incorrect value for -j: '1025"},
        {{"-j"}, "Incorrect value for -j: '"},
        {{"--shard", "0/3"}, "Incorrect value for --shard: '0/3"},
        {{"--shard", "4/3"}, "Incorrect value for --shard: '4/3"},
        {{"--shard", "x"}, "Incorrect value for --shard: 'x"},
        {{"--SHARD", "1/"}, "Incorrect value for --shard: '1/"},
    };
    Corpus c;
    c.Make(2);
    c.box.WriteSettings("t.set", "");
    for (const Case& k : cases) {
        const RunResult r = c.Run(c.Out("out"), k.args);
        EXPECT_EQ(r.status, 2) << k.line;
        ASSERT_FALSE(r.lines.empty());
        const bool isJ = std::string(k.line).find("-j") != std::string::npos;
        EXPECT_EQ(r.lines.back(), k.line + (isJ ? jLine : sLine));
        EXPECT_EQ(r.output.find("Searching"), std::string::npos) << k.line;
    }
    // Good values anywhere among the options.
    const RunResult r = c.box.Run(
        {"-j", "3", "-s", "t.set", "--shard", "2/2", "-i", c.in + "*.*", "-o", c.Out("good")});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.lines.back(), "Total 1 picture(s) have been processed!");
}

// Shards started at once into one folder, as an engine would run them.
std::vector<RunResult> RunShards(const Corpus& c, int count, const std::string& out) {
    std::vector<Sandbox::Started> started;
    for (int k = 1; k <= count; ++k)
        started.push_back(c.box.Start({"-s", "t.set", "-i", c.in + "*.*", "-o", out, "--shard",
                                       std::to_string(k) + "/" + std::to_string(count), "-j", "2"},
                                      ".shard" + std::to_string(k)));
    std::vector<RunResult> results;
    for (const auto& s : started) results.push_back(Sandbox::Wait(s));
    return results;
}

TEST(ShardedRun, ShardsTogetherWriteTheFilesOfOneRun) {
    Corpus c;
    c.Make(17);
    c.box.WriteSettings("t.set", "RenameChecked=1\nRnMask=n_###\nStartNo=1\nOutputFormat=2\n");
    const std::string whole = c.Out("whole");
    ASSERT_EQ(c.Run(whole, {}).status, 0);
    const auto expected = FilesOf(whole);
    ASSERT_EQ(expected.size(), 17u);
    for (int n : {1, 3, 7}) {
        const std::string out = c.Out("shards" + std::to_string(n));
        int total = 0;
        for (const RunResult& r : RunShards(c, n, out)) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.lines.front(), "Dorvane Command Line [Version 1.3.3]");
            int count = 0;
            ASSERT_EQ(std::sscanf(r.lines.back().c_str(), "Total %d picture", &count), 1);
            total += count;
        }
        EXPECT_EQ(total, 17) << n << " shards";
        EXPECT_TRUE(FilesOf(out) == expected) << n << " shards: the files differ";
    }
}

TEST(ShardedRun, FailedPictureLeavesAGapInTheNumbers) {
    Corpus c;
    c.Make(8, {4});
    c.box.WriteSettings("t.set", "RenameChecked=1\nRnMask=n_###\nStartNo=1\nOutputFormat=2\n");
    const std::string out = c.Out("shards");
    for (const RunResult& r : RunShards(c, 3, out))
        EXPECT_EQ(r.status, r.output.find("Error reading") != std::string::npos ? 1 : 0);
    EXPECT_EQ(Names(FilesOf(out)),
              (std::vector<std::string>{"n_001.png", "n_002.png", "n_003.png", "n_004.png",
                                        "n_006.png", "n_007.png", "n_008.png"}));
    // One run counts only the pictures that loaded.
    const std::string whole = c.Out("whole");
    EXPECT_EQ(c.Run(whole, {}).status, 1);
    EXPECT_EQ(Names(FilesOf(whole)),
              (std::vector<std::string>{"n_001.png", "n_002.png", "n_003.png", "n_004.png",
                                        "n_005.png", "n_006.png", "n_007.png"}));
}

}  // namespace
}  // namespace dorvane::e2e

namespace dorvane::e2e {
namespace {

// Ctrl-C in the middle of a run: the pictures reported so far are complete,
// nothing else is left behind under any name, and the status says so.
TEST(ParallelBatch, InterruptLeavesNoTemporaryAndNoPartialOutput) {
    Corpus c;
    ASSERT_TRUE(imaging::Save(Synthetic(3, 500, 400), c.in + "p00.jpg"));
    constexpr int kPictures = 40;
    for (int i = 1; i < kPictures; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%02d.jpg", i);
        fs::create_hard_link(c.in + "p00.jpg", c.in + name);
    }
    // Slow outputs, so that the run is still busy when the signal comes.
    c.box.WriteSettings("t.set", "OutputFormat=2\nPNGComp=9\n");
    // On the caller alone and with workers.
    for (const char* jobs : {"1", "3"}) {
        const std::string out = c.Out(std::string("out") + jobs);
        const auto started =
            // A console file of its own: the last run's "OK!" must not be read
            // as this one's (where spawning returns before the child has
            // opened its console, as under user-mode emulation).
            c.box.Start({"-s", "t.set", "-i", c.in + "*.*", "-o", out, "-j", jobs},
                        std::string(".console-j") + jobs);
        // The first finished picture shows that workers are busy with the next.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ReadFile(started.console).find("OK!") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(started.pid, SIGINT);
        const RunResult r = Sandbox::Wait(started);

        EXPECT_EQ(r.status, 130) << r.output;
        std::vector<std::string> reported;
        for (const std::string& line : r.lines) {
            const auto arrow = line.find("\t\t -> ");
            if (arrow == std::string::npos) continue;
            ASSERT_EQ(line.substr(line.size() - 4), "\tOK!") << line;
            reported.push_back(line.substr(arrow + 6, line.size() - 4 - arrow - 6));
        }
        EXPECT_GE(reported.size(), 1u);
        EXPECT_LT(reported.size(), static_cast<std::size_t>(kPictures))
            << "the run was not stopped";
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.back().rfind("\tOK!"), r.lines.back().size() - 4)
            << "no total after a stop";
        std::vector<std::string> written;
        for (const auto& e : fs::directory_iterator(out)) written.push_back(e.path().string());
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, reported);
        for (const std::string& path : written) {
            imaging::Picture p;
            EXPECT_TRUE(imaging::Load(path, p)) << path;
        }
    }
}

}  // namespace
}  // namespace dorvane::e2e

namespace dorvane::e2e {
namespace {

// The README's GNU parallel recipes, on one machine and through parallel's
// remote-login machinery with the local machine (":") as the worker.
TEST(ShardedRun, GnuParallelRecipes) {
    if (std::system("command -v parallel >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
    Corpus c;
    c.Make(10);
    c.box.WriteSettings("t.set", "RenameChecked=1\nRnMask=web_####\nOutputFormat=0\n");
    const std::string whole = c.Out("whole");
    ASSERT_EQ(c.Run(whole, {}).status, 0);
    const std::string exe = (c.box.bin() / "DorvaneCmd").string();
    for (const char* how : {"", "--sshlogin : "}) {
        const std::string out = c.Out(std::string("recipe") + (*how ? "-ssh" : ""));
        const std::string command = "cd '" + c.box.root().string() + "' && parallel --will-cite " +
                                    how + "-q '" + exe + "' -s t.set -i '" + c.in + "*.*' -o '" +
                                    out + "' --shard {}/4 ::: 1 2 3 4 >.parallel 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command << "\n"
                                                   << ReadFile(c.box.root() / ".parallel");
        EXPECT_TRUE(FilesOf(out) == FilesOf(whole)) << how;
    }
}

}  // namespace
}  // namespace dorvane::e2e
