// The pipeline's own arithmetic that no console run reaches: a source gone
// before it is processed, and the Filter fix-up.
#include <gtest/gtest.h>

#include <sstream>

#include "driver/output_format.h"
#include "driver/run.h"

namespace dorvane::driver {
namespace {

TEST(ProcessPicture, MissingSourceIsReportedAndFilterFixedOnlyForMinus12ToMinus1) {
    struct Case {
        int32_t filter, after;
    };
    for (Case c : {Case{-12, 0}, Case{-5, 0}, Case{-1, 0}, Case{-13, -13}, Case{-20, -20},
                   Case{0, 0}, Case{20, 20}}) {
        std::ostringstream out;
        driver::Run run(out);
        run.Settings.Filter = c.filter;
        picture::PictureContext context;
        // A missing source ends before the fix-up; the fix-up runs for one that exists.
        PictureResult result = ProcessPicture(run, context, "/no/such/file.jpg", "/tmp/");
        EXPECT_FALSE(result.processed());
        EXPECT_EQ(ResultText(result), "/no/such/file.jpgdoes not Exist!");
        EXPECT_EQ(run.Settings.Filter, c.filter);
        result = ProcessPicture(run, context, "/proc/self/status", "/tmp/");
        EXPECT_FALSE(result.processed());
        EXPECT_EQ(ResultText(result), " files are not supported ...");
        EXPECT_EQ(run.Settings.Filter, c.after) << "Filter " << c.filter;
    }
}

// The fixed text of each step, whatever the reason; names only where the
// text carries one, made safe only for a terminal.
TEST(ResultText, EachStepHasItsText) {
    struct Case {
        FailedStep step;
        const char* text;
        const char* onTerminal;
    };
    const Case cases[] = {
        {FailedStep::None, "/out/b\x1b.JPG\tOK!", "/out/b?.JPG\tOK!"},
        {FailedStep::Missing, "/in/a\x1b.jpgdoes not Exist!", "/in/a?.jpgdoes not Exist!"},
        {FailedStep::Type, ".JPG files are not supported ...", ".JPG files are not supported ..."},
        {FailedStep::Read, "Error reading a\x1b.jpg ...", "Error reading a?.jpg ..."},
        {FailedStep::Cut, "Error cutting pictures ...", "Error cutting pictures ..."},
        {FailedStep::Resize, "Error resizing pictuers ...", "Error resizing pictuers ..."},
        {FailedStep::TextWatermark, "Error adding text watermarking ...",
         "Error adding text watermarking ..."},
        {FailedStep::ImageWatermark, "Error adding image watermarking ...",
         "Error adding image watermarking ..."},
        {FailedStep::Write, "Error on writing file ...", "Error on writing file ..."},
    };
    for (const Case& c : cases) {
        PictureResult r;
        r.failed = c.step;
        r.reason = "any reason";
        r.sourcePath = "/in/a\x1b.jpg";
        r.outputPath = "/out/b\x1b.JPG";
        EXPECT_EQ(ResultText(r), c.text) << c.text;
        EXPECT_EQ(ResultText(r, true), c.onTerminal) << c.text;
    }
}

// What a terminal is shown of a name: every character that prints, as it
// is; each control character and each byte that is no UTF-8 as one '?'.
TEST(TerminalSafe, ControlCharactersAndBrokenUtf8BecomeQuestionMarks) {
    struct Case {
        const char* name;
        const char* shown;
    };
    for (Case c : {Case{"photo 1.jpg", "photo 1.jpg"},
                   Case{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xb8",
                        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xb8"},
                   Case{"\x1b[2J\x07\x7f\t\n\r", "?[2J?????"},
                   Case{"a\xc2\x9b"
                        "31m\xc2\x85",
                        "a?31m?"},                                  // C1 controls, CSI among them
                   Case{"\xc2\xa0x", "\xc2\xa0x"},                  // no-break space prints
                   Case{"\xff\xfe", "??"}, Case{"\xe2\x82", "??"},  // not UTF-8, cut short
                   Case{"\xc0\xaf", "??"}, Case{"\xed\xa0\x80", "???"}}) {  // overlong, surrogate
        EXPECT_EQ(TerminalSafe(c.name), c.shown) << c.name;
    }
}

TEST(SplitSourceValue, FolderAndMask) {
    struct Case {
        const char* value;
        const char* folder;
        const char* mask;
    };
    for (Case c : {Case{"/pics/photo??.jpg", "/pics/", "photo??.jpg"}, Case{"/pics", "/", "pics"},
                   Case{"/pics/", "/pics/", ""}, Case{"", "/", ""}, Case{"*.jpg", "/cwd/", "*.jpg"},
                   Case{"rel/x*", "rel/", "x*"}}) {
        std::string folder, mask;
        SplitSourceValue(c.value, "/cwd/", folder, mask);
        EXPECT_EQ(folder, c.folder) << c.value;
        EXPECT_EQ(mask, c.mask) << c.value;
    }
}

TEST(OutputFormat, ExtensionsAndTypes) {
    const char* extensions[] = {".jpg", ".bmp", ".png",  ".tif",  ".gif", ".pcx",
                                ".tga", ".wmf", ".webp", ".avif", ".jxl"};
    for (int f = 0; f < 11; ++f) EXPECT_EQ(OutputExtension(f), extensions[f]);
    EXPECT_EQ(OutputFileType(8), imaging::FileType::Webp);
    EXPECT_EQ(OutputFileType(9), imaging::FileType::Avif);
    EXPECT_EQ(OutputFileType(10), imaging::FileType::Jxl);
    // Every value not in the table still counts as JPEG.
    for (int f : {-1, 11, 1000}) {
        EXPECT_EQ(OutputExtension(f), ".jpg");
        EXPECT_EQ(OutputFileType(f), imaging::FileType::Jpeg);
    }
}

}  // namespace
}  // namespace dorvane::driver
