#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "imaging/resample_passes.h"

namespace dorvane::imaging::resample_detail {
namespace {

// Random windows and weights (negative lobes included) over `inSize`
// positions: the vector forms must give the scalar form's bytes exactly, at
// every row end and odd window length.
AxisWeights RandomWeights(std::mt19937& rng, int inSize, int outSize, int taps) {
    AxisWeights aw;
    aw.taps = taps;
    aw.bits = 14;
    aw.first.resize(outSize);
    aw.count.resize(outSize);
    aw.weights.assign(static_cast<std::size_t>(outSize) * taps, 0);
    std::uniform_int_distribution<int> weight(-4000, 16000);
    for (int i = 0; i < outSize; ++i) {
        const int n = 1 + static_cast<int>(rng() % std::min(taps, inSize));
        // Every third window ends at the last source position.
        const int first = i % 3 == 0 ? inSize - n : static_cast<int>(rng() % (inSize - n + 1));
        aw.first[i] = first;
        aw.count[i] = n;
        for (int k = 0; k < n; ++k)
            aw.weights[static_cast<std::size_t>(i) * taps + k] = static_cast<int16_t>(weight(rng));
    }
    return aw;
}

struct Buffer {
    std::vector<uint8_t> bytes;
    Plane plane;
    Buffer(int w, int h, int c) : bytes(static_cast<std::size_t>(w) * h * c) {
        plane = {bytes.data(), static_cast<std::ptrdiff_t>(w) * c, w, h, c};
    }
};

TEST(ResamplePasses, VectorFormsGiveTheScalarBytes) {
    struct Case {
        int srcW, srcH, dstW, dstH, taps, channels;
    } const cases[] = {
        {1, 1, 1, 1, 1, 3},     {2, 3, 5, 4, 2, 3},      {7, 5, 3, 9, 7, 3},
        {16, 17, 33, 15, 5, 3}, {61, 29, 20, 11, 19, 3}, {200, 40, 64, 13, 13, 3},
        {5, 37, 6, 6, 37, 3},   {45, 12, 11, 31, 4, 1},  {300, 3, 97, 2, 3, 3},
    };
    std::mt19937 rng(1234);
    for (Isa isa : {Isa::Sse2, Isa::Avx2}) {
        if (!IsaSupported(isa)) {
            std::printf("(no %s form in this build or on this processor: not compared)\n",
                        isa == Isa::Sse2 ? "SSE2" : "AVX2");
            continue;
        }
        for (const Case& c : cases) {
            Buffer src(c.srcW, c.srcH, c.channels);
            for (uint8_t& b : src.bytes) b = static_cast<uint8_t>(rng());
            // Light and dark extremes so that the sums clip both ways.
            src.bytes.front() = 255;
            src.bytes.back() = 0;
            const AxisWeights hx = RandomWeights(rng, c.srcW, c.dstW, c.taps);
            const AxisWeights vy = RandomWeights(rng, c.srcH, c.dstH, c.taps);
            Buffer hRef(c.dstW, c.srcH, c.channels), hVec(c.dstW, c.srcH, c.channels);
            HorizontalPass(Isa::Scalar, src.plane, 0, hRef.plane, hx);
            HorizontalPass(isa, src.plane, 0, hVec.plane, hx);
            EXPECT_EQ(hRef.bytes, hVec.bytes) << "horizontal " << c.srcW << "x" << c.srcH;
            Buffer vRef(c.srcW, c.dstH, c.channels), vVec(c.srcW, c.dstH, c.channels);
            VerticalPass(Isa::Scalar, src.plane, 0, vRef.plane, vy);
            VerticalPass(isa, src.plane, 0, vVec.plane, vy);
            EXPECT_EQ(vRef.bytes, vVec.bytes) << "vertical " << c.srcW << "x" << c.srcH;
        }
    }
}

// The passes that weigh colour by opacity, on four bytes a pixel: the same
// comparison, with weight sets as large as a real table's (the vector form
// takes the tables whose sums fit in 32 bits) and opacities that are often
// 0 and 255, so that both the weighed and the plain colours are reached.
TEST(ResamplePasses, VectorFormsWeighByOpacityAsTheScalarForm) {
    struct Case {
        int srcW, srcH, dstW, dstH, taps;
    } const cases[] = {
        {1, 1, 1, 1, 1},      {2, 3, 5, 4, 2},       {7, 5, 3, 9, 7},   {16, 17, 33, 15, 5},
        {61, 29, 20, 11, 19}, {200, 40, 64, 13, 13}, {5, 37, 6, 6, 37}, {300, 3, 97, 2, 3},
    };
    std::mt19937 rng(99);
    for (Isa isa : {Isa::Sse2, Isa::Avx2}) {
        if (!IsaSupported(isa)) continue;
        for (const Case& c : cases) {
            Buffer src(c.srcW, c.srcH, 4);
            for (std::size_t i = 0; i < src.bytes.size(); ++i) {
                const uint8_t v = static_cast<uint8_t>(rng());
                src.bytes[i] = i % 4 != 3 ? v : v < 64 ? 0 : v > 192 ? 255 : v;
            }
            AxisWeights hx = RandomWeights(rng, c.srcW, c.dstW, c.taps);
            AxisWeights vy = RandomWeights(rng, c.srcH, c.dstH, c.taps);
            // Scaled so that each set's absolute sum is about that of a
            // real kernel's, 1.0 to 1.5 in units of 1 << 14.
            for (AxisWeights* aw : {&hx, &vy})
                for (std::size_t i = 0; i < aw->count.size(); ++i) {
                    int16_t* w = &aw->weights[i * aw->taps];
                    int64_t sum = 0;
                    for (int k = 0; k < aw->count[i]; ++k) sum += std::abs(w[k]);
                    for (int k = 0; k < aw->count[i] && sum > 0; ++k)
                        w[k] = static_cast<int16_t>(w[k] * 20000 / sum);
                }
            Buffer hRef(c.dstW, c.srcH, 4), hVec(c.dstW, c.srcH, 4);
            HorizontalPassAlpha(Isa::Scalar, src.plane, 0, hRef.plane, hx);
            HorizontalPassAlpha(isa, src.plane, 0, hVec.plane, hx);
            EXPECT_EQ(hRef.bytes, hVec.bytes) << "horizontal " << c.srcW << "x" << c.srcH;
            Buffer vRef(c.srcW, c.dstH, 4), vVec(c.srcW, c.dstH, 4);
            VerticalPassAlpha(Isa::Scalar, src.plane, 0, vRef.plane, vy);
            VerticalPassAlpha(isa, src.plane, 0, vVec.plane, vy);
            EXPECT_EQ(vRef.bytes, vVec.bytes) << "vertical " << c.srcW << "x" << c.srcH;
        }
    }
}

}  // namespace
}  // namespace dorvane::imaging::resample_detail
