// Enhanced Windows Metafile reading: the header sizes the picture from its
// frame (0.01 mm) at 96 pixels per inch, and the records play through the
// GDI device context onto it. Every offset and count inside a record is
// checked against the record's own size before use; records that draw
// nothing we keep are skipped by their size. EMF+ records ride in comments
// and are skipped: a dual file draws through its EMF records, a file of EMF+
// drawing only is refused.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/codecs/bytes.h"
#include "imaging/codecs/codec.h"
#include "imaging/codecs/gdi.h"

namespace dorvane::imaging::codecs {

namespace {

using bytes::Le16;
using bytes::Le32;

// This caps each side of the picture in pixels. At 96 pixels per inch a side of 32767 is a frame
// about 8.67 m long, and ParseEmf limits the area separately through kMaxPixels.
constexpr uint32_t kMaxSide = 32767;
constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"

// The helpers below report trouble as a plain C string, with null for success. ReadEmf passes that
// string here once, so the prefix is added in a single place.
Status Fail(const char* why) { return Status::Fail(std::string("EMF: ") + why); }

// ParseEmf fills this from the header. Records are walked from `records` up to `end`, both byte
// offsets into the file, and the frame and device fields are used only to set up the mapping in
// ReadEmf.
struct EmfLayout {
    std::size_t records = 0, end = 0;
    uint32_t handles = 0;
    uint32_t width = 0, height = 0;
    double frameLeft = 0, frameTop = 0, frameW = 0, frameH = 0;  // 0.01 mm
    double pxPerMmX = 96 / 25.4, pxPerMmY = 96 / 25.4;           // reference device
};

int32_t I32(const uint8_t* p) { return static_cast<int32_t>(Le32(p)); }

// The layout counts only when this returns null, since a late failure leaves it partly filled. The
// size test comes first because every fixed field read below lies within the first 88 bytes.
const char* ParseEmf(const uint8_t* d, std::size_t size, EmfLayout& L) {
    if (size < 88) return "header cut short";
    if (Le32(d) != 1 || Le32(d + 40) != kEmfSignature) return "not an EMF header";
    const uint32_t headerSize = Le32(d + 4);
    if (headerSize < 88 || headerSize > size || headerSize % 4 != 0) return "bad header size";
    // The edges are widened to 64 bits before they are subtracted, because a frame from
    // -2000000000 to 2000000000 has a width that 32 bits cannot hold with a sign.
    const int64_t fl = I32(d + 24), ft = I32(d + 28), fr = I32(d + 32), fb = I32(d + 36);
    const int64_t devW = I32(d + 72), devH = I32(d + 76), mmW = I32(d + 80), mmH = I32(d + 84);
    // All four values must be positive, or both axes keep the default of 96 / 25.4, about 3.78
    // pixels per millimetre. A device of 1920 pixels over 508 mm gives the same 3.78.
    if (devW > 0 && devH > 0 && mmW > 0 && mmH > 0) {
        L.pxPerMmX = static_cast<double>(devW) / mmW;
        L.pxPerMmY = static_cast<double>(devH) / mmH;
    }
    if (fr <= fl || fb <= ft) return "empty frame";
    // There are 2540 hundredths of a millimetre in an inch, so a frame 10160 wide makes 4 inches,
    // or 384 pixels.
    const double w = (fr - fl) * 96.0 / 2540, h = (fb - ft) * 96.0 / 2540;
    if (w > kMaxSide || h > kMaxSide) return "picture too large";
    L.width = static_cast<uint32_t>(std::lround(w));
    L.height = static_cast<uint32_t>(std::lround(h));
    // A frame can be non-empty and still round to nothing: 13 units come to 0.49 pixels and fail
    // here, while 14 come to 0.53 and give one pixel.
    if (L.width == 0 || L.height == 0) return "empty picture";
    if (uint64_t{L.width} * L.height > kMaxPixels) return "picture too large";
    L.frameLeft = static_cast<double>(fl), L.frameTop = static_cast<double>(ft);
    L.frameW = static_cast<double>(fr - fl), L.frameH = static_cast<double>(fb - ft);
    L.handles = Le16(d + 56);
    const uint32_t bytes = Le32(d + 48);
    // The header is itself the first record, so playing starts at the one after it.
    L.records = headerSize;
    // The length stated in the header is believed only when it covers the header and stays inside
    // the buffer. A stated 0, or a length past the buffer, falls back to the buffer's size.
    L.end = bytes >= headerSize && bytes < size ? bytes : size;
    return nullptr;
}

// One record: its bytes, with reads past them marking it bad.
struct Record {
    // The record does not own these bytes; `p` points into the caller's file buffer. `ok` starts
    // true and no read sets it back, so one test after several reads covers them all.
    const uint8_t* p;
    std::size_t n;
    bool ok = true;
    // A read past the end yields 0 and clears `ok`, so callers can collect a group of fields first
    // and check once before acting on them.
    uint32_t U(std::size_t at) {
        if (at + 4 > n) return ok = false, 0;
        return Le32(p + at);
    }
    int32_t I(std::size_t at) { return static_cast<int32_t>(U(at)); }
    double F(std::size_t at) {
        const uint32_t bits = U(at);
        float f;
        std::memcpy(&f, &bits, 4);
        // An infinity or NaN becomes 0 without marking the record bad, which keeps such values out
        // of the transforms.
        return std::isfinite(f) ? f : 0.0;
    }
    gdi::Point Pt(std::size_t at) {
        return {static_cast<double>(I(at)), static_cast<double>(I(at + 4))};
    }
    gdi::Rect Rc(std::size_t at) {
        return {static_cast<double>(I(at)), static_cast<double>(I(at + 4)),
                static_cast<double>(I(at + 8)), static_cast<double>(I(at + 12))};
    }
    // A block of `count` bytes at `offset` inside the record; null when it is not.
    const uint8_t* Block(uint32_t offset, uint32_t count) const {
        // The offset is tested first so that `n - offset` cannot wrap. In a record of 100 bytes,
        // offset 90 with count 10 passes and count 11 gives null. A refusal here does not clear
        // `ok`, so the caller has to test the pointer.
        if (offset > n || count > n - offset) return nullptr;
        return p + offset;
    }
};

// Points of the polygon records: 32-bit (POINTL) or 16-bit (POINTS).
bool ReadPoints(Record& r, std::size_t at, std::size_t count, bool small,
                std::vector<gdi::Point>& out) {
    const std::size_t each = small ? 4 : 8;
    // Dividing the bytes left avoids a product that could overflow, and doing it before the resize
    // keeps a false count from allocating memory. With 48 bytes, points at 28 and the 16-bit form,
    // at most 5 points fit.
    if (at > r.n || (r.n - at) / each < count) return false;
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* q = r.p + at + i * each;
        // The cast to int16_t restores the sign before widening, so 0xFFFF is -1 and not 65535.
        out[i] = small ? gdi::Point{static_cast<double>(static_cast<int16_t>(Le16(q))),
                                    static_cast<double>(static_cast<int16_t>(Le16(q + 2)))}
                       : gdi::Point{static_cast<double>(I32(q)), static_cast<double>(I32(q + 4))};
    }
    return true;
}

// The logical font starts at byte 12 of the record. A record too short for it still returns a
// partly filled spec, so the caller must look at `r.ok` before using the result.
gdi::FontSpec FontOf(Record& r) {
    gdi::FontSpec f;
    f.height = r.I(12);
    f.width = r.I(16);
    f.escapement = r.I(20);
    f.weight = r.I(28);
    // The face name takes 32 UTF-16 units, 64 bytes from offset 40. The byte fields at 32 to 35
    // and the name are read straight through `p`, without the checks in U, and rely on this test.
    if (r.n >= 40 + 64) {
        f.italic = r.p[32] != 0;
        f.underline = r.p[33] != 0;
        f.strikeOut = r.p[34] != 0;
        f.charset = r.p[35];
        // The name ends at a zero unit or after 32 units, so a name that fills its field needs no
        // terminator.
        std::size_t len = 0;
        while (len < 32 && Le16(r.p + 40 + 2 * len) != 0) ++len;
        f.face = gdi::Utf16LeToUtf8(r.p + 40, len);
    } else {
        r.ok = false;
    }
    return f;
}

// A DIB given by offsets of its header and bits inside the record.
struct DibRef {
    const uint8_t* info = nullptr;
    std::size_t infoSize = 0;
    const uint8_t* bits = nullptr;
    std::size_t bitsSize = 0;
};

// `out` is filled even when the answer is false, so its pointers may be null then. Twelve bytes is
// the smallest DIB header there is, the core header.
bool DibAt(const Record& r, uint32_t offBmi, uint32_t cbBmi, uint32_t offBits, uint32_t cbBits,
           DibRef& out) {
    out.info = r.Block(offBmi, cbBmi);
    out.bits = r.Block(offBits, cbBits);
    out.infoSize = cbBmi;
    out.bitsSize = cbBits;
    return out.info && out.bits && cbBmi >= 12;
}

// Whether a comment record opens EMF+ drawing that has no EMF records beside it.
bool EmfPlusOnly(Record& r) {
    const uint32_t dataSize = r.U(8);
    if (!r.ok || dataSize < 4 + 28 || r.n < 12 + dataSize) return false;
    const uint8_t* q = r.p + 12;
    if (Le32(q) != 0x2B464D45) return false;  // "EMF+"
    // The first EMF+ record is its header: type 0x4001, flags bit 0 = dual.
    const uint16_t type = Le16(q + 4), flags = Le16(q + 6);
    return type == 0x4001 && (Le32(q + 4 + 24) & 1) == 0 && (flags & 1) == 0;
}

// Plays one record on the device and returns null, or the reason that ends the whole read. What a
// record leaves behind, such as objects, mapping, path or clip, lives in `dc` and affects the
// records after it, so they must be played in file order.
const char* Play(gdi::Device& dc, uint32_t type, Record& r) {
    using gdi::Point;
    // The cases are EMF record types and the offsets count from the record's start. Type and size
    // fill the first eight bytes, so fields begin at 8, or at 24 where a bounds rectangle comes
    // first. Cases that pass a field straight to the device may pass 0 for a short record; the
    // return at the end then reports it.
    switch (type) {
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 85:
        case 86:
        case 87:
        case 88:
        case 89: {
            const bool small = type >= 85;
            const uint32_t count = r.U(24);
            std::vector<Point> pts;
            if (!r.ok || !ReadPoints(r, 28, count, small, pts))
                return "more points than the record holds";
            // The 16-bit types run in the same order as the 32-bit ones, 83 higher: 85 becomes 2
            // and 89 becomes 6.
            switch (small ? type - 83 : type) {
                case 2:
                    dc.PolyBezier(pts, false);
                    break;
                case 3:
                    dc.Polygon(pts);
                    break;
                case 4:
                    dc.Polyline(pts);
                    break;
                case 5:
                    // Record 5 is the "to" form of the Bezier record, which in GDI continues from
                    // the current position; record 2 brings its own starting point.
                    dc.PolyBezier(pts, true);
                    break;
                case 6:
                    dc.PolylineTo(pts);
                    break;
            }
            break;
        }
        case 7:
        case 8:
        case 90:
        case 91: {
            const bool small = type >= 90;
            const uint32_t polys = r.U(24), total = r.U(28);
            // The read at 28 succeeded, so `r.n` is at least 32 and the subtraction cannot wrap.
            // The test also bounds `polys` before a vector of that length is made.
            if (!r.ok || (r.n - 32) / 4 < polys) return "more polygons than the record holds";
            const std::size_t pointsAt = 32 + 4ull * polys;
            std::vector<Point> pts;
            if (!ReadPoints(r, pointsAt, total, small, pts))
                return "more points than the record holds";
            std::vector<std::vector<Point>> all(polys);
            std::size_t used = 0;
            for (uint32_t i = 0; i < polys; ++i) {
                const uint32_t c = Le32(r.p + 32 + 4 * i);
                // `used` never passes `total`, so the difference cannot wrap. With 7 points,
                // counts of 3 and 4 fit, while 3 and 5 fail because only 4 are left. Points beyond
                // the sum of the counts are ignored.
                if (c > total - used) return "polygon counts exceed the points";
                all[i].assign(pts.begin() + static_cast<std::ptrdiff_t>(used),
                              pts.begin() + static_cast<std::ptrdiff_t>(used + c));
                used += c;
            }
            if (type == 8 || type == 91)
                dc.PolyPolygon(all);
            else
                dc.PolyPolyline(all);
            break;
        }
        case 9:
            dc.SetWindowExt(r.I(8), r.I(12));
            break;
        case 10:
            dc.SetWindowOrg(r.I(8), r.I(12));
            break;
        case 11:
            dc.SetViewportExt(r.I(8), r.I(12));
            break;
        case 12:
            dc.SetViewportOrg(r.I(8), r.I(12));
            break;
        case 15:
            dc.SetPixel(r.Pt(8), r.U(16));
            break;
        case 17:
            dc.SetMapMode(r.I(8));
            break;
        case 18:
            dc.SetBkMode(r.I(8));
            break;
        case 19:
            dc.SetPolyFillMode(r.I(8));
            break;
        case 22:
            dc.SetTextAlign(r.U(8));
            break;
        case 24:
            dc.SetTextColor(r.U(8));
            break;
        case 25:
            dc.SetBkColor(r.U(8));
            break;
        case 27:
            dc.MoveTo(r.Pt(8));
            break;
        case 29:
            dc.ExcludeClipRect(r.Rc(8));
            break;
        case 30:
            dc.IntersectClipRect(r.Rc(8));
            break;
        case 31:
            dc.ScaleViewportExt(r.I(8), r.I(12), r.I(16), r.I(20));
            break;
        case 32:
            dc.ScaleWindowExt(r.I(8), r.I(12), r.I(16), r.I(20));
            break;
        case 33:
            dc.SaveDC();
            break;
        case 34:
            dc.RestoreDC(r.I(8));
            break;
        case 35:
        case 36: {
            const double m[6] = {r.F(8), r.F(12), r.F(16), r.F(20), r.F(24), r.F(28)};
            // Leaving the switch here skips the drawing call but not the error, since the return
            // after the switch still reports the short record.
            if (!r.ok) break;
            if (type == 35)
                dc.SetWorldTransform(m);
            else
                dc.ModifyWorldTransform(m, r.U(32));
            break;
        }
        case 37:
        case 48:
            dc.SelectObject(r.U(8));
            break;
        case 40:
            dc.DeleteObject(r.U(8));
            break;
        case 38: {
            gdi::PenSpec pen;
            pen.style = r.U(12);
            // The width is stored as a point with x at 16 and y at 20. Only x is used, which is
            // why the colour is read from 24.
            pen.width = r.I(16);
            pen.color = r.U(24);
            // The handle at 8 lies before the fields already read, so once `r.ok` holds this read
            // cannot fail. The other object records rely on the same order.
            if (r.ok) dc.CreatePen(r.U(8), pen);
            break;
        }
        case 95: {
            gdi::PenSpec pen;
            pen.style = r.U(28);
            pen.width = r.U(32);
            const uint32_t brushStyle = r.U(36);
            pen.color = r.U(40);
            // The low four bits hold the line style and 5 is the null pen. The remaining bits are
            // kept, so 0x10002 becomes 0x10005.
            if (brushStyle == 1) pen.style = (pen.style & ~0xFu) | 5;  // a null brush draws nothing
            if (r.ok) dc.CreatePen(r.U(8), pen);
            break;
        }
        case 39: {
            gdi::BrushSpec brush;
            brush.style = r.U(12);
            brush.color = r.U(16);
            brush.hatch = r.U(20);
            if (r.ok) dc.CreateBrush(r.U(8), std::move(brush));
            break;
        }
        case 93:
        case 94: {
            gdi::BrushSpec brush;
            brush.style = 5;
            DibRef dib;
            bool bottomUp = true, alpha = false;
            // A pattern that cannot be decoded turns into a null brush (style 1) and does not end
            // the read. The handle is still created, so a later record that selects it finds an
            // object.
            if (!DibAt(r, r.U(16), r.U(20), r.U(24), r.U(28), dib) ||
                !gdi::Device::DecodeDib(dib.info, dib.infoSize, dib.bits, dib.bitsSize,
                                        brush.pattern, bottomUp, alpha))
                brush.style = 1;
            if (r.ok) dc.CreateBrush(r.U(8), std::move(brush));
            break;
        }
        case 82: {
            const gdi::FontSpec font = FontOf(r);
            if (r.ok) dc.CreateFont(r.U(8), font);
            break;
        }
        case 49: {
            const uint32_t count = r.n >= 16 ? Le16(r.p + 14) : 0;
            // The first half guards the subtraction in the second, and together they bound `count`
            // before the entries are allocated. The count is a 16-bit field at 14, read directly,
            // so `r.ok` does not cover it.
            if (r.n < 16 || (r.n - 16) / 4 < count)
                return "palette has more entries than its record";
            std::vector<uint32_t> entries(count);
            // The top byte of a palette entry holds flags and not colour, so it is masked off.
            for (uint32_t i = 0; i < count; ++i) entries[i] = Le32(r.p + 16 + 4 * i) & 0xFFFFFF;
            dc.CreatePalette(r.U(8), std::move(entries));
            break;
        }
        case 42:
            dc.Ellipse(r.Rc(8));
            break;
        case 43:
            dc.Rectangle(r.Rc(8));
            break;
        case 44:
            dc.RoundRect(r.Rc(8), r.I(24), r.I(28));
            break;
        case 45:
        case 46:
        case 47:
        case 55: {
            const gdi::Rect box = r.Rc(8);
            const Point start = r.Pt(24), end = r.Pt(32);
            if (!r.ok) break;
            // The four arc records share one layout, a box and then two points, and differ only in
            // the kind passed on.
            dc.Arc(type == 45   ? gdi::Device::ArcKind::Arc
                   : type == 46 ? gdi::Device::ArcKind::Chord
                   : type == 47 ? gdi::Device::ArcKind::Pie
                                : gdi::Device::ArcKind::ArcTo,
                   box, start, end);
            break;
        }
        case 54:
            dc.LineTo(r.Pt(8));
            break;
        case 57:
            dc.SetArcDirection(r.I(8));
            break;
        case 59:
            dc.BeginPath();
            break;
        case 60:
            dc.EndPath();
            break;
        case 61:
            dc.CloseFigure();
            break;
        case 62:
            dc.FillPath();
            break;
        case 63:
            dc.StrokeAndFillPath();
            break;
        case 64:
            dc.StrokePath();
            break;
        case 67:
            dc.SelectClipPath(r.I(8));
            break;
        case 68:
            dc.AbortPath();
            break;
        case 70:
            // When EmfPlusOnly answers true the returned text ends the whole read; other comment
            // records are passed over.
            if (EmfPlusOnly(r)) return "EMF+ drawing without EMF records is not read";
            break;
        case 75: {
            const uint32_t cb = r.U(8), mode = r.U(12);
            if (!r.ok) break;
            std::vector<gdi::Rect> rects;
            // The region data opens with a 32-byte header that has its rectangle count at 8,
            // followed by 16 bytes a rectangle. With fewer than 32 bytes the list stays empty and
            // still goes to the device with its mode.
            if (cb >= 32) {
                const uint8_t* q = r.Block(16, cb);
                if (!q) return "clip region runs past its record";
                const uint32_t count = Le32(q + 8);
                // For `cb` of 64 there is room for (64 - 32) / 16 = 2 rectangles, so a count of 3
                // is refused before the resize.
                if ((cb - 32) / 16 < count) return "clip region has more rectangles than its bytes";
                rects.resize(count);
                for (uint32_t i = 0; i < count; ++i) {
                    const uint8_t* e = q + 32 + 16 * i;
                    rects[i] = {static_cast<double>(I32(e)), static_cast<double>(I32(e + 4)),
                                static_cast<double>(I32(e + 8)), static_cast<double>(I32(e + 12))};
                }
            }
            dc.SelectClipRects(rects, static_cast<int>(mode));
            break;
        }
        case 76:
        case 77:
        case 114: {
            gdi::Blit b;
            b.destX = r.I(24), b.destY = r.I(28), b.destW = r.I(32), b.destH = r.I(36);
            const uint32_t rop = r.U(40);
            b.srcX = r.I(44), b.srcY = r.I(48);
            const uint32_t usage = r.U(80);
            const uint32_t offBmi = r.U(84), cbBmi = r.U(88), offBits = r.U(92), cbBits = r.U(96);
            if (type == 76) {
                // Record 76 copies without scaling and has no source size of its own, so it takes
                // the destination's. The other two carry theirs at 100 and 104.
                b.srcW = static_cast<int32_t>(b.destW), b.srcH = static_cast<int32_t>(b.destH);
            } else {
                b.srcW = r.I(100), b.srcH = r.I(104);
            }
            if (!r.ok) return "bitmap record cut short";
            b.srcFromTop = true;
            if (type == 114) {
                // In an alpha blend the field at 40 is not a raster operation but four packed
                // bytes. For 0x01800000 the constant alpha is 0x80, and the set low bit of the top
                // byte turns on the source's own alpha.
                b.alphaBlend = true;
                b.constantAlpha = static_cast<uint8_t>(rop >> 16);
                b.sourceAlpha = (rop >> 24) & 1;
            } else {
                b.rop = rop;
            }
            // A record without a bitmap is a pattern fill: the raster operation is applied to the
            // destination rectangle, given as edges and not as a size. An alpha blend has nothing
            // to blend then and draws nothing.
            if (cbBmi == 0) {
                if (type != 114)
                    dc.PatBlt({b.destX, b.destY, b.destX + b.destW, b.destY + b.destH}, rop);
                break;
            }
            DibRef dib;
            // Unlike a bad brush pattern, a bitmap that lies outside its record or does not decode
            // fails the whole picture.
            if (!DibAt(r, offBmi, cbBmi, offBits, cbBits, dib)) return "bitmap outside its record";
            if (!dc.DrawDib(b, dib.info, dib.infoSize, dib.bits, dib.bitsSize, usage == 1))
                return "bitmap does not read";
            break;
        }
        case 80:
        case 81: {
            gdi::Blit b;
            b.destX = r.I(24), b.destY = r.I(28);
            b.srcX = r.I(32), b.srcY = r.I(36), b.srcW = r.I(40), b.srcH = r.I(44);
            const uint32_t offBmi = r.U(48), cbBmi = r.U(52), offBits = r.U(56), cbBits = r.U(60);
            const uint32_t usage = r.U(64);
            // Record 81 stretches and carries a raster operation and a destination size. Record 80
            // has neither, so it keeps the default operation of Blit and draws at the source size.
            if (type == 81) {
                b.rop = r.U(68);
                b.destW = r.I(72), b.destH = r.I(76);
            } else {
                b.destW = b.srcW, b.destH = b.srcH;
            }
            if (!r.ok) return "bitmap record cut short";
            if (cbBmi == 0) {
                dc.PatBlt({b.destX, b.destY, b.destX + b.destW, b.destY + b.destH}, b.rop);
                break;
            }
            DibRef dib;
            if (!DibAt(r, offBmi, cbBmi, offBits, cbBits, dib)) return "bitmap outside its record";
            if (!dc.DrawDib(b, dib.info, dib.infoSize, dib.bits, dib.bitsSize, usage == 1))
                return "bitmap does not read";
            break;
        }
        case 83:
        case 84: {
            const Point ref = r.Pt(36);
            const uint32_t chars = r.U(44), offString = r.U(48), options = r.U(52);
            const gdi::Rect rect = r.Rc(56);
            const uint32_t offDx = r.U(72);
            if (!r.ok) return "text record cut short";
            const bool wide = type == 84;
            if (chars > r.n) return "text runs past its record";
            const uint8_t* s = r.Block(offString, wide ? 2 * chars : chars);
            // `chars` counts UTF-16 units for record 84 and bytes for record 83, so the block
            // asked for is twice as long in the wide case.
            if (!s) return "text runs past its record";
            const std::string text =
                wide ? gdi::Utf16LeToUtf8(s, chars) : gdi::AnsiToUtf8(s, chars);
            // Advances: one a character, two (x and y) with ETO_PDY.
            std::vector<double> dx;
            // With x and y pairs each character takes 8 bytes and the loop reads the first four,
            // so only the x advance is used.
            const uint32_t perChar = options & 0x2000 ? 2 : 1;
            if (offDx != 0 && chars > 0) {
                // Advances that do not fit in the record are dropped without an error: `dx` stays
                // empty and the text is still drawn.
                if (const uint8_t* q = r.Block(offDx, 4 * perChar * chars)) {
                    for (uint32_t i = 0; i < chars; ++i) {
                        const double adv = I32(q + 4 * perChar * i);
                        const uint16_t u = wide ? Le16(s + 2 * i) : 0;
                        // A surrogate pair is one character drawn: its advances add up.
                        if (wide && u >= 0xDC00 && u < 0xE000 && !dx.empty())
                            dx.back() += adv;
                        else
                            dx.push_back(adv);
                    }
                }
            }
            // The rectangle is passed on only when an option asks for an opaque background or
            // clipping. Its fields are read in any case because the offset of the advances follows
            // them.
            dc.TextOut(ref, text, dx, options,
                       (options & (gdi::kEtoOpaque | gdi::kEtoClipped)) ? &rect : nullptr);
            break;
        }
        default:
            break;  // skipped by its size
    }
    // This catches short reads in the cases that do not test `r.ok` themselves. Their device call
    // may already have been made with zeros, but the error ends the walk and ReadEmf returns
    // without finishing the picture.
    return r.ok ? nullptr : "record cut short";
}

// Calls `visit` for each record in file order and stops at the first reason it returns. `visit`
// gets a Record bounded by that record's own size, so its checked reads cannot reach into the next
// one.
template <typename Visit>
const char* WalkEmf(const uint8_t* d, const EmfLayout& L, Visit&& visit) {
    std::size_t at = L.records;
    while (at + 8 <= L.end) {
        const uint32_t type = Le32(d + at), size = Le32(d + at + 4);
        // The minimum of eight bytes covers the type and size fields and also makes every step
        // move forward; a size of 0 would loop for ever.
        if (size < 8 || size % 4 != 0) return "record size under eight bytes or not whole words";
        if (size > L.end - at) return "record runs past the end";
        // Whatever follows the end record is not played.
        if (type == 14) return nullptr;  // EMR_EOF
        Record r{d + at, size};
        if (const char* why = visit(type, r)) return why;
        at += size;
    }
    // A file that runs out of records without an end record still counts as read.
    return nullptr;
}

}  // namespace

