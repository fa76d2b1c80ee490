#include "imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <vector>

#include "imaging/resample_passes.h"
#include "imaging/stop.h"

namespace dorvane::imaging {

namespace {

// --- kernels -------------------------------------------------------------------

double BoxKernel(double x) { return x > -0.5 && x <= 0.5 ? 1.0 : 0.0; }

double TentKernel(double x) {
    x = std::fabs(x);
    return x < 1.0 ? 1.0 - x : 0.0;
}

double HermiteKernel(double x) {
    x = std::fabs(x);
    return x < 1.0 ? (2.0 * x - 3.0) * x * x + 1.0 : 0.0;
}

double BellKernel(double x) {
    x = std::fabs(x);
    if (x < 0.5) return 0.75 - x * x;
    if (x < 1.5) return 0.5 * (x - 1.5) * (x - 1.5);
    return 0.0;
}

// The cubic family of Mitchell and Netravali: B = 1, C = 0 is the B-spline,
// B = C = 1/3 Mitchell's own choice, B = 0, C = 1/2 Catmull-Rom.
template <int BNum, int BDen, int CNum, int CDen>
double CubicKernel(double x) {
    constexpr double B = static_cast<double>(BNum) / BDen;
    constexpr double C = static_cast<double>(CNum) / CDen;
    x = std::fabs(x);
    if (x < 1.0)
        return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) /
               6.0;
    if (x < 2.0)
        return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x +
                (8 * B + 24 * C)) /
               6.0;
    return 0.0;
}

double Sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double Lanczos3Kernel(double x) { return x > -3.0 && x < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0; }

struct Kernel {
    double (*fn)(double);
    double support;  // half-width at scale 1, in source pixels
};

// Indexed by ResampleFilter; None and the projections are not kernels, their
// rows are placeholders so that every index stays inside the table.
constexpr Kernel kKernels[kResampleFilterCount] = {
    {BoxKernel, 0.5},                // None (point sampler)
    {TentKernel, 1.0},               // Triangle
    {HermiteKernel, 1.0},            // Hermite
    {BellKernel, 1.5},               // Bell
    {CubicKernel<1, 1, 0, 1>, 2.0},  // BSpline
    {Lanczos3Kernel, 3.0},           // Lanczos3
    {CubicKernel<1, 3, 1, 3>, 2.0},  // Mitchell
    {BoxKernel, 0.5},                // Nearest
    {TentKernel, 1.0},               // Linear
    {TentKernel, 1.0},               // FastLinear
    {TentKernel, 1.0},               // Bilinear
    {CubicKernel<0, 1, 1, 2>, 2.0},  // Bicubic
    {BoxKernel, 0.5},                // ProjectBW (projection)
    {BoxKernel, 0.5},                // ProjectWB (projection)
};

// --- planes ----------------------------------------------------------------------

using resample_detail::AxisWeights;
using resample_detail::Plane;

Plane ColourPlane(const Bitmap& b) {
    return {const_cast<uint8_t*>(b.row(0)), static_cast<std::ptrdiff_t>(b.stride()), b.width(),
            b.height(), 3};
}
Plane AlphaPlane(const Bitmap& b) {
    return {const_cast<uint8_t*>(b.alphaRow(0)), b.width(), b.width(), b.height(), 1};
}

// An owned work plane; empty when its memory cannot be had.
struct WorkPlane {
    std::unique_ptr<uint8_t[]> bytes;
    Plane plane;
    WorkPlane(int width, int height, int channels) {
        const std::size_t n =
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * channels;
        bytes.reset(new (std::nothrow) uint8_t[n]);
        plane = {bytes.get(), static_cast<std::ptrdiff_t>(width) * channels, width, height,
                 channels};
    }
    explicit operator bool() const { return bytes != nullptr; }
};

void CopyPlane(const Plane& src, const Plane& dst) {
    for (int y = 0; y < src.height; ++y) std::memcpy(dst.row(y), src.row(y), src.rowBytes());
}

// --- separable kernel passes -------------------------------------------------------

// A weight table beyond this many entries (a side of several million pixels)
// is refused rather than allowed to exhaust memory.
constexpr double kMaxWeights = 64.0 * 1024 * 1024;

