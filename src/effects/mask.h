// The text mask: one line of text as 8-bit coverage (0 background, up to 255
// fully covered), drawn Factor times larger and averaged down to smooth the
// edges. The effect passes change it in place; the blender lays it onto the
// canvas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "effects/geometry.h"
#include "effects/random.h"

namespace dorvane::effects {

class TIAFont;

// The turned bounding box of a cx x cy box for an angle in radians
// (positive turns counter-clockwise on the screen, y axis down), and where
// the turned top-left corner of the box lies inside it.
void RotatedBounds(TSize size, double angle, TPoint& offset, TSize& newSize);

class TIAMask {
  public:
    explicit TIAMask(TIAFont* font);
    ~TIAMask();
    TIAMask(const TIAMask&) = delete;
    TIAMask& operator=(const TIAMask&) = delete;

    // Independent copy of size, quality, strides and all Stride x Height
    // bytes (padding included). The owner and the work bitmap stay ours.
    void Assign(const TIAMask& source);

    // Sets Quality and Factor (4, 3, 2, 1 for 0..3; 1 above). A rendered
    // mask keeps its size and contents.
    void SetQuality(uint8_t quality);

    // Size in mask pixels the text needs with the current canvas font.
    void TextExtent(const std::u16string& text, TSize& size);
    // As TextExtent; for a turned font also where the text starts inside its
    // turned bounding box. Offset is left alone when the font is not turned
    // or there is no canvas.
    void MeasureText(const std::u16string& text, TPoint& offset, TSize& size);
    // Renders the text into a mask of exactly its extent.
    void RenderText(const std::u16string& text);
    // Makes the mask size.cx x size.cy and draws the text started at origin
    // (plus the rotation offset for a turned font), both in mask pixels.
    void RenderTextAt(const std::u16string& text, TSize size, TPoint origin);

    // Row 0 is the top row; raises EInvalidLine unless 0 <= row < Height.
    uint8_t* ScanLine(int32_t row);
    const uint8_t* ScanLine(int32_t row) const;
    // The same row arithmetic on a buffer laid out like Data, unchecked.
    uint8_t* ScanLineOf(int32_t row, uint8_t* buffer) const {
        return buffer + static_cast<std::ptrdiff_t>(height_ - 1 - row) * stride_;
    }
    const uint8_t* ScanLineOf(int32_t row, const uint8_t* buffer) const {
        return buffer + static_cast<std::ptrdiff_t>(height_ - 1 - row) * stride_;
    }

    // Effect passes; they keep size, quality and strides.
    void ApplyOutline();
    void ApplyBlur(uint8_t strength);                // 0..100
    void ApplySpray(uint8_t range, Random& random);  // 0..100
    void ApplyHorzMirror();
    void ApplyVertMirror();
    // Makes the mask width x height pixels, every byte (padding too) 0,
    // without rendering, for callers that fill the rows themselves. Quality,
    // Factor and WorkStride stay. EMaskSizeError for a negative or too large
    // size; the mask is then unchanged.
    void SetSize(int32_t width, int32_t height);

    uint8_t Quality() const { return quality_; }
    // Height rows of Stride bytes, bottom-up; null until the first rendering
    // or copy.
    uint8_t* Data() { return data_.get(); }
    const uint8_t* Data() const { return data_.get(); }
    std::size_t DataSize() const { return dataSize_; }
    int32_t Height() const { return height_; }
    int32_t Width() const { return width_; }
    int32_t WorkStride() const { return workStride_; }
    int32_t Stride() const { return stride_; }
    int32_t Factor() const { return factor_; }
    TIAFont* Font() const { return font_; }
    // True only while a rendering runs (or after one failed midway).
    bool HasWorkBitmap() const { return workBitmap_ != nullptr; }

  private:
    struct WorkBitmap;

    void CreateWorkBitmap();
    void FreeWorkBitmap();
    void ResizeData(std::size_t bytes);

    uint8_t quality_ = 1;
    std::unique_ptr<uint8_t[]> data_;
    std::size_t dataSize_ = 0;
    int32_t height_ = 0;
    int32_t width_ = 0;
    int32_t workStride_ = 0;
    int32_t stride_ = 0;
    int32_t factor_ = 3;
    TIAFont* font_;
    std::unique_ptr<WorkBitmap> workBitmap_;
};

}  // namespace dorvane::effects
