// Read and write speed of our own codecs on a 12-megapixel picture (4000 x
// 3000), one core. Prints figures; asserts nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"

using namespace dorvane::imaging;

namespace {

// ReadPpm spells these two numbers out again in its header text, so a change here needs the same
// change there.
constexpr int kW = 4000, kH = 3000;

// Photo-like content: smooth gradients with a little noise, so run-length
// coders find few runs (their worst case), plus a flat band.
Picture MakePicture(PixelFormat format) {
    Picture p;
    if (!p.bitmap.Allocate(kW, kH, format)) std::abort();
    // A fixed start value gives the same pixels in every run, which keeps figures from different
    // runs comparable.
    uint32_t seed = 1;
    for (int y = 0; y < kH; ++y) {
        uint8_t* r = p.bitmap.row(y);
        // Bytes to fill per row: 12000 for 24-bit, 4000 for palette pictures, and otherwise one
        // bit per pixel rounded up to whole bytes, (4000 + 7) / 8 = 500.
        const std::size_t n = format == PixelFormat::Bgr24  ? 3u * kW
                              : format == PixelFormat::Pal8 ? kW
                                                            : (kW + 7) / 8;
        for (std::size_t i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The top three bits of the generator add 0 to 7 to a slow ramp; the low bits would
            // repeat after a short cycle. At i = 160, y = 120 the byte is 10 + 10 plus that noise,
            // so 20 to 27. Rows 2501 to 2999 are the flat band.
            r[i] = y > 2500 ? 128 : static_cast<uint8_t>((i / 16 + y / 12 + (seed >> 29)) & 0xFF);
        }
    }
    return p;
}

// The writers want a FILE*, so a memory stream collects their output without touching the disk.
std::vector<uint8_t> Encode(codecs::WriteFn write, const Picture& p) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    if (!write(p, f)) std::abort();
    // The stream's buffer and length are final only after the close, so the copy must come after
    // it. The buffer then belongs to the caller, hence the free.
    std::fclose(f);
    std::vector<uint8_t> out(buf, buf + len);
    std::free(buf);
    return out;
}

void Write(benchmark::State& state, codecs::WriteFn write, PixelFormat format) {
    const Picture p = MakePicture(format);
    std::unique_ptr<std::FILE, decltype(&std::fclose)> sink(std::fopen("/dev/null", "wb"),
                                                            &std::fclose);
    for (auto _ : state) {
        if (!write(p, sink.get())) state.SkipWithError("write failed");
    }
    // One item is one pixel, so the reported rate reads as pixels per second.
    state.SetItemsProcessed(state.iterations() * kW * kH);
}

void Read(benchmark::State& state, codecs::WriteFn write, codecs::ReadFn read, PixelFormat format) {
    // Making and encoding the picture happens before the loop, so neither is in the read time.
    const std::vector<uint8_t> bytes = Encode(write, MakePicture(format));
    for (auto _ : state) {
        // A new picture each time makes the reader's allocation part of the figure.
        Picture p;
        if (!read(bytes.data(), bytes.size(), p)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(p.bitmap.row(0));
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}

void ReadPpm(benchmark::State& state) {
    const Picture p = MakePicture(PixelFormat::Bgr24);
    // These 17 bytes and 3000 rows of 12000 make a file of 36,000,017 bytes. Just the pixel bytes
    // of a row are copied, without any padding after them.
    const std::string head = "P6\n4000 3000\n255\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    for (int y = 0; y < kH; ++y)
        bytes.insert(bytes.end(), p.bitmap.row(y), p.bitmap.row(y) + 3 * kW);
    for (auto _ : state) {
        Picture q;
        if (!codecs::ReadPnm(bytes.data(), bytes.size(), q)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(q.bitmap.row(0));
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}

}  // namespace

BENCHMARK_CAPTURE(Write, Bmp24, codecs::WriteBmp, PixelFormat::Bgr24)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Read, Bmp24, codecs::WriteBmp, codecs::ReadBmp, PixelFormat::Bgr24)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Write, Pcx24, codecs::WritePcx, PixelFormat::Bgr24)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Read, Pcx24, codecs::WritePcx, codecs::ReadPcx, PixelFormat::Bgr24)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Write, Pcx8, codecs::WritePcx, PixelFormat::Pal8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Read, Pcx8, codecs::WritePcx, codecs::ReadPcx, PixelFormat::Pal8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Write, Tga24, codecs::WriteTga, PixelFormat::Bgr24)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Read, Tga24, codecs::WriteTga, codecs::ReadTga, PixelFormat::Bgr24)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Write, Tga8, codecs::WriteTga, PixelFormat::Pal8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Read, Tga8, codecs::WriteTga, codecs::ReadTga, PixelFormat::Pal8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ReadPpm)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Write, Wmf24, codecs::WriteWmf, PixelFormat::Bgr24)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
