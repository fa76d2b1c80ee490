// A canvas over a 24-bit view: font and colour, brush, clipped pixel
// rectangles, fill and bitmap drawing, all clipped at the view's edges.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/bitmap.h"

namespace dorvane::imaging {

// 0x00BBGGRR; a value with the top bit set names a system colour (low byte).
using Color = uint32_t;
// Resolves a system colour to its plain 0x00BBGGRR value; others unchanged.
Color ColorToRgb(Color c);

enum class BrushStyle { Solid, Clear };

struct CanvasFont {
    std::string name = "Arial";
    Color color = 0;  // clWindowText resolves to black
    int size = 8;     // points
    int charset = 1;
    int style = 0;       // bit 0 bold, 1 italic, 2 underline, 3 strike-out
    int pitch = 0;       // 0 default, 1 variable, 2 fixed
    int escapement = 0;  // tenths of a degree, counter-clockwise
};

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

class Canvas {
  public:
    explicit Canvas(BitmapView target) : target_(target) {}

    BitmapView& target() { return target_; }
    int width() const { return target_.width; }
    int height() const { return target_.height; }

    CanvasFont font;
    BrushStyle brushStyle = BrushStyle::Solid;
    Color brushColor = 0x00FFFFFF;

    // The part of r inside the canvas (may be empty).
    Rect Clip(Rect r) const;
    // Fills r (clipped) with the brush colour, unless the brush is clear.
    void FillRect(Rect r);
    // Copies the 24-bit pixels of `src` with its top-left at (x, y), clipped.
    void Draw(int x, int y, const BitmapView& src);
    // Copies the clipped rectangle r of the canvas into `dst` (24-bit, at
    // least r's size); pixels of r outside the canvas are left as they are.
    void CopyOut(Rect r, const BitmapView& dst) const;
    // Stretches the 24-bit `src` into r (nearest sample), clipped.
    void StretchDraw(Rect r, const BitmapView& src);

  private:
    BitmapView target_;
};

}  // namespace dorvane::imaging
