/*
 * Builds small DNG files in memory with MakeDng, develops them through the raw reader and checks
 * the pixels, sizes and statuses that come back. A DngLayout sets orientation, size and the value
 * of each sensor site, and the expected sizes rest on its default of 64x48 upright. Develop hands
 * the bytes and RawOptions to ReadRawWith, while other tests enter through Load, ReadRaw or
 * RawHeader. The last test needs OpenMP and looks at thread settings instead of pictures.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef DORVANE_HAVE_OPENMP
#include <omp.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "codec_test_util.h"
#include "dng_test_util.h"
#include "imaging/codecs/codec.h"
#include "imaging/imaging.h"
#include "pixel_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

using dng::DngLayout;
using dng::MakeDng;

Status Develop(const Bytes& file, Picture& p, RawOptions options = {}) {
    return ReadRawWith(file.data(), file.size(), options, p);
}

TEST(RawRead, FlatGreySensorDevelopsToNeutralGrey) {
    Picture p;
    Status st = Develop(MakeDng({}), p);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(p.bitmap.format(), PixelFormat::Bgr24);
    EXPECT_EQ(p.bitmap.width(), 64);
    EXPECT_EQ(p.bitmap.height(), 48);
    // Starts at the top of the range so that the minimum over all pixels replaces it; an all-black
    // result would leave 0 here and fail the check after the loop.
    int darkest = 255;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const Rgba c = PixelAt(p.bitmap, x, y);
            ASSERT_NEAR(c.r, c.g, 2) << x << "," << y;
            ASSERT_NEAR(c.b, c.g, 2) << x << "," << y;
            darkest = std::min(darkest, c.g);
        }
    EXPECT_GT(darkest, 16);  // developed, not left black
}

TEST(RawRead, RedSitesDevelopToRed) {
    DngLayout s;
    // The callback gets the site's colour, column and row. Colour 0 is expected to come out as
    // red, so a mix-up in the colour filter pattern would raise another channel.
    s.value = [](int colour, int, int) { return colour == 0 ? 40000 : 4000; };
    Picture p;
    ASSERT_TRUE(Develop(MakeDng(s), p).ok);
    const Rgba c = PixelAt(p.bitmap, 32, 24);
    EXPECT_GT(c.r, c.g + 60) << c;
    EXPECT_GT(c.r, c.b + 60) << c;
}

TEST(RawRead, BrightHalfStaysBrighter) {
    DngLayout s;
    s.value = [](int, int x, int) { return x < 32 ? 5000 : 30000; };
    Picture p;
    ASSERT_TRUE(Develop(MakeDng(s), p).ok);
    // Columns 8 and 56 each lie 24 columns from the edge at 32, so interpolation across the edge
    // does not reach them.
    EXPECT_LT(PixelAt(p.bitmap, 8, 24).g + 40, PixelAt(p.bitmap, 56, 24).g);
}

// One development and the size it must give. The name becomes part of the test's name, so it must
// be unique and hold only letters, digits or underscores.
struct SizeCase {
    const char* name;
    int orientation;
    bool half;
    int width, height;
};

class RawSize : public testing::TestWithParam<SizeCase> {};

TEST_P(RawSize, OrientationAndHalfSize) {
    const SizeCase& c = GetParam();
    DngLayout s;
    s.orientation = c.orientation;
    RawOptions options;
    options.halfSize = c.half;
    Picture p;
    Status st = Develop(MakeDng(s), p, options);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(p.bitmap.width(), c.width);
    EXPECT_EQ(p.bitmap.height(), c.height);
}

INSTANTIATE_TEST_SUITE_P(Cases, RawSize,
                         testing::Values(SizeCase{"Upright", 1, false, 64, 48},
                                         SizeCase{"TurnedClockwise", 6, false, 48, 64},
                                         SizeCase{"TurnedCounterClockwise", 8, false, 48, 64},
                                         SizeCase{"HalfSize", 1, true, 32, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RawRead, TiffBasedRawLoadsByItsExtension) {
    const Bytes file = MakeDng({});
    // The process id in the name keeps test runs at the same time from sharing a file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("dorvane_raw_" + std::to_string(::getpid()) + ".nef"))
                                 .string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    Picture p;
    Status st = Load(path, p);
    // Removed before the status is asserted, so a failed load leaves no file behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(p.loadedType, FileType::Raw);
    EXPECT_EQ(p.bitmap.width(), 64);
}

TEST(RawRead, AbsurdSizesAndDamagedFilesEndInAStatus) {
    DngLayout s;
    Bytes file = MakeDng(s);
    // ImageWidth and ImageLength (the second and third entries) at 60000.
    Bytes big = file;
    // The value field sits after the 8-byte header, the 2-byte entry count, the earlier 12-byte
    // entries and 8 bytes of its own entry: offset 30 for entry 1, 42 for entry 2. Low byte first,
    // 0x60 0xEA is 60000.
    for (std::size_t entry : {1u, 2u}) {
        const std::size_t value = 8 + 2 + 12 * entry + 8;
        big[value] = 0x60;
        big[value + 1] = 0xEA;
    }
    Picture p;
    EXPECT_FALSE(Develop(big, p).ok);
    Picture none;
    EXPECT_FALSE(ReadRaw(reinterpret_cast<const uint8_t*>("not a raw file at all"), 21, none).ok);
    // The smallest size LibRaw takes for a picture, to keep the loop quick.
    DngLayout small;
    small.width = 32;
    small.height = 24;
    const Bytes good = MakeDng(small);
    // The undamaged file must develop, or the rounds below would start from a file that is refused
    // anyway.
    ASSERT_TRUE(Develop(good, p).ok);
    // Fewer rounds than the other readers get: LibRaw's worker threads make
    // each development of even a tiny file cost milliseconds.
    uint32_t seed = 99;
    // Scales the 32-bit state to 0..n-1 by taking the high half of the product. The fixed seed
    // makes a failing round repeat exactly.
    auto next = [&seed](uint32_t n) {
        seed = seed * 134775813u + 1;
        return static_cast<uint32_t>((uint64_t{seed} * n) >> 32);
    };
    for (int round = 0; round < 100; ++round) {
        // A fresh copy, so damage does not add up over the rounds. The loop below draws a new
        // limit of 1 to 6 before each pass, giving one to six writes, and next(400) needs a file
        // of at least 400 bytes.
        Bytes bytes = good;
        // The directory and the values after it: where damage changes the most.
        for (int e = 0; e < 1 + static_cast<int>(next(6)); ++e)
            bytes[next(400)] = static_cast<uint8_t>(next(256));
        // Every fourth round also cuts the file to between 0 and size - 1 bytes, so an empty
        // buffer can occur.
        if (round % 4 == 0) bytes.resize(next(static_cast<uint32_t>(bytes.size())));
        Picture q;
        Status st = ReadRaw(bytes.data(), bytes.size(), q);
        // Damage may leave the file readable, so both outcomes pass: success must bring a picture
        // and failure a message.
        if (st.ok) {
            EXPECT_FALSE(q.bitmap.empty()) << "round " << round;
        } else {
            EXPECT_FALSE(st.message.empty()) << "round " << round;
        }
    }
}

// Asked for a reduction, the developer halves the size and records the full
// one as delivered (upright), which the header step tells beforehand.
TEST(RawRead, ReductionWishDevelopsAtHalfSize) {
    // A wish of 8 still gives 2, as halving is the one step on offer. Orientation 6 turns the
    // halved 32x24 into 24x32.
    const struct {
        int orientation, wish, width, height, reduction;
    } cases[] = {{1, 1, 64, 48, 1}, {1, 2, 32, 24, 2}, {1, 8, 32, 24, 2}, {6, 4, 24, 32, 2}};
    for (const auto& c : cases) {
        DngLayout s;
        s.orientation = c.orientation;
        const Bytes file = MakeDng(s);
        PictureHeader header;
        ASSERT_TRUE(HeaderFromMemory(RawHeader, file.data(), file.size(), header));
        EXPECT_EQ(header.width, c.orientation == 6 ? 48u : 64u);
        EXPECT_EQ(header.height, c.orientation == 6 ? 64u : 48u);
        Picture p;
        ReadOptions options;
        options.reduction = c.wish;
        ASSERT_TRUE(ReadRaw(file.data(), file.size(), p, options).ok);
        EXPECT_EQ(p.bitmap.width(), c.width);
        EXPECT_EQ(p.bitmap.height(), c.height);
        EXPECT_EQ(p.reduction, c.reduction);
        if (c.reduction > 1) {
            EXPECT_EQ(p.fullWidth, static_cast<int32_t>(header.width));
        }
    }
}

#ifdef DORVANE_HAVE_OPENMP
// LibRaw's parallel loops on a batch worker run on that worker alone (no team
// of threads that would spin on the other workers' cores); other threads keep
// the library's default.
TEST(RawRead, OneLibraryThreadIsTheCallingThreadsOwnSetting) {
    int limited = 0, other = 0;
    // The limit is set and read inside one thread, since omp_get_max_threads reports the setting
    // of the thread that calls it.
    std::thread([&] {
        UseOneLibraryThread();
        limited = omp_get_max_threads();
    }).join();
    // Started after the first thread has ended, so a limit that had spread beyond it would show up
    // here as 1 on a machine with several cores.
    std::thread([&] { other = omp_get_max_threads(); }).join();
    EXPECT_EQ(limited, 1);
    EXPECT_EQ(other, omp_get_max_threads());
}
#endif

}  // namespace
}  // namespace dorvane::imaging::codecs
