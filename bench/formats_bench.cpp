// Read and write time of every format on a 12-megapixel photo, one core,
// beside the libraries' own command-line tools where they do the same work.
// Prints figures; asserts nothing.
//
//   formats_bench [--runs N] [--photo FILE] [--only TEXT] [--tools 0]
//
//   --only TEXT  the formats whose name holds TEXT (e.g. "TGA")
//   --tools 0    our codecs alone, without the command-line tools
//
// The photo: a sample photograph enlarged (Lanczos) to 4608 x 2592, or the
// given file. Our read is the decoder on the file's bytes in memory, our write
// the encoder into /dev/null: the codec alone. The tools read the same files
// from the page cache and write into /dev/null where they can (tiffcp needs a
// real file); each figure is the fastest of N runs. ImageMagick runs with one
// thread; its row includes its start-up, shown alone as "convert ppm->ppm".
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec_bench_util.h"
#include "imaging/codecs/codec.h"
#include "imaging/imaging.h"
#include "imaging/quantize.h"
#include "imaging/resample.h"

using namespace dorvane::imaging;
namespace fs = std::filesystem;

namespace {

using namespace bench;

// The real ImageMagick (a stand-in of the same name may come first on PATH).
std::string Magick() {
    return Shell("/usr/bin/convert -version | grep -q ImageMagick")
               ? "/usr/bin/convert -limit thread 1"
               : "";
}

struct Row {
    std::string name;
    std::string file;  // the file our reader and the tools read
    codecs::ReadFn read = nullptr;
    codecs::WriteFn write = nullptr;
    Picture* source = nullptr;  // what the writer writes
    EncoderParams params;       // with these settings
    std::string toolName;
    std::string toolRead, toolWrite;  // shell commands; empty: none
};

void Print(const char* name, double a, double b, const std::string& tool, double c, double d) {
    auto cell = [](double ms) {
        char s[16];
        if (ms < 0)
            std::snprintf(s, sizeof s, "%9s", "-");
        else
            std::snprintf(s, sizeof s, "%6.1f ms", ms);
        return std::string(s);
    };
    std::printf("%-22s %s  %s   %-18s %s  %s\n", name, cell(a).c_str(), cell(b).c_str(),
                tool.c_str(), cell(c).c_str(), cell(d).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string photoPath = std::string(DORVANE_SAMPLES) + "/dandelions.jpg", only;
    bool tools = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--runs")
            gRuns = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--photo")
            photoPath = argv[i + 1];
        else if (a == "--only")
            only = argv[i + 1];
        else if (a == "--tools")
            tools = std::atoi(argv[i + 1]) != 0;
    }

    Picture photo;
    if (!LoadPhoto(photoPath, photo)) return 1;
    Picture palette;
    if (!photo.bitmap.CloneTo(palette.bitmap) || !ReduceColors(palette.bitmap, 256)) return 1;

    const Scratch scratch("formats-bench", photo);
    if (!scratch) return 1;
    const auto at = [&](const std::string& name) { return scratch.at(name); };
    // The source the tools read and write from.
    const std::string ppm = scratch.ppm();

    const std::string magick = tools ? Magick() : "";
    const bool djpeg = tools && Have("djpeg") && Have("cjpeg"), tiffcp = tools && Have("tiffcp"),
               opj = tools && Have("opj_compress") && Have("opj_decompress");

    const auto with = [](auto set) {
        EncoderParams e;
        set(e);
        return e;
    };
    const EncoderParams plain;

    const auto im = [&](const std::string& ext, const std::string& options = "") {
        return std::pair<std::string, std::string>{
            magick.empty() ? "" : magick + " " + at("photo." + ext) + " ppm:- >/dev/null",
            magick.empty() ? "" : magick + " " + ppm + " " + options + " " + at("im." + ext)};
    };
    std::vector<Row> rows;
    const auto add = [&](const char* name, const char* file, codecs::ReadFn read,
                         codecs::WriteFn write, Picture* source, const EncoderParams& params,
                         std::string tool, std::pair<std::string, std::string> cmds) {
        rows.push_back({name, at(file), read, write, source, params, std::move(tool), cmds.first,
                        cmds.second});
    };
    add("JPEG q80", "photo.jpg", codecs::ReadJpeg, codecs::WriteJpeg, &photo,
        with([](EncoderParams& e) { e.jpegQuality = 80; }), djpeg ? "djpeg / cjpeg" : "",
        {djpeg ? "djpeg -outfile /dev/null " + at("photo.jpg") : "",
         djpeg ? "cjpeg -quality 80 -outfile /dev/null " + ppm : ""});
    add("PNG level 6", "photo.png", codecs::ReadPng, codecs::WritePng, &photo,
        with([](EncoderParams& e) { e.pngLevel = 6; }), "convert",
        im("png", "-define png:compression-level=6"));
    add("TIFF none", "photo.tif", codecs::ReadTiff, codecs::WriteTiff, &photo,
        with([](EncoderParams& e) { e.tiffCompression = 0; }), tiffcp ? "tiffcp" : "",
        {tiffcp ? "tiffcp -c none " + at("photo.tif") + " " + at("cp.tif") : "", ""});
    add("TIFF LZW", "lzw.tif", codecs::ReadTiff, codecs::WriteTiff, &photo,
        with([](EncoderParams& e) { e.tiffCompression = 5; }), tiffcp ? "tiffcp" : "",
        {tiffcp ? "tiffcp -c none " + at("lzw.tif") + " " + at("cp.tif") : "",
         tiffcp ? "tiffcp -c lzw " + at("photo.tif") + " " + at("cp.tif") : ""});
    add("TIFF PackBits", "packbits.tif", codecs::ReadTiff, codecs::WriteTiff, &photo,
        with([](EncoderParams& e) { e.tiffCompression = 8; }), tiffcp ? "tiffcp" : "",
        {tiffcp ? "tiffcp -c none " + at("packbits.tif") + " " + at("cp.tif") : "",
         tiffcp ? "tiffcp -c packbits " + at("photo.tif") + " " + at("cp.tif") : ""});
    add("GIF (from palette)", "photo.gif", codecs::ReadGif, codecs::WriteGif, &palette, plain,
        "convert", im("gif"));
    add("GIF (quantised)", "photo.gif", nullptr, codecs::WriteGif, &photo, plain, "", {});
    add("BMP 24-bit", "photo.bmp", codecs::ReadBmp, codecs::WriteBmp, &photo, plain, "convert",
        im("bmp"));
    add("BMP 8-bit", "pal.bmp", codecs::ReadBmp, codecs::WriteBmp, &palette, plain, "", {});
    add("PCX 24-bit", "photo.pcx", codecs::ReadPcx, codecs::WritePcx, &photo, plain, "convert",
        im("pcx"));
    add("PCX 8-bit", "pal.pcx", codecs::ReadPcx, codecs::WritePcx, &palette, plain, "", {});
    add("TGA 24-bit", "photo.tga", codecs::ReadTga, codecs::WriteTga, &photo, plain, "convert",
        im("tga"));
    add("TGA 8-bit", "pal.tga", codecs::ReadTga, codecs::WriteTga, &palette, plain, "", {});
    add("PNM P6", "photo.ppm", codecs::ReadPnm, nullptr, nullptr, plain, "convert",
        {im("ppm").first, ""});
    add("PSD (ImageMagick's)", "photo.psd", codecs::ReadPsd, nullptr, nullptr, plain, "convert",
        {im("psd").first, ""});
    add("JPEG 2000 20:1", "photo.jp2", codecs::ReadJpeg2000, nullptr, nullptr, plain,
        opj ? "opj_decompress" : "",
        {opj ? "opj_decompress -i " + at("photo.jp2") + " -o " + at("opj.ppm") : "", ""});
    add("WMF", "photo.wmf", nullptr, codecs::WriteWmf, &photo, plain, "", {});

    // Every file the readers and tools read: by our writers, else by the tools.
    const auto wanted = [&](const std::string& name) {
        return name.find(only) != std::string::npos;
    };
    for (const Row& r : rows) {
        if (!wanted(r.name) || !r.write || !r.source || fs::exists(r.file)) continue;
        r.source->params = r.params;
        if (!WriteTo(r.write, *r.source, r.file))
            std::fprintf(stderr, "cannot write %s\n", r.file.c_str());
    }
    if (!magick.empty() && wanted("PSD")) Shell(magick + " " + ppm + " " + at("photo.psd"));
    if (opj && wanted("JPEG 2000"))
        Shell("opj_compress -i " + ppm + " -o " + at("photo.jp2") + " -r 20");

    std::printf("%d x %d (%.1f MP), fastest of %d runs, one core\n\n", photo.bitmap.width(),
                photo.bitmap.height(), photo.bitmap.width() * double(photo.bitmap.height()) / 1e6,
                gRuns);
    std::printf("%-22s %9s  %9s   %-18s %9s  %9s\n", "format", "our read", "our write", "tool",
                "read", "write");
    std::unique_ptr<std::FILE, decltype(&std::fclose)> sink(std::fopen("/dev/null", "wb"),
                                                            &std::fclose);
    for (const Row& r : rows) {
        if (!wanted(r.name)) continue;
        double read = -1, write = -1, toolRead = -1, toolWrite = -1;
        if (r.read && fs::exists(r.file)) {
            const Bytes bytes = ReadAll(r.file);
            read = Best([&] {
                Picture p;
                return static_cast<bool>(r.read(bytes.data(), bytes.size(), p));
            });
        }
        if (r.write && r.source) r.source->params = r.params;
        if (r.write && r.source)
            write = Best([&] {
                return static_cast<bool>(r.write(*r.source, sink.get())) &&
                       std::fflush(sink.get()) == 0;
            });
        if (!r.toolRead.empty() && fs::exists(r.file))
            toolRead = Best([&] { return Shell(r.toolRead); });
        if (!r.toolWrite.empty()) toolWrite = Best([&] { return Shell(r.toolWrite); });
        Print(r.name.c_str(), read, write, r.toolName, toolRead, toolWrite);
    }
    // The floor of a reader: a new picture of the same size, its rows copied in.
    Print("floor: new + copy", Best([&] {
              Bitmap b;
              if (!b.Allocate(photo.bitmap.width(), photo.bitmap.height(), PixelFormat::Bgr24))
                  return false;
              for (int y = 0; y < b.height(); ++y)
                  std::memcpy(b.row(y), photo.bitmap.row(y), b.stride());
              return true;
          }),
          -1, "", -1, -1);
    if (!magick.empty())
        Print("convert ppm->ppm", -1, -1, "convert",
              Best([&] { return Shell(magick + " " + ppm + " ppm:- >/dev/null"); }), -1);
    return 0;
}