// The normalised weights of target position i into w; returns the first
// source position and sets n.
int WindowWeights(const Kernel& k, int inSize, double scale, double filterScale, double support,
                  int taps, int i, std::vector<double>& w, int& n) {
    const double centre = (i + 0.5) * scale;
    int lo = static_cast<int>(centre - support + 0.5);
    int hi = static_cast<int>(centre + support + 0.5);
    lo = std::clamp(lo, 0, inSize - 1);
    hi = std::clamp(hi, lo + 1, inSize);
    n = std::min(hi - lo, taps);
    double total = 0;
    for (int j = 0; j < n; ++j) {
        w[j] = k.fn((lo + j - centre + 0.5) / filterScale);
        total += w[j];
    }
    if (total == 0.0) {  // no tap reached: take the nearest source pixel
        lo = std::clamp(static_cast<int>(centre), 0, inSize - 1);
        n = 1;
        w[0] = total = 1.0;
    }
    for (int j = 0; j < n; ++j) w[j] /= total;
    return lo;
}

// Weights of a kernel for inSize -> outSize, where the source's `extent`
// pixels (its size, or less for a picture decoded with padded edges) map onto
// the target. Shrinking widens the kernel by the reduction factor so that
// every source pixel contributes; each weight set is normalised and its
// rounding error put on its largest weight, so a constant row stays exactly
// constant. False for a table too large to hold.
bool ComputeWeights(const Kernel& k, int inSize, double extent, int outSize, AxisWeights& aw) {
    const double scale = extent / outSize;
    const double filterScale = std::max(scale, 1.0);
    const double support = k.support * filterScale;
    const double tapsExact = std::ceil(support) * 2 + 1;
    if (tapsExact * outSize > kMaxWeights) return false;
    const int taps = static_cast<int>(tapsExact);
    aw.taps = taps;
    aw.first.assign(outSize, 0);
    aw.count.assign(outSize, 0);
    aw.weights.assign(static_cast<std::size_t>(outSize) * taps, 0);
    std::vector<double> w(taps);

    // First the largest weight and absolute sum of a weight set, for the
    // fixed point: 14 fraction bits, fewer where a weight would not fit in
    // 16 bits or 255 x the sum, plus the rounding half, not in an int32.
    double maxAbsSum = 0, maxAbs = 0;
    for (int i = 0; i < outSize; ++i) {
        int n = 0;
        WindowWeights(k, inSize, scale, filterScale, support, taps, i, w, n);
        double absSum = 0;
        for (int j = 0; j < n; ++j) {
            absSum += std::fabs(w[j]);
            maxAbs = std::max(maxAbs, std::fabs(w[j]));
        }
        maxAbsSum = std::max(maxAbsSum, absSum);
    }
    int bits = 14;
    while (bits > 6 && ((maxAbsSum * 255.0 + 1.0) * std::ldexp(1.0, bits) >= 2147483647.0 ||
                        (maxAbs + 0.5) * std::ldexp(1.0, bits) + 2.0 * taps >= 32767.0))
        --bits;
    aw.bits = bits;
    const double one = std::ldexp(1.0, bits);

    for (int i = 0; i < outSize; ++i) {
        int n = 0;
        aw.first[i] = WindowWeights(k, inSize, scale, filterScale, support, taps, i, w, n);
        aw.count[i] = n;
        int16_t* dst = &aw.weights[static_cast<std::size_t>(i) * taps];
        int64_t sum = 0;
        int largest = 0;
        for (int j = 0; j < n; ++j) {
            dst[j] = static_cast<int16_t>(std::lround(w[j] * one));
            sum += dst[j];
            if (w[j] > w[largest]) largest = j;
        }
        dst[largest] = static_cast<int16_t>(dst[largest] + ((int64_t{1} << bits) - sum));
    }
    return true;
}

// Weight tables of the last few axes this thread resampled: a batch asks for
// the same few sizes again and again.
struct WeightKey {
    const Kernel* kernel;
    int inSize;
    double extent;
    int outSize;
    bool operator==(const WeightKey&) const = default;
};

