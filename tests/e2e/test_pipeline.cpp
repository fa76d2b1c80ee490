// One picture's road through the pipeline, seen from outside: console lines,
// the files written and what they hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "imaging/imaging.h"
#include "platform/platform.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

using Batch = BatchFolders;

// Judges by the content and not by the extension, which lets the tests notice a file whose name
// and format disagree.
imaging::FileType TypeOf(const fs::path& p) {
    std::string bytes = ReadFile(p);
    return imaging::SniffType(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(Pipeline, ProcessedPictureIsWrittenAndReported) {
    Batch b;
    b.box.CopyFixture("photo.jpg", "in/photo.jpg");
    RunResult r = b.Run("KeepDateTime=0\n");
    EXPECT_EQ(r.status, 0) << r.output;
    // Guards the step of six lines back from the end; with fewer lines the iterator would leave
    // the vector.
    ASSERT_GE(r.lines.size(), 6u);
    // Checks the end of the console alone, so whatever is printed before the processing starts
    // doesn't matter here.
    const std::vector<std::string> tail(r.lines.end() - 6, r.lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "", "Start processing...", "----------------------------------------",
                        PictureLine(b.in + "photo.jpg", b.out + "photo.jpg\tOK!"),
                        "----------------------------------------",
                        "Total 1 picture(s) have been processed!"}));
    imaging::Picture written;
    ASSERT_TRUE(imaging::Load(b.out + "photo.jpg", written));
    // The default settings fit the 120x68 photo into 640x480.
    EXPECT_EQ(written.bitmap.width(), 640);
    // The scale is the smaller of 640/120 = 5.33 and 480/68 = 7.06. The height 68 * 5.33 = 362.67
    // loses its fraction and becomes 362.
    EXPECT_EQ(written.bitmap.height(), 362);
}

TEST(Pipeline, EveryFailureHasItsTextAndTheBatchGoesOn) {
    Batch b;
    b.box.CopyFixture("photo.jpg", "in/a.jpg");
    b.box.WriteFile("in/b.xyz", "x");
    // The same extension in both letter cases: the message shows it in capitals either way.
    b.box.WriteFile("in/c.XYZ", "x");
    b.box.CopyFixture("garbage.jpg", "in/d.jpg");
    // Unlike .xyz this extension is accepted, so the failure comes from reading the content and
    // has the other text.
    b.box.WriteFile("in/e.iev", "not decodable here");
    b.box.CopyFixture("photo.png", "in/f.png");
    RunResult r = b.Run("KeepDateTime=0\nOutputFormat=2\n");
    // One failed picture is enough for status 1, even though others were written.
    EXPECT_EQ(r.status, 1);
    // Leaves out the closing rule and the total, the last two lines, and takes the six before
    // them, one for each source in name order.
    const std::vector<std::string> lines(r.lines.end() - 8, r.lines.end() - 2);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         PictureLine(b.in + "a.jpg", b.out + "a.png\tOK!"),
                         PictureLine(b.in + "b.xyz", ".XYZ files are not supported ..."),
                         PictureLine(b.in + "c.XYZ", ".XYZ files are not supported ..."),
                         PictureLine(b.in + "d.jpg", "Error reading d.jpg ..."),
                         PictureLine(b.in + "e.iev", "Error reading e.iev ..."),
                         PictureLine(b.in + "f.png", b.out + "f.png\tOK!"),
                     }));
    EXPECT_EQ(r.lines.back(), "Total 2 picture(s) have been processed!");
    EXPECT_EQ(b.Outputs(), (std::vector<std::string>{"a.png", "f.png"}));
}

// The slash in the mask points into a folder that doesn't exist below the output folder. The run
// reports the failed save and does not create the folder to make it work.
TEST(Pipeline, SaveIntoAMissingSubFolderIsAWriteError) {
    Batch b;
    b.box.CopyFixture("photo.jpg", "in/a.jpg");
    RunResult r = b.Run("KeepDateTime=0\nRenameChecked=1\nRnMask=nobody/x_#\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                        PictureLine(b.in + "a.jpg", "Error on writing file ...")),
              r.lines.end())
        << r.output;
    EXPECT_TRUE(b.Outputs().empty());
}

// The counter starts at -1, so a.jpg gets -01 and c.jpg gets 00. If the damaged b.jpg used up a
// number, c.jpg would become c_01.jpg.
TEST(Pipeline, FailedLoadDoesNotAdvanceTheCounter) {
    Batch b;
    b.box.CopyFixture("photo.jpg", "in/a.jpg");
    b.box.CopyFixture("garbage.jpg", "in/b.jpg");
    b.box.CopyFixture("photo.jpg", "in/c.jpg");
    RunResult r = b.Run("KeepDateTime=0\nRenameChecked=1\nRnMask={filename}_##\nStartNo=-1\n");
    EXPECT_EQ(r.lines.back(), "Total 2 picture(s) have been processed!");
    EXPECT_EQ(b.Outputs(), (std::vector<std::string>{"a_-01.jpg", "c_00.jpg"}));
}

