// A whole run over a corpus of damaged and hostile pictures made at test time
// by scripts/make-hostile-corpus: every file costs exactly one line, sound
// ones convert, the run ends with its totals, and memory stays bounded. Each
// file is also loaded on its own, in a child process, to bound what a single
// file may take.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "imaging/codecs/codec.h"
#include "imaging/imaging.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

// Hand-made hostile files that are still usable pictures: broken EXIF is
// dropped, a delta past the picture ends it, a colour map out of reach or an
// IFD that loops back is ignored, a deflate stream longer than the picture
// needs is read only as far as needed. Every other hand-made file must fail.
const std::set<std::string> kUsableHostile = {
    "jpeg-exif-loop.jpg",     "jpeg-exif-broken.jpg",   "jpeg-exif-short.jpg",
    "bmp-rle8-delta-far.bmp", "tiff-ifd-loop.tif",      "tiff-palette-outside.tif",
    "png-idat-bomb.png",      "png-exif-loop.png",      "png-exif-broken.png",
    "wmf-object-outside.wmf", "wmf-savedc-endless.wmf",
};

bool HasReader(const fs::path& file) {
    const imaging::FileType type = imaging::ReadableTypeForExtension(file.extension().string());
    const imaging::codecs::CodecEntry* codec = imaging::codecs::FindCodec(type);
    return codec && codec->read;
}

// Sound file or a variant of one (truncated, bytes flipped): usable or not
// as the reader finds it. Otherwise hand-made.
bool IsVariant(const std::string& name) {
    return name.find("-cut") != std::string::npos || name.find("-flip") != std::string::npos;
}

// Writes the corpus into the folder; false when the script cannot run here.
bool MakeCorpus(const fs::path& corpus) {
    const std::string make = std::string(DORVANE_SCRIPTS) + "/make-hostile-corpus '" +
                             corpus.string() + "' > /dev/null 2>&1";
    const int made = std::system(make.c_str());
    return WIFEXITED(made) && WEXITSTATUS(made) == 0;
}

constexpr const char* kNoCorpus =
    "scripts/make-hostile-corpus did not run (needs /usr/bin/python3 and python3-pil)";

TEST(HostileCorpus, EachFileOneLineSoundOnesConvertMemoryBounded) {
    Sandbox box;
    const fs::path corpus = box.Folder("corpus");
    if (!MakeCorpus(corpus)) GTEST_SKIP() << kNoCorpus;
    const fs::path out = box.Folder("out");
    box.WriteSettings("t.set", "OutputFormat=2\nPNGComp=1\nKeepDateTime=0\n");
    const RunResult r =
        box.Run({"-s", "t.set", "-i", corpus.string() + "/*.*", "-o", out.string(), "-j", "4"});

    std::map<std::string, std::string> results;  // source name -> result text
    for (const std::string& line : r.lines) {
        const auto arrow = line.find("\t\t -> ");
        if (arrow == std::string::npos) continue;
        const std::string name = fs::path(line.substr(0, arrow)).filename().string();
        EXPECT_TRUE(results.emplace(name, line.substr(arrow + 6)).second) << "twice: " << name;
    }

    int converted = 0, files = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        const std::string name = entry.path().filename().string();
        ++files;
        SCOPED_TRACE(name);
        const auto found = results.find(name);
        ASSERT_NE(found, results.end()) << "no line";
        const fs::path output = out / fs::path(name).replace_extension(".png");
        const bool ok = found->second == output.string() + "\tOK!";
        EXPECT_TRUE(ok || found->second == "Error reading " + name + " ...") << found->second;
        if (name.starts_with("ok-") && HasReader(entry.path())) {
            EXPECT_TRUE(ok) << found->second;
        }
        if (!name.starts_with("ok-") && !IsVariant(name)) {
            EXPECT_EQ(ok, kUsableHostile.count(name) == 1) << found->second;
        }
        if (ok) {
            ++converted;
            imaging::Picture picture;
            EXPECT_TRUE(imaging::Load(output.string(), picture)) << "output does not load";
        }
    }
    EXPECT_GT(files, 400);
    EXPECT_EQ(results.size(), static_cast<std::size_t>(files));
    // Nothing but the converted pictures: no temporary or partial file.
    int written = 0;
    for (const auto& entry : fs::directory_iterator(out)) {
        ++written;
        EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
    }
    EXPECT_EQ(written, converted);
    EXPECT_EQ(r.lines.back(),
              "Total " + std::to_string(converted) + " picture(s) have been processed!");
    EXPECT_EQ(r.status, 1);  // some pictures failed
    EXPECT_LT(r.peakKiB, 2L << 20) << "peak memory above 2 GiB";
}

