// The default text watermark stamped on a picture of the batch's fitted size
// (640x480) and on a 12-megapixel one, with the run's face cache as the
// batch uses it; the settings are those of a fresh configuration.
#include <benchmark/benchmark.h>

#include <cstring>

#include "effects/fontlayer.h"
#include "picture/picture.h"

namespace {

using namespace dorvane;

settings::Settings DefaultWatermark() {
    settings::Settings s;
    s.WatermarkChecked = true;
    s.WmType = 0;
    s.WmText = u"Your Watermarking";
    s.WmPosit = 9;
    s.WmTrans = 60;
    s.FontName = "Arial";
    s.FontColor = 0xFFFFFF;
    s.FontSize = 28;
    s.FontCharSet = 1;
    s.FontStyle = 1;
    s.FontPitch = 1;
    return s;
}

void BM_AddTextWatermark(benchmark::State& state) {
    effects::FontCache cache;
    picture::PictureContext context;
    context.fontCache = &cache;
    context.currentFileName = "photo.jpg";
    imaging::Bitmap& b = context.picture.bitmap;
    if (!b.Allocate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                    imaging::PixelFormat::Bgr24))
        throw std::bad_alloc();
    for (int y = 0; y < b.height(); ++y) std::memset(b.row(y), 0x80, b.stride());
    const settings::Settings s = DefaultWatermark();
    for (auto _ : state) {
        if (!picture::AddTextWatermark(context, picture::TextWatermarkOptionsOf(s)))
            state.SkipWithError("watermark failed");
        benchmark::DoNotOptimize(b.row(b.height() - 1));
    }
}
BENCHMARK(BM_AddTextWatermark)->Args({640, 480})->Args({4000, 3000})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
