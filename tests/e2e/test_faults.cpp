// Faults around the files: a full or read-only destination, special files
// and any bytes in names, in-place conversion. Nothing partial is ever left
// under a target name, an old output survives a failed save, and a source is
// changed only when its output path is its own.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

// A small tmpfs mounted over a folder for the test's lifetime.
class SmallMount {
  public:
    SmallMount(const fs::path& at, const char* options) : at_(at) {
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallMount() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallMount(const SmallMount&) = delete;
    SmallMount& operator=(const SmallMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

  private:
    fs::path at_;
    bool mounted_ = false;
    std::string error_;
};

// A 24-bit picture of w x h saved at path, its pixels varied so that no
// encoder makes it tiny.
void WritePicture(const fs::path& path, int w, int h) {
    imaging::Picture p;
    ASSERT_TRUE(p.bitmap.Allocate(w, h, imaging::PixelFormat::Bgr24));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x) p.bitmap.row(y)[x] = static_cast<uint8_t>(x * 7 + y * 13);
    ASSERT_TRUE(imaging::Save(p, path.string()));
}

std::string Settings(int outputFormat) {
    return "KeepDateTime=0\nPNGComp=1\nOutputFormat=" + std::to_string(outputFormat) + "\n";
}

TEST(Faults, FullDestinationKeepsOldOutputLeavesNoPartialFile) {
    Sandbox box;
    const fs::path in = box.Folder("in");
    const fs::path out = box.Folder("out");
    const SmallMount mount(out, "size=1m");
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << mount.error();
    WritePicture(in / "big.bmp", 1000, 600);  // 1.8 MB as BMP: cannot fit
    WritePicture(in / "small.bmp", 40, 30);   // fits
    box.WriteFile("out/big.bmp", "old output");
    box.WriteSettings("t.set", Settings(1) + "ResizeChecked=0\n");
    // One write at a time: the picture that fits always finds room.
    const RunResult r =
        box.Run({"-s", "t.set", "-i", in.string() + "/*.*", "-o", out.string() + "/", "-j", "1"});
    EXPECT_NE(r.output.find(PictureLine((in / "big.bmp").string(), "Error on writing file ...")),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(
                  PictureLine((in / "small.bmp").string(), (out / "small.bmp").string() + "\tOK!")),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.lines.back(), "Total 1 picture(s) have been processed!");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(out / "big.bmp"), "old output");
    EXPECT_EQ(Names(out), (std::vector<std::string>{"big.bmp", "small.bmp"}));
}

// Several writes at once on a full disk: whichever fail, each line tells the
// truth about its own file, an old output survives, nothing partial stays.
TEST(Faults, FullDestinationUnderParallelWritesKeepsEveryPromise) {
    Sandbox box;
    const fs::path in = box.Folder("in");
    const fs::path out = box.Folder("out");
    const SmallMount mount(out, "size=1m");
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << mount.error();
    WritePicture(in / "big1.bmp", 1000, 600);
    WritePicture(in / "big2.bmp", 900, 600);
    for (const char* name : {"s1.bmp", "s2.bmp", "s3.bmp", "s4.bmp"})
        WritePicture(in / name, 40, 30);
    box.WriteFile("out/big1.bmp", "old output");
    box.WriteSettings("t.set", Settings(1) + "ResizeChecked=0\n");
    const RunResult r =
        box.Run({"-s", "t.set", "-i", in.string() + "/*.*", "-o", out.string() + "/", "-j", "4"});
    EXPECT_EQ(r.status, 1) << r.output;
    std::vector<std::string> written{"big1.bmp"};
    int ok = 0;
    for (const char* name : {"big1.bmp", "big2.bmp", "s1.bmp", "s2.bmp", "s3.bmp", "s4.bmp"}) {
        const std::string done = PictureLine((in / name).string(), (out / name).string() + "\tOK!");
        const std::string failed = PictureLine((in / name).string(), "Error on writing file ...");
        if (r.output.find(done) != std::string::npos) {
            ++ok;
            if (std::string(name) != "big1.bmp") written.push_back(name);
            imaging::Picture p;
            EXPECT_TRUE(imaging::Load((out / name).string(), p)) << name;
        } else {
            EXPECT_NE(r.output.find(failed), std::string::npos) << name << "\n" << r.output;
        }
    }
    EXPECT_LE(ok, 4) << "a big picture cannot fit";
    EXPECT_EQ(r.lines.back(), "Total " + std::to_string(ok) + " picture(s) have been processed!");
    EXPECT_EQ(ReadFile(out / "big1.bmp"), "old output");
    std::sort(written.begin(), written.end());
    EXPECT_EQ(Names(out), written);
}

