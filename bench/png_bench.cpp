// PNG writing speed and size: our writer (libdeflate) beside libpng + zlib
// with the same adaptive row filters (the writer this one replaced), on the
// photos of samples/ at full size, a 12-megapixel photo (one of them
// enlarged, with a light grain so that it is not unnaturally smooth) and real
// photos of 8 to 16 megapixels from the wallpaper packages bench/run takes its
// corpus from (lomiri-wallpapers, plasma-workspace-wallpapers, ...).
//
//   png_bench [--levels 1,6,9] [--runs N] [--threads N] [--corpus N] [--sweep]
//             [--no-large] [--no-zlib] [--write DIR]
//
// Times are the fastest of N runs (default 1); --threads lets our writer
// deflate a large picture on N threads (the file stays the same). --corpus N
// takes N wallpaper photos spread over the packages' list (default 4, 0 for
// none). A file of ours larger than zlib's at that level is marked LARGER.
// --sweep also prints, per picture, the deflated size and time of the same
// filtered rows at every libdeflate level 0..12 and every zlib level 0..9
// (libpng's own stream), then for each zlib level the fastest libdeflate
// level whose output is never larger on any picture nor larger than the one
// chosen for the level below: how the writer's level table was chosen.
// --no-zlib times our writer alone (for a profiler); --write DIR keeps our
// files there (<picture>.<level>.png), for pngcheck and other decoders.
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Photos of 8 to 16 megapixels from the wallpaper packages, distinct by
// content (the packages ship some under several names), `count` of them
// spread over the sorted list.
std::vector<Photo> CorpusPhotos(int count) {
    if (count <= 0) return {};
    std::vector<std::string> files;
    for (const char* dir : {"/usr/share/backgrounds", "/usr/share/wallpapers"}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file() || it->is_symlink()) continue;
            std::string ext = it->path().extension().string();
            for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Under a megabyte a JPEG or PNG is seldom 8 megapixels.
            if ((ext == ".jpg" || ext == ".jpeg" || ext == ".png") && it->file_size() >= (1u << 20))
                files.push_back(it->path().string());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::size_t> seen;
    std::vector<std::string> distinct;
    for (const std::string& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const std::size_t h = std::hash<std::string>{}(bytes);
        if (std::find(seen.begin(), seen.end(), h) != seen.end()) continue;
        seen.push_back(h);
        distinct.push_back(f);
    }
    std::vector<Photo> out;
    std::vector<bool> tried(distinct.size());
    for (int i = 0; i < count && !distinct.empty(); ++i) {
        // The i-th share of the list, or the next file after it that fits.
        for (std::size_t k = i * distinct.size() / count; k < distinct.size(); ++k) {
            if (tried[k]) continue;
            tried[k] = true;
            Photo ph;
            if (!Load(distinct[k], ph.picture) || !ConvertToBgr24(ph.picture.bitmap)) continue;
            const double px = double(ph.picture.bitmap.width()) * ph.picture.bitmap.height();
            if (px < 8e6 || px > 16e6) continue;
            ph.picture.bitmap.DropAlpha();
            ph.picture.metadata.Clear();
            // KDE wallpapers are <name>/contents/images/<size>.jpg.
            const std::filesystem::path path = distinct[k];
            ph.name = path.filename().string();
            if (path.parent_path().filename() == "images")
                ph.name = path.parent_path().parent_path().parent_path().filename().string() + "/" +
                          ph.name;
            if (ph.name.size() > 24) ph.name.resize(24);
            out.push_back(std::move(ph));
            break;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> levels = {1, 6, 9};
    bool sweep = false, large = true, zlib = true;
    int runs = 1, threads = 1, corpus = 4;
    std::string writeDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sweep") {
            sweep = true;
        } else if (a == "--no-zlib") {
            zlib = false;
        } else if (a == "--no-large") {
            large = false;
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--write" && i + 1 < argc) {
            writeDir = argv[++i];
        } else if (a == "--corpus" && i + 1 < argc) {
            corpus = std::max(0, std::atoi(argv[++i]));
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
                         "usage: png_bench [--levels 1,6,9] [--runs N] [--threads N] [--corpus N] "
                         "[--sweep] [--no-large] [--no-zlib] [--write DIR]\n");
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
    for (Photo& ph : CorpusPhotos(corpus)) photos.push_back(std::move(ph));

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
                if (zlib) ref = Reference(ph.picture.bitmap, level);
                rt = std::min(rt, Seconds(t0));
                t0 = Clock::now();
                ours = Ours(ph.picture, level);
                ot = std::min(ot, Seconds(t0));
            }
            refT += rt, ourT += ot, refB += ref.size(), ourB += ours.size();
            if (!writeDir.empty()) {
                std::string file = ph.name;
                std::replace(file.begin(), file.end(), '/', '_');
                std::ofstream(writeDir + "/" + file + "." + std::to_string(level) + ".png",
                              std::ios::binary)
                    .write(reinterpret_cast<const char*>(ours.data()),
                           static_cast<std::streamsize>(ours.size()));
            }
            std::printf("%-24s %5d  %12zu %8.3f  %12zu %8.3f  %5.1f%% %6.2fx%s\n", ph.name.c_str(),
                        level, ref.size(), rt, ours.size(), ot, 100.0 * ours.size() / ref.size(),
                        rt / ot, zlib && ours.size() > ref.size() ? "  LARGER" : "");
        }
        std::printf("%-24s %5d  %12zu %8.3f  %12zu %8.3f  %5.1f%% %6.2fx\n\n", "ALL", level, refB,
                    refT, ourB, ourT, 100.0 * ourB / refB, refT / ourT);
    }

    if (sweep) {
        // Per picture: zlib's size at 0..9, libdeflate's size at 0..12.
        std::vector<std::array<std::size_t, 10>> zsize(photos.size());
        std::vector<std::array<std::size_t, 13>> dsize(photos.size());
        std::array<double, 13> dtime{};
        for (std::size_t k = 0; k < photos.size(); ++k) {
            Photo& ph = photos[k];
            const Bitmap& bm = ph.picture.bitmap;
            const Bytes ours = Ours(ph.picture, 6);
            const Bytes raw = Inflate(
                IdatStream(ours), (bm.width() * 3u + 1) * static_cast<std::size_t>(bm.height()));
            std::printf("%s: filtered rows %zu bytes\n", ph.name.c_str(), raw.size());
            for (int z = 0; z <= 9; ++z) {
                const auto t0 = Clock::now();
                zsize[k][z] = IdatStream(Reference(bm, z)).size();
                std::printf("  zlib %2d        %12zu %8.3f s\n", z, zsize[k][z], Seconds(t0));
            }
            Bytes out(libdeflate_deflate_compress_bound(nullptr, raw.size()));
            for (int l = 0; l <= 12; ++l) {
                libdeflate_compressor* c = libdeflate_alloc_compressor(l);
                const auto t0 = Clock::now();
                dsize[k][l] =
                    libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size());
                const double t = Seconds(t0);
                dtime[l] += t;
                std::printf("  libdeflate %2d  %12zu %8.3f s\n", l, dsize[k][l], t);
                libdeflate_free_compressor(c);
            }
        }
        std::printf("\nzlib level -> fastest libdeflate level never larger (all pictures)\n");
        int previous = 0;
        for (int z = 0; z <= 9; ++z) {
            int best = -1;
            for (int l = 0; l <= 12; ++l) {
                bool fits = true;
                for (std::size_t k = 0; k < photos.size(); ++k)
                    fits = fits && dsize[k][l] <= zsize[k][z] && dsize[k][l] <= dsize[k][previous];
                if (fits && (best < 0 || dtime[l] < dtime[best])) best = l;
            }
            if (best < 0) {
                std::printf("  %d -> none\n", z);
                continue;
            }
            std::printf("  %d -> %2d  (%.3f s over all pictures)\n", z, best, dtime[best]);
            previous = best;
        }
    }
    return 0;
}
