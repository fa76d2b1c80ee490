// Decoding speed of the JPEG 2000 and camera raw readers on 12-megapixel
// inputs made once at start: a lossy JP2 (20:1, as cameras and archives
// write them) and an uncompressed 16-bit Bayer DNG. Both at full size and at
// the reduced sizes a later fit-into-a-box step can ask for. Both readers
// run in a confined child process; what that costs is measured apart: the
// child's start, the hand-back of a 12-megapixel picture, and with more of
// the parent's memory to map into the child (a batch holding other pictures),
// beside an in-process TIFF decode of the same picture, with and without the
// child around it. Then the header step that a load asks before a reduced
// decode, for the three types with one (a 12-megapixel JPEG made by our
// writer beside them): what the choice of the reduction costs a picture.
#include <benchmark/benchmark.h>
#include <openjpeg.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/isolated.h"

namespace {

using namespace dorvane::imaging;
using Bytes = std::vector<uint8_t>;

constexpr int kW = 4000, kH = 3000;

// Smooth gradients with a little texture, so the coder has real work.
int Sample(int c, int x, int y) {
    // Each channel's ramp runs from 0 to 254, and the texture adds -8 to 8. The mask wraps what
    // falls outside a byte: at x = y = 0, channel 0 gives 0 - 8 = -8, which becomes 248. The
    // result is thus in 0 to 255, which the encoder's 8-bit precision and the DNG scaling below
    // rely on.
    const int base = (c == 0 ? x * 255 / kW : c == 1 ? y * 255 / kH : (x + y) * 255 / (kW + kH));
    return (base + ((x * 7 + y * 13 + c * 5) % 17) - 8) & 255;
}

// Output of the JPEG 2000 encoder in memory. The position is kept apart from the size because the
// encoder may go back and overwrite bytes it wrote earlier.
struct Sink {
    Bytes bytes;
    std::size_t pos = 0;
};
// Grows the buffer only when the write passes its end. With 100 bytes held and the position at 40,
// writing 8 replaces bytes 40 to 47 and leaves the size at 100. Returning n reports the whole
// block as taken.
OPJ_SIZE_T SinkWrite(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<Sink*>(user);
    if (s->bytes.size() < s->pos + n) s->bytes.resize(s->pos + n);
    std::memcpy(s->bytes.data() + s->pos, buffer, n);
    s->pos += n;
    return n;
}
// Moving past the end fills the gap with zeros, so the buffer covers the new position even if no
// write follows.
OPJ_OFF_T SinkSkip(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<Sink*>(user);
    s->pos += static_cast<std::size_t>(n);
    if (s->bytes.size() < s->pos) s->bytes.resize(s->pos);
    return n;
}
// The target is absolute, and only the position moves; a later write does the growing.
OPJ_BOOL SinkSeek(OPJ_OFF_T to, void* user) {
    static_cast<Sink*>(user)->pos = static_cast<std::size_t>(to);
    return OPJ_TRUE;
}

// Encoded on the first call and kept until the process ends. Callers fetch the reference before
// their timed loop, so the encoding stays out of the figures.
const Bytes& Jp2File() {
    static const Bytes file = [] {
        opj_image_cmptparm_t p[3];
        // The fields not set below must be zero: they give the components an origin of 0, 0 and
        // unsigned samples.
        std::memset(p, 0, sizeof p);
        for (auto& c : p) {
            c.dx = c.dy = 1;
            c.w = kW;
            c.h = kH;
            c.prec = 8;
        }
        opj_image_t* image = opj_image_create(3, p, OPJ_CLRSPC_SRGB);
        // opj_image_create sets up the components but not the area of the image itself, so its far
        // corner is set here; the near corner stays at 0, 0.
        image->x1 = kW;
        image->y1 = kH;
        // OpenJPEG keeps each component as its own plane of integers, so the three channels are
        // filled one after another and not interleaved.
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x)
                    image->comps[c].data[static_cast<std::size_t>(y) * kW + x] = Sample(c, x, y);
        opj_cparameters_t cp;
        opj_set_default_encoder_parameters(&cp);
        cp.tcp_numlayers = 1;
        // The rate is a compression ratio: 36 MB of samples at 20:1 come to about 1.8 MB. The
        // allocation flag on the next line makes the encoder work to that ratio, and the two after
        // it choose the lossy wavelet and the colour transform.
        cp.tcp_rates[0] = 20;
        cp.cp_disto_alloc = 1;
        cp.irreversible = 1;
        cp.tcp_mct = 1;
        opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
        opj_setup_encoder(codec, &cp, image);
        // Threads only shorten the preparation, which is not timed. OpenJPEG wants this call after
        // the encoder's setup and before the compression starts.
        opj_codec_set_threads(codec, static_cast<int>(std::thread::hardware_concurrency()));
        Sink sink;
        opj_stream_t* stream = opj_stream_create(1 << 20, OPJ_FALSE);
        // The null is the function that would free the user data: the sink is a local object, so
        // the stream must not release it.
        opj_stream_set_user_data(stream, &sink, nullptr);
        opj_stream_set_write_function(stream, SinkWrite);
        opj_stream_set_skip_function(stream, SinkSkip);
        opj_stream_set_seek_function(stream, SinkSeek);
        opj_start_compress(codec, image, stream);
        opj_encode(codec, stream);
        opj_end_compress(codec, stream);
        opj_stream_destroy(stream);
        opj_destroy_codec(codec);
        opj_image_destroy(image);
        return sink.bytes;
    }();
    return file;
}

