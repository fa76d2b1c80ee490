// The font layer under the text mask: logical font descriptions, face lookup
// through fontconfig, FreeType outlines and HarfBuzz shaping of UTF-16 runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "effects/geometry.h"
#include "imaging/canvas.h"

namespace dorvane::effects {

// What a font handle stands for. Height < 0 is the em height in pixels,
// > 0 the cell height (ascent + descent), 0 the default size. Width 0 keeps
// the face's own proportions, otherwise it is the average character width.
struct LogFont {
    int32_t height = 0;
    int32_t width = 0;
    int32_t escapement = 0;   // tenths of a degree, counter-clockwise
    int32_t orientation = 0;  // carried along; the run turns by escapement
    int32_t weight = 400;     // 100..900, 700 bold
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    uint8_t charset = 1;
    uint8_t pitch = 0;  // 0 default, 1 variable, 2 fixed
    std::string faceName;
    bool operator==(const LogFont&) const = default;
};

// number * numerator / denominator rounded half away from zero, computed in
// 64 bits; -1 for a zero denominator or a result outside 32 bits.
int32_t MulDiv(int32_t number, int32_t numerator, int32_t denominator);

// The description of a canvas font at 96 pixels per inch.
LogFont LogFontFromCanvasFont(const imaging::CanvasFont& font);

// "2.13.1-hb6.0.0": the rasteriser and shaper versions that rendered masks
// depend on (reference masks are kept per version).
std::string RasteriserVersion();

// Name and version of each font library the program runs with, for --version.
std::vector<std::pair<std::string, std::string>> FontLibraryVersions();

// An 8-bit grey target: row(y) with y = 0 at the top; the stride may be
// negative for bottom-up storage.
struct GrayView {
    uint8_t* row0 = nullptr;
    std::ptrdiff_t stride = 0;
    int width = 0;
    int height = 0;
    uint8_t* row(int y) const { return row0 + stride * y; }
};

// Loaded faces for one run, keyed by description. Not thread-safe; one per
// thread that renders. Construction raises EFontError when FreeType or
// fontconfig cannot start.
class FontCache {
  public:
    FontCache();
    ~FontCache();
    FontCache(const FontCache&) = delete;
    FontCache& operator=(const FontCache&) = delete;

    // Advance width of the unturned run (whole pixels per glyph) and the
    // height of the character cell. Raises EFontError when no face is found.
    TSize MeasureRun(const LogFont& font, std::u16string_view text);
    // Draws the run as level 255 on 0 (coverage combined by maximum, so the
    // target is expected to be cleared), reference point (x, y) at the
    // top-left of the character cell, turned counter-clockwise about it by
    // the escapement. Clipped to the target.
    void DrawRun(const LogFont& font, std::u16string_view text, int x, int y,
                 const GrayView& target);

    // The file of the face chosen for the description (diagnostics, tests).
    std::string FaceFile(const LogFont& font);
    // Glyphs the shaped run consists of (tests: a surrogate pair is one).
    std::size_t GlyphCount(const LogFont& font, std::u16string_view text);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dorvane::effects
