// Photos as phones and cameras store them: sideways with an EXIF
// orientation, or in a colour space other than sRGB.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "imaging/imaging.h"
#include "imaging/photo.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

// Climbs three folders from the fixtures, so the samples are found only while DORVANE_FIXTURES
// lies three levels below the folder that holds them.
const fs::path kSamples = fs::path(DORVANE_FIXTURES) / ".." / ".." / ".." / "samples";

// With resizing off, a result has the size of its upright or stored source, which lets the tests
// compare pixels directly. PNG is lossless at any compression level, so level 1 costs nothing but
// file size.
struct Batch : BatchFolders {
    Batch() : BatchFolders("KeepDateTime=0\nResizeChecked=0\nPNGComp=1\n") {}
};

// A failed load is recorded without ending the test, because gtest's ASSERT macros need a function
// that returns void. The caller then goes on with whatever Load left in the picture.
imaging::Picture LoadOrFail(const fs::path& p) {
    imaging::Picture picture;
    EXPECT_TRUE(imaging::Load(p.string(), picture)) << p;
    return picture;
}

// The turn that undoes an orientation: the quarter turns swap, the rest
// are their own inverse.
int Inverse(int orientation) { return orientation == 6 ? 8 : orientation == 8 ? 6 : orientation; }

// The real storm photo, made small, with a red block in its upright
// top-left corner so that any wrong turn or mirror shows.
imaging::Picture MarkedPhoto() {
    imaging::Picture full = LoadOrFail(kSamples / "storm.JPG");
    // The pixels are taken as upright, and this metadata goes along with them, so the tag must
    // already be 1. The orientation test also compares the whole EXIF block against it later.
    EXPECT_EQ(imaging::ExifOrientation(full.metadata.exif), 1) << "the sample's tag is rewritten";
    imaging::Picture p;
    p.metadata = full.metadata;
    EXPECT_TRUE(p.bitmap.Allocate(300, 200, imaging::PixelFormat::Bgr24));
    // Takes the first 300 pixels of each fourth row, up to row 796, so the sample must be at least
    // 797 rows high. The squashed proportions don't matter to the tests.
    for (int y = 0; y < 200; ++y) std::copy_n(full.bitmap.row(y * 4), 300 * 3, p.bitmap.row(y));
    // The block covers a fifth of each side: 60 by 40 pixels of the 300 by 200 picture.
    for (int y = 0; y < p.bitmap.height() / 5; ++y)
        for (int x = 0; x < p.bitmap.width() / 5; ++x) {
            uint8_t* px = p.bitmap.row(y) + x * 3;
            px[0] = 0, px[1] = 0, px[2] = 255;
        }
    return p;
}

// Expects Bgr24, where byte 2 of a pixel is red. The limits are loose because JPEG loss and
// scaling shift the pure red a little; the caller keeps x and y inside the picture.
bool RedAt(const imaging::Bitmap& b, int x, int y) {
    const uint8_t* px = b.row(y) + x * 3;
    return px[2] > 200 && px[1] < 60 && px[0] < 60;
}