std::shared_ptr<const AxisWeights> CachedWeights(const Kernel& k, int inSize, double extent,
                                                 int outSize) {
    constexpr std::size_t kKept = 8;
    thread_local std::vector<std::pair<WeightKey, std::shared_ptr<const AxisWeights>>> cache;
    const WeightKey key{&k, inSize, extent, outSize};
    for (std::size_t i = 0; i < cache.size(); ++i) {
        if (cache[i].first == key) {
            auto found = cache[i].second;
            std::rotate(cache.begin(), cache.begin() + i, cache.begin() + i + 1);
            return found;
        }
    }
    auto aw = std::make_shared<AxisWeights>();
    if (!ComputeWeights(k, inSize, extent, outSize, *aw)) return nullptr;
    // A huge table is not kept: it would hold its memory for the whole run.
    if (aw->weights.size() <= (1u << 20)) {
        if (cache.size() == kKept) cache.pop_back();
        cache.emplace(cache.begin(), key, aw);
    }
    return aw;
}

// Work of a pass, in multiply-adds, to choose the cheaper order. The
// vertical pass runs along whole rows and vectorises; the horizontal one
// gathers a window per pixel and costs several times more per tap.
constexpr double kHorizontalTapCost = 4.0;
double PassCost(double rows, double outLength, const AxisWeights& aw, double tapCost) {
    return rows * outLength * aw.taps * tapCost;
}

// Target rows a band: work that may be called off (a StopScope on this
// thread) runs its passes band by band and stops between them. Rows are
// independent in both passes, so the bytes are those of one whole pass.
constexpr int kBandRows = 128;

AxisWeights WeightsOfRows(const AxisWeights& aw, int from, int to) {
    AxisWeights part;
    part.first.assign(aw.first.begin() + from, aw.first.begin() + to);
    part.count.assign(aw.count.begin() + from, aw.count.begin() + to);
    part.weights.assign(aw.weights.begin() + static_cast<std::ptrdiff_t>(from) * aw.taps,
                        aw.weights.begin() + static_cast<std::ptrdiff_t>(to) * aw.taps);
    part.taps = aw.taps;
    part.bits = aw.bits;
    return part;
}

Plane RowsOf(const Plane& p, int from, int to) {
    return {p.row(from), p.stride, p.width, to - from, p.channels};
}

// One pass over `dst`; false when it was called off. `vertical`: the
// weights are those of the target rows (else of the columns, the same for
// every row).
template <typename Pass>
bool PassInBands(const Pass& pass, bool vertical, const Plane& src, int y0, const Plane& dst,
                 const AxisWeights& aw) {
    const StopCheck stop = CurrentStop();
    if (stop.counter == nullptr) {
        pass(src, y0, dst, aw);
        return true;
    }
    for (int from = 0; from < dst.height; from += kBandRows) {
        if (stop.Requested()) return false;
        const int to = std::min(dst.height, from + kBandRows);
        if (vertical)
            pass(src, y0, RowsOf(dst, from, to), WeightsOfRows(aw, from, to));
        else
            pass(src, y0 + from, RowsOf(dst, from, to), aw);
    }
    return true;
}

