// TIFF through the whole program: as a source, as an output with each
// compression setting, and with the source's compression kept.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>

#include "imaging/imaging.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

struct TiffBatch : BatchFolders {
    // Resizing is off in these batches, so an output keeps the width of its source, which the
    // first test checks as 120.
    TiffBatch() : BatchFolders("KeepDateTime=0\nResizeChecked=0\n") {}
    // The photo fixture saved as a TIFF source with the given compression choice.
    void TiffSource(const std::string& name, int compression) {
        const fs::path jpg = box.CopyFixture("photo.jpg", "photo.jpg");
        imaging::Picture p;
        ASSERT_TRUE(imaging::Load(jpg.string(), p));
        p.params.tiffCompression = compression;
        ASSERT_TRUE(imaging::Save(p, in + name));
    }
};

uint16_t CompressionOf(const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    // gtest's fatal checks return void and cannot stand in a function with a result, so a failed
    // open is recorded here and answered with 0, which is no libtiff compression value
    // (COMPRESSION_NONE is 1).
    EXPECT_TRUE(tif) << path;
    if (!tif) return 0;
    // TIFFGetField is variadic and stores through the bare pointer, so the variable must have the
    // tag's own 16-bit type.
    uint16_t c = 0;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &c);
    TIFFClose(tif);
    return c;
}

TEST(TiffE2e, TiffSourceBecomesJpeg) {
    TiffBatch b;
    b.TiffSource("scan.tif", 5);
    RunResult r = b.Run("OutputFormat=0\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                        PictureLine(b.in + "scan.tif", b.out + "scan.jpg\tOK!")),
              r.lines.end())
        << r.output;
    imaging::Picture written;
    ASSERT_TRUE(imaging::Load(b.out + "scan.jpg", written));
    EXPECT_EQ(written.loadedType, imaging::FileType::Jpeg);
    EXPECT_EQ(written.bitmap.width(), 120);
}

TEST(TiffE2e, JpegToTiffWritesTheChosenCompression) {
    // A colour picture takes no fax coding: it is written uncompressed.
    const std::pair<int, uint16_t> cases[] = {{0, COMPRESSION_NONE},
                                              {4, COMPRESSION_NONE},
                                              {5, COMPRESSION_LZW},
                                              {6, COMPRESSION_PACKBITS}};
    for (const auto& [setting, tag] : cases) {
        // A fresh batch for each setting keeps the photo.tif of one round from being read in the
        // next.
        TiffBatch b;
        b.box.CopyFixture("photo.jpg", "in/photo.jpg");
        RunResult r = b.Run("OutputFormat=3\nTIFFComp=" + std::to_string(setting) + "\n");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(CompressionOf(b.out + "photo.tif"), tag) << "TIFFComp " << setting;
    }
}

TEST(TiffE2e, KeepQualityKeepsTheSourceCompression) {
    TiffBatch b;
    b.TiffSource("scan.tif", 8);
    // TIFFComp=5 alone gives LZW, as the table above shows, so the PackBits expected below can
    // come only from the source, which was saved with setting 8.
    RunResult r = b.Run("OutputFormat=3\nKeepQuality=1\nTIFFComp=5\n");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(CompressionOf(b.out + "scan.tif"), COMPRESSION_PACKBITS);
}

}  // namespace
}  // namespace dorvane::e2e
