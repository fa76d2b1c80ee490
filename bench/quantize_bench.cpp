// Colour reduction of a 12-megapixel photo to 256 colours (Wu's palette and
// the error diffusion) and to black and white. The picture is a real photo
// from samples/, enlarged bilinearly to 4000x3000 so that it keeps a photo's
// colour spread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "imaging/imaging.h"
#include "imaging/quantize.h"

namespace {

using namespace dorvane::imaging;

// The static is filled by the lambda on the first call, so decoding and enlarging happen once per
// process; callers get a const reference and must clone it before changing pixels.
const Bitmap& Photo12MP() {
    static Bitmap photo = [] {
        Picture src;
        const std::string path = std::string(DORVANE_SAMPLES) + "/spaniels.jpg";
        // The conversion matters because the interpolation below indexes three bytes per pixel.
        if (!Load(path, src) || !ConvertToBgr24(src.bitmap)) {
            std::fprintf(stderr, "cannot load %s\n", path.c_str());
            std::exit(1);
        }
        const Bitmap& s = src.bitmap;
        Bitmap big;
        constexpr int kW = 4000, kH = 3000;
        if (!big.Allocate(kW, kH, PixelFormat::Bgr24)) std::exit(1);
        for (int y = 0; y < kH; ++y) {
            // Maps pixel centre to pixel centre. With a 600-row source, y = 0 gives 0.5 * 600 /
            // 3000 - 0.5 = -0.4; the cast makes y0 0 and the clamp makes wy 0, so the top row is
            // taken unblended.
            const double fy = (y + 0.5) * s.height() / kH - 0.5;
            const int y0 = std::max(0, static_cast<int>(fy));
            const int y1 = std::min(s.height() - 1, y0 + 1);
            const double wy = std::clamp(fy - y0, 0.0, 1.0);
            uint8_t* d = big.row(y);
            for (int x = 0; x < kW; ++x) {
                const double fx = (x + 0.5) * s.width() / kW - 0.5;
                const int x0 = std::max(0, static_cast<int>(fx));
                const int x1 = std::min(s.width() - 1, x0 + 1);
                const double wx = std::clamp(fx - x0, 0.0, 1.0);
                for (int c = 0; c < 3; ++c) {
                    const double top =
                        s.row(y0)[3 * x0 + c] * (1 - wx) + s.row(y0)[3 * x1 + c] * wx;
                    const double bot =
                        s.row(y1)[3 * x0 + c] * (1 - wx) + s.row(y1)[3 * x1 + c] * wx;
                    // Adding 0.5 before the truncating cast rounds to nearest; the weights sum to
                    // 1, so the result stays within a byte.
                    d[3 * x + c] = static_cast<uint8_t>(top * (1 - wy) + bot * wy + 0.5);
                }
            }
        }
        return big;
    }();
    return photo;
}

// Times `reduce` on a fresh copy of the photo each iteration (the copy untimed).
template <typename Reduction>
void TimeOnCopies(benchmark::State& state, Reduction reduce) {
    // Fetched before the loop, which starts the timer, so building the photo is never measured.
    const Bitmap& photo = Photo12MP();
    for (auto _ : state) {
        state.PauseTiming();
        Bitmap work;
        if (!photo.CloneTo(work)) state.SkipWithError("no memory");
        state.ResumeTiming();
        if (!reduce(work)) state.SkipWithError("failed");
        benchmark::DoNotOptimize(work.row(0));
    }
}

void Reduce(benchmark::State& state) {
    const int colours = static_cast<int>(state.range(0));
    TimeOnCopies(state, [colours](Bitmap& work) { return ReduceColors(work, colours); });
    const Bitmap& photo = Photo12MP();
    // Each iteration counts as 4000 * 3000 / 1e6 = 12 megapixels, so 100 ms per iteration reports
    // 120.
    state.counters["MP/s"] =
        benchmark::Counter(static_cast<double>(photo.width()) * photo.height() / 1e6,
                           benchmark::Counter::kIsIterationInvariantRate);
}
// Each Arg registers a separate run and arrives as state.range(0), the palette size.
BENCHMARK(Reduce)->Arg(256)->Arg(16)->Unit(benchmark::kMillisecond);

void BlackWhite(benchmark::State& state) {
    TimeOnCopies(state, [](Bitmap& work) { return ConvertToBlackWhite(work); });
}
BENCHMARK(BlackWhite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