// Each source is the upright picture turned by the inverse of its orientation and then tagged with
// that orientation. A run that obeys the tag therefore has to arrive back at the same upright
// picture.
TEST(Photos, EveryOrientationComesOutUprightAndTaggedOne) {
    const imaging::Picture upright = MarkedPhoto();
    const int w = upright.bitmap.width(), h = upright.bitmap.height();
    // The turn must not depend on the tag surviving: with RemoveExif=1 the output has no EXIF left
    // to tell a viewer how to turn it, so its pixels have to be upright already.
    for (int removeExif : {0, 1}) {
        Batch b;
        for (int o = 1; o <= 8; ++o) {
            imaging::Picture stored;
            ASSERT_TRUE(upright.bitmap.CloneTo(stored.bitmap));
            stored.metadata = upright.metadata;
            // For o = 6 the pixels are turned with 8 and tagged 6, so applying 6 on reading
            // restores them. Using o itself would be wrong for 6 and 8 and right for the other
            // values.
            ASSERT_TRUE(imaging::ApplyOrientation(stored.bitmap, Inverse(o)));
            ASSERT_TRUE(imaging::SetExifOrientation(stored.metadata.exif, o));
            // Keeps the JPEG loss small, so that the red block stays within the limits of RedAt.
            stored.params.jpegQuality = 95;
            ASSERT_TRUE(imaging::Save(stored, b.in + "o" + std::to_string(o) + ".jpg"));
        }
        RunResult r = b.Run("OutputFormat=2\nRemoveExif=" + std::to_string(removeExif) + "\n");
        ASSERT_EQ(r.status, 0) << r.output;
        for (int o = 1; o <= 8; ++o) {
            SCOPED_TRACE("orientation " + std::to_string(o) + " RemoveExif " +
                         std::to_string(removeExif));
            const imaging::Picture out = LoadOrFail(b.out + "o" + std::to_string(o) + ".png");
            // Orientations 5 to 8 are stored as 200 by 300, so a missing turn already shows in the
            // size.
            ASSERT_EQ(out.bitmap.width(), w);
            ASSERT_EQ(out.bitmap.height(), h);
            // A half turn or a plain mirror moves the block out of this corner. A mirror across
            // the diagonal leaves it here but swaps width and height, which the size checks above
            // catch.
            EXPECT_TRUE(RedAt(out.bitmap, 4, 4));
            EXPECT_FALSE(RedAt(out.bitmap, w - 5, 4));
            EXPECT_FALSE(RedAt(out.bitmap, 4, h - 5));
            if (removeExif) {
                EXPECT_TRUE(out.metadata.exif.empty());
            } else {
                EXPECT_EQ(imaging::ExifOrientation(out.metadata.exif), 1);
                // Everything but the tag's value passes through as it was.
                EXPECT_EQ(out.metadata.exif, upright.metadata.exif);
            }
        }
    }
}

// Source and result are both PNG, so nothing is lost on the way and the rows can be compared
// exactly.
TEST(Photos, AutoRotateOffKeepsThePictureAsStored) {
    Batch b;
    imaging::Picture stored = MarkedPhoto();
    // Turning with 8 and tagging 6 belong together: the file is a valid sideways photo, 200 by
    // 300, that would come out upright if the tag were obeyed.
    ASSERT_TRUE(imaging::ApplyOrientation(stored.bitmap, 8));
    ASSERT_TRUE(imaging::SetExifOrientation(stored.metadata.exif, 6));
    ASSERT_TRUE(imaging::Save(stored, b.in + "side.png"));
    RunResult r = b.Run("OutputFormat=2\nAutoRotate=0\n");
    ASSERT_EQ(r.status, 0) << r.output;
    // The expectation is read back from the file and not taken from `stored`, so both sides of the
    // comparison have gone through Save and Load.
    const imaging::Picture source = LoadOrFail(b.in + "side.png");
    const imaging::Picture out = LoadOrFail(b.out + "side.png");
    ASSERT_EQ(out.bitmap.width(), source.bitmap.width());
    ASSERT_EQ(out.bitmap.height(), source.bitmap.height());
    // Compares width * 3 bytes of each row, which leaves out any padding at the row's end.
    for (int y = 0; y < out.bitmap.height(); ++y)
        ASSERT_TRUE(std::equal(source.bitmap.row(y),
                               source.bitmap.row(y) + source.bitmap.width() * 3,
                               out.bitmap.row(y)));
    EXPECT_EQ(out.metadata.exif, source.metadata.exif);
}