// `weighByAlpha`: four bytes a pixel, colour weighed by its opacity.
bool KernelResample(const Plane& src, const Plane& dst, const Kernel& k, double extentW,
                    double extentH, bool weighByAlpha = false) {
    const resample_detail::Isa isa = resample_detail::BestIsa();
    const auto horizontal = [isa, weighByAlpha](const Plane& s, int y0, const Plane& d,
                                                const AxisWeights& aw) {
        if (weighByAlpha)
            resample_detail::HorizontalPassAlpha(isa, s, y0, d, aw);
        else
            resample_detail::HorizontalPass(isa, s, y0, d, aw);
    };
    const auto vertical = [isa, weighByAlpha](const Plane& s, int y0, const Plane& d,
                                              const AxisWeights& aw) {
        if (weighByAlpha)
            resample_detail::VerticalPassAlpha(isa, s, y0, d, aw);
        else
            resample_detail::VerticalPass(isa, s, y0, d, aw);
    };
    auto HorizontalPass = [&](const Plane& s, int y0, const Plane& d, const AxisWeights& aw) {
        return PassInBands(horizontal, false, s, y0, d, aw);
    };
    auto VerticalPass = [&](const Plane& s, int y0, const Plane& d, const AxisWeights& aw) {
        return PassInBands(vertical, true, s, y0, d, aw);
    };
    const bool sameW = src.width == dst.width && extentW == src.width;
    const bool sameH = src.height == dst.height && extentH == src.height;
    if (sameW && sameH) {
        CopyPlane(src, dst);
        return true;
    }
    std::shared_ptr<const AxisWeights> hxp, vyp;
    if (!sameW && !(hxp = CachedWeights(k, src.width, extentW, dst.width))) return false;
    if (!sameH && !(vyp = CachedWeights(k, src.height, extentH, dst.height))) return false;
    if (sameH) return HorizontalPass(src, 0, dst, *hxp);
    const AxisWeights& vy = *vyp;
    if (sameW) return VerticalPass(src, 0, dst, vy);
    const AxisWeights& hx = *hxp;
    // Horizontal first works only on the source rows the vertical pass reads.
    const int rowLo = vy.first.front();
    const int rowHi = vy.first.back() + vy.count.back();
    // The plain order even for four channels: an opaque alpha plane then
    // gives the plain bytes.
    const double C = weighByAlpha ? 3 : src.channels;
    const double hFirst = PassCost(rowHi - rowLo, dst.width * C, hx, kHorizontalTapCost) +
                          PassCost(dst.height, dst.width * C, vy, 1.0);
    const double vFirst = PassCost(dst.height, src.width * C, vy, 1.0) +
                          PassCost(dst.height, dst.width * C, hx, kHorizontalTapCost);
    const uint64_t hFirstPixels = static_cast<uint64_t>(rowHi - rowLo) * dst.width;
    const uint64_t vFirstPixels = static_cast<uint64_t>(dst.height) * src.width;
    bool horizontalFirst = hFirst <= vFirst;
    if (horizontalFirst && hFirstPixels > kMaxPixels) horizontalFirst = false;
    if (!horizontalFirst && vFirstPixels > kMaxPixels) horizontalFirst = true;
    if ((horizontalFirst ? hFirstPixels : vFirstPixels) > kMaxPixels) return false;
    if (horizontalFirst) {
        WorkPlane mid(dst.width, rowHi - rowLo, src.channels);
        if (!mid) return false;
        return HorizontalPass(src, rowLo, mid.plane, hx) && VerticalPass(mid.plane, rowLo, dst, vy);
    }
    WorkPlane mid(src.width, dst.height, src.channels);
    if (!mid) return false;
    return VerticalPass(src, 0, mid.plane, vy) && HorizontalPass(mid.plane, 0, dst, hx);
}

// --- projections -------------------------------------------------------------------

// Source spans of each target position: the source pixels that the target
// pixel's area [i, i + 1) x in / out touches, at least one.
void ProjectionSpans(int inSize, int outSize, std::vector<int32_t>& first,
                     std::vector<int32_t>& count) {
    first.resize(outSize);
    count.resize(outSize);
    for (int i = 0; i < outSize; ++i) {
        const int64_t lo = static_cast<int64_t>(i) * inSize / outSize;
        int64_t hi = (static_cast<int64_t>(i + 1) * inSize + outSize - 1) / outSize;
        hi = std::clamp<int64_t>(hi, lo + 1, inSize);
        first[i] = static_cast<int32_t>(lo);
        count[i] = static_cast<int32_t>(hi - lo);
    }
}

template <bool Max>
inline uint8_t Pick(uint8_t a, uint8_t b) {
    return Max ? std::max(a, b) : std::min(a, b);
}

template <bool Max>
void ProjectHorizontal(const Plane& src, const Plane& dst, const std::vector<int32_t>& first,
                       const std::vector<int32_t>& count) {
    const int C = src.channels;
    for (int y = 0; y < dst.height; ++y) {
        const uint8_t* s = src.row(y);
        uint8_t* d = dst.row(y);
        for (int x = 0; x < dst.width; ++x) {
            const uint8_t* p = s + static_cast<std::size_t>(first[x]) * C;
            for (int c = 0; c < C; ++c) {
                uint8_t v = p[c];
                for (int k = 1; k < count[x]; ++k) v = Pick<Max>(v, p[k * C + c]);
                d[x * C + c] = v;
            }
        }
    }
}

