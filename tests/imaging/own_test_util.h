// Helpers for the tests of our own small-format codecs: pictures as RGBA for
// exact comparison, and ImageMagick as an independent maker and decoder of
// files (tests that need it skip when it is not installed).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec_test_util.h"

namespace dorvane::imaging::codecs {

// Every pixel as R, G, B, A (palette expanded, A 255 without an alpha plane).
inline Bytes ToRgba(const Bitmap& bm) {
    Bytes out;
    out.reserve(static_cast<std::size_t>(bm.width()) * bm.height() * 4);
    const auto pal = PaletteLookup(bm);
    for (int y = 0; y < bm.height(); ++y) {
        const uint8_t* s = bm.row(y);
        for (int x = 0; x < bm.width(); ++x) {
            PaletteEntry c;
            if (bm.format() == PixelFormat::Bgr24) {
                c = {s[3 * x + 2], s[3 * x + 1], s[3 * x]};
            } else if (bm.format() == PixelFormat::Pal8) {
                c = pal[s[x]];
            } else {
                c = pal[(s[x >> 3] >> (7 - (x & 7))) & 1];
            }
            out.insert(out.end(),
                       {c.r, c.g, c.b, bm.hasAlpha() ? bm.alphaRow(y)[x] : uint8_t(255)});
        }
    }
    return out;
}

// Largest difference of any channel; the sizes must match.
inline int MaxDifference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return 1000;
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// A test picture with some of everything: gradients, a hard edge, a flat area
// (runs for the run-length coders) and odd sizes.
inline Bitmap Pattern(PixelFormat format, int w = 37, int h = 23, bool alpha = false) {
    Bitmap bm;
    EXPECT_TRUE(bm.Allocate(w, h, format));
    for (int y = 0; y < h; ++y) {
        uint8_t* r = bm.row(y);
        for (int x = 0; x < w; ++x) {
            const bool flat = x > w / 2 && y > h / 2;
            switch (format) {
                case PixelFormat::Bgr24:
                    r[3 * x] = flat ? 200 : static_cast<uint8_t>(x * 7);
                    r[3 * x + 1] = flat ? 200 : static_cast<uint8_t>(y * 11);
                    r[3 * x + 2] = flat ? 201 : static_cast<uint8_t>((x ^ y) * 5 + 190);
                    break;
                case PixelFormat::Pal8:
                    r[x] = flat ? 3 : static_cast<uint8_t>((x * 5 + y * 3) % 200 + 50);
                    break;
                case PixelFormat::Bw1:
                    if (x % 8 == 0) r[x / 8] = 0;
                    if (((x / 3) ^ (y / 2)) & 1 || flat)
                        r[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                    break;
            }
        }
    }
    if (format == PixelFormat::Pal8)
        for (int i = 0; i < 256; ++i)
            bm.palette()[i] = {uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 7)};
    if (format == PixelFormat::Bw1) bm.palette() = {{10, 20, 30}, {250, 240, 230}};
    if (alpha) {
        EXPECT_TRUE(bm.AllocateAlpha());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) bm.alphaRow(y)[x] = static_cast<uint8_t>(x * 255 / w);
    }
    return bm;
}

inline Picture PictureOf(Bitmap bm) {
    Picture p;
    p.bitmap = std::move(bm);
    return p;
}

// A scratch folder removed with the object.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        char tmpl[] = "/tmp/dorvane-own-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline void WriteBytes(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline Bytes ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The real ImageMagick convert (not a stand-in of the same name), or "".
inline std::string Magick() {
    for (const char* c : {"/usr/bin/convert", "/bin/convert"}) {
        if (::access(c, X_OK) != 0) continue;
        const std::string probe = std::string(c) + " -version 2>/dev/null | grep -q ImageMagick";
        if (std::system(probe.c_str()) == 0) return c;
    }
    return {};
}

