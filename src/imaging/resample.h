// Resampling a picture to a new size: one separable engine driven by a table
// of kernels, a point sampler and two projection samplers for line art.
#pragma once

#include <cstdint>

#include "imaging/bitmap.h"

namespace dorvane::imaging {

// The filters by their setting index.
enum class ResampleFilter : uint8_t {
    None = 0,  // point sample at trunc(x * srcW / newW), top-left aligned
    Triangle = 1,
    Hermite = 2,
    Bell = 3,
    BSpline = 4,
    Lanczos3 = 5,
    Mitchell = 6,
    Nearest = 7,  // box: pixel replication when enlarging, area average when shrinking
    Linear = 8,
    FastLinear = 9,
    Bilinear = 10,
    Bicubic = 11,    // Catmull-Rom
    ProjectBW = 12,  // darkest sample of each target pixel's area
    ProjectWB = 13,  // lightest sample of each target pixel's area
};
inline constexpr int kResampleFilterCount = 14;

// The filter a `Filter` setting names: its low byte, and None for a byte of
// 14 or more, which names no filter.
ResampleFilter FilterFromSetting(int32_t setting);

// Resamples `src` to newWidth x newHeight into `out`. A side below 1 keeps
// the source's length; an empty source gives an empty result.
//
// Formats: None and the projections keep a black-and-white picture black and
// white (a projection keeps the darker or lighter of its two colours), and
// None keeps a palette picture's indices; every other case gives Bgr24. The
// alpha plane is resampled with the picture (the projections keep the most
// opaque sample, so a kept line never turns transparent).
//
// False, with `out` untouched, when the result passes kMaxPixels or memory
// cannot be had; the size is checked before anything is allocated.
[[nodiscard]] bool Resample(const Bitmap& src, int64_t newWidth, int64_t newHeight,
                            ResampleFilter filter, Bitmap& out);
// The same for a source decoded at a reduced size whose last row and column
// stand for less than a whole pixel: sourceWidth x sourceHeight (the full
// size over the reduction, in (width - 1, width] and (height - 1, height])
// is the extent that maps onto the target. The kernel filters place their
// windows by it; the others, and any other extent, use the whole source.
[[nodiscard]] bool Resample(const Bitmap& src, int64_t newWidth, int64_t newHeight,
                            ResampleFilter filter, double sourceWidth, double sourceHeight,
                            Bitmap& out);

}  // namespace dorvane::imaging
