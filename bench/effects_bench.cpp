// Rendering the default text watermark into the mask and blending it onto
// pictures of two sizes; the face is cached after the first iteration, as
// it is across the pictures of one run.
#include <benchmark/benchmark.h>

#include <cstring>

#include "effects/blend.h"
#include "effects/font_object.h"
#include "effects/fontlayer.h"
#include "effects/mask.h"
#include "imaging/bitmap.h"
#include "imaging/canvas.h"

namespace {

using namespace dorvane;

// The order of the members matters, as they are built in this order: the canvas draws on the
// picture's memory, and the font is given pointers to the canvas and the cache.
struct Scene {
    imaging::Bitmap picture;
    effects::FontCache cache;
    imaging::Canvas canvas;
    effects::TIAFont font;
    explicit Scene(int w, int h) : canvas(Alloc(picture, w, h)), font(&canvas, &cache) {
        canvas.font.name = "Arial";
        canvas.font.size = 28;
        canvas.font.style = 1;
        canvas.font.color = 0x00FFFFFF;
        canvas.brushStyle = imaging::BrushStyle::Clear;
        font.SetQuality(0);
    }
    // Static because it runs while the scene is still being built. It fills the picture with mid
    // grey and throws when there is no memory, so a scene never exists without its pixels.
    static imaging::BitmapView Alloc(imaging::Bitmap& b, int w, int h) {
        if (!b.Allocate(w, h, imaging::PixelFormat::Bgr24)) throw std::bad_alloc();
        for (int y = 0; y < h; ++y) std::memset(b.row(y), 0x80, b.stride());
        return b.view();
    }
};

const std::u16string kText = u"Your Watermarking";

void BM_RenderMask(benchmark::State& state) {
    Scene scene(640, 480);
    for (auto _ : state) {
        scene.font.Mask().RenderText(kText);
        benchmark::DoNotOptimize(scene.font.Mask().Data());
    }
}
BENCHMARK(BM_RenderMask)->Unit(benchmark::kMicrosecond);

void BM_RenderAndBlend(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        effects::TIAMask& mask = scene.font.Mask();
        mask.RenderText(kText);
        // The picture is not reset between iterations, so each blend goes over the result of the
        // last.
        scene.font.Blend().BlendColor(10, 10, 0x00FFFFFF, 80, mask);
        benchmark::DoNotOptimize(scene.picture.row(10));
    }
}
// The text is the same at both sizes, so a gap between the figures comes from the picture's size.
BENCHMARK(BM_RenderAndBlend)->Args({640, 480})->Args({4000, 3000})->Unit(benchmark::kMicrosecond);

void BM_RenderTurned(benchmark::State& state) {
    Scene scene(640, 480);
    // The only setting that differs from BM_RenderMask, so comparing the two shows what turned
    // text costs.
    scene.canvas.font.escapement = 450;
    for (auto _ : state) {
        scene.font.Mask().RenderText(kText);
        benchmark::DoNotOptimize(scene.font.Mask().Data());
    }
}
BENCHMARK(BM_RenderTurned)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