// Both runs scale by 0.3. Upright, 300x200 in the 120x60 box gives 90x60. As stored, 200x300 is a
// portrait, Swap=1 turns the box to 60x120, and the result is 60x90; an unturned box would give
// 40x60.
TEST(Photos, TheFitBoxTurnsWithTheUprightPicture) {
    // A landscape photo stored as a portrait with orientation 6: the box
    // follows the picture as it is shown, not as it is stored.
    for (int autoRotate : {1, 0}) {
        Batch b;
        imaging::Picture stored = MarkedPhoto();
        ASSERT_TRUE(imaging::ApplyOrientation(stored.bitmap, 8));
        ASSERT_TRUE(imaging::SetExifOrientation(stored.metadata.exif, 6));
        ASSERT_TRUE(imaging::Save(stored, b.in + "side.jpg"));
        // Writes the settings file itself and starts the program through the sandbox, because this
        // test needs resizing, which the settings of Batch switch off.
        b.box.WriteSettings("t.set",
                            "KeepDateTime=0\nResizeChecked=1\nRsMode=1\nRsType=3\n"
                            "RsWidth=120\nRsHeight=60\nSwap=1\nOutputFormat=2\nAutoRotate=" +
                                std::to_string(autoRotate) + "\n");
        RunResult r = b.box.Run({"-s", "t.set", "-i", b.in + "*.*", "-o", b.out});
        ASSERT_EQ(r.status, 0) << r.output;
        const imaging::Picture out = LoadOrFail(b.out + "side.png");
        EXPECT_EQ(out.bitmap.width(), autoRotate ? 90 : 60) << "AutoRotate=" << autoRotate;
        EXPECT_EQ(out.bitmap.height(), autoRotate ? 60 : 90) << "AutoRotate=" << autoRotate;
        if (autoRotate) {
            // After scaling by 0.3 the block is 18 by 12 pixels, so (2, 2) lies well inside it. In
            // the stored position the block is in another corner, hence the condition.
            EXPECT_TRUE(RedAt(out.bitmap, 2, 2));
        }
    }
}

// Asks the shell, whose `command -v` ends with status 0 when the tool is on the PATH. The name
// goes in unquoted, so it has to be a plain word.
bool HaveTool(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// An installed package provides this file, so the test that needs it checks for it and skips where
// it is missing.
constexpr const char* kAdobe = "/usr/share/color/icc/colord/AdobeRGB1998.icc";

// Largest and 99.9th-percentile channel difference of two pictures.
std::pair<int, int> Differences(const imaging::Bitmap& a, const imaging::Bitmap& b) {
    // One counter for each possible difference, 0 to 255. Both pictures must be Bgr24, and b at
    // least as large as a, since the loops follow the size of a.
    std::vector<int> counts(256);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width() * 3; ++x) ++counts[std::abs(a.row(y)[x] - b.row(y)[x])];
    const long total = static_cast<long>(a.width()) * a.height() * 3;
    // -1 means not found yet. By d = 255 all samples have been seen, so a real value is in place
    // on return.
    int max = 0, p999 = -1;
    long seen = 0;
    for (int d = 0; d < 256; ++d) {
        if (counts[d]) max = d;
        seen += counts[d];
        // Takes the smallest d that covers 99.9% of the samples. With 1000 samples, 999 of them at
        // most 2 and one at 9, the test first holds at d = 2 (999 * 1000 >= 1000 * 999), and the
        // result is {9, 2}.
        if (p999 < 0 && seen * 1000 >= total * 999) p999 = d;
    }
    return {max, p999};
}