inline bool RunQuiet(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// ImageMagick's own decode of a file as RGBA, upright (its raw output keeps a
// file's stored row order otherwise), or empty when it fails.
inline Bytes MagickRgba(const std::string& convert, const std::string& file,
                        const std::string& coder = "") {
    const std::string raw = file + ".rgba";
    // The first frame only: of a multi-picture file, the one our readers pick.
    if (!RunQuiet(convert + " '" + coder + file + "[0]' -auto-orient -depth 8 rgba:" + raw))
        return {};
    return ReadBytes(raw);
}

// A P6 file of the colour test pattern, the source ImageMagick makes its
// variants from.
inline std::string SourcePpm(const ScratchDir& dir, bool alpha = false) {
    const Bitmap bm = Pattern(PixelFormat::Bgr24, 37, 23, alpha);
    const std::string head = "P6\n37 23\n255\n";
    Bytes b(head.begin(), head.end());
    for (int y = 0; y < bm.height(); ++y)
        for (int x = 0; x < bm.width(); ++x)
            b.insert(b.end(), {bm.row(y)[3 * x + 2], bm.row(y)[3 * x + 1], bm.row(y)[3 * x]});
    WriteBytes(dir / "source.ppm", b);
    return dir / "source.ppm";
}

// A python3 with PIL (the system one: PIL comes from a Debian package), or "".
inline std::string PythonWithPil() {
    for (const char* py : {"/usr/bin/python3", "python3"})
        if (RunQuiet(std::string(py) + " -c 'import PIL.Image'")) return py;
    return {};
}

// PIL's decode of a file as RGBA, or empty when it fails.
inline Bytes PilRgba(const std::string& python, const std::string& file) {
    const std::string raw = file + ".pil";
    if (!RunQuiet(
            python +
            " -c \"import sys; from PIL import Image; "
            "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
            file + " " + raw))
        return {};
    return ReadBytes(raw);
}

// Files ImageMagick makes from the source with `options`, each read by our
// reader and compared with ImageMagick's own decode of the same file.
struct MagickCase {
    const char* name;
    const char* options;
    int tolerance = 0;
    bool pilDecodes = false;  // PIL, not ImageMagick, is the reference decoder
};
inline void ExpectMagickVariantsDecode(const std::string& convert, const char* ext, ReadFn read,
                                       const std::vector<MagickCase>& cases) {
    ScratchDir dir;
    const std::string source = SourcePpm(dir);
    for (const MagickCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string stem = c.name;
        std::replace(stem.begin(), stem.end(), ' ', '_');
        const std::string file = dir / (stem + "." + ext);
        ASSERT_TRUE(RunQuiet(convert + " " + source + " " + c.options + " " + file));
        const Bytes bytes = ReadBytes(file);
        Picture p;
        const Status st = read(bytes.data(), bytes.size(), p);
        ASSERT_TRUE(st.ok) << st.message;
        if (c.pilDecodes) {
            const std::string python = PythonWithPil();
            if (python.empty()) continue;
            EXPECT_LE(MaxDifference(ToRgba(p.bitmap), PilRgba(python, file)), c.tolerance);
            continue;
        }
        EXPECT_LE(MaxDifference(ToRgba(p.bitmap), MagickRgba(convert, file)), c.tolerance);
    }
}

enum Independent { kMagick = 1, kPil = 2 };

// Each picture written with `write` reads back through `read` unchanged, and
// the independent decoders asked for (those installed) see the same pixels.
inline void ExpectRoundTrips(WriteFn write, ReadFn read, const char* ext,
                             const std::vector<Bitmap*>& pictures, int independent = kMagick) {
    const std::string convert = independent & kMagick ? Magick() : "";
    const std::string python = independent & kPil ? PythonWithPil() : "";
    ScratchDir dir;
    int i = 0;
    for (Bitmap* bm : pictures) {
        SCOPED_TRACE(::testing::Message()
                     << "picture " << i << " format " << static_cast<int>(bm->format()) << " alpha "
                     << bm->hasAlpha());
        Picture in;
        in.bitmap = std::move(*bm);
        const Bytes bytes = WriteWith(write, in);
        Picture out;
        const Status st = read(bytes.data(), bytes.size(), out);
        ASSERT_TRUE(st.ok) << st.message;
        const Bytes expected = ToRgba(in.bitmap);
        EXPECT_EQ(MaxDifference(ToRgba(out.bitmap), expected), 0);
        if (!convert.empty()) {
            const std::string file = dir / ("rt" + std::to_string(i) + "." + ext);
            WriteBytes(file, bytes);
            EXPECT_EQ(MaxDifference(MagickRgba(convert, file), expected), 0) << "ImageMagick";
        }
        if (!python.empty()) {
            const std::string file = dir / ("pil" + std::to_string(i) + "." + ext);
            WriteBytes(file, bytes);
            EXPECT_EQ(MaxDifference(PilRgba(python, file), expected), 0) << "PIL";
        }
        *bm = std::move(in.bitmap);
        ++i;
    }
}

// A picture of runs as a photograph gives them: mostly single pixels and
// short runs, some long ones past every coder's packet limit, and neighbours
// that differ in one byte only, so run finders must compare whole pixels.
inline Bitmap RunsPicture(PixelFormat format, int w, int h, bool alpha, uint32_t seed) {
    Bitmap bm;
    EXPECT_TRUE(bm.Allocate(w, h, format));
    if (alpha) {
        EXPECT_TRUE(bm.AllocateAlpha());
    }
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<uint32_t>((uint64_t{seed} * n) >> 32);
    };
    const std::size_t bpp = format == PixelFormat::Bgr24 ? 3 : 1;
    for (int y = 0; y < h; ++y) {
        uint8_t* r = bm.row(y);
        uint8_t* a = alpha ? bm.alphaRow(y) : nullptr;
        uint8_t px[4] = {};
        const int units = format == PixelFormat::Bw1 ? (w + 7) / 8 : w;
        for (int x = 0; x < units;) {
            const uint32_t kind = next(128);
            const int run = kind < 90    ? 1
                            : kind < 127 ? 2 + static_cast<int>(next(4))
                                         : 1 + static_cast<int>(next(300));
            const uint32_t change = next(4);
            for (std::size_t k = 0; k < 4; ++k)
                if (change == 0 || next(4) == 0) px[k] = static_cast<uint8_t>(next(256));
            if (change == 1) px[next(static_cast<uint32_t>(bpp))] ^= 1;  // one byte differs
            for (int i = 0; i < run && x < units; ++i, ++x) {
                std::memcpy(r + static_cast<std::size_t>(x) * bpp, px, bpp);
                if (a) a[x] = px[3];
            }
        }
    }
    if (format == PixelFormat::Pal8)
        for (int i = 0; i < 256; ++i)
            bm.palette()[i] = {uint8_t(i), uint8_t(i * 5), uint8_t(255 - i)};
    if (format == PixelFormat::Bw1) bm.palette() = {{0, 0, 0}, {255, 255, 255}};
    return bm;
}

