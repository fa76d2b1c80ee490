// PNG writing speed and size: our writer (libdeflate) beside libpng + zlib
// with the same adaptive row filters (the writer this one replaced), on the
// photos of samples/ at full size and a 12-megapixel photo (one of them
// enlarged, with a light grain so that it is not unnaturally smooth).
//
//   png_bench [--levels 1,6,9] [--runs N] [--threads N] [--sweep] [--no-large]
//
// Times are the fastest of N runs (default 1); --threads lets our writer
// deflate a large picture on N threads (the file stays the same).
// --sweep also prints, per picture, the deflated size of the same filtered
// rows at every libdeflate level 0..12 and every zlib level 0..9 (libpng's
// own stream), which is how the writer's level table was chosen.
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/imaging.h"

namespace {

using namespace dorvane::imaging;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Photo {
    std::string name;
    Picture picture;
};

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// ---- libpng + zlib, as the writer did before ----
void Append(png_structp png, png_bytep data, size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
void NoFlush(png_structp) {}

bool LibpngWrite(png_structp png, png_infop info, const Bitmap& bm, int level, Bytes* out) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, Append, NoFlush);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, static_cast<png_uint_32>(bm.width()),
                 static_cast<png_uint_32>(bm.height()), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    for (int y = 0; y < bm.height(); ++y) png_write_row(png, bm.row(y));
    png_write_end(png, info);
    return true;
}

Bytes Reference(const Bitmap& bm, int level) {
    Bytes out;
    out.reserve(bm.stride() * static_cast<std::size_t>(bm.height()));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (!LibpngWrite(png, info, bm, level, &out)) out.clear();
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes Ours(Picture& p, int level) {
    p.params.pngLevel = level;
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&buf, &size);
    Bytes out;
    if (f && dorvane::imaging::codecs::WritePng(p, f)) {
        std::fclose(f);
        out.assign(buf, buf + size);
    } else if (f) {
        std::fclose(f);
    }
    std::free(buf);
    return out;
}

// The concatenated IDAT payload of a PNG file.
Bytes IdatStream(const Bytes& png) {
    Bytes z;
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const std::size_t len = std::size_t{png[pos]} << 24 | std::size_t{png[pos + 1]} << 16 |
                                std::size_t{png[pos + 2]} << 8 | png[pos + 3];
        if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0)
            z.insert(z.end(), png.begin() + static_cast<long>(pos) + 8,
                     png.begin() + static_cast<long>(pos + 8 + len));
        pos += 12 + len;
    }
    return z;
}

Bytes Inflate(const Bytes& z, std::size_t expected) {
    Bytes out(expected);
    uLongf n = static_cast<uLongf>(expected);
    if (uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size())) != Z_OK) return {};
    out.resize(n);
    return out;
}

