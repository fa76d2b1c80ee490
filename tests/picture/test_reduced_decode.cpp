/*
 * Checks that decoding a picture at 1/2, 1/4 or 1/8 size before a resize gives nearly the same
 * result as decoding it in full. The first test pins down which factor ResizeReduction picks. The
 * others run Fitted twice on each picture, once in full and once reduced, and compare the outputs
 * with Psnr. JPEG samples, any large wallpapers found and WebP files made with cwebp go through
 * the same path, and each factor must be reached at least once.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "picture/picture.h"

namespace dorvane::picture {
namespace {

// Gives the settings the tests share: a resize, not a cut, that fits the picture into a w by h
// box. Callers change single fields afterwards where a case needs it.
settings::Settings FitSettings(int32_t w, int32_t h, int32_t filter) {
    settings::Settings s;
    s.ResizeChecked = true;
    s.RsMode = 1;
    s.RsType = 3;
    s.RsWidth = w;
    s.RsHeight = h;
    s.Swap = false;
    s.FillColorChecked = false;
    s.Filter = filter;
    return s;
}

// The factor is the largest of 2, 4 and 8 that still leaves the decoded picture at least twice the
// final size, or 1 if there is none. 4000 into 640 is 6.25, and a quarter would leave only 1.56,
// so the answer is 2.
TEST(ResizeReduction, OnlySmoothShrinksLeavingAtLeastTwo) {
    struct Case {
        int32_t filter, mode, boxW, boxH, srcW, srcH;
        bool turned;
        int expected;
    } const cases[] = {
        {5, 1, 640, 480, 4000, 3000, false, 2},   // 6.25: 1/2 leaves 3.1
        {5, 1, 640, 480, 5120, 3840, false, 4},   // 8: 1/4 leaves exactly 2
        {5, 1, 640, 480, 5100, 3800, false, 2},   // ratios just under 8
        {5, 1, 100, 75, 4000, 3000, false, 8},    // 40: never past 1/8
        {5, 1, 640, 480, 2000, 1500, false, 1},   // 3.1: 1/2 would leave 1.6
        {1, 1, 640, 480, 4000, 3000, false, 2},   // Triangle
        {11, 1, 640, 480, 4000, 3000, false, 2},  // Bicubic
        {0, 1, 640, 480, 4000, 3000, false, 1},   // None samples points
        {7, 1, 640, 480, 4000, 3000, false, 1},   // Nearest
        {12, 1, 640, 480, 4000, 3000, false, 1},  // projections
        {13, 1, 640, 480, 4000, 3000, false, 1},
        {5, 0, 640, 480, 4000, 3000, false, 1},  // a cut never shrinks
        {5, 1, 1, 480, 4000, 3000, false, 1},    // a box side below 2 fails later
        // Stored sideways, 3000x4000 once upright: fitted to 360x480, 8.3.
        {5, 1, 640, 480, 4000, 3000, true, 4},
        {5, 1, 640, 480, 12000, 3000, true, 8},
    };
    for (const Case& c : cases) {
        settings::Settings s = FitSettings(c.boxW, c.boxH, c.filter);
        s.RsMode = c.mode;
        // When turned is set, the stored sides are swapped before fitting. 4000x3000 then has to
        // bring 4000 down to 480, a ratio of 8.3, and a quarter leaves 2.08, so the factor rises
        // from 2 to 4.
        EXPECT_EQ(ResizeReduction(s, c.srcW, c.srcH, c.turned), c.expected)
            << c.filter << " " << c.srcW << "x" << c.srcH << " into " << c.boxW << "x" << c.boxH;
    }
    settings::Settings off = FitSettings(640, 480, 5);
    off.ResizeChecked = false;
    EXPECT_EQ(ResizeReduction(off, 4000, 3000, false), 1);
}

// Returns the peak signal-to-noise ratio in decibels over three bytes per pixel. Both bitmaps must
// be 24-bit, and b at least as large as a, so callers compare the sizes first.
double Psnr(const imaging::Bitmap& a, const imaging::Bitmap& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width() * 3; ++x) {
            const double d = double(a.row(y)[x]) - double(b.row(y)[x]);
            sum += d * d;
        }
    const double mse = sum / (3.0 * a.width() * a.height());
    // Identical pictures would divide by zero, so they get 99. The tests' limit of 48 dB is a mean
    // squared error of about 1.03, roughly one level per channel.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Resizes a file as the batch does, decoded in full or at the reduction the
// settings allow; returns the reduction used.
int Fitted(const std::string& path, const settings::Settings& s, bool reduce,
           imaging::Bitmap& out) {
    imaging::Picture p;
    imaging::SourceFile source;
    EXPECT_TRUE(imaging::OpenSource(path, source)) << path;
    // Without reduce the options keep their defaults, and the callers check that this yields a
    // reduction of 1.
    imaging::ReadOptions options;
    const auto header = imaging::ReadHeader(source);
    EXPECT_TRUE(header) << path;
    if (reduce && header)
        options.reduction = ResizeReduction(s, static_cast<int32_t>(header->width),
                                            static_cast<int32_t>(header->height), false);
    EXPECT_TRUE(imaging::Decode(source, options, p)) << path;
    EXPECT_TRUE(
        ResizePicture(p.bitmap, ResizeOptionsOf(s), {p.fullWidth, p.fullHeight, p.reduction}))
        << path;
    // ResizePicture was given the full size and the reduction besides the pixels, so the target
    // size can follow from the original dimensions and not from the smaller decoded ones.
    out = std::move(p.bitmap);
    return p.reduction;
}

// Real photos: the samples fitted into boxes that take each DCT scale, and
// large wallpapers (as the benchmark's corpus) where the system has them.
TEST(ReducedDecode, FitsWithin48dBOfTheFullDecode) {
    struct Case {
        std::string path;
        int32_t boxW, boxH;
    };
    std::vector<Case> cases;
    for (const char* name : {"dandelions.jpg", "spaniels.jpg", "storm.JPG", "fallen_leaf.jpg"})
        for (auto [w, h] : {std::pair{400, 300}, {200, 150}, {100, 75}})
            cases.push_back({std::string(DORVANE_SAMPLES) + "/" + name, w, h});
    int wallpapers = 0;
    // With an error code a missing directory gives an empty loop in place of an exception, so the
    // test still runs on the samples alone.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/share/backgrounds", ec)) {
        // Two wallpapers of at least 2,000,000 bytes are enough; smaller files and other
        // extensions are passed over.
        if (wallpapers == 2 || e.path().extension() != ".jpg" || e.file_size(ec) < 2000000)
            continue;
        cases.push_back({e.path().string(), 640, 480});
        ++wallpapers;
    }
    if (wallpapers == 0) std::printf("(no wallpapers in /usr/share/backgrounds: samples only)\n");

    // Indexed by the factor itself, 1 to 8, hence nine entries.
    bool reducedEvery[9] = {};
    for (const Case& c : cases) {
        for (int32_t filter : {5, 1}) {
            const settings::Settings s = FitSettings(c.boxW, c.boxH, filter);
            imaging::Bitmap full, reduced;
            // The full decode is the reference, so the test stops if it was reduced after all.
            ASSERT_EQ(Fitted(c.path, s, false, full), 1);
            const int r = Fitted(c.path, s, true, reduced);
            reducedEvery[r] = true;
            // Psnr walks both pictures by the size of the first, so a mismatch has to end the test
            // here.
            ASSERT_EQ(reduced.width(), full.width()) << c.path;
            ASSERT_EQ(reduced.height(), full.height()) << c.path;
            const double psnr = Psnr(full, reduced);
            EXPECT_GE(psnr, 48.0) << c.path << " into " << c.boxW << "x" << c.boxH << " filter "
                                  << filter << " at 1/" << r;
            if (filter == 5)
                std::printf("%s into %dx%d at 1/%d: %.1f dB\n",
                            std::filesystem::path(c.path).filename().c_str(), c.boxW, c.boxH, r,
                            psnr);
        }
    }
    // Without this check the test could pass with every picture decoded in full, comparing equal
    // results.
    EXPECT_TRUE(reducedEvery[2] && reducedEvery[4] && reducedEvery[8]);
}

// WebP pictures scaled by libwebp while decoding, under the same rule and
// bound as JPEG's DCT scaling; libwebp spreads the picture evenly over the
// smaller size, so a side that the factor does not divide takes a smaller one.
TEST(ReducedDecode, WebpFitsWithin48dBOfTheFullDecode) {
    if (std::system("command -v cwebp >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs cwebp";
    // The process id keeps test runs at the same time from sharing a directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("dorvane-webp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* name;
        const char* crop;  // cwebp's -crop x y w h
        // An upper bound, since a smaller box may call for less. 900 / 8 is not whole but 900 / 4
        // = 225 is, so that crop stops at 4; 1065 is odd and allows only the full decode.
        int most;          // the largest factor that divides both sides
    };
    bool reducedEvery[9] = {};
    for (const Case& c :
         {Case{"dandelions", "0 0 1600 896", 8}, Case{"spaniels", "0 0 1064 1600", 8},
          Case{"dandelions", "0 0 1600 900", 4}, Case{"spaniels", "0 0 1065 1600", 1}}) {
        // The file is named after the sample alone, so a later crop of the same sample overwrites
        // the earlier one, which is no longer needed by then.
        const std::string webp = (dir / (std::string(c.name) + ".webp")).string();
        ASSERT_EQ(std::system(("cwebp -quiet -q 90 -crop " + std::string(c.crop) + " " +
                               std::string(DORVANE_SAMPLES) + "/" + c.name + ".jpg -o " + webp)
                                  .c_str()),
                  0);
        // For the 1600x896 crop the width decides: the ratios are 4, 8 and 16, which lead to
        // factors 2, 4 and 8.
        for (auto [w, h] : {std::pair{400, 300}, {200, 150}, {100, 75}}) {
            const settings::Settings s = FitSettings(w, h, 5);
            imaging::Bitmap full, reduced;
            ASSERT_EQ(Fitted(webp, s, false, full), 1);
            const int r = Fitted(webp, s, true, reduced);
            reducedEvery[r] = true;
            EXPECT_LE(r, c.most) << c.crop;
            ASSERT_EQ(reduced.width(), full.width());
            ASSERT_EQ(reduced.height(), full.height());
            const double psnr = Psnr(full, reduced);
            EXPECT_GE(psnr, 48.0) << c.name << " " << c.crop << " into " << w << "x" << h
                                  << " at 1/" << r;
            std::printf("%s.webp (%s) into %dx%d at 1/%d: %.1f dB\n", c.name, c.crop, w, h, r,
                        psnr);
        }
    }
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(reducedEvery[2] && reducedEvery[4] && reducedEvery[8]);
}

}  // namespace
}  // namespace dorvane::picture