// The sample photograph (read by our BMP reader), as 24-bit colour, or as
// 8-bit indices of a fixed 3-3-2 colour cube.
inline Bitmap SamplePhoto(PixelFormat format) {
    const Bytes file = ReadBytes(std::string(DORVANE_SAMPLES) + "/picos_de_europa.bmp");
    Picture p;
    EXPECT_TRUE(ReadBmp(file.data(), file.size(), p));
    if (format == PixelFormat::Bgr24) return std::move(p.bitmap);
    const Bitmap& c = p.bitmap;
    Bitmap bm;
    EXPECT_TRUE(bm.Allocate(c.width(), c.height(), PixelFormat::Pal8));
    for (int y = 0; y < c.height(); ++y)
        for (int x = 0; x < c.width(); ++x) {
            const uint8_t* s = c.row(y) + 3 * x;
            bm.row(y)[x] = static_cast<uint8_t>((s[2] & 0xE0) | (s[1] >> 5) << 2 | s[0] >> 6);
        }
    for (int i = 0; i < 256; ++i)
        bm.palette()[i] = {uint8_t(i & 0xE0), uint8_t((i >> 2 & 7) << 5), uint8_t((i & 3) << 6)};
    return bm;
}

// 64-bit FNV-1a, to pin a writer's output bytes.
inline uint64_t Fnv1a(const Bytes& b) {
    uint64_t h = 14695981039346656037ull;
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

// A writer's output pinned to the size and hash it had when the table was
// made; each file also reads back to its picture.
struct PinnedOutput {
    const char* name;
    Bitmap picture;
    std::size_t size;
    uint64_t hash;
};
inline void ExpectPinnedOutputs(WriteFn write, ReadFn read, std::vector<PinnedOutput>& cases) {
    for (PinnedOutput& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture in = PictureOf(std::move(c.picture));
        const Bytes bytes = WriteWith(write, in);
        EXPECT_EQ(bytes.size(), c.size);
        EXPECT_EQ(Fnv1a(bytes), c.hash) << std::hex << "0x" << Fnv1a(bytes) << "ull";
        Picture out;
        const Status st = read(bytes.data(), bytes.size(), out);
        ASSERT_TRUE(st.ok) << st.message;
        EXPECT_EQ(ToRgba(out.bitmap), ToRgba(in.bitmap));
    }
}

#define SKIP_WITHOUT_MAGICK(var)      \
    const std::string var = Magick(); \
    if (var.empty()) GTEST_SKIP() << "ImageMagick convert is not installed"

}  // namespace dorvane::imaging::codecs