// Output name and written type by source name, content, format and case.
struct ExtensionCase {
    // Becomes the last part of the gtest name, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    // Supplies the bytes, while `source` supplies the name they are stored under; the two may
    // disagree about the type on purpose.
    const char* fixture;
    const char* source;
    int outputFormat;
    // As the table shows, 0 gives a capital extension, 1 a small one, and 2 leaves the letters as
    // they are.
    int changeCase;
    const char* output;
    imaging::FileType written;
};

class Extensions : public ::testing::TestWithParam<ExtensionCase> {};

// Name and content are checked separately: the output folder must hold exactly the expected name,
// and the bytes there must be of the expected type.
TEST_P(Extensions, FollowTheTypesAndTheLetterCase) {
    const ExtensionCase& c = GetParam();
    Batch b;
    b.box.CopyFixture(c.fixture, std::string("in/") + c.source);
    RunResult r = b.Run("KeepDateTime=0\nOutputFormat=" + std::to_string(c.outputFormat) +
                        "\nChangeCase=" + std::to_string(c.changeCase) + "\n");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(b.Outputs(), std::vector<std::string>{c.output});
    EXPECT_EQ(TypeOf(b.out + c.output), c.written);
}

using imaging::FileType;
// PngNamedJpgWritesJpeg is the odd row: PNG content under a .jpg name with PNG output keeps the
// name x.jpg and is written as JPEG. Values outside the known formats, 11 and -1, fall back to
// JPEG.
INSTANTIATE_TEST_SUITE_P(
    Table, Extensions,
    ::testing::Values(
        ExtensionCase{"SameTypeKeepsCase", "photo.jpg", "photo.JPG", 0, 2, "photo.JPG",
                      FileType::Jpeg},
        ExtensionCase{"LowerCase", "photo.jpg", "photo.JPG", 0, 1, "photo.jpg", FileType::Jpeg},
        ExtensionCase{"UpperCaseOfPng", "photo.jpg", "photo.JPG", 2, 0, "photo.PNG", FileType::Png},
        ExtensionCase{"JpegKeepsLongExtension", "photo.jpg", "photo.jpeg", 0, 2, "photo.jpeg",
                      FileType::Jpeg},
        ExtensionCase{"PngNamedJpgWritesJpeg", "photo.png", "x.jpg", 2, 2, "x.jpg", FileType::Jpeg},
        ExtensionCase{"PngToJpeg", "photo.png", "p.png", 0, 2, "p.jpg", FileType::Jpeg},
        ExtensionCase{"UnknownFormatIsJpeg", "photo.png", "p.png", 11, 2, "p.jpg", FileType::Jpeg},
        ExtensionCase{"NegativeFormatIsJpeg", "photo.png", "p.png", -1, 2, "p.jpg", FileType::Jpeg},
        ExtensionCase{"Bmp", "photo.png", "p.png", 1, 2, "p.bmp", FileType::Bmp}),
    [](const auto& info) { return info.param.name; });

// The run with 0 is the control: it shows that the fixture has EXIF and that it normally survives,
// so an empty block with 1 is due to the setting.
TEST(Pipeline, RemoveExifDropsTheMetadata) {
    for (int remove : {0, 1}) {
        Batch b;
        b.box.CopyFixture("photo.jpg", "in/photo.jpg");
        RunResult r = b.Run("KeepDateTime=0\nRemoveExif=" + std::to_string(remove) + "\n");
        ASSERT_EQ(r.status, 0) << r.output;
        imaging::Picture written;
        ASSERT_TRUE(imaging::Load(b.out + "photo.jpg", written));
        EXPECT_EQ(written.metadata.exif.empty(), remove == 1) << "RemoveExif=" << remove;
    }
}

// The JPEG quality that reaches the encoder, read back from the written file.
struct QualityCase {
    const char* name;
    const char* fixture;  // photo.jpg was written at quality 85
    // Settings lines added after the common one, each ended by a newline.
    const char* setup;
    int quality;
};

class Quality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(Quality, ComesFromTheSettingsOrTheSource) {
    Batch b;
    const std::string source = std::string("in/") + GetParam().fixture;
    b.box.CopyFixture(GetParam().fixture, source);
    RunResult r = b.Run(std::string("KeepDateTime=0\n") + GetParam().setup);
    ASSERT_EQ(r.status, 0) << r.output;
    imaging::Picture written;
    // The output is a JPEG with the source's stem, so photo.png is looked up as photo.jpg.
    ASSERT_TRUE(imaging::Load(b.out + fs::path(source).stem().string() + ".jpg", written));
    // Load fills in this value from the written file, so the check covers what the encoder really
    // used and not just what the settings asked for.
    EXPECT_EQ(written.params.jpegQuality, GetParam().quality);
}

