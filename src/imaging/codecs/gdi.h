// Private to the metafile readers: a GDI device context that plays the
// records of a WMF or EMF onto a Cairo surface. The readers parse and check
// each record's bytes; this layer holds the state (mapping, objects, clip,
// text settings, paths) and draws. Coordinates given to it are logical
// units; it maps them through the window and viewport to the picture.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/imaging.h"

namespace dorvane::imaging::codecs::gdi {

struct Point {
    double x = 0, y = 0;
};

struct Rect {
    double left = 0, top = 0, right = 0, bottom = 0;
};

// A COLORREF: 0x00BBGGRR, with the high byte telling palette references.
using ColorRef = uint32_t;

enum MapMode {
    kMmText = 1,
    kMmLoMetric = 2,
    kMmHiMetric = 3,
    kMmLoEnglish = 4,
    kMmHiEnglish = 5,
    kMmTwips = 6,
    kMmIsotropic = 7,
    kMmAnisotropic = 8,
};

struct PenSpec {
    uint32_t style = 0;  // PS_* with end cap and join bits
    double width = 0;    // logical units; 0 is one device pixel
    ColorRef color = 0;
};

struct BrushSpec {
    uint32_t style = 0;  // BS_SOLID 0, BS_NULL 1, BS_HATCHED 2, pattern 3/5/6
    ColorRef color = 0;
    uint32_t hatch = 0;
    Bitmap pattern;  // pattern brushes: the decoded DIB
};

struct FontSpec {
    double height = 0;  // < 0 em height, > 0 cell height, 0 default
    double width = 0;
    int escapement = 0;  // tenths of a degree, counter-clockwise
    int weight = 400;
    bool italic = false, underline = false, strikeOut = false;
    uint8_t charset = 0;
    std::string face;  // UTF-8
};

// Options of ExtTextOut.
inline constexpr uint32_t kEtoOpaque = 0x2;
inline constexpr uint32_t kEtoClipped = 0x4;

// How a DIB is put on the picture: the destination in logical units, the
// source rectangle in the DIB's own pixel coordinates (rows counted from the
// bottom for a bottom-up DIB, as GDI counts them).
struct Blit {
    double destX = 0, destY = 0, destW = 0, destH = 0;
    int32_t srcX = 0, srcY = 0, srcW = 0, srcH = 0;
    uint32_t rop = 0x00CC0020;  // SRCCOPY
    bool alphaBlend = false;    // AlphaBlend: constant alpha and per-pixel alpha
    uint8_t constantAlpha = 255;
    bool sourceAlpha = false;  // AC_SRC_ALPHA: the 32-bit DIB carries premultiplied alpha
    // EMF's BitBlt family: source rows counted from the top, as in the source DC.
    bool srcFromTop = false;
};

class Device {
  public:
    // A picture of width x height pixels. `emf` selects EMF's stock objects
    // and its mapping through the reference device.
    Device(int width, int height, bool emf);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Allocates the surface; false when the memory cannot be had.
    Status Begin();

    // Where "device units" land on the picture: picture = device * scale + offset.
    void SetDeviceToPicture(double scaleX, double scaleY, double offsetX, double offsetY);
    // Device pixels per millimetre, for the metric mapping modes.
    void SetDeviceResolution(double pixelsPerMmX, double pixelsPerMmY);

    // Mapping.
    void SetMapMode(int mode);
    void SetWindowOrg(double x, double y);
    void SetWindowExt(double cx, double cy);
    void SetViewportOrg(double x, double y);
    void SetViewportExt(double cx, double cy);
    void OffsetWindowOrg(double dx, double dy);
    void OffsetViewportOrg(double dx, double dy);
    void ScaleWindowExt(double xNum, double xDen, double yNum, double yDen);
    void ScaleViewportExt(double xNum, double xDen, double yNum, double yDen);
    // EMF world transform: eM11, eM12, eM21, eM22, eDx, eDy.
    void SetWorldTransform(const double m[6]);
    void ModifyWorldTransform(const double m[6], uint32_t mode);

    // The state stack: false for a restore past the bottom or nesting past
    // its limit (the record is then ignored).
    bool SaveDC();
    bool RestoreDC(int relative);

    // The object table. `Create*` puts the object at `index` (EMF) or, with
    // a negative index, at the lowest free slot (WMF); false when the index
    // is outside the table or no slot is free.
    void SetObjectTableSize(std::size_t n);
    bool CreatePen(long index, const PenSpec& pen);
    bool CreateBrush(long index, BrushSpec brush);
    bool CreateFont(long index, const FontSpec& font);
    bool CreatePalette(long index, std::vector<uint32_t> entries);
    // Objects the drawing does not use (regions) still take their slot.
    bool CreatePlaceholder(long index);
    bool SelectObject(uint32_t index);
    bool DeleteObject(uint32_t index);

    // Text and drawing settings.
    void SetTextColor(ColorRef c) { state_.textColor = c; }
    void SetBkColor(ColorRef c) { state_.bkColor = c; }
    void SetBkMode(int mode) { state_.bkOpaque = mode == 2; }
    void SetPolyFillMode(int mode) { state_.winding = mode == 2; }
    void SetTextAlign(uint32_t align) { state_.textAlign = align; }
    void SetArcDirection(int dir) { state_.clockwise = dir == 2; }

