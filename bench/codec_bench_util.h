// What the codec benchmarks share: the best of N timed runs, the shell tools
// they compare with, the test photo at 12 megapixels, and a scratch folder
// with that photo as a PPM for the tools to read.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/imaging.h"
#include "imaging/resample.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using dorvane::imaging::Picture;

inline int gRuns = 3;

// Fastest of the runs, in milliseconds; negative when a run failed.
inline double Best(const std::function<bool()>& work) {
    double best = -1;
    for (int i = 0; i < gRuns; ++i) {
        const auto t0 = Clock::now();
        if (!work()) return -1;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (best < 0 || ms < best) best = ms;
    }
    return best;
}

inline bool Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
inline bool Have(const std::string& tool) { return Shell("command -v " + tool); }

inline Bytes ReadAll(const std::string& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    Bytes b;
    if (!f) return b;
    uint8_t buf[1 << 16];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;)
        b.insert(b.end(), buf, buf + n);
    return b;
}

inline bool WriteTo(dorvane::imaging::codecs::WriteFn write, const Picture& p,
                    const std::string& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "wb"),
                                                         &std::fclose);
    return f && write(p, f.get()) && std::fflush(f.get()) == 0;
}

// The photo at `path`, enlarged (Lanczos) to 4608 x 2592 when it has fewer
// than 11 megapixels, without its metadata. False, said on stderr, when it
// cannot be loaded.
inline bool LoadPhoto(const std::string& path, Picture& photo) {
    using namespace dorvane::imaging;
    if (Status s = Load(path, photo); !s) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), s.message.c_str());
        return false;
    }
    if (static_cast<int64_t>(photo.bitmap.width()) * photo.bitmap.height() < 11'000'000) {
        Bitmap big;
        if (!Resample(photo.bitmap, 4608, 2592, ResampleFilter::Lanczos3, big)) return false;
        photo.bitmap = std::move(big);
    }
    photo.metadata.Clear();
    return true;
}

// A scratch folder, removed with the object, holding the photo as photo.ppm.
class Scratch {
  public:
    Scratch(const char* prefix, const Picture& photo) {
        std::string name = std::string("/tmp/") + prefix + ".XXXXXX";
        if (!::mkdtemp(name.data())) return;
        dir_ = name;
        std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(ppm().c_str(), "wb"),
                                                             &std::fclose);
        if (!f) return;
        const auto& bmp = photo.bitmap;
        std::fprintf(f.get(), "P6\n%d %d\n255\n", bmp.width(), bmp.height());
        std::vector<uint8_t> rgb(3u * bmp.width());
        for (int y = 0; y < bmp.height(); ++y) {
            const uint8_t* r = bmp.row(y);
            for (std::size_t x = 0; x < rgb.size(); x += 3)
                rgb[x] = r[x + 2], rgb[x + 1] = r[x + 1], rgb[x + 2] = r[x];
            std::fwrite(rgb.data(), 1, rgb.size(), f.get());
        }
        ok_ = std::fflush(f.get()) == 0;
    }
    ~Scratch() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    explicit operator bool() const { return ok_; }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    std::string ppm() const { return at("photo.ppm"); }

  private:
    std::filesystem::path dir_;
    bool ok_ = false;
};

}  // namespace bench