template <bool Max>
void ProjectVertical(const Plane& src, const Plane& dst, const std::vector<int32_t>& first,
                     const std::vector<int32_t>& count) {
    const std::size_t len = dst.rowBytes();
    for (int y = 0; y < dst.height; ++y) {
        uint8_t* d = dst.row(y);
        std::memcpy(d, src.row(first[y]), len);
        for (int k = 1; k < count[y]; ++k) {
            const uint8_t* s = src.row(first[y] + k);
            for (std::size_t i = 0; i < len; ++i) d[i] = Pick<Max>(d[i], s[i]);
        }
    }
}

// The same for samples whose last channel is their opacity: the colour is
// the extreme of the samples that show, or of all where none does, and the
// opacity the largest, so a transparent pixel's colour never shows.
template <bool Max>
inline void PickShowing(const uint8_t* p, std::ptrdiff_t step, int n, int C, uint8_t* d) {
    uint8_t a = 0;
    for (int k = 0; k < n; ++k) a = std::max(a, p[k * step + C - 1]);
    for (int c = 0; c < C - 1; ++c) {
        uint8_t v = Max ? 0 : 255;
        for (int k = 0; k < n; ++k)
            if (a == 0 || p[k * step + C - 1] != 0) v = Pick<Max>(v, p[k * step + c]);
        d[c] = v;
    }
    d[C - 1] = a;
}

template <bool Max>
void ProjectHorizontalShowing(const Plane& src, const Plane& dst, const std::vector<int32_t>& first,
                              const std::vector<int32_t>& count) {
    const int C = src.channels;
    for (int y = 0; y < dst.height; ++y) {
        const uint8_t* s = src.row(y);
        uint8_t* d = dst.row(y);
        for (int x = 0; x < dst.width; ++x)
            PickShowing<Max>(s + static_cast<std::size_t>(first[x]) * C, C, count[x], C,
                             d + static_cast<std::size_t>(x) * C);
    }
}

template <bool Max>
void ProjectVerticalShowing(const Plane& src, const Plane& dst, const std::vector<int32_t>& first,
                            const std::vector<int32_t>& count) {
    const int C = src.channels;
    for (int y = 0; y < dst.height; ++y) {
        const uint8_t* s = src.row(first[y]);
        uint8_t* d = dst.row(y);
        for (int x = 0; x < dst.width; ++x)
            PickShowing<Max>(s + static_cast<std::size_t>(x) * C, src.stride, count[y], C,
                             d + static_cast<std::size_t>(x) * C);
    }
}

template <bool Max, bool Showing>
void ProjectRows(const Plane& src, const Plane& dst, const std::vector<int32_t>& first,
                 const std::vector<int32_t>& count) {
    if constexpr (Showing)
        ProjectHorizontalShowing<Max>(src, dst, first, count);
    else
        ProjectHorizontal<Max>(src, dst, first, count);
}

template <bool Max, bool Showing>
void ProjectColumns(const Plane& src, const Plane& dst, const std::vector<int32_t>& first,
                    const std::vector<int32_t>& count) {
    if constexpr (Showing)
        ProjectVerticalShowing<Max>(src, dst, first, count);
    else
        ProjectVertical<Max>(src, dst, first, count);
}

template <bool Max, bool Showing>
bool ProjectAs(const Plane& src, const Plane& dst) {
    std::vector<int32_t> hf, hc, vf, vc;
    ProjectionSpans(src.width, dst.width, hf, hc);
    ProjectionSpans(src.height, dst.height, vf, vc);
    // Min and max are separable: a row pass and a column pass, in either
    // order, give the extreme of the whole rectangle. The order with the
    // smaller intermediate goes first.
    const uint64_t rowsFirst = static_cast<uint64_t>(dst.width) * src.height;
    const uint64_t columnsFirst = static_cast<uint64_t>(src.width) * dst.height;
    if (std::min(rowsFirst, columnsFirst) > kMaxPixels) return false;
    if (rowsFirst <= columnsFirst) {
        WorkPlane mid(dst.width, src.height, src.channels);
        if (!mid) return false;
        ProjectRows<Max, Showing>(src, mid.plane, hf, hc);
        ProjectColumns<Max, Showing>(mid.plane, dst, vf, vc);
    } else {
        WorkPlane mid(src.width, dst.height, src.channels);
        if (!mid) return false;
        ProjectColumns<Max, Showing>(src, mid.plane, vf, vc);
        ProjectRows<Max, Showing>(mid.plane, dst, hf, hc);
    }
    return true;
}