// The disk fails the very last step, the rename over an older output of the
// same name: that picture is an error, the older file stays whole.
TEST(Faults, FailedFinalRenameKeepsTheOldOutput) {
    Sandbox box;
    const fs::path in = box.Folder("in");
    const fs::path out = box.Folder("out");
    WritePicture(in / "victim.bmp", 64, 48);
    WritePicture(in / "other.bmp", 64, 48);
    box.WriteFile("out/victim.bmp", "old output");
    box.WriteSettings("t.set", Settings(1) + "ResizeChecked=0\n");
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    const RunResult r =
        box.Run({"-s", "t.set", "-i", in.string() + "/*.*", "-o", out.string() + "/"},
                {{"LD_PRELOAD", DORVANE_FAIL_RENAME_LIB},
                 {"DORVANE_FAIL_RENAME", "victim.bmp"},
                 {"ASAN_OPTIONS", asan}});
    EXPECT_NE(r.output.find(PictureLine((in / "victim.bmp").string(), "Error on writing file ...")),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(
                  PictureLine((in / "other.bmp").string(), (out / "other.bmp").string() + "\tOK!")),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.lines.back(), "Total 1 picture(s) have been processed!");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(out / "victim.bmp"), "old output");
    EXPECT_EQ(Names(out), (std::vector<std::string>{"other.bmp", "victim.bmp"}));
}