Picture Enlarged(const Bitmap& s, int w, int h) {
    Picture p;
    if (!p.bitmap.Allocate(w, h, PixelFormat::Bgr24)) std::exit(1);
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        const double fy = std::max(0.0, (y + 0.5) * s.height() / h - 0.5);
        const int y0 = std::min(s.height() - 1, static_cast<int>(fy)),
                  y1 = std::min(s.height() - 1, y0 + 1);
        const double wy = fy - y0;
        uint8_t* d = p.bitmap.row(y);
        for (int x = 0; x < w; ++x) {
            const double fx = std::max(0.0, (x + 0.5) * s.width() / w - 0.5);
            const int x0 = std::min(s.width() - 1, static_cast<int>(fx)),
                      x1 = std::min(s.width() - 1, x0 + 1);
            const double wx = fx - x0;
            seed = seed * 134775813u + 1;
            const int grain = static_cast<int>((seed >> 16) % 5) - 2;  // -2..2, as sensor noise
            for (int c = 0; c < 3; ++c) {
                const double top = s.row(y0)[3 * x0 + c] * (1 - wx) + s.row(y0)[3 * x1 + c] * wx;
                const double bot = s.row(y1)[3 * x0 + c] * (1 - wx) + s.row(y1)[3 * x1 + c] * wx;
                const int v = static_cast<int>(top * (1 - wy) + bot * wy + 0.5) + grain;
                d[3 * x + c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
        }
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> levels = {1, 6, 9};
    bool sweep = false, large = true;
    int runs = 1, threads = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sweep") {
            sweep = true;
        } else if (a == "--no-large") {
            large = false;
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--threads" && i + 1 < argc) {
            threads = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--levels" && i + 1 < argc) {
            levels.clear();
            for (const char* p = argv[++i]; *p;) {
                levels.push_back(std::atoi(p));
                while (*p && *p != ',') ++p;
                if (*p) ++p;
            }
        } else {
            std::fprintf(stderr,
                         "usage: png_bench [--levels 1,6,9] [--runs N] [--threads N] [--sweep] "
                         "[--no-large]\n");
            return 2;
        }
    }

    std::vector<Photo> photos;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(DORVANE_SAMPLES)) {
        const std::string ext = e.path().extension().string();
        if (ext != "README" && e.path().filename() != "README") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        Photo ph;
        ph.name = std::filesystem::path(f).filename().string();
        if (!Load(f, ph.picture) || !ConvertToBgr24(ph.picture.bitmap)) continue;
        ph.picture.bitmap.DropAlpha();
        ph.picture.metadata.Clear();
        photos.push_back(std::move(ph));
    }
    if (large && !photos.empty()) {
        const auto it = std::find_if(photos.begin(), photos.end(),
                                     [](const Photo& p) { return p.name == "dandelions.jpg"; });
        Photo big;
        big.name = "dandelions 4000x3000";
        big.picture = Enlarged((it != photos.end() ? *it : photos[0]).picture.bitmap, 4000, 3000);
        photos.push_back(std::move(big));
    }

    std::printf("%-24s %5s  %12s %8s  %12s %8s  %6s %7s\n", "picture", "level", "zlib bytes",
                "zlib s", "ours bytes", "ours s", "size", "speed");
    for (int level : levels) {
        double refT = 0, ourT = 0;
        std::size_t refB = 0, ourB = 0;
        for (Photo& ph : photos) {
            Bytes ref, ours;
            double rt = 1e30, ot = 1e30;
            ph.picture.params.pngThreads = threads;
            for (int r = 0; r < runs; ++r) {
                auto t0 = Clock::now();
                ref = Reference(ph.picture.bitmap, level);
                rt = std::min(rt, Seconds(t0));
                t0 = Clock::now();
                ours = Ours(ph.picture, level);
                ot = std::min(ot, Seconds(t0));
            }
            refT += rt, ourT += ot, refB += ref.size(), ourB += ours.size();
            std::printf("%-24s %5d  %12zu %8.3f  %12zu %8.3f  %5.1f%% %6.2fx\n", ph.name.c_str(),
                        level, ref.size(), rt, ours.size(), ot, 100.0 * ours.size() / ref.size(),
                        rt / ot);
        }
        std::printf("%-24s %5d  %12zu %8.3f  %12zu %8.3f  %5.1f%% %6.2fx\n\n", "ALL", level, refB,
                    refT, ourB, ourT, 100.0 * ourB / refB, refT / ourT);
    }

    if (sweep) {
        for (Photo& ph : photos) {
            const Bitmap& bm = ph.picture.bitmap;
            const Bytes ours = Ours(ph.picture, 6);
            const Bytes raw = Inflate(
                IdatStream(ours), (bm.width() * 3u + 1) * static_cast<std::size_t>(bm.height()));
            std::printf("%s: filtered rows %zu bytes\n", ph.name.c_str(), raw.size());
            for (int z = 0; z <= 9; ++z) {
                const auto t0 = Clock::now();
                const std::size_t n = IdatStream(Reference(bm, z)).size();
                std::printf("  zlib %2d        %12zu %8.3f s\n", z, n, Seconds(t0));
            }
            Bytes out(libdeflate_deflate_compress_bound(nullptr, raw.size()));
            for (int l = 0; l <= 12; ++l) {
                libdeflate_compressor* c = libdeflate_alloc_compressor(l);
                const auto t0 = Clock::now();
                const std::size_t n =
                    libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size());
                std::printf("  libdeflate %2d  %12zu %8.3f s\n", l, n, Seconds(t0));
                libdeflate_free_compressor(c);
            }
        }
    }
    return 0;
}