// Low byte first, to agree with the "II" mark at the head of the DNG: 32803 (0x8023) goes out as
// 23 80.
void Put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// The low half goes first, so 24,000,000 (0x016E3600) is written as 00 36 6E 01.
void Put32(Bytes& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// A DNG with every value inline or in one block after the directory.
const Bytes& DngFile() {
    static const Bytes file = [] {
        // One directory entry before layout. The count is in values, not bytes: two shorts have a
        // count of 2 and 4 bytes of data.
        struct Entry {
            uint16_t tag, type;
            uint32_t count;
            Bytes data;
        };
        auto shorts = [](uint16_t tag, std::vector<uint32_t> v) {
            Entry e{tag, 3, static_cast<uint32_t>(v.size()), {}};
            for (uint32_t x : v) Put16(e.data, x);
            return e;
        };
        auto longv = [](uint16_t tag, uint32_t v) {
            Entry e{tag, 4, 1, {}};
            Put32(e.data, v);
            return e;
        };
        auto ascii = [](uint16_t tag, const char* s) {
            // TIFF counts the closing zero of a text, so "Bench" has a count of 6 and is too long
            // to sit in the entry itself.
            Entry e{tag, 2, static_cast<uint32_t>(std::strlen(s) + 1),
                    Bytes(s, s + std::strlen(s) + 1)};
            return e;
        };
        // Each number v is stored as the fraction v/1, 8 bytes in all. The type is a parameter
        // because the matrix uses the signed kind and the other tag the unsigned one.
        auto rationals = [](uint16_t tag, uint16_t type, std::vector<int> n) {
            Entry e{tag, type, static_cast<uint32_t>(n.size()), {}};
            for (int v : n) {
                Put32(e.data, static_cast<uint32_t>(v));
                Put32(e.data, 1);
            }
            return e;
        };
        // TIFF asks for entries in ascending tag order, so a new one must go in at its place. Tag
        // 273, the offset of the pixels, is 0 until the layout below is known.
        std::vector<Entry> tags = {longv(254, 0),
                                   longv(256, kW),
                                   longv(257, kH),
                                   shorts(258, {16}),
                                   shorts(259, {1}),
                                   shorts(262, {32803}),
                                   ascii(271, "Dorvane"),
                                   ascii(272, "Bench"),
                                   longv(273, 0),
                                   shorts(274, {1}),
                                   shorts(277, {1}),
                                   longv(278, kH),
                                   longv(279, kW * kH * 2),
                                   shorts(284, {1}),
                                   shorts(33421, {2, 2}),
                                   Entry{33422, 1, 4, {0, 1, 1, 2}},
                                   Entry{50706, 1, 4, {1, 4, 0, 0}},
                                   ascii(50708, "Dorvane Bench"),
                                   shorts(50714, {0}),
                                   longv(50717, 65535),
                                   rationals(50721, 10, {1, 0, 0, 0, 1, 0, 0, 0, 1}),
                                   rationals(50728, 5, {1, 1, 1}),
                                   shorts(50778, {21})};
        // The header takes 8 bytes, the entry count 2, each entry 12 and the link to the next
        // directory 4. With 23 entries the directory ends at 8 + 2 + 276 + 4 = 290.
        const uint32_t ifdEnd = 8 + 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
        uint32_t next = ifdEnd;
        // Adds up the values too long for their entries, each rounded up to an even size. Here
        // they take 8 + 6 + 14 + 72 + 24 = 124 bytes, so the pixels begin at 290 + 124 = 414.
        for (const Entry& e : tags)
            if (e.data.size() > 4)
                next += static_cast<uint32_t>((e.data.size() + 1) & ~std::size_t{1});
        // Putting in the real offset cannot shift the layout just computed, since the value takes
        // 4 bytes before and after.
        for (Entry& e : tags)
            if (e.tag == 273) {
                e.data.clear();
                Put32(e.data, next);
            }
        Bytes out = {'I', 'I', 42, 0};
        Put32(out, 8);
        Put16(out, static_cast<uint32_t>(tags.size()));
        Bytes tail;
        // Walks the long values in the same order and with the same rounding as the sum above; if
        // the two differed, the pixel offset would be wrong. The first text lands at 290, the
        // second at 298.
        uint32_t at = ifdEnd;
        for (const Entry& e : tags) {
            Put16(out, e.tag);
            Put16(out, e.type);
            Put32(out, e.count);
            // Short values sit in the entry, at the left and padded with zeros: a single short of
            // 16 becomes 10 00 00 00.
            if (e.data.size() <= 4) {
                Bytes v = e.data;
                v.resize(4, 0);
                out.insert(out.end(), v.begin(), v.end());
            } else {
                Put32(out, at);
                tail.insert(tail.end(), e.data.begin(), e.data.end());
                if (e.data.size() % 2) tail.push_back(0);
                at += static_cast<uint32_t>((e.data.size() + 1) & ~std::size_t{1});
            }
        }
        // A zero link ends the chain of directories. The long values and then the pixels follow
        // directly, as the offsets assume.
        Put32(out, 0);
        out.insert(out.end(), tail.begin(), tail.end());
        out.reserve(out.size() + static_cast<std::size_t>(kW) * kH * 2);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                // Even row and even column give 0 (red), odd and odd give 2 (blue), and the mixed
                // positions 1 (green). This is the 2 x 2 pattern 0, 1, 1, 2 that tag 33422
                // declares, so the two must change together. The samples reach 255 * 200 = 51000
                // at most, which fits 16 bits.
                const int colour = (y % 2) + (x % 2);
                Put16(out, static_cast<uint32_t>(Sample(colour == 1   ? 1
                                                        : colour == 0 ? 0
                                                                      : 2,
                                                        x, y) *
                                                 200));
            }
        return out;
    }();
    return file;
}

