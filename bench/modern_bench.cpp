// WebP, AVIF and JPEG XL writing and HEIC, AVIF, WebP and JPEG XL reading on
// a 12-megapixel photo, one thread, beside the formats' reference tools at
// the same settings. Prints figures; asserts nothing.
//
//   modern_bench [--runs N] [--photo FILE] [--threads N]
//
//   --threads N  also time our encoders with N threads (the bytes are the same)
//
// The photo: a sample photograph enlarged (Lanczos) to 4608 x 2592, or the
// given file. Our figures are the codec alone on bytes in memory; the tools'
// include their start-up and reading the source (a PPM, or a PNG for avifenc,
// which takes no PPM) from the page cache, so they are upper bounds of the
// work we compare with. Their output goes to /dev/null where they can (avifdec
// writes a Y4M file, heif-convert a JPEG of quality 10: the cheapest they
// offer). Each figure is the fastest of N runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec_bench_util.h"
#include "imaging/codecs/codec.h"
#include "imaging/codecs/modern.h"
#include "imaging/imaging.h"
#include "imaging/resample.h"

using namespace dorvane::imaging;
namespace fs = std::filesystem;

namespace {

using namespace bench;

void Print(const std::string& what, double ours, const std::string& tool, double theirs) {
    char ratio[32] = "";
    if (ours > 0 && theirs > 0) std::snprintf(ratio, sizeof ratio, "%5.2fx", ours / theirs);
    const auto cell = [](double ms) {
        char s[16];
        if (ms < 0)
            std::snprintf(s, sizeof s, "%9s", "-");
        else
            std::snprintf(s, sizeof s, "%6.0f ms", ms);
        return std::string(s);
    };
    std::printf("%-26s %s   %-30s %s   %s\n", what.c_str(), cell(ours).c_str(), tool.c_str(),
                cell(theirs).c_str(), ratio);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string photoPath = std::string(DORVANE_SAMPLES) + "/dandelions.jpg";
    int threads = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--runs")
            gRuns = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--photo")
            photoPath = argv[i + 1];
        else if (a == "--threads")
            threads = std::atoi(argv[i + 1]);
    }
    Picture photo;
    if (!LoadPhoto(photoPath, photo)) return 1;
    const Scratch scratch("modern-bench", photo);
    if (!scratch) return 1;
    const auto at = [&](const std::string& name) { return scratch.at(name); };
    const std::string ppm = at("photo.ppm"), png = at("photo.png");
    photo.params.pngLevel = 1;
    if (!Save(photo, png)) return 1;
    std::printf("photo %dx%d, fastest of %d runs, one thread\n\n", photo.bitmap.width(),
                photo.bitmap.height(), gRuns);

    struct Write {
        const char* name;
        const char* ext;
        codecs::WriteFn write;
        void (*set)(EncoderParams&);
        const char* tool;     // needs this command
        std::string command;  // the tool at the same settings
    };
    const Write writes[] = {
        {"WebP q80", "webp", codecs::WriteWebp, [](EncoderParams& e) { e.webpQuality = 80; },
         "cwebp", "cwebp -quiet -q 80 " + ppm + " -o /dev/null"},
        {"WebP lossless", "webp", codecs::WriteWebp,
         [](EncoderParams& e) { e.webpLossless = true; }, "cwebp",
         "cwebp -quiet -lossless -exact -q 80 " + ppm + " -o /dev/null"},
        {"AVIF q60 speed 6", "avif", codecs::WriteAvif,
         [](EncoderParams& e) { e.avifQuality = 60, e.avifSpeed = 6; }, "avifenc",
         // quantizer (100 - 60) x 63 / 100 = 25, 4:2:0 as ours below 90
         "avifenc -j 1 -s 6 --min 25 --max 25 --minalpha 0 --maxalpha 0 -y 420 --autotiling " +
             png + " " + at("tool.avif")},
        {"JPEG XL q90 effort 7", "jxl", codecs::WriteJxl,
         [](EncoderParams& e) { e.jxlQuality = 90, e.jxlEffort = 7; }, "cjxl",
         "cjxl --num_threads=1 -q 90 -e 7 " + ppm + " " + at("tool.jxl")},
    };
    std::printf("%-26s %9s   %-30s %9s   %s\n", "write", "ours", "reference", "", "ratio");
    for (const Write& w : writes) {
        Picture p;
        if (!photo.bitmap.CloneTo(p.bitmap)) return 1;
        w.set(p.params);
        const std::string file = at(std::string("ours.") + w.ext);
        const double ours = Best([&] { return WriteTo(w.write, p, "/dev/null"); });
        WriteTo(w.write, p, file);
        const bool have = Have(w.tool);
        Print(w.name, ours, have ? w.tool : std::string(w.tool) + " (not installed)",
              have ? Best([&] { return Shell(w.command); }) : -1);
        if (threads > 1) {
            p.params.encoderThreads = threads;
            Print(std::string(w.name) + ", " + std::to_string(threads) + " threads",
                  Best([&] { return WriteTo(w.write, p, "/dev/null"); }), "", -1);
        }
        std::printf("%-26s %6.0f KB\n", "", static_cast<double>(fs::file_size(file)) / 1024);
    }

    // The files to read: our own WebP, AVIF and JPEG XL, and a HEIC from heif-enc.
    const bool heifEnc = Have("heif-enc");
    if (heifEnc) Shell("heif-enc -q 80 " + png + " -o " + at("ours.heic"));
    struct Read {
        const char* name;
        const char* ext;
        codecs::ReadFn read;
        const char* tool;
        std::string command;
    };
    const Read reads[] = {
        {"HEIC", "heic", codecs::ReadHeif, "heif-convert",
         "heif-convert -q 10 " + at("ours.heic") + " " + at("tool.jpg")},
        {"AVIF", "avif", codecs::ReadAvif, "avifdec",
         "avifdec -j 1 " + at("ours.avif") + " " + at("tool.y4m")},
        {"WebP lossy", "webp", codecs::ReadWebp, "dwebp",
         "dwebp -quiet " + at("ours.webp") + " -ppm -o /dev/null"},
        {"JPEG XL", "jxl", codecs::ReadJxl, "djxl",
         "djxl --num_threads=1 " + at("ours.jxl") + " " + at("tool.ppm")},
    };
    // The lossless WebP was written last: make the lossy one again to read.
    {
        Picture p;
        if (!photo.bitmap.CloneTo(p.bitmap)) return 1;
        WriteTo(codecs::WriteWebp, p, at("ours.webp"));
    }
    std::printf("\n%-26s %9s   %-30s %9s   %s\n", "read", "ours", "reference", "", "ratio");
    for (const Read& r : reads) {
        const Bytes bytes = ReadAll(at(std::string("ours.") + r.ext));
        if (bytes.empty()) {
            Print(r.name, -1, std::string(r.tool) + " (no file)", -1);
            continue;
        }
        const double ours = Best([&] {
            Picture p;
            return static_cast<bool>(r.read(bytes.data(), bytes.size(), p));
        });
        const bool have = Have(r.tool);
        Print(r.name, ours, have ? r.tool : std::string(r.tool) + " (not installed)",
              have ? Best([&] { return Shell(r.command); }) : -1);
    }
    return 0;
}
