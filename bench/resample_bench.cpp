// The resampler on a 12-megapixel 24-bit picture (4000x3000), single thread:
// down to 640x480 and up to 2x, for every filter; and the same picture with
// an alpha plane (a soft-edged cut-out) down to 640x480.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <new>

#include "imaging/bitmap.h"
#include "imaging/resample.h"

namespace {

using namespace dorvane::imaging;

constexpr const char* kNames[kResampleFilterCount] = {
    "None",    "Triangle", "Hermite",    "Bell",     "BSpline", "Lanczos3",  "Mitchell",
    "Nearest", "Linear",   "FastLinear", "Bilinear", "Bicubic", "ProjectBW", "ProjectWB"};

// A photo-like source: smooth gradients with fine detail, fixed content.
const Bitmap& Source() {
    static Bitmap bitmap = [] {
        Bitmap b;
        if (!b.Allocate(4000, 3000, PixelFormat::Bgr24)) throw std::bad_alloc();
        uint32_t seed = 1;
        for (int y = 0; y < b.height(); ++y) {
            uint8_t* p = b.row(y);
            for (int x = 0; x < b.width(); ++x, p += 3) {
                seed = seed * 134775813u + 1u;
                const uint32_t noise = seed >> 27;
                p[0] = static_cast<uint8_t>(x * 255 / 4000 + noise);
                p[1] = static_cast<uint8_t>(y * 255 / 3000 + noise);
                p[2] = static_cast<uint8_t>((x + y) * 255 / 7000 + noise);
            }
        }
        return b;
    }();
    return bitmap;
}

// The photo with a round opaque middle fading out to transparent corners.
const Bitmap& SourceWithAlpha() {
    static Bitmap bitmap = [] {
        Bitmap b;
        if (!Source().CloneTo(b) || !b.AllocateAlpha()) throw std::bad_alloc();
        for (int y = 0; y < b.height(); ++y) {
            uint8_t* a = b.alphaRow(y);
            for (int x = 0; x < b.width(); ++x) {
                const int64_t dx = x - 2000, dy = y - 1500;
                const int64_t d = (dx * dx + dy * dy) / 10000;  // 0 .. 625
                a[x] = static_cast<uint8_t>(d < 100 ? 255 : d > 355 ? 0 : 355 - d);
            }
        }
        return b;
    }();
    return bitmap;
}

void Run(benchmark::State& state, int64_t w, int64_t h, const Bitmap& src = Source()) {
    const auto filter = static_cast<ResampleFilter>(state.range(0));
    for (auto _ : state) {
        Bitmap out;
        if (!Resample(src, w, h, filter, out)) state.SkipWithError("resample failed");
        benchmark::DoNotOptimize(out.row(0));
    }
    state.SetLabel(kNames[state.range(0)]);
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(src.width()) * src.height(),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Down640x480(benchmark::State& state) { Run(state, 640, 480); }
void BM_Up2x(benchmark::State& state) { Run(state, 8000, 6000); }
void BM_AlphaDown640x480(benchmark::State& state) { Run(state, 640, 480, SourceWithAlpha()); }

BENCHMARK(BM_Down640x480)->DenseRange(0, kResampleFilterCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Up2x)->DenseRange(0, kResampleFilterCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlphaDown640x480)
    ->DenseRange(0, kResampleFilterCount - 1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