void Jpeg2000(benchmark::State& state) {
    const Bytes& file = Jp2File();
    for (auto _ : state) {
        Picture p;
        if (!codecs::ReadJpeg2000Reduced(file.data(), file.size(), static_cast<int>(state.range(0)),
                                         p))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(p.bitmap.row(0));
    }
    state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}
// The argument is the reduction passed to the reader. A fixed count of three iterations spares
// these slow decodes the library's own search for a count.
BENCHMARK(Jpeg2000)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

void Raw(benchmark::State& state) {
    const Bytes& file = DngFile();
    codecs::RawOptions options;
    options.halfSize = state.range(0) != 0;
    for (auto _ : state) {
        Picture p;
        if (!codecs::ReadRawWith(file.data(), file.size(), options, p))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(p.bitmap.row(0));
    }
}
BENCHMARK(Raw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The 12-megapixel picture the readers above decode to, made directly.
const Picture& Decoded() {
    // Shared by the isolation, TIFF and JPEG benchmarks, and built only once, on first use.
    static const Picture picture = [] {
        Picture p;
        if (!p.bitmap.Allocate(kW, kH, PixelFormat::Bgr24)) std::abort();
        for (int y = 0; y < kH; ++y) {
            uint8_t* row = p.bitmap.row(y);
            for (int x = 0; x < kW; ++x)
                for (int c = 0; c < 3; ++c) row[3 * x + c] = static_cast<uint8_t>(Sample(c, x, y));
        }
        return p;
    }();
    return picture;
}

// Takes the place of a decoder in IsolationOverhead. It copies 3 bytes per pixel, so it holds only
// for the 24-bit format that Decoded makes.
Status CopyDecoded(Picture& out) {
    const Bitmap& from = Decoded().bitmap;
    if (!out.bitmap.Allocate(from.width(), from.height(), from.format()))
        return Status::Fail("no memory");
    for (int y = 0; y < from.height(); ++y)
        std::memcpy(out.bitmap.row(y), from.row(y), static_cast<std::size_t>(from.width()) * 3);
    return Status::Ok();
}

// The child alone: a fork with `range(0)` MB more of the parent's memory in
// use, a "decode" that copies the finished picture, and its hand-back.
void IsolationOverhead(benchmark::State& state) {
    // Builds the picture in the parent before the first fork. Otherwise each child would build it
    // in its own memory, lose it on exit, and put that work into the time.
    Decoded();
    // The argument is in MB: 1024 becomes 1 GiB. Filling with ones touches the pages, so they are
    // really mapped when the child is started.
    std::vector<uint8_t> ballast(static_cast<std::size_t>(state.range(0)) << 20, 1);
    for (auto _ : state) {
        Picture p;
        if (!codecs::ReadIsolated("bench", 0, CopyDecoded, p)) state.SkipWithError("failed");
        benchmark::DoNotOptimize(p.bitmap.row(0));
    }
    benchmark::DoNotOptimize(ballast.data());
}
BENCHMARK(IsolationOverhead)->Arg(0)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(10);

// An uncompressed 12-megapixel TIFF in process (Arg 0) and in a child (Arg 1).
const Bytes& TiffFile() {
    static const Bytes file = [] {
        std::FILE* f = std::tmpfile();
        if (!f || !codecs::WriteTiff(Decoded(), f)) std::abort();
        // The length is the stream position after the write, so this counts on the writer
        // finishing at the end of the file.
        Bytes b(static_cast<std::size_t>(std::ftell(f)));
        std::rewind(f);
        if (std::fread(b.data(), 1, b.size(), f) != b.size()) std::abort();
        std::fclose(f);
        return b;
    }();
    return file;
}

void Tiff(benchmark::State& state) {
    const Bytes& file = TiffFile();
    // Both arms run this same function on the same bytes, so the gap between the two figures is
    // the cost of the child.
    const auto read = [&](Picture& p) { return codecs::ReadTiff(file.data(), file.size(), p); };
    for (auto _ : state) {
        Picture p;
        const Status s =
            state.range(0) ? codecs::ReadIsolated("TIFF decoder", file.size(), read, p) : read(p);
        if (!s) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(p.bitmap.row(0));
    }
}
BENCHMARK(Tiff)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

const Bytes& JpegFile() {
    static const Bytes file = [] {
        Bytes out;
        const Picture& p = Decoded();
        std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::tmpfile(), &std::fclose);
        // A failure here gives an empty file, where TiffFile aborts. The pointer closes the
        // temporary file on each way out.
        if (!f || !codecs::WriteJpeg(p, f.get())) return out;
        out.resize(static_cast<std::size_t>(std::ftell(f.get())));
        std::rewind(f.get());
        if (std::fread(out.data(), 1, out.size(), f.get()) != out.size()) out.clear();
        return out;
    }();
    return file;
}