// How one file's load ended, in a child process of its own.
struct ChildLoad {
    bool finished = false;  // false: killed at the hang bound
    bool crashed = false;
    long peakKiB = 0;
};

ChildLoad LoadInChild(const fs::path& file, std::chrono::seconds bound) {
    ChildLoad r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        imaging::Picture picture;
        ::_exit(imaging::Load(file.string(), picture) ? 0 : 1);
    }
    if (pid < 0) return r;
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    struct rusage usage {};
    for (;;) {
        if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
            r.finished = true;
            break;
        }
        if (std::chrono::steady_clock::now() - start > bound) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.crashed = r.finished && !WIFEXITED(status);
    r.peakKiB = usage.ru_maxrss;
    return r;
}

// No file hangs its reader, and none takes memory in proportion to the size
// it declares: a few bytes that claim hundreds of megapixels fail as soon as
// their stream runs out instead of filling the picture from nothing. The
// bound on time only tells a hang from work (the loads take milliseconds);
// the figures themselves come from bench/hostile_load.
TEST(HostileCorpus, EachFileLoadsWithinBoundedTimeAndMemory) {
    Sandbox box;
    const fs::path corpus = box.Folder("corpus");
    if (!MakeCorpus(corpus)) GTEST_SKIP() << kNoCorpus;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        const ChildLoad r = LoadInChild(entry.path(), std::chrono::seconds(60));
        EXPECT_TRUE(r.finished) << "still loading after 60 s";
        EXPECT_FALSE(r.crashed);
        EXPECT_LT(r.peakKiB, 512L << 10) << "peak memory above 512 MiB";
    }
}

// Pictures whose EXIF is broken or points back into itself still convert
// with every step that reads the EXIF: the upright turn and the text
// watermark's EXIF values.
TEST(HostileCorpus, BrokenExifConvertsWithTheStepsThatReadIt) {
    Sandbox box;
    const fs::path corpus = box.Folder("corpus");
    if (!MakeCorpus(corpus)) GTEST_SKIP() << kNoCorpus;
    const fs::path in = box.Folder("in");
    const fs::path out = box.Folder("out");
    const char* names[] = {"ok-jpeg-exif.jpg",     "ok-png-exif.png",     "jpeg-exif-loop.jpg",
                           "jpeg-exif-broken.jpg", "jpeg-exif-short.jpg", "png-exif-loop.png",
                           "png-exif-broken.png"};
    for (const char* name : names) fs::copy_file(corpus / name, in / name);
    for (const char* format : {"0", "2"}) {  // JPEG and PNG keep the EXIF
        SCOPED_TRACE(format);
        fs::remove_all(out);
        fs::create_directories(out);
        box.WriteSettings("t.set", std::string("KeepDateTime=0\nResizeChecked=0\nOutputFormat=") +
                                       format +
                                       "\nAutoRotate=1\nWatermarkChecked=1\nWmType=0\n"
                                       "FontSize=8\nWmText={$ED}|{$EC}|{$EX}|{$ES}\n");
        const RunResult r =
            box.Run({"-s", "t.set", "-i", in.string() + "/*.*", "-o", out.string()});
        for (const char* name : names) {
            SCOPED_TRACE(name);
            const fs::path output =
                out / fs::path(name).replace_extension(format[0] == '0' ? ".jpg" : ".png");
            EXPECT_NE(r.output.find(PictureLine((in / name).string(), output.string() + "\tOK!")),
                      std::string::npos)
                << r.output;
            imaging::Picture picture;
            EXPECT_TRUE(imaging::Load(output.string(), picture));
        }
        EXPECT_EQ(r.lines.back(), "Total 7 picture(s) have been processed!");
        EXPECT_EQ(r.status, 0);
    }
}

}  // namespace
}  // namespace dorvane::e2e
