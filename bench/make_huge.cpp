// The pictures of bench/huge, made from the sample photos: an 80-megapixel
// panorama (15936 x 5000, JPEG quality 92, 4:2:0) of the samples enlarged to
// its height and set side by side, and two 12-megapixel crops of it (4000 x
// 3000): a 16-bit RGB TIFF (no compression) and a PNG.
//
//   make_huge FOLDER          writes panorama.jpg, deep.tif and photo.png there
//   make_huge --estimate FILE EXT
//       prints the memory budget's cost, in bytes, of the file written again
//       at full size as the type of the extension EXT (jpg, png, tif) is, as
//       DorvaneCmd's batch admits it
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/memory_share.h"
#include "imaging/resample.h"

using namespace dorvane::imaging;

namespace {

constexpr int kWidth = 15936;
constexpr int kHeight = 5000;
constexpr int kCropWidth = 4000;
constexpr int kCropHeight = 3000;

bool Fail(const std::string& what) {
    std::fprintf(stderr, "make_huge: %s\n", what.c_str());
    return false;
}

bool MakePanorama(Bitmap& panorama) {
    const char* names[] = {"dandelions.jpg", "fallen_leaf.jpg", "spaniels.jpg",
                           "storm.JPG",      "dragonfly.png",   "picos_de_europa.bmp"};
    if (!panorama.Allocate(kWidth, kHeight, PixelFormat::Bgr24)) return Fail("out of memory");
    int x = 0;
    for (int i = 0; x < kWidth; ++i) {
        Picture photo;
        const std::string path = std::string(DORVANE_SAMPLES) + "/" + names[i % 6];
        if (Status s = Load(path, photo); !s) return Fail(path + ": " + s.message);
        if (!ConvertToBgr24(photo.bitmap)) return Fail("out of memory");
        const int64_t w =
            int64_t{photo.bitmap.width()} * kHeight / std::max(1, photo.bitmap.height());
        Bitmap big;
        if (!Resample(photo.bitmap, w, kHeight, ResampleFilter::Lanczos3, big))
            return Fail("cannot enlarge " + path);
        const int n = std::min<int>(big.width(), kWidth - x);
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(panorama.row(y) + std::size_t{3} * x, big.row(y), std::size_t{3} * n);
        x += n;
    }
    // The samples enlarged are smoother than a photo of that size: a grain of
    // +-6 (a fixed hash of the place) gives the file a camera's bytes per pixel.
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = panorama.row(y);
        for (int i = 0; i < 3 * kWidth; ++i) {
            uint32_t h =
                static_cast<uint32_t>(i) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u;
            h ^= h >> 15;
            h *= 0x2C1B3C6Du;
            h ^= h >> 12;
            const int v = row[i] + static_cast<int>(h % 13) - 6;
            row[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
    return true;
}

bool WriteDeepTiff(const Bitmap& picture, int left, const std::string& path) {
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(TIFFOpen(path.c_str(), "w"), &TIFFClose);
    if (!tif) return Fail("cannot create " + path);
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, kCropWidth);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, kCropHeight);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<uint16_t> row(std::size_t{3} * kCropWidth);
    for (int y = 0; y < kCropHeight; ++y) {
        const uint8_t* bgr = picture.row(y) + std::size_t{3} * left;
        for (int x = 0; x < kCropWidth; ++x) {
            // A little of the next row's value in the low byte, so that the
            // low bits carry something.
            for (int c = 0; c < 3; ++c)
                row[std::size_t{3} * x + c] =
                    static_cast<uint16_t>(bgr[3 * x + 2 - c] * 257 + ((x * 7 + y * 3 + c) & 0x7F));
        }
        if (TIFFWriteScanline(tif.get(), row.data(), static_cast<uint32_t>(y), 0) < 0)
            return Fail("cannot write " + path);
    }
    return true;
}

bool Crop(const Bitmap& picture, int left, Bitmap& out) {
    if (!out.Allocate(kCropWidth, kCropHeight, PixelFormat::Bgr24)) return Fail("out of memory");
    for (int y = 0; y < kCropHeight; ++y)
        std::memcpy(out.row(y), picture.row(y) + std::size_t{3} * left,
                    std::size_t{3} * kCropWidth);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--estimate") == 0) {
        PictureWork work;
        work.fullSizeOnly = true;
        work.output = ReadableTypeForExtension(argv[3]);
        std::printf("%llu\n", static_cast<unsigned long long>(EstimateLoadCost(argv[2], work)));
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_huge FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    Picture panorama;
    if (!MakePanorama(panorama.bitmap)) return 1;
    panorama.params.jpegQuality = 92;
    if (Status s = Save(panorama, folder + "/panorama.jpg"); !s) return Fail(s.message), 1;
    if (!WriteDeepTiff(panorama.bitmap, 6000, folder + "/deep.tif")) return 1;
    Picture crop;
    if (!Crop(panorama.bitmap, 9000, crop.bitmap)) return 1;
    crop.params.pngLevel = 6;
    if (Status s = Save(crop, folder + "/photo.png"); !s) return Fail(s.message), 1;
    return 0;
}