// `showing`: the last channel is opacity, and only samples that show give
// the colour. Picking the samples that show is separable too: a row span
// with any opacity keeps the extreme of its showing samples, and the column
// pass then takes only spans with opacity, where there are any.
bool Project(const Plane& src, const Plane& dst, bool keepMax, bool showing = false) {
    if (showing)
        return keepMax ? ProjectAs<true, true>(src, dst) : ProjectAs<false, true>(src, dst);
    return keepMax ? ProjectAs<true, false>(src, dst) : ProjectAs<false, false>(src, dst);
}

// --- point sampling ----------------------------------------------------------------

// Source index of each target index: trunc(i x (in / out)), the quotient
// rounded once to double and the product taken in extended precision.
std::vector<int32_t> PointMap(int inSize, int outSize) {
    std::vector<int32_t> map(outSize);
    const double ratio = static_cast<double>(inSize) / static_cast<double>(outSize);
    for (int i = 0; i < outSize; ++i) {
        const long double pos = static_cast<long double>(i) * static_cast<long double>(ratio);
        map[i] = static_cast<int32_t>(std::min<long double>(std::trunc(pos), inSize - 1));
    }
    return map;
}

template <int C>
void PointSampleBytes(const Plane& src, const Plane& dst, const std::vector<int32_t>& xs,
                      const std::vector<int32_t>& ys) {
    for (int y = 0; y < dst.height; ++y) {
        const uint8_t* s = src.row(ys[y]);
        uint8_t* d = dst.row(y);
        for (int x = 0; x < dst.width; ++x)
            for (int c = 0; c < C; ++c) d[x * C + c] = s[xs[x] * C + c];
    }
}

