// Private to the resampler: the fixed-point separable passes, in a plain
// scalar form that is the reference and in SSE2 and AVX2 forms chosen at run
// time. Every form computes the same integer sums, so all give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dorvane::imaging::resample_detail {

// Rows of interleaved 8-bit samples: the colour bytes of a picture, its alpha
// plane, or a work buffer.
struct Plane {
    uint8_t* data = nullptr;
    std::ptrdiff_t stride = 0;
    int width = 0;
    int height = 0;
    int channels = 1;
    uint8_t* row(int y) const { return data + stride * y; }
    std::size_t rowBytes() const { return static_cast<std::size_t>(width) * channels; }
};

// Fixed-point weights of one axis: for every target position, the first
// source position and the weights of the source positions from there on.
// Weights are 16-bit so that two taps take one multiply-add of the SIMD
// units; each set sums to exactly 1 << bits.
struct AxisWeights {
    std::vector<int32_t> first;
    std::vector<int32_t> count;
    std::vector<int16_t> weights;  // `taps` a target position
    int taps = 0;
    int bits = 0;
};

enum class Isa { Scalar, Sse2, Avx2 };
// The widest form this processor runs.
Isa BestIsa();
bool IsaSupported(Isa isa);

// Horizontal pass over source rows [y0, y0 + dst.height); 1 or 3 channels.
void HorizontalPass(Isa isa, const Plane& src, int y0, const Plane& dst, const AxisWeights& aw);
// Vertical pass; source row r of the weights is src.row(r - y0).
void VerticalPass(Isa isa, const Plane& src, int y0, const Plane& dst, const AxisWeights& aw);

// The passes for colour with opacity, four bytes a pixel (blue, green, red,
// alpha). Each colour sample is weighed by its opacity as well, as in
// premultiplied form, and the sum divided by the resampled opacity, so the
// colour under a transparent pixel never reaches one that shows and a
// constant colour stays exactly constant. Where no opacity comes through the
// colours are weighed plainly, so a writer without alpha keeps today's
// hidden colour. Fully opaque pixels give the plain passes' bytes. The
// vector form is SSE2's (for Avx2 too).
void HorizontalPassAlpha(Isa isa, const Plane& src, int y0, const Plane& dst,
                         const AxisWeights& aw);
void VerticalPassAlpha(Isa isa, const Plane& src, int y0, const Plane& dst, const AxisWeights& aw);

}  // namespace dorvane::imaging::resample_detail
