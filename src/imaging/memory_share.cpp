#include "imaging/memory_share.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "imaging/imaging.h"
#include "platform/files.h"

namespace dorvane::imaging {

namespace {

thread_local MemoryShare* tShare = nullptr;
thread_local DecodeScope* tDecode = nullptr;

uint64_t Sum(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

uint64_t Times(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

}  // namespace

ScopedMemoryShare::ScopedMemoryShare(MemoryShare* share) : previous_(tShare) { tShare = share; }
ScopedMemoryShare::~ScopedMemoryShare() { tShare = previous_; }

uint64_t ShareOfThisPicture() { return tShare ? tShare->granted() : 0; }

DecodeScope::DecodeScope() : previous_(tDecode) { tDecode = this; }
DecodeScope::~DecodeScope() { tDecode = previous_; }

uint64_t DecodeScope::Total() const {
    return Sum(Sum(fileBytes_, decoderBytes_), Times(pixels_, kBytesPerPicturePixel));
}

bool NeedForFile(uint64_t bytes) {
    DecodeScope* d = tDecode;
    if (!d || !tShare) return true;
    d->fileBytes_ = bytes;
    return tShare->need(d->Total());
}

bool NeedForPixels(uint64_t pixels) {
    DecodeScope* d = tDecode;
    if (!d || !tShare) return true;
    // A reader may allocate more than one bitmap (a frame, then the picture
    // on its screen): the largest counts, the measure has room for both.
    if (pixels > d->pixels_) d->pixels_ = pixels;
    return tShare->need(d->Total());
}

bool NeedForDecoder(uint64_t bytes) {
    DecodeScope* d = tDecode;
    if (!d || !tShare) return true;
    d->decoderBytes_ = Sum(d->decoderBytes_, bytes);
    return tShare->need(d->Total());
}

uint64_t EstimateLoadCost(const std::string& path) {
    const uint64_t fileBytes = platform::FileSize(path);
    uint64_t pixels = kMaxPixels;
    if (const auto probed = Probe(path))
        pixels = std::min<uint64_t>(kMaxPixels, uint64_t{probed->width} * probed->height);
    uint64_t perPixel = kBytesPerPicturePixel;
    char head[12] = {};
    std::ifstream(path, std::ios::binary).read(head, sizeof head);
    if (std::memcmp(head, "\0\0\0\x0CjP  \r\n\x87\n", 12) == 0 ||
        std::memcmp(head, "\xFF\x4F\xFF\x51", 4) == 0)
        perPixel += 4 * 4;
    return Sum(fileBytes, Times(pixels, perPixel));
}

uint64_t EstimateLoadCost(const std::string& path, const PictureWork& work) {
    if (!work.fullSizeOnly) return EstimateLoadCost(path);
    const std::optional<PictureHeader> probed = Probe(path);
    if (!probed || (work.autoRotate && probed->orientation >= 2)) return EstimateLoadCost(path);
    const uint64_t fileBytes = platform::FileSize(path);
    // Whole rows of 4:2:0 blocks, as the JPEG writer keeps them.
    const uint64_t blockPixels =
        (uint64_t{probed->width} + 15) / 16 * 16 * ((uint64_t{probed->height} + 15) / 16 * 16);
    const uint64_t coefficients = Times(blockPixels, 3);
    char head[12] = {};
    std::ifstream(path, std::ios::binary).read(head, sizeof head);
    // OpenJPEG's planes come on top of any work.
    if (std::memcmp(head, "\0\0\0\x0CjP  \r\n\x87\n", 12) == 0 ||
        std::memcmp(head, "\xFF\x4F\xFF\x51", 4) == 0)
        return EstimateLoadCost(path);
    const bool jpeg = std::memcmp(head, "\xFF\xD8\xFF", 3) == 0;
    if (jpeg && work.output == FileType::Jpeg && !work.removeExif) {
        // And four bands of 16 rows between the decoder and the encoder.
        return Sum(Sum(fileBytes, coefficients), Times(uint64_t{probed->width}, 3 * 16 * 4));
    }
    const uint64_t pixels = uint64_t{probed->width} * probed->height;
    const uint64_t picture = Times(pixels, kBytesPerPicturePixel / 2);
    // The decode holds the file and the picture together, but for a TIFF,
    // whose strips are given back as they are decoded; the file is let go
    // before the encode.
    const bool tiff = std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0;
    const uint64_t decoding = tiff ? std::max(fileBytes, picture) : Sum(fileBytes, picture);
    uint64_t writer = 0;
    if (work.output == FileType::Jpeg) writer = coefficients;
    if (work.output == FileType::Png) writer = pixels;
    // The TIFF writer holds the file it makes whole, about 2 bytes a pixel
    // compressed.
    if (work.output == FileType::Tiff) writer = Times(pixels, 2);
    return std::max(decoding, Sum(picture, writer));
}

bool NeedInAll(uint64_t bytes) { return !tShare || tShare->need(bytes); }

}  // namespace dorvane::imaging