// `width` and `height` are written only on success. ReadEmf sizes its device from the same
// ParseEmf, so the size reported here is the one it draws at.
const char* ReadEmfHeader(const uint8_t* data, std::size_t size, uint32_t& width,
                          uint32_t& height) {
    EmfLayout L;
    if (const char* why = ParseEmf(data, size, L)) return why;
    width = L.width;
    height = L.height;
    return nullptr;
}

Status ReadEmf(const uint8_t* data, std::size_t size, Picture& picture) {
    EmfLayout L;
    if (const char* why = ParseEmf(data, size, L)) return Fail(why);
    // The mapping, the resolution and the size of the object table are all set before the walk,
    // because the first record may already draw or create an object.
    gdi::Device dc(static_cast<int>(L.width), static_cast<int>(L.height), true);
    if (Status s = dc.Begin(); !s) return s;
    // Logical units start as reference device pixels; the frame, in 0.01 mm
    // of that device, is what the picture shows.
    const double frameLeftPx = L.frameLeft / 100 * L.pxPerMmX;
    const double frameTopPx = L.frameTop / 100 * L.pxPerMmY;
    // Stretches the frame's extent in device pixels over the rounded picture width. For a frame
    // 10160 wide starting at 1270, on a device of 3840 pixels over 508 mm, the frame is 768 device
    // pixels and the picture 384, so `sx` is 0.5. The left edge at 96 gives an offset of -48,
    // which puts device pixel 96 at 0 and 864 at 384.
    const double sx = L.width / (L.frameW / 100 * L.pxPerMmX);
    const double sy = L.height / (L.frameH / 100 * L.pxPerMmY);
    dc.SetDeviceToPicture(sx, sy, -frameLeftPx * sx, -frameTopPx * sy);
    dc.SetDeviceResolution(L.pxPerMmX, L.pxPerMmY);
    dc.SetObjectTableSize(L.handles);
    MetafileClock clock;
    const char* why = WalkEmf(data, L, [&](uint32_t type, Record& r) -> const char* {
        // The time is checked before each record, so this test cannot interrupt a record already
        // being played, only the ones after it.
        if (clock.Expired()) return "drawing takes longer than its time budget";
        return Play(dc, type, r);
    });
    if (why) return Fail(why);
    // `picture` is handed on only here, so a failure in the header or the records leaves it as the
    // caller passed it.
    return dc.Finish(picture);
}

// The header as the budget reads it: the first kilobyte of a file is enough.
bool EmfHeader(const ByteSource& source, PictureHeader& header) {
    // Only the width and height are filled in, and neither changes when the header does not parse.
    return ReadEmfHeader(source.head(), source.headSize(), header.width, header.height) == nullptr;
}

}  // namespace dorvane::imaging::codecs
