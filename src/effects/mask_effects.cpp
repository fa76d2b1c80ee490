// The effect passes of the text mask. Each changes only the coverage bytes
// in place; size, quality and strides stay. Passes that need the unchanged
// neighbours read them from one private copy of Data, so the order in which
// pixels are visited does not matter to them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "effects/errors.h"
#include "effects/mask.h"
#include "imaging/bitmap.h"

namespace dorvane::effects {

namespace {

// A copy of all Height x Stride bytes, padding included, so that ScanLineOf
// finds rows where ScanLine does.
std::unique_ptr<uint8_t[]> CopyOfData(const TIAMask& mask) {
    const std::size_t bytes =
        static_cast<std::size_t>(mask.Height()) * static_cast<std::size_t>(mask.Stride());
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes]);
    std::memcpy(copy.get(), mask.Data(), bytes);
    return copy;
}

inline int AbsDiff(uint8_t a, uint8_t b) { return a > b ? a - b : b - a; }

}  // namespace

void TIAMask::SetSize(int32_t width, int32_t height) {
    if (width < 0 || height < 0) throw EMaskSizeError("Invalid mask size");
    const int32_t stride = static_cast<int32_t>((static_cast<int64_t>(width) + 3) / 4 * 4);
    const uint64_t bytes = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
    if (bytes > imaging::kMaxPixels) throw EMaskSizeError("Invalid mask size");
    std::unique_ptr<uint8_t[]> data;
    if (bytes > 0) {
        data.reset(new (std::nothrow) uint8_t[bytes]());
        if (!data) throw EMaskSizeError("Invalid mask size");
    }
    data_ = std::move(data);
    dataSize_ = static_cast<std::size_t>(bytes);
    width_ = width;
    height_ = height;
    stride_ = stride;
}

void TIAMask::ApplyOutline() {
    if (height_ < 3 || width_ < 3) return;
    const auto copy = CopyOfData(*this);
    const uint8_t* t = copy.get();
    for (int32_t r = 1; r <= height_ - 2; ++r) {
        const uint8_t* up = ScanLineOf(r - 1, t);
        const uint8_t* mid = ScanLineOf(r, t);
        const uint8_t* down = ScanLineOf(r + 1, t);
        uint8_t* m = ScanLine(r);
        for (int32_t i = 1; i <= width_ - 2; ++i) {
            // Vertical, horizontal and both diagonal differences across the pixel.
            const int v = AbsDiff(down[i], up[i]) + AbsDiff(mid[i + 1], mid[i - 1]) +
                          AbsDiff(down[i - 1], up[i + 1]) + AbsDiff(down[i + 1], up[i - 1]);
            m[i] = static_cast<uint8_t>(std::min(v >> 2, 255));
        }
    }
}

void TIAMask::ApplyBlur(uint8_t strength) {
    if (height_ <= 0 || width_ <= 0) return;
    // Strengths above 100 would give a mixing weight above 256, which
    // overshoots the average and wraps bytes; they blur as 100.
    const double s = std::min<int>(strength, 100);
    // Round half to even, the default floating-point rounding mode.
    const int w = static_cast<int>(std::nearbyint(s * 255.0 / 100.0));

    const auto copy = CopyOfData(*this);
    const uint8_t* t = copy.get();
    // Column sums of the five rows around the current one, edges repeated.
    std::vector<uint32_t> column(static_cast<std::size_t>(width_));
    const int32_t lastRow = height_ - 1, lastCol = width_ - 1;

    for (int32_t r = 0; r < height_; ++r) {
        const uint8_t* rows[5];
        for (int d = 0; d < 5; ++d) rows[d] = ScanLineOf(std::clamp(r + d - 2, 0, lastRow), t);
        for (int32_t x = 0; x < width_; ++x)
            column[x] = rows[0][x] + rows[1][x] + rows[2][x] + rows[3][x] + rows[4][x];

        const uint8_t* old = ScanLineOf(r, t);
        uint8_t* m = ScanLine(r);
        for (int32_t i = 0; i < width_; ++i) {
            uint32_t sum = 0;
            for (int d = -2; d <= 2; ++d) sum += column[std::clamp(i + d, 0, lastCol)];
            const int b = static_cast<int>((sum + 12) / 25);
            if (w == 255) {
                m[i] = static_cast<uint8_t>(b);
            } else {
                // floor of a possibly negative product: arithmetic shift.
                m[i] = static_cast<uint8_t>(old[i] + (((b - old[i]) * w) >> 8));
            }
        }
    }
}

void TIAMask::ApplySpray(uint8_t range, Random& random) {
    // Rows without columns hold nothing to scatter (and no bytes to reach).
    if (height_ > 0 && width_ <= 0) return;
    // Asking for the top row first makes a mask without rows fail here.
    ScanLine(0);
    const int32_t lastRow = height_ - 1, lastCol = width_ - 1;
    const uint32_t n = static_cast<uint32_t>(range) + 1;
    for (int32_t r = 0; r < height_; ++r) {
        uint8_t* m = ScanLine(r);
        for (int32_t i = 0; i < width_; ++i) {
            // Three draws a pixel, in this order, also when c is 0.
            const int32_t c = static_cast<int32_t>(random(n));
            const int32_t dx = c - static_cast<int32_t>(random(static_cast<uint32_t>(2 * c)));
            const int32_t dy = c - static_cast<int32_t>(random(static_cast<uint32_t>(2 * c)));
            const int32_t x = std::clamp(i + dx, 0, lastCol);
            const int32_t y = std::clamp(r + dy, 0, lastRow);
            // Read from the mask as it stands: earlier pixels may be sprayed.
            m[i] = ScanLineOf(y, data_.get())[x];
        }
    }
}

void TIAMask::ApplyHorzMirror() {
    if (width_ <= 0) return;
    for (int32_t r = 0; r < height_; ++r) {
        uint8_t* m = ScanLine(r);
        std::reverse(m, m + width_);
    }
}

void TIAMask::ApplyVertMirror() {
    if (width_ <= 0) return;
    // Whole rows of Stride bytes change places, padding included.
    for (int32_t i = 0; i < height_ / 2; ++i) {
        uint8_t* top = ScanLine(i);
        uint8_t* bottom = ScanLine(height_ - 1 - i);
        std::swap_ranges(top, top + stride_, bottom);
    }
}

}  // namespace dorvane::effects
