// The cost of standing a 12-megapixel photo upright, beside one plain copy
// of its pixels (the memory pass it is measured against), and of the sRGB
// conversion of an Adobe RGB photo.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "imaging/photo.h"

namespace {

using namespace dorvane;

imaging::Bitmap Photo() {
    // Fills whole rows, stride included, with a pattern that wraps at 256: x = 40, y = 10 gives
    // 290, stored as 34.
    imaging::Bitmap b;
    if (!b.Allocate(4000, 3000, imaging::PixelFormat::Bgr24)) std::abort();
    for (int y = 0; y < b.height(); ++y)
        for (std::size_t x = 0; x < b.stride(); ++x) b.row(y)[x] = static_cast<uint8_t>(x * 7 + y);
    return b;
}

void BM_CopyPass(benchmark::State& state) {
    const imaging::Bitmap photo = Photo();
    for (auto _ : state) {
        // Declared inside the loop, so creating and freeing the copy is part of the time.
        imaging::Bitmap copy;
        if (!photo.CloneTo(copy)) std::abort();
        benchmark::DoNotOptimize(copy.row(0));
    }
}
BENCHMARK(BM_CopyPass)->Unit(benchmark::kMillisecond);

void BM_Orientation(benchmark::State& state) {
    const imaging::Bitmap photo = Photo();
    for (auto _ : state) {
        // ApplyOrientation changes its bitmap in place, so each iteration needs a fresh clone,
        // made with the clock stopped.
        state.PauseTiming();
        imaging::Bitmap b;
        if (!photo.CloneTo(b)) std::abort();
        state.ResumeTiming();
        if (!imaging::ApplyOrientation(b, static_cast<int>(state.range(0)))) std::abort();
        benchmark::DoNotOptimize(b.row(0));
    }
}
// Each Arg is a separate run, read through state.range(0). In EXIF numbering 1 is upright, 3 a
// half turn, 6 and 8 quarter turns.
BENCHMARK(BM_Orientation)->Arg(1)->Arg(3)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_AdobeToSrgb(benchmark::State& state) {
    std::ifstream in("/usr/share/color/icc/colord/AdobeRGB1998.icc", std::ios::binary);
    const std::vector<uint8_t> profile{std::istreambuf_iterator<char>(in), {}};
    // A file that cannot be opened also reads as empty; the benchmark is then skipped with a
    // message instead of aborting the others.
    if (profile.empty()) {
        state.SkipWithError("needs colord-data's AdobeRGB1998.icc");
        return;
    }
    // Lives outside the loop, so one object serves all iterations.
    imaging::ColorTransforms transforms;
    const imaging::Bitmap photo = Photo();
    for (auto _ : state) {
        state.PauseTiming();
        imaging::Picture p;
        if (!photo.CloneTo(p.bitmap)) std::abort();
        // The profile is attached anew to each picture, outside the timed part.
        p.metadata.icc = profile;
        state.ResumeTiming();
        if (!imaging::ConvertToSrgb(p, transforms)) std::abort();
        benchmark::DoNotOptimize(p.bitmap.row(0));
    }
}
BENCHMARK(BM_AdobeToSrgb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