// The source is converted to Adobe RGB with the profile embedded. Outputs that lose the profile
// must hold sRGB pixels close to the Little CMS reference, while an output that keeps it must
// leave the pixels alone.
TEST(Photos, AdobeRgbPhotoIsShownInSrgbWhereTheProfileIsLost) {
    if (!HaveTool("jpgicc") || !fs::exists(kAdobe))
        GTEST_SKIP() << "needs jpgicc (liblcms2-utils) and colord-data's Adobe RGB profile";
    Batch b;
    const std::string source = b.in + "adobe.jpg";
    const std::string reference = b.box.root().string() + "/reference.jpg";
    ASSERT_EQ(
        std::system(("jpgicc -o" + std::string(kAdobe) + " -e -q95 '" +
                     (kSamples / "dandelions.jpg").string() + "' '" + source + "' >/dev/null 2>&1")
                        .c_str()),
        0);
    // Little CMS's own tool brings it back to sRGB through the embedded profile.
    ASSERT_EQ(
        std::system(("jpgicc -q100 '" + source + "' '" + reference + "' >/dev/null 2>&1").c_str()),
        0);
    const imaging::Picture ref = LoadOrFail(reference);
    const imaging::Picture src = LoadOrFail(source);
    // Without an embedded profile there would be nothing to convert, and the cases below would
    // prove nothing.
    ASSERT_FALSE(src.metadata.icc.empty());

    struct Case {
        std::string setup, output;
        bool converted;
    };
    for (const Case& c : {Case{"OutputFormat=2\nRemoveExif=1\n", "adobe.png", true},
                          Case{"OutputFormat=1\n", "adobe.bmp", true},
                          Case{"OutputFormat=2\n", "adobe.png", false}}) {
        SCOPED_TRACE(c.setup);
        // The first and third case both write adobe.png, so a file left from the earlier case
        // could be taken for the later result.
        fs::remove_all(b.out);
        fs::create_directory(b.out);
        RunResult r = b.Run(c.setup);
        ASSERT_EQ(r.status, 0) << r.output;
        const imaging::Picture out = LoadOrFail(b.out + c.output);
        ASSERT_EQ(out.bitmap.width(), ref.bitmap.width());
        if (c.converted) {
            const auto [max, p999] = Differences(out.bitmap, ref.bitmap);
            // The reference went through one more JPEG encoding, so an exact match can't be
            // expected: 99.9% of the samples may differ by up to 2, and none by more than 4.
            EXPECT_LE(p999, 2);
            EXPECT_LE(max, 4);
        } else {
            // The profile travels with the file: pixels and profile as they were.
            EXPECT_EQ(out.metadata.icc, src.metadata.icc);
            // The first value is the largest difference, so 0 means that all pixels are equal.
            EXPECT_EQ(Differences(out.bitmap, src.bitmap).first, 0);
        }
    }
}

TEST(Photos, BrokenProfileIsNoProfile) {
    Batch b;
    imaging::Picture p = LoadOrFail(fs::path(DORVANE_FIXTURES) / "photo.jpg");
    // Longer than the 128-byte ICC header, so that the size alone doesn't give the profile away as
    // broken.
    p.metadata.icc.assign(300, 0x33);
    // Offset 16 of an ICC header names the colour space. The block thus claims to be RGB like the
    // picture, while the rest is filler.
    std::copy_n("RGB ", 4, p.metadata.icc.begin() + 16);
    ASSERT_TRUE(imaging::Save(p, b.in + "broken.jpg"));
    // Makes sure the broken block really is in the source file; if saving dropped it, the run
    // would merely see a picture without a profile.
    ASSERT_EQ(LoadOrFail(b.in + "broken.jpg").metadata.icc, p.metadata.icc);
    // BMP output is a case where a good profile leads to a conversion, so unchanged pixels show
    // that the broken one was ignored.
    RunResult r = b.Run("OutputFormat=1\n");
    EXPECT_EQ(r.status, 0) << r.output;
    const imaging::Picture out = LoadOrFail(b.out + "broken.bmp");
    EXPECT_EQ(Differences(out.bitmap, LoadOrFail(b.in + "broken.jpg").bitmap).first, 0);
}

// A sideways TIFF as photo tools write one: the rows stored turned, the
// baseline Orientation tag 6, a Make in IFD0; its EXIF directory pointer
// lands past the end of the file when `brokenExif` is set.
void WriteSidewaysTiff(const imaging::Bitmap& stored, const std::string& path, bool brokenExif) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, stored.width());
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, stored.height());
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // ORIENTATION_RIGHTTOP is the value 6. It only labels the rows; the caller passes them already
    // turned.
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    TIFFSetField(tif, TIFFTAG_MAKE, "Dorvane Test Camera");
    // TIFFSetField takes variable arguments, so the offset must be passed as the 64-bit type that
    // libtiff reads for this tag. The value still fits the 32-bit offsets of a classic TIFF.
    if (brokenExif) TIFFSetField(tif, TIFFTAG_EXIFIFD, uint64_t{0xFFFFFF00u});
    std::vector<uint8_t> row(static_cast<std::size_t>(stored.width()) * 3);
    for (int y = 0; y < stored.height(); ++y) {
        const uint8_t* src = stored.row(y);
        // Bitmap rows are BGR and the TIFF is declared RGB, so the first and third byte change
        // places.
        for (int x = 0; x < stored.width(); ++x) {
            row[3 * x] = src[3 * x + 2];
            row[3 * x + 1] = src[3 * x + 1];
            row[3 * x + 2] = src[3 * x];
        }
        ASSERT_GE(TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0), 0);
    }
    TIFFClose(tif);
}