    // Shapes.
    void MoveTo(Point p);
    void LineTo(Point p);
    void Polyline(const std::vector<Point>& pts);
    // PolylineTo / PolyBezierTo: from the current position, which moves to the last point.
    void PolylineTo(const std::vector<Point>& pts);
    void PolyBezier(const std::vector<Point>& pts, bool fromCurrent);
    void Polygon(const std::vector<Point>& pts);
    void PolyPolygon(const std::vector<std::vector<Point>>& polys);
    void PolyPolyline(const std::vector<std::vector<Point>>& lines);
    void Rectangle(const Rect& r);
    void RoundRect(const Rect& r, double cornerW, double cornerH);
    void Ellipse(const Rect& r);
    enum class ArcKind { Arc, Chord, Pie, ArcTo };
    void Arc(ArcKind kind, const Rect& box, Point start, Point end);
    void SetPixel(Point p, ColorRef c);
    // PatBlt and bitmap-less blits: the rectangle filled by the raster operation.
    void PatBlt(const Rect& r, uint32_t rop);

    // Paths (EMF).
    void BeginPath();
    void EndPath();
    void AbortPath();
    void CloseFigure();
    void FillPath();
    void StrokePath();
    void StrokeAndFillPath();
    void SelectClipPath(int mode);

    // Clipping, in logical units; device rectangles for the region records.
    void IntersectClipRect(const Rect& r);
    void ExcludeClipRect(const Rect& r);
    // A region given as device rectangles: RGN_AND 1, RGN_OR 2, RGN_XOR 3,
    // RGN_DIFF 4, RGN_COPY 5; an empty list with RGN_COPY removes the clip.
    void SelectClipRects(const std::vector<Rect>& deviceRects, int mode);
    void ResetClip();

    // Text: UTF-8, `dx` the advances in logical units (empty: the font's own).
    void TextOut(Point ref, const std::string& utf8, const std::vector<double>& dx,
                 uint32_t options, const Rect* rect);

    // A DIB: header and colours (`info`) and the pixel bits (`bits`), as the
    // record holds them; `paletteIndices` is DIB_PAL_COLORS.
    Status DrawDib(const Blit& blit, const uint8_t* info, std::size_t infoSize, const uint8_t* bits,
                   std::size_t bitsSize, bool paletteIndices);
    // Decodes a DIB for a pattern brush (and the blits): false when it does not read.
    static bool DecodeDib(const uint8_t* info, std::size_t infoSize, const uint8_t* bits,
                          std::size_t bitsSize, Bitmap& out, bool& bottomUp, bool& withAlpha);

    // The drawing as the picture: Bgr24, with an alpha plane unless every
    // pixel is opaque.
    Status Finish(Picture& picture);

  private:
    struct Object;
    struct State;
    struct Impl;

    void Map(Point p, double& x, double& y) const;
    double ScaleX() const;
    double ScaleY() const;
    void Recompute();
    bool Put(long index, std::shared_ptr<Object> object);
    void ApplyClip();
    bool SetBrushSource();
    void SetPenSource();
    void FillAndStroke(bool fill, bool stroke);
    template <typename Build>
    void Shape(bool fill, bool stroke, Build&& build);
    void AddPolyPath(const std::vector<Point>& pts, bool close);
    bool Reasonable(double x, double y) const;

    struct DcState {
        int mapMode = kMmText;
        Point windowOrg{0, 0}, windowExt{1, 1}, viewportOrg{0, 0}, viewportExt{1, 1};
        double world[6] = {1, 0, 0, 1, 0, 0};
        std::shared_ptr<Object> pen, brush, font, palette;
        ColorRef textColor = 0x000000, bkColor = 0xFFFFFF;
        bool bkOpaque = true, winding = false, clockwise = false;
        uint32_t textAlign = 0;
        Point current{0, 0};
        // Clip operations in picture pixels, applied in order.
        struct ClipOp {
            int kind;  // 0 intersect rect, 1 exclude rect, 2 path
            Rect rect;
            std::shared_ptr<void> path;
        };
        std::vector<ClipOp> clip;
    };

    int width_, height_;
    bool emf_;
    double devScaleX_ = 1, devScaleY_ = 1, devOffX_ = 0, devOffY_ = 0;
    double pxPerMmX_ = 96 / 25.4, pxPerMmY_ = 96 / 25.4;
    // logical -> picture, recomputed when the mapping changes
    double m_[6] = {1, 0, 0, 1, 0, 0};
    DcState state_;
    std::vector<DcState> saved_;
    std::vector<std::shared_ptr<Object>> objects_;
    bool inPath_ = false;
    std::shared_ptr<void> path_;  // the last path ended, in picture pixels
    std::unique_ptr<Impl> impl_;
};

// Windows-1252 bytes as UTF-8 (WMF text, EMF ExtTextOutA).
std::string AnsiToUtf8(const uint8_t* s, std::size_t n);
// UTF-16LE code units as UTF-8, unpaired surrogates as U+FFFD.
std::string Utf16LeToUtf8(const uint8_t* s, std::size_t units);

}  // namespace dorvane::imaging::codecs::gdi

namespace dorvane::imaging::codecs {

// The time a metafile may take to draw: a file of a million tiny records or
// of records each costly to draw ends in a failure rather than holding up
// the batch. Read every 256 records.
inline constexpr std::chrono::seconds kMetafileTimeBudget{10};

class MetafileClock {
  public:
    bool Expired() {
        if (++records_ % 256 != 0) return false;
        return std::chrono::steady_clock::now() - start_ > kMetafileTimeBudget;
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    uint64_t records_ = 0;
};

}  // namespace dorvane::imaging::codecs
