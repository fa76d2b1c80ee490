// Work called off through a StopScope: the resampler, the JPEG and PNG
// readers and writers fail their step once the counter has moved on, and
// give the same bytes as without a scope while it has not.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "codec_test_util.h"
#include "imaging/resample.h"
#include "imaging/stop.h"
#include "own_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

bool SameBitmap(const Bitmap& a, const Bitmap& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.hasAlpha() != b.hasAlpha())
        return false;
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.row(y), b.row(y), static_cast<std::size_t>(a.width()) * 3) != 0)
            return false;
        if (a.hasAlpha() && std::memcmp(a.alphaRow(y), b.alphaRow(y), a.width()) != 0) return false;
    }
    return true;
}

struct ResampleCase {
    const char* name;
    int width, height;  // of the target; the source is 333 x 301
    ResampleFilter filter;
    bool alpha;
};

// Several bands of target rows in either pass order, one axis alone, and
// colour weighed by opacity.
constexpr ResampleCase kResampleCases[] = {
    {"shrink", 150, 140, ResampleFilter::Lanczos3, false},
    {"enlarge", 700, 650, ResampleFilter::Bicubic, false},
    {"rows only", 333, 520, ResampleFilter::Mitchell, false},
    {"columns only", 90, 301, ResampleFilter::Triangle, false},
    {"with alpha", 400, 290, ResampleFilter::Lanczos3, true},
};

TEST(Stop, ResampleInBandsGivesTheWholePassBytesAndStopsWhenCalledOff) {
    for (const ResampleCase& c : kResampleCases) {
        SCOPED_TRACE(c.name);
        const Bitmap src = RunsPicture(PixelFormat::Bgr24, 333, 301, c.alpha, 7);
        Bitmap whole, banded, stopped;
        ASSERT_TRUE(Resample(src, c.width, c.height, c.filter, whole));
        std::atomic<uint64_t> counter{5};
        {
            const StopScope scope(counter, 5);
            ASSERT_TRUE(Resample(src, c.width, c.height, c.filter, banded));
            counter = 6;
            EXPECT_FALSE(Resample(src, c.width, c.height, c.filter, stopped));
        }
        EXPECT_TRUE(SameBitmap(whole, banded));
        EXPECT_TRUE(stopped.empty());
        // Outside the scope nothing stops.
        EXPECT_TRUE(Resample(src, c.width, c.height, c.filter, stopped));
    }
}

TEST(Stop, CodecsFailTheirStepWhenCalledOff) {
    const Picture picture = PictureOf(RunsPicture(PixelFormat::Bgr24, 120, 200, false, 3));
    const Bytes jpeg = WriteWith(WriteJpeg, picture);
    const Bytes png = WriteWith(WritePng, picture);
    struct Case {
        const char* name;
        ReadFn read;
        WriteFn write;
        const Bytes* file;
    } cases[] = {{"jpeg", ReadJpeg, WriteJpeg, &jpeg}, {"png", ReadPng, WritePng, &png}};
    std::atomic<uint64_t> counter{1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        counter = 1;
        const StopScope scope(counter, 1);
        Picture read;
        ASSERT_TRUE(c.read(c.file->data(), c.file->size(), read).ok);
        EXPECT_EQ(WriteWith(c.write, picture), *c.file);  // the same bytes under a scope

        counter = 2;
        Picture again;
        const Status decoded = c.read(c.file->data(), c.file->size(), again);
        EXPECT_FALSE(decoded.ok);
        EXPECT_EQ(decoded.message, kCalledOff);
        std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::tmpfile(), &std::fclose);
        ASSERT_TRUE(f);
        const Status written = c.write(picture, f.get());
        EXPECT_FALSE(written.ok);
        EXPECT_EQ(written.message, kCalledOff);
    }
}

TEST(Stop, HelperThreadsTakeTheCheckTheyAreHanded) {
    std::atomic<uint64_t> counter{3};
    StopCheck handed;
    {
        const StopScope outer(counter, 3);
        {
            const StopScope inner(counter, 4);  // the innermost scope holds
            EXPECT_TRUE(StopRequested());
        }
        EXPECT_FALSE(StopRequested());
        handed = CurrentStop();
    }
    EXPECT_FALSE(StopRequested());  // the scope is gone with its thread's work
    const StopScope helper(handed);
    counter = 9;
    EXPECT_TRUE(StopRequested());
}

}  // namespace
}  // namespace dorvane::imaging::codecs