void PointSampleBits(const Bitmap& src, Bitmap& dst, const std::vector<int32_t>& xs,
                     const std::vector<int32_t>& ys) {
    for (int y = 0; y < dst.height(); ++y) {
        const uint8_t* s = src.row(ys[y]);
        uint8_t* d = dst.row(y);
        std::memset(d, 0, dst.stride());
        for (int x = 0; x < dst.width(); ++x) {
            const int sx = xs[x];
            if ((s[sx >> 3] >> (7 - (sx & 7))) & 1u)
                d[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
        }
    }
}

// --- black and white through 8-bit planes ------------------------------------------

int Luma(const PaletteEntry& e) { return 299 * e.r + 587 * e.g + 114 * e.b; }

// Which palette index of a black-and-white picture is the darker one.
unsigned DarkIndex(const Bitmap& b) {
    const std::array<PaletteEntry, 256> lut = PaletteLookup(b);
    return Luma(lut[1]) < Luma(lut[0]) ? 1u : 0u;
}

// Bits as lightness: the dark index 0, the light one 255.
void UnpackBits(const Bitmap& b, unsigned dark, const Plane& out) {
    for (int y = 0; y < b.height(); ++y) {
        const uint8_t* s = b.row(y);
        uint8_t* d = out.row(y);
        for (int x = 0; x < b.width(); ++x) {
            const unsigned bit = (s[x >> 3] >> (7 - (x & 7))) & 1u;
            d[x] = bit == dark ? 0 : 255;
        }
    }
}

void PackBits(const Plane& in, unsigned dark, Bitmap& b) {
    for (int y = 0; y < b.height(); ++y) {
        const uint8_t* s = in.row(y);
        uint8_t* d = b.row(y);
        std::memset(d, 0, b.stride());
        for (int x = 0; x < b.width(); ++x) {
            const unsigned bit = s[x] < 128 ? dark : 1u - dark;
            if (bit) d[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
        }
    }
}

bool IsProjection(ResampleFilter f) {
    return f == ResampleFilter::ProjectBW || f == ResampleFilter::ProjectWB;
}

// --- colour with opacity -----------------------------------------------------------

// The C - 1 bytes of each pixel of `colour` with its opacity after them.
void Interleave(const Plane& colour, const Plane& alpha, const Plane& out) {
    const int C = out.channels;
    for (int y = 0; y < out.height; ++y) {
        const uint8_t* s = colour.row(y);
        const uint8_t* a = alpha.row(y);
        uint8_t* d = out.row(y);
        for (int x = 0; x < out.width; ++x, s += C - 1, d += C) {
            for (int c = 0; c < C - 1; ++c) d[c] = s[c];
            d[C - 1] = a[x];
        }
    }
}

void Deinterleave(const Plane& in, const Plane& colour, const Plane& alpha) {
    const int C = in.channels;
    for (int y = 0; y < in.height; ++y) {
        const uint8_t* s = in.row(y);
        uint8_t* d = colour.row(y);
        uint8_t* a = alpha.row(y);
        for (int x = 0; x < in.width; ++x, s += C, d += C - 1) {
            for (int c = 0; c < C - 1; ++c) d[c] = s[c];
            a[x] = s[C - 1];
        }
    }
}

// Resamples colour and opacity together, so that each weighs the colour by
// its opacity (a kernel) or picks among the samples that show (a projection).
bool ResampleShowing(const Plane& colour, const Plane& alpha, const Plane& outColour,
                     const Plane& outAlpha, ResampleFilter filter, double extentW, double extentH) {
    const int C = colour.channels + 1;
    WorkPlane in(colour.width, colour.height, C);
    WorkPlane out(outColour.width, outColour.height, C);
    if (!in || !out) return false;
    Interleave(colour, alpha, in.plane);
    if (IsProjection(filter)) {
        if (!Project(in.plane, out.plane, filter == ResampleFilter::ProjectWB, true)) return false;
    } else if (!KernelResample(in.plane, out.plane, kKernels[static_cast<int>(filter)], extentW,
                               extentH, true)) {
        return false;
    }
    Deinterleave(out.plane, outColour, outAlpha);
    return true;
}

bool AllOpaque(const Bitmap& b) {
    for (int y = 0; y < b.height(); ++y) {
        const uint8_t* a = b.alphaRow(y);
        uint8_t all = 255;
        for (int x = 0; x < b.width(); ++x) all &= a[x];
        if (all != 255) return false;
    }
    return true;
}

bool ResampleImpl(const Bitmap& src, int newW, int newH, ResampleFilter filter, double extentW,
                  double extentH, Bitmap& out) {
    const bool point = filter == ResampleFilter::None;
    const bool projection = IsProjection(filter);
    const bool keepMax = filter == ResampleFilter::ProjectWB;
    // Every filter but the point sampler mixes pixels, and so needs colour
    // and opacity together; the point sampler copies whole pixels. An alpha
    // plane that is opaque throughout weighs nothing: the plain passes give
    // the same bytes, and the result is opaque throughout.
    const bool opaque = src.hasAlpha() && !point && AllOpaque(src);
    const bool showing = src.hasAlpha() && !point && !opaque;
    Bitmap result;

    if (point && src.format() != PixelFormat::Bgr24) {
        // Indices copied as they are: the palette stays valid.
        if (!result.Allocate(newW, newH, src.format())) return false;
        result.palette() = src.palette();
        const std::vector<int32_t> xs = PointMap(src.width(), newW);
        const std::vector<int32_t> ys = PointMap(src.height(), newH);
        if (src.format() == PixelFormat::Bw1) {
            PointSampleBits(src, result, xs, ys);
        } else {
            Plane s{const_cast<uint8_t*>(src.row(0)), static_cast<std::ptrdiff_t>(src.stride()),
                    src.width(), src.height(), 1};
            Plane d{result.row(0), static_cast<std::ptrdiff_t>(result.stride()), newW, newH, 1};
            PointSampleBytes<1>(s, d, xs, ys);
        }
    } else if (projection && src.format() == PixelFormat::Bw1) {
        if (!result.Allocate(newW, newH, PixelFormat::Bw1)) return false;
        result.palette() = src.palette();
        const unsigned dark = DarkIndex(src);
        WorkPlane light(src.width(), src.height(), 1);
        WorkPlane projected(newW, newH, 1);
        if (!light || !projected) return false;
        UnpackBits(src, dark, light.plane);
        if (showing) {
            if (!result.AllocateAlpha()) return false;
            if (!ResampleShowing(light.plane, AlphaPlane(src), projected.plane, AlphaPlane(result),
                                 filter, extentW, extentH))
                return false;
        } else if (!Project(light.plane, projected.plane, keepMax)) {
            return false;
        }
        PackBits(projected.plane, dark, result);
    } else {
        // Colour samples: palette and bilevel pictures are expanded first.
        const Bitmap* colour = &src;
        Bitmap expanded;
        if (src.format() != PixelFormat::Bgr24) {
            if (!result.Allocate(newW, newH, PixelFormat::Bgr24)) return false;  // size first
            if (!src.CloneTo(expanded) || !ConvertToBgr24(expanded)) return false;
            colour = &expanded;
        } else if (!result.Allocate(newW, newH, PixelFormat::Bgr24)) {
            return false;
        }
        const Plane s = ColourPlane(*colour);
        const Plane d = ColourPlane(result);
        if (point) {
            PointSampleBytes<3>(s, d, PointMap(s.width, newW), PointMap(s.height, newH));
        } else if (showing) {
            if (!result.AllocateAlpha()) return false;
            if (!ResampleShowing(s, AlphaPlane(src), d, AlphaPlane(result), filter, extentW,
                                 extentH))
                return false;
        } else if (projection) {
            if (!Project(s, d, keepMax)) return false;
        } else if (!KernelResample(s, d, kKernels[static_cast<int>(filter)], extentW, extentH)) {
            return false;
        }
    }

    if (opaque && !result.AllocateAlpha()) return false;
    if (src.hasAlpha() && point) {
        if (!result.AllocateAlpha()) return false;
        const Plane s = AlphaPlane(src);
        const Plane d = AlphaPlane(result);
        PointSampleBytes<1>(s, d, PointMap(s.width, newW), PointMap(s.height, newH));
    }
    result.dpiX = src.dpiX;
    result.dpiY = src.dpiY;
    out = std::move(result);
    return true;
}

}  // namespace

ResampleFilter FilterFromSetting(int32_t setting) {
    const unsigned low = static_cast<uint32_t>(setting) & 0xFFu;
    return low < kResampleFilterCount ? static_cast<ResampleFilter>(low) : ResampleFilter::None;
}

bool Resample(const Bitmap& src, int64_t newWidth, int64_t newHeight, ResampleFilter filter,
              Bitmap& out) {
    return Resample(src, newWidth, newHeight, filter, 0.0, 0.0, out);
}

bool Resample(const Bitmap& src, int64_t newWidth, int64_t newHeight, ResampleFilter filter,
              double sourceWidth, double sourceHeight, Bitmap& out) {
    if (static_cast<unsigned>(filter) >= kResampleFilterCount) filter = ResampleFilter::None;
    if (src.empty()) {
        out.Clear();
        return true;
    }
    if (newWidth < 1) newWidth = src.width();
    if (newHeight < 1) newHeight = src.height();
    if (newWidth > std::numeric_limits<int>::max() || newHeight > std::numeric_limits<int>::max() ||
        static_cast<uint64_t>(newWidth) * static_cast<uint64_t>(newHeight) > kMaxPixels)
        return false;
    // An extent outside (width - 1, width] is no padded edge: the whole source.
    auto extent = [](double e, int size) { return e > size - 1 && e <= size ? e : double(size); };
    try {
        return ResampleImpl(src, static_cast<int>(newWidth), static_cast<int>(newHeight), filter,
                            extent(sourceWidth, src.width()), extent(sourceHeight, src.height()),
                            out);
    } catch (...) {  // the weight tables' memory
        return false;
    }
}

}  // namespace dorvane::imaging