// $32 is hexadecimal, 3 * 16 + 2 = 50. A number with junk behind it is dropped whole for the
// default 80. KeepQuality takes the source's 85 over the set 40 for a JPEG, but a PNG has no
// quality to keep, so 40 holds.
INSTANTIATE_TEST_SUITE_P(
    Table, Quality,
    ::testing::Values(
        QualityCase{"Default", "photo.png", "", 80},
        QualityCase{"Hex", "photo.png", "JPEGQuality=$32\n", 50},
        QualityCase{"LeadingBlank", "photo.png", "JPEGQuality= 75\n", 75},
        QualityCase{"TrailingJunkGivesDefault", "photo.png", "JPEGQuality=75 %\n", 80},
        QualityCase{"KeepQualitySameType", "photo.jpg", "KeepQuality=1\nJPEGQuality=40\n", 85},
        QualityCase{"KeepQualityOtherType", "photo.png", "KeepQuality=1\nJPEGQuality=40\n", 40},
        QualityCase{"NoKeepQuality", "photo.jpg", "JPEGQuality=40\n", 40}),
    [](const auto& info) { return info.param.name; });

TEST(Pipeline, KeepDateTimeGivesTheSourceTimeFlooredToTwoSeconds) {
    Batch b;
    fs::path src = b.box.CopyFixture("photo.jpg", "in/photo.jpg");
    // The last write of the source lies in the past at an odd second, so that
    // a time taken from it shows both the choice and the floor.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1589710831, 123456789}};
    // UTIME_OMIT leaves the access time alone; the last write gets an odd second with a fraction.
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    // Read before the run, through the same platform function that reads the result below. The
    // source's creation date is expected to turn up as the output's last write.
    auto expected = platform::GetFileDate(src.string(), platform::FileTime::Creation);
    ASSERT_TRUE(expected.has_value());
    RunResult r = b.Run("KeepDateTime=1\n");
    ASSERT_EQ(r.status, 0) << r.output;
    struct stat st {};
    ASSERT_EQ(::stat((b.out + "photo.jpg").c_str(), &st), 0);
    // Looks at the raw file time, without the platform layer: no fraction and an even second.
    // Floored this way, 1589710831.12 would become 1589710830.
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(st.st_mtim.tv_sec % 2, 0);
    EXPECT_EQ(platform::GetFileDate(b.out + "photo.jpg", platform::FileTime::LastWrite), expected);
}

TEST(Pipeline, Utf16SettingsNameTheOutput) {
    Batch b;
    b.box.CopyFixture("photo.jpg", "in/a.jpg");
    // "[Setup]\nKeepDateTime=0\nRenameChecked=1\nRnMask=снег_##\n" in UTF-16LE with BOM.
    const std::u16string text =
        u"[Setup]\r\nKeepDateTime=0\r\nRenameChecked=1\r\nRnMask=снег_##\r\n";
    // These two bytes are the little-endian byte order mark, which has to come before the text.
    std::string bytes = "\xFF\xFE";
    // Writes each UTF-16 unit with the low byte first, so U+0441 becomes 41 04.
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    // Stored in the program's Data folder, where the bare name given to -s is looked up. The file
    // is written by hand because the text must reach the program as UTF-16.
    b.box.WriteFile("bin/Data/u16.set", bytes);
    RunResult r = b.box.Run({"-s", "u16.set", "-i", b.in + "*.*", "-o", b.out});
    ASSERT_EQ(r.status, 0) << r.output;
    // The name comes back as UTF-8, and without a StartNo the counter begins at 1.
    EXPECT_EQ(b.Outputs(), std::vector<std::string>{"снег_01.jpg"});
}

}  // namespace
}  // namespace dorvane::e2e

namespace dorvane::e2e {
namespace {

TEST(Pipeline, MissingWatermarkImageIsReportedOnceAndPicturesGoOn) {
    struct Case {
        const char* setup;
        bool reported;
    };
    // Just the first case asks for an image watermark. With the watermark switched off, or with
    // type 2, the absent file must not be mentioned.
    for (Case c : {Case{"WatermarkChecked=1\nWmType=1\n", true},
                   Case{"WatermarkChecked=0\nWmType=1\n", false},
                   Case{"WatermarkChecked=1\nWmType=2\n", false}}) {
        Batch b;
        b.box.CopyFixture("photo.jpg", "in/a.jpg");
        // A second picture is needed to tell one report for the run from one for each picture.
        b.box.CopyFixture("photo.jpg", "in/b.jpg");
        RunResult r = b.Run(std::string("KeepDateTime=0\n") + c.setup);
        // The missing image is no failure: the status stays 0 and both pictures are counted.
        EXPECT_EQ(r.status, 0) << r.output;
        // The default image is Data/dontcopy.png beside the program, absent here.
        const std::string line =
            "Image watermark file: " + b.box.data().string() + "/dontcopy.png does not exist!";
        // Counts whole lines that match exactly, so a repeated message fails the test as well as a
        // missing one.
        EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), line), c.reported ? 1 : 0)
            << c.setup << r.output;
        EXPECT_EQ(r.lines.back(), "Total 2 picture(s) have been processed!");
    }
}

}  // namespace
}  // namespace dorvane::e2e