TEST(Faults, ReadOnlyDestinationFailsEveryPictureSourcesUntouched) {
    Sandbox box;
    const fs::path in = box.Folder("in");
    const fs::path out = box.Folder("out");
    const SmallMount mount(out, "size=1m,mode=0755");
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << mount.error();
    box.WriteFile("out/photo.png", "old output");
    // Root ignores permissions, so the folder is made read-only by its mount.
    if (::mount(nullptr, out.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m") != 0)
        GTEST_SKIP() << "cannot remount read-only: " << std::strerror(errno);
    box.CopyFixture("photo.jpg", "in/photo.jpg");
    const std::string source = ReadFile(in / "photo.jpg");
    box.WriteSettings("t.set", Settings(2));
    const RunResult r = box.Run({"-s", "t.set", "-i", in.string() + "/*.*", "-o", out.string()});
    EXPECT_NE(r.output.find(PictureLine((in / "photo.jpg").string(), "Error on writing file ...")),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.lines.back(), "Total 0 picture(s) have been processed!");
    EXPECT_EQ(ReadFile(out / "photo.png"), "old output");
    EXPECT_EQ(ReadFile(in / "photo.jpg"), source);
}

// A FIFO, a link to a device and a folder with a picture's name are not
// pictures: the listing passes over them and nothing waits on them.
TEST(Faults, FifoAndDeviceInSourceAreSkipped) {
    Sandbox box;
    const fs::path in = box.Folder("in");
    const fs::path out = box.Folder("out");
    ASSERT_EQ(::mkfifo((in / "pipe.jpg").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", in / "zero.jpg");
    fs::create_directory(in / "folder.jpg");
    box.CopyFixture("photo.jpg", "in/photo.jpg");
    box.WriteSettings("t.set", Settings(2));
    const RunResult r = box.Run({"-s", "t.set", "-i", in.string() + "/*.*", "-o", out.string()});
    EXPECT_EQ(r.lines.back(), "Total 1 picture(s) have been processed!") << r.output;
    EXPECT_EQ(r.output.find("pipe.jpg"), std::string::npos);
    EXPECT_EQ(r.output.find("zero.jpg"), std::string::npos);
    EXPECT_EQ(Names(out), std::vector<std::string>{"photo.png"});
}

// Every byte but "/" and NUL may be in a name; each such file converts to
// the same name with the output's extension, and its line names it as it is.
TEST(Faults, NamesWithAnyBytesConvert) {
    Sandbox box;
    const fs::path in = box.Folder("in");
    const fs::path out = box.Folder("out");
    const std::vector<std::string> stems = {
        "new\nline",
        "back\\slash",
        "bad\xff\xfe utf8",
        "tab\there",
        "-dash",
        "star*q?",
        " lead space ",
        "quote'\"$(x)`",
        "\x01\x1f"
        "ctrl",
        "dots..",
        "\xc3\xa9t\xc3\xa9",
    };
    for (const auto& stem : stems)
        fs::copy_file(DORVANE_FIXTURES "/photo.jpg", in / (stem + ".jpg"));
    box.WriteSettings("t.set", Settings(2));
    const RunResult r = box.Run({"-s", "t.set", "-i", in.string() + "/*.*", "-o", out.string()});
    for (const auto& stem : stems) {
        SCOPED_TRACE(stem);
        const fs::path target = out / (stem + ".png");
        EXPECT_NE(
            r.output.find(PictureLine((in / (stem + ".jpg")).string(), target.string() + "\tOK!")),
            std::string::npos);
        imaging::Picture p;
        EXPECT_TRUE(imaging::Load(target.string(), p));
    }
    EXPECT_EQ(r.lines.back(),
              "Total " + std::to_string(stems.size()) + " picture(s) have been processed!");
    EXPECT_EQ(Names(out).size(), stems.size());
}

// Output folder equal to the source folder: a source whose output has its
// own path is replaced by the complete output; one whose output differs in
// name stays as it was; one whose processing fails stays as it was.
TEST(Faults, InPlaceReplacesOnlyOwnPathAndOnlyWhenComplete) {
    Sandbox box;
    const fs::path dir = box.Folder("pics");
    WritePicture(dir / "same.jpg", 64, 48);
    WritePicture(dir / "other.bmp", 64, 48);
    box.WriteFile("pics/broken.jpg", std::string("\xff\xd8\xff\xe0", 4) + std::string(100, 'x'));
    const std::string otherBefore = ReadFile(dir / "other.bmp");
    const std::string brokenBefore = ReadFile(dir / "broken.jpg");
    // Resized to 32x24 and written as JPEG over the JPEG source.
    box.WriteSettings("t.set",
                      "KeepDateTime=0\nOutputFormat=0\nJPEGQuality=90\nChangeCase=1\n"
                      "ResizeChecked=1\nRsMode=1\nRsType=0\nRsWidth=32\nRsHeight=24\n");
    const RunResult r = box.Run({"-s", "t.set", "-i", dir.string() + "/*.*", "-o", dir.string()});
    EXPECT_NE(r.output.find(
                  PictureLine((dir / "same.jpg").string(), (dir / "same.jpg").string() + "\tOK!")),
              std::string::npos)
        << r.output;
    EXPECT_NE(
        r.output.find(PictureLine((dir / "broken.jpg").string(), "Error reading broken.jpg ...")),
        std::string::npos);
    imaging::Picture p;
    ASSERT_TRUE(imaging::Load((dir / "same.jpg").string(), p));
    EXPECT_EQ(p.bitmap.width(), 32);
    EXPECT_EQ(ReadFile(dir / "other.bmp"), otherBefore);
    EXPECT_EQ(ReadFile(dir / "broken.jpg"), brokenBefore);
    EXPECT_EQ(Names(dir),
              (std::vector<std::string>{"broken.jpg", "other.bmp", "other.jpg", "same.jpg"}));
}

}  // namespace
}  // namespace dorvane::e2e
