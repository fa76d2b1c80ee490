#include "imaging/bitmap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "imaging/memory_share.h"
#include "platform/system.h"

namespace dorvane::imaging {

namespace {

// A large buffer is backed by huge pages where the system offers them on
// request: a 12-megapixel picture then takes about twenty page faults on its
// first write instead of nine thousand, which costs more than decoding a
// simple format. Only a hint: where it is refused, nothing changes. A much
// larger one is not: each of its huge pages is cleared (and, where memory is
// short, compacted) in one go on its first touch, and a decode of 144 or 240
// MB took longer in the median with them than without (bench/huge's pictures
// decoded whole and shrunk: 0.41 s against 0.38, 0.48 against 0.42; 12
// megapixels, 36 MB: 0.10 against 0.13).
void AskForHugePages(uint8_t* p, std::size_t n) {
    constexpr std::size_t kWorthIt = std::size_t{4} << 20;
    constexpr std::size_t kTooLarge = std::size_t{64} << 20;
    if (n >= kWorthIt && n <= kTooLarge) platform::AdviseHugePages(p, n);
}

}  // namespace

std::size_t RowStride(int width, PixelFormat format) {
    std::size_t bits = static_cast<std::size_t>(width);
    switch (format) {
        case PixelFormat::Bw1:
            break;
        case PixelFormat::Pal8:
            bits *= 8;
            break;
        case PixelFormat::Bgr24:
            bits *= 24;
            break;
    }
    return (bits + 31) / 32 * 4;
}

static std::vector<PaletteEntry> GreyPalette(int entries) {
    std::vector<PaletteEntry> pal(entries);
    for (int i = 0; i < entries; ++i) {
        auto v = static_cast<uint8_t>(entries == 1 ? 0 : i * 255 / (entries - 1));
        pal[i] = {v, v, v};
    }
    return pal;
}

bool Bitmap::Allocate(int width, int height, PixelFormat format) {
    Clear();
    if (width <= 0 || height <= 0) return false;
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxPixels) return false;
    if (!NeedForPixels(static_cast<uint64_t>(width) * static_cast<uint64_t>(height))) return false;
    std::size_t stride = RowStride(width, format);
    std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[stride * height]);
    if (!pixels) return false;
    AskForHugePages(pixels.get(), stride * height);
    pixels_ = std::move(pixels);
    width_ = width;
    height_ = height;
    stride_ = stride;
    format_ = format;
    if (format == PixelFormat::Bw1) palette_ = GreyPalette(2);
    if (format == PixelFormat::Pal8) palette_ = GreyPalette(256);
    return true;
}

bool Bitmap::CloneTo(Bitmap& out) const {
    if (&out == this) return true;
    if (empty()) {
        out.Clear();
        return true;
    }
    Bitmap copy;
    if (!copy.Allocate(width_, height_, format_)) return false;
    std::memcpy(copy.pixels_.get(), pixels_.get(), stride_ * height_);
    copy.palette_ = palette_;
    if (alpha_) {
        if (!copy.AllocateAlpha()) return false;
        std::memcpy(copy.alpha_.get(), alpha_.get(), static_cast<std::size_t>(width_) * height_);
    }
    copy.dpiX = dpiX;
    copy.dpiY = dpiY;
    out = std::move(copy);
    return true;
}

void Bitmap::Clear() {
    pixels_.reset();
    alpha_.reset();
    palette_.clear();
    width_ = height_ = 0;
    stride_ = 0;
    format_ = PixelFormat::Bgr24;
    dpiX = dpiY = 0;
}

bool Bitmap::AllocateAlpha(uint8_t fill) {
    if (empty()) return false;
    std::size_t n = static_cast<std::size_t>(width_) * height_;
    std::unique_ptr<uint8_t[]> a(new (std::nothrow) uint8_t[n]);
    if (!a) return false;
    AskForHugePages(a.get(), n);
    std::memset(a.get(), fill, n);
    alpha_ = std::move(a);
    return true;
}

std::array<PaletteEntry, 256> PaletteLookup(const Bitmap& bitmap) {
    std::array<PaletteEntry, 256> lut{};
    const auto& pal = bitmap.palette();
    std::copy_n(pal.begin(), std::min<std::size_t>(pal.size(), lut.size()), lut.begin());
    return lut;
}

bool ConvertToBgr24(Bitmap& bitmap) {
    if (bitmap.empty() || bitmap.format() == PixelFormat::Bgr24) return true;
    Bitmap out;
    if (!out.Allocate(bitmap.width(), bitmap.height(), PixelFormat::Bgr24)) return false;
    const std::array<PaletteEntry, 256> lut = PaletteLookup(bitmap);
    for (int y = 0; y < bitmap.height(); ++y) {
        const uint8_t* src = bitmap.row(y);
        uint8_t* dst = out.row(y);
        for (int x = 0; x < bitmap.width(); ++x) {
            unsigned idx =
                bitmap.format() == PixelFormat::Bw1 ? (src[x >> 3] >> (7 - (x & 7))) & 1u : src[x];
            const PaletteEntry& e = lut[idx];
            dst[3 * x] = e.b;
            dst[3 * x + 1] = e.g;
            dst[3 * x + 2] = e.r;
        }
    }
    if (bitmap.hasAlpha()) {
        if (!out.AllocateAlpha()) return false;
        for (int y = 0; y < bitmap.height(); ++y)
            std::memcpy(out.alphaRow(y), bitmap.alphaRow(y), bitmap.width());
    }
    out.dpiX = bitmap.dpiX;
    out.dpiY = bitmap.dpiY;
    bitmap = std::move(out);
    return true;
}

}  // namespace dorvane::imaging