// 0: JPEG, 1: JPEG 2000, 2: camera raw.
void HeaderStep(benchmark::State& state) {
    // This choice and the one of the header function below must keep the same order, or a file
    // would go to another type's parser.
    const Bytes& file = state.range(0) == 0   ? JpegFile()
                        : state.range(0) == 1 ? Jp2File()
                                              : DngFile();
    const codecs::HeaderFn header = state.range(0) == 0   ? codecs::JpegHeader
                                    : state.range(0) == 1 ? codecs::Jp2Header
                                                          : codecs::RawHeader;
    for (auto _ : state) {
        PictureHeader h;
        if (!codecs::HeaderFromMemory(header, file.data(), file.size(), h))
            state.SkipWithError("header failed");
        benchmark::DoNotOptimize(h.width);
    }
}
BENCHMARK(HeaderStep)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The JPEG decode the header step chooses for: at 1/8 and at full size.
void Jpeg(benchmark::State& state) {
    const Bytes& file = JpegFile();
    ReadOptions options;
    // The argument is a divisor here, with 1 for full size, while Jpeg2000 above counts its
    // reductions from 0.
    options.reduction = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Picture p;
        if (!codecs::ReadJpeg(file.data(), file.size(), p, options))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(p.bitmap.row(0));
    }
}
BENCHMARK(Jpeg)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
