// The working picture: an owning bitmap and a non-owning view over its rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace dorvane::imaging {

// Black-and-white rows hold 8 pixels a byte, most significant bit first, each
// bit an index into the two-entry palette. Pal8 rows hold one palette index a
// byte. Bgr24 rows hold blue, green, red a pixel.
enum class PixelFormat { Bw1, Pal8, Bgr24 };

struct PaletteEntry {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const PaletteEntry&) const = default;
};

// Decoded pictures above this many pixels are refused before allocating.
inline constexpr uint64_t kMaxPixels = 500ull * 1000 * 1000;

// Bytes in one row of `width` pixels of `format`, rounded up to 4 bytes
// (the layout of a device-independent bitmap, so BMP rows copy as they are).
std::size_t RowStride(int width, PixelFormat format);

// Non-owning access to rows of pixels; row 0 is the top row.
struct BitmapView {
    uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t stride = 0;
    PixelFormat format = PixelFormat::Bgr24;

    uint8_t* row(int y) const { return data + stride * y; }
    bool empty() const { return width <= 0 || height <= 0 || data == nullptr; }
};

class Bitmap {
  public:
    Bitmap() = default;
    Bitmap(Bitmap&&) noexcept = default;
    Bitmap& operator=(Bitmap&&) noexcept = default;
    Bitmap(const Bitmap&) = delete;  // no hidden copies: use Clone()
    Bitmap& operator=(const Bitmap&) = delete;

    // Replaces the contents by an uninitialised picture of the given size.
    // Returns false (and leaves the bitmap empty) when the size is not
    // positive, passes kMaxPixels, or the memory cannot be had. Bw1 and Pal8
    // get a grey-scale palette of 2 or 256 entries; the alpha plane is dropped.
    [[nodiscard]] bool Allocate(int width, int height, PixelFormat format);
    // Deep copy; false when the memory cannot be had.
    [[nodiscard]] bool CloneTo(Bitmap& out) const;
    // Frees pixels, palette and alpha: nothing of the previous picture remains.
    void Clear();

    bool empty() const { return width_ <= 0 || height_ <= 0; }
    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat format() const { return format_; }
    std::size_t stride() const { return stride_; }

    uint8_t* row(int y) { return pixels_.get() + stride_ * static_cast<std::size_t>(y); }
    const uint8_t* row(int y) const {
        return pixels_.get() + stride_ * static_cast<std::size_t>(y);
    }
    BitmapView view() {
        return {pixels_.get(), width_, height_, static_cast<std::ptrdiff_t>(stride_), format_};
    }

    std::vector<PaletteEntry>& palette() { return palette_; }
    const std::vector<PaletteEntry>& palette() const { return palette_; }

    // Optional alpha plane: one byte a pixel, rows of width() bytes, 255 opaque.
    bool hasAlpha() const { return alpha_ != nullptr; }
    [[nodiscard]] bool AllocateAlpha(uint8_t fill = 255);
    void DropAlpha() { alpha_.reset(); }
    uint8_t* alphaRow(int y) { return alpha_.get() + static_cast<std::size_t>(width_) * y; }
    const uint8_t* alphaRow(int y) const {
        return alpha_.get() + static_cast<std::size_t>(width_) * y;
    }

    // Resolution carried over from the source (dots per inch, 0 when unknown).
    double dpiX = 0;
    double dpiY = 0;

  private:
    std::unique_ptr<uint8_t[]> pixels_;
    std::unique_ptr<uint8_t[]> alpha_;
    std::vector<PaletteEntry> palette_;
    int width_ = 0;
    int height_ = 0;
    std::size_t stride_ = 0;
    PixelFormat format_ = PixelFormat::Bgr24;
};

// Palette colours for every index a row can hold; indices past the palette
// are black, as the readers pad short palettes.
std::array<PaletteEntry, 256> PaletteLookup(const Bitmap& bitmap);

// Converts any format to Bgr24 in place (palette and bilevel expanded).
// False when the memory cannot be had; the bitmap is then unchanged.
[[nodiscard]] bool ConvertToBgr24(Bitmap& bitmap);

}  // namespace dorvane::imaging