// Reads the tag with libtiff directly, independent of the program's own loader. A file that can't
// be opened gives 0, which is no valid orientation and so matches no expected tag.
uint16_t TiffOrientationOf(const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    EXPECT_TRUE(tif) << path;
    if (!tif) return 0;
    uint16_t o = 0;
    // The defaulted getter yields 1 when the tag is absent, so a file without one counts as
    // upright.
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &o);
    TIFFClose(tif);
    return o;
}

// The sizes are compared first because the row loop relies on them: a smaller b would be read past
// its end.
bool SamePixels(const imaging::Bitmap& a, const imaging::Bitmap& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (int y = 0; y < a.height(); ++y)
        if (!std::equal(a.row(y), a.row(y) + a.width() * 3, b.row(y))) return false;
    return true;
}

TEST(Photos, SidewaysTiffComesOutUprightOrKeepsItsTag) {
    const imaging::Picture upright = MarkedPhoto();
    imaging::Bitmap stored;
    ASSERT_TRUE(upright.bitmap.CloneTo(stored));
    ASSERT_TRUE(imaging::ApplyOrientation(stored, Inverse(6)));
    struct Case {
        std::string setup, output;
        bool autoRotate, brokenExif;
    };
    // JPEG and TIFF outputs run with the turn on and off. The two cases with a broken EXIF
    // directory expect the same result as their intact twins.
    const Case cases[] = {
        {"OutputFormat=0\n", "side.jpg", true, false},
        {"OutputFormat=0\nAutoRotate=0\n", "side.jpg", false, false},
        {"OutputFormat=3\n", "side.tif", true, false},
        {"OutputFormat=3\nAutoRotate=0\n", "side.tif", false, false},
        {"OutputFormat=0\n", "side.jpg", true, true},
        {"OutputFormat=3\nAutoRotate=0\n", "side.tif", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup + (c.brokenExif ? "broken EXIF directory" : ""));
        Batch b;
        WriteSidewaysTiff(stored, b.in + "side.tif", c.brokenExif);
        RunResult r = b.Run(c.setup);
        ASSERT_EQ(r.status, 0) << r.output;
        // Looks for the picture's own console line, so a damaged EXIF directory must still end in
        // OK.
        EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                            PictureLine(b.in + "side.tif", b.out + c.output + "\tOK!")),
                  r.lines.end())
            << r.output;
        const imaging::Picture out = LoadOrFail(b.out + c.output);
        const imaging::Bitmap& want = c.autoRotate ? upright.bitmap : stored;
        const int w = want.width(), h = want.height();
        ASSERT_EQ(out.bitmap.width(), w);
        ASSERT_EQ(out.bitmap.height(), h);
        // JPEG output can't be compared byte by byte, so the four corners are checked against the
        // wanted picture. In the stored one the red block stands at the bottom left, (4, 295).
        for (auto [x, y] : {std::pair{4, 4}, {w - 5, 4}, {4, h - 5}, {w - 5, h - 5}})
            EXPECT_EQ(RedAt(out.bitmap, x, y), RedAt(want, x, y)) << x << "," << y;
        // Pixels and tag have to agree: 1 once the turn is done, 6 while the rows are still
        // sideways.
        const int tag = c.autoRotate ? 1 : 6;
        if (c.output == "side.tif") {
            EXPECT_TRUE(SamePixels(out.bitmap, want));
            EXPECT_EQ(TiffOrientationOf(b.out + c.output), tag);
        } else {
            // The JPEG carries the EXIF the TIFF told, its orientation as the pixels stand.
            EXPECT_EQ(imaging::ExifOrientation(out.metadata.exif), tag);
            // EXIF stores the Make as plain text, so a search in the raw bytes is enough to find
            // it.
            const std::string exif(out.metadata.exif.begin(), out.metadata.exif.end());
            EXPECT_NE(exif.find("Dorvane Test Camera"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace dorvane::e2e
