/*
 * Produces anti-aliased text masks by drawing a run several times larger in grey and averaging
 * blocks of those pixels down to one byte each. The quality setting picks the enlargement factor,
 * which measuring and rendering both apply, so sizes agree. A render measures the text, draws it
 * through the font's cache into a temporary buffer, then reduces that into the mask data, which is
 * read row by row. Without a font or canvas, measuring gives a zero size and rendering leaves the
 * mask as it was.
 */
#include "effects/mask.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "effects/errors.h"
#include "effects/font_object.h"
#include "effects/fontlayer.h"
#include "imaging/bitmap.h"

namespace dorvane::effects {

namespace {

// Nearest integer, halves to the even one, whatever the FPU rounding mode.
int32_t RoundHalfEven(double v) {
    double r = std::round(v);
    // std::round sends halves away from zero, so exact halves are redone at half scale: 2.5
    // becomes 2 * round(1.25) = 2, and 3.5 becomes 2 * round(1.75) = 4.
    if (std::fabs(v - std::trunc(v)) == 0.5) r = 2.0 * std::round(v / 2.0);
    return static_cast<int32_t>(r);
}

// The work buffer holds Factor^2 bytes per mask pixel; beyond this it is
// refused before anything is allocated.
constexpr uint64_t kMaxWorkBytes = imaging::kMaxPixels;

// Rounds a row length up to a multiple of 4, so 5 gives 8 and 8 stays 8; the 64-bit argument keeps
// the + 3 from overflowing.
int32_t Align4(int64_t v) { return static_cast<int32_t>((v + 3) / 4 * 4); }

// The canvas font's description with height and width scaled for drawing
// Factor times larger; the sign of the height keeps its meaning.
LogFont ScaledDescription(const imaging::CanvasFont& canvasFont, int32_t factor) {
    LogFont lf = LogFontFromCanvasFont(canvasFont);
    int64_t h = static_cast<int64_t>(lf.height) * factor;
    int64_t w = static_cast<int64_t>(lf.width) * factor;
    if (h > INT32_MAX || h < INT32_MIN || w > INT32_MAX || w < INT32_MIN)
        throw EFontError("Font size too large");
    lf.height = static_cast<int32_t>(h);
    lf.width = static_cast<int32_t>(w);
    return lf;
}

// A missing cache becomes an EFontError here, so callers can use the reference without a null
// test.
FontCache& CacheOf(TIAFont& font) {
    if (!font.Cache()) throw EFontError("No font cache");
    return *font.Cache();
}

int ClampToInt(int64_t v) {
    constexpr int64_t kLimit = 1 << 30;  // far outside any buffer, safe for 26.6
    return static_cast<int>(std::clamp<int64_t>(v, -kLimit, kLimit));
}

}  // namespace

// Turns the four corners about the centre of the box and takes their extremes. The angle is
// negated because y grows downwards while positive angles turn counter-clockwise. The offset is
// where the original top-left corner lands inside the new box: 100 x 20 at 90 degrees gives a 20 x
// 100 box and offset (0, 100), so the run starts at the bottom and climbs. The size is taken by
// value, which lets MeasureText pass one variable as both input and result.
void RotatedBounds(TSize size, double angle, TPoint& offset, TSize& newSize) {
    double s = std::sin(-angle), c = std::cos(-angle);
    double hx = size.cx / 2.0, hy = size.cy / 2.0;
    auto turn = [&](double px, double py) {
        return TPoint{RoundHalfEven(px * c - py * s), RoundHalfEven(px * s + py * c)};
    };
    TPoint p[4] = {turn(-hx, -hy), turn(hx, -hy), turn(-hx, hy), turn(hx, hy)};
    int32_t minX = p[0].x, maxX = p[0].x, minY = p[0].y, maxY = p[0].y;
    for (const TPoint& q : p) {
        minX = std::min(minX, q.x);
        maxX = std::max(maxX, q.x);
        minY = std::min(minY, q.y);
        maxY = std::max(maxY, q.y);
    }
    newSize = {maxX - minX, maxY - minY};
    offset = {newSize.cx / 2 + p[0].x, newSize.cy / 2 + p[0].y};
}

// An 8-bit grey buffer: rows bottom-up, WorkStride bytes each.
struct TIAMask::WorkBitmap {
    std::unique_ptr<uint8_t[]> pixels;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    uint8_t* row(int32_t y) {
        return pixels.get() + static_cast<std::ptrdiff_t>(height - 1 - y) * stride;
    }
};

TIAMask::TIAMask(TIAFont* font) : font_(font) { SetQuality(1); }

TIAMask::~TIAMask() { FreeWorkBitmap(); }

// A higher quality number means a smaller factor, hence less smoothing; anything above 2 draws at
// final size. Mask data already rendered is not touched.
void TIAMask::SetQuality(uint8_t quality) {
    quality_ = quality;
    switch (quality) {
        case 0:
            factor_ = 4;
            break;
        case 1:
            factor_ = 3;
            break;
        case 2:
            factor_ = 2;
            break;
        default:
            factor_ = 1;
            break;
    }
}

void TIAMask::ResizeData(std::size_t bytes) {
    if (bytes == dataSize_ && data_) return;
    // Allocated before the old buffer goes, so a failure leaves it intact.
    std::unique_ptr<uint8_t[]> fresh(bytes ? new uint8_t[bytes] : nullptr);
    data_ = std::move(fresh);
    dataSize_ = bytes;
}

// The copy is complete before any field changes, so a failed allocation leaves this mask whole.
// The font pointer is not taken over; later renders still use this mask's own font.
void TIAMask::Assign(const TIAMask& source) {
    if (&source == this) return;
    std::size_t bytes = source.dataSize_;
    std::unique_ptr<uint8_t[]> copy(bytes ? new uint8_t[bytes] : nullptr);
    if (bytes) std::memcpy(copy.get(), source.data_.get(), bytes);
    width_ = source.width_;
    height_ = source.height_;
    SetQuality(source.quality_);
    workStride_ = source.workStride_;
    stride_ = source.stride_;
    data_ = std::move(copy);
    dataSize_ = bytes;
}

void TIAMask::TextExtent(const std::u16string& text, TSize& size) {
    TPoint ignored;
    MeasureText(text, ignored, size);
}

// Measures at the enlarged size and divides back, rounding up so that no partly covered pixel is
// lost: 100 work pixels at factor 3 give 34. The offset is written only for turned text, so
// callers must initialise it.
void TIAMask::MeasureText(const std::u16string& text, TPoint& offset, TSize& size) {
    size = {0, 0};
    if (!font_ || !font_->Canvas()) return;
    const imaging::CanvasFont& canvasFont = font_->Canvas()->font;
    LogFont lf = ScaledDescription(canvasFont, factor_);
    // The escapement is in tenths of a degree, so 900 becomes pi / 2.
    double angle = lf.escapement * M_PI / 1800.0;
    TSize run = CacheOf(*font_).MeasureRun(lf, text);
    size.cx = static_cast<int32_t>((static_cast<int64_t>(run.cx) + factor_ - 1) / factor_);
    size.cy = static_cast<int32_t>((static_cast<int64_t>(run.cy) + factor_ - 1) / factor_);
    // Widens the box by 0.3 of the average width per UTF-16 unit: 100 pixels over 10 units become
    // 103. The empty test prevents a division by zero.
    if ((canvasFont.style & 2) && !text.empty())
        size.cx += RoundHalfEven(size.cx / static_cast<double>(text.size()) * 0.3);
    if (angle != 0) RotatedBounds(size, angle, offset, size);
}

void TIAMask::RenderText(const std::u16string& text) {
    TSize size;
    TextExtent(text, size);
    RenderTextAt(text, size, {0, 0});
}

void TIAMask::CreateWorkBitmap() {
    if (!workBitmap_) workBitmap_ = std::make_unique<WorkBitmap>();
}

void TIAMask::FreeWorkBitmap() { workBitmap_.reset(); }

void TIAMask::RenderTextAt(const std::u16string& text, TSize size, TPoint origin) {
    if (!font_ || !font_->Canvas()) return;
    if (size.cx < 0 || size.cy < 0) throw EMaskSizeError("Invalid mask size");
    const int64_t f = factor_;
    const int64_t workW = size.cx * f, workH = size.cy * f;
    CreateWorkBitmap();
    WorkBitmap& wb = *workBitmap_;

    // The work bitmap grows and never shrinks; all sizes are checked in 64
    // bits before anything is allocated.
    int64_t newW = std::max<int64_t>(wb.width, workW), newH = std::max<int64_t>(wb.height, workH);
    int64_t newStride = (newW + 3) / 4 * 4;
    if (newStride > INT32_MAX || newH > INT32_MAX ||
        static_cast<uint64_t>(newStride) * static_cast<uint64_t>(newH) > kMaxWorkBytes)
        throw EMaskSizeError("Mask too large");
    const std::size_t workBytes =
        static_cast<std::size_t>(newStride) * static_cast<std::size_t>(newH);
    // The dimensions change only after the allocation succeeds, so they always describe the buffer
    // actually held.
    if (newW != wb.width || newH != wb.height || !wb.pixels) {
        wb.pixels.reset(workBytes ? new uint8_t[workBytes] : nullptr);
        wb.width = static_cast<int32_t>(newW);
        wb.height = static_cast<int32_t>(newH);
        wb.stride = static_cast<int32_t>(newStride);
    }

    LogFont lf = ScaledDescription(font_->Canvas()->font, factor_);
    double angle = lf.escapement * M_PI / 1800.0;
    // DrawRun combines coverage by maximum, so pixels left in a reused buffer would show through.
    if (workBytes) std::memset(wb.pixels.get(), 0, workBytes);

    int64_t x = origin.x * f, y = origin.y * f;
    // DrawRun turns the run about its top-left corner, so that point is moved to where the corner
    // falls in the turned box. The offset is in mask pixels and needs scaling too.
    if (angle != 0) {
        TPoint offset;
        TSize turned;
        MeasureText(text, offset, turned);
        x += offset.x * f;
        y += offset.y * f;
    }
    if (workBytes) {
        // Row 0 is last in memory, hence the negative stride.
        GrayView view{wb.row(0), -static_cast<std::ptrdiff_t>(wb.stride), wb.width, wb.height};
        CacheOf(*font_).DrawRun(lf, text, ClampToInt(x), ClampToInt(y), view);
    }

    const int32_t width = size.cx, height = size.cy;
    const int32_t stride = Align4(width);
    // Resized only after drawing, so a font error leaves the previous mask and its dimensions
    // intact.
    ResizeData(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
    width_ = width;
    height_ = height;
    workStride_ = wb.stride;
    stride_ = stride;

    // Reduce: each Factor x Factor block of work pixels to one mask byte.
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* out = ScanLineOf(r, data_.get());
        const int32_t R = factor_ * r;
        switch (factor_) {
            case 4: {
                const uint8_t *g0 = wb.row(R), *g1 = wb.row(R + 1), *g2 = wb.row(R + 2),
                              *g3 = wb.row(R + 3);
                for (int32_t i = 0, C = 0; i < width; ++i, C += 4) {
                    unsigned sum = 0;
                    for (int k = 0; k < 4; ++k)
                        sum += g0[C + k] + g1[C + k] + g2[C + k] + g3[C + k];
                    // Sixteen full pixels sum to 4080, and 4080 >> 4 is 255.
                    out[i] = static_cast<uint8_t>(sum >> 4);
                }
                break;
            }
            case 3: {
                const uint8_t *g0 = wb.row(R), *g1 = wb.row(R + 1), *g2 = wb.row(R + 2);
                for (int32_t i = 0, C = 0; i < width; ++i, C += 3) {
                    // Top-right and bottom-left count half so the weights make 8.
                    unsigned sum = g0[C] + g0[C + 1] + (g0[C + 2] >> 1u) + g1[C] + g1[C + 1] +
                                   g1[C + 2] + (g2[C] >> 1u) + g2[C + 1] + g2[C + 2];
                    // A fully covered block sums to 7 * 255 + 2 * 127 = 2039, which gives 254.
                    out[i] = static_cast<uint8_t>(sum >> 3);
                }
                break;
            }
            case 2: {
                const uint8_t *g0 = wb.row(R), *g1 = wb.row(R + 1);
                for (int32_t i = 0, C = 0; i < width; ++i, C += 2)
                    out[i] = static_cast<uint8_t>((g0[C] + g0[C + 1] + g1[C] + g1[C + 1]) >> 2);
                break;
            }
            default:
                if (width) std::memcpy(out, wb.row(r), static_cast<std::size_t>(width));
                break;
        }
    }
    FreeWorkBitmap();
}

// Valid rows run from 0 to height - 1, so a mask of height 0 refuses every row.
uint8_t* TIAMask::ScanLine(int32_t row) {
    if (row < 0 || row > height_ - 1) throw EInvalidLine();
    return ScanLineOf(row, data_.get());
}

const uint8_t* TIAMask::ScanLine(int32_t row) const {
    if (row < 0 || row > height_ - 1) throw EInvalidLine();
    return ScanLineOf(row, data_.get());
}

}  // namespace dorvane::effects
