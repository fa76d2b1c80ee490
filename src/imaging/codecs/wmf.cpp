// Windows Metafile output: a placeable metafile whose one drawing record
// stretches a device-independent bitmap of the picture over the window.
// Logical units are pixels, and the placeable header's units per inch are the
// picture's resolution, so viewers show it at its physical size.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/codecs/bytes.h"
#include "imaging/codecs/codec.h"
#include "imaging/codecs/gdi.h"

namespace dorvane::imaging::codecs {

namespace {

using bytes::PutLe16;
using bytes::PutLe32;

Status Fail(const char* why) { return Status::Fail(std::string("WMF: ") + why); }

// The first four bytes of a placeable file: WriteWmf puts them there and ParseWmf looks for them.
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
// Function numbers of the records WriteWmf emits; the player below handles the same three by their
// hex values.
constexpr uint16_t kSetWindowOrg = 0x020B;
constexpr uint16_t kSetWindowExt = 0x020C;
constexpr uint16_t kStretchDib = 0x0F43;
constexpr uint32_t kSrcCopy = 0x00CC0020;
constexpr int kMaxCoordinate = 32767;  // coordinates are 16-bit signed

}  // namespace

// Works out every size before writing a byte, because the headers at the front state the length of
// the file and of its largest record. Output gathers in o and is flushed in portions once rows are
// being added.
Status WriteWmf(const Picture& picture, std::FILE* out) {
    const Bitmap& bm = picture.bitmap;
    if (bm.empty()) return Fail("nothing to write");
    const int w = bm.width(), h = bm.height();
    if (w > kMaxCoordinate || h > kMaxCoordinate) return Fail("picture too large for a metafile");

    std::vector<PaletteEntry> pal;
    unsigned bits = 24;
    if (bm.format() == PixelFormat::Bw1) {
        bits = 1;
        pal = bm.palette();
        // A one-bit bitmap has exactly two colours in the file, whatever length its palette has
        // here.
        pal.resize(2);
    } else if (bm.format() == PixelFormat::Pal8) {
        bits = 8;
        pal = bm.palette();
        if (pal.size() > 256) pal.resize(256);
        if (pal.empty()) pal.resize(1);
        // Finds the highest index the pixels use, so that the written palette covers them all.
        // With 16 colours and a pixel of value 200, needed becomes 201 and the palette grows to
        // that.
        std::size_t needed = 1;
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = bm.row(y);
            needed = std::max<std::size_t>(needed, *std::max_element(row, row + w) + 1u);
        }
        if (pal.size() < needed) pal.resize(needed);
    }
    // Bitmap rows are padded to a multiple of four bytes. Ten pixels at 24 bits are 240 bits, and
    // (240 + 31) / 32 * 4 gives 32 bytes; at one bit they take 4.
    const std::size_t stride = (static_cast<std::size_t>(w) * bits + 31) / 32 * 4;
    // A 40-byte info header, four bytes a colour, then the padded rows. Computed in 64 bits, since
    // it feeds the size check below.
    const uint64_t dibBytes = 40 + 4 * pal.size() + stride * static_cast<uint64_t>(h);
    // Metafile sizes count 16-bit words. Here: size and function 3, raster operation 2, colour
    // usage 1, source and destination 8, then the bitmap rounded up to whole words.
    const uint64_t recordWords = 3 + 2 + 1 + 8 + (dibBytes + 1) / 2;
    // Header 9, window origin 5, window extent 5, the bitmap record and the 3-word end record. The
    // 22-byte placeable header is not counted, so adding or removing a record means changing this
    // sum.
    const uint64_t fileWords = 9 + 5 + 5 + recordWords + 3;
    if (fileWords > UINT32_MAX) return Fail("picture too large for a metafile");

    std::vector<uint8_t> o;
    o.reserve(22 + 2 * static_cast<std::size_t>(fileWords));
    // Placeable header: key, handle, bounding box, units per inch, reserved, checksum.
    const double dpi = bm.dpiX > 0 && bm.dpiX < 65536 ? bm.dpiX : 96;
    PutLe32(o, kPlaceableKey);
    PutLe16(o, 0);
    PutLe16(o, 0);
    PutLe16(o, 0);
    PutLe16(o, static_cast<uint32_t>(w));
    PutLe16(o, static_cast<uint32_t>(h));
    // A resolution under one half rounds to 0, which ParseWmf refuses as zero units per inch; the
    // clamp makes it 1.
    PutLe16(o, static_cast<uint32_t>(std::clamp<long>(std::lround(dpi), 1, 65535)));
    PutLe32(o, 0);
    uint16_t checksum = 0;
    // XOR of the ten words written so far, bytes 0 to 19. It has to run while o holds just these
    // fields, before the checksum itself is appended.
    for (int i = 0; i < 10; ++i) checksum ^= static_cast<uint16_t>(o[2 * i] | o[2 * i + 1] << 8);
    PutLe16(o, checksum);

    // Metafile header: memory metafile, 9 words, Windows 3.0.
    PutLe16(o, 1);
    PutLe16(o, 9);
    PutLe16(o, 0x0300);
    PutLe32(o, static_cast<uint32_t>(fileWords));
    PutLe16(o, 0);  // no objects
    // The largest record in the file, which is the bitmap record: the others have 3 or 5 words.
    PutLe32(o, static_cast<uint32_t>(recordWords));
    PutLe16(o, 0);

    // Five words: two for the size, one for the function and two for the parameters.
    PutLe32(o, 5);
    PutLe16(o, kSetWindowOrg);
    PutLe16(o, 0);  // y, then x
    PutLe16(o, 0);
    PutLe32(o, 5);
    PutLe16(o, kSetWindowExt);
    PutLe16(o, static_cast<uint32_t>(h));  // height, then width
    PutLe16(o, static_cast<uint32_t>(w));

    // The length in words of this whole record, including the bitmap appended after its fixed
    // fields; it must agree with the bytes that follow, or a reader looks for the end record in
    // the wrong place.
    PutLe32(o, static_cast<uint32_t>(recordWords));
    PutLe16(o, kStretchDib);
    PutLe32(o, kSrcCopy);
    PutLe16(o, 0);  // colours are RGB values
    // Source height, width, y, x; then destination height, width, y, x.
    PutLe16(o, static_cast<uint32_t>(h));
    PutLe16(o, static_cast<uint32_t>(w));
    PutLe16(o, 0);
    PutLe16(o, 0);
    PutLe16(o, static_cast<uint32_t>(h));
    PutLe16(o, static_cast<uint32_t>(w));
    PutLe16(o, 0);
    PutLe16(o, 0);

    // The bitmap: info header, colours, rows bottom-up.
    const auto ppm = [](double d) {
        return d > 0 && d < 1e6 ? static_cast<uint32_t>(std::lround(d / 0.0254)) : 0u;
    };
    PutLe32(o, 40);
    PutLe32(o, static_cast<uint32_t>(w));
    // A positive height declares the rows bottom-up, which is why the row loop below counts down
    // from h - 1.
    PutLe32(o, static_cast<uint32_t>(h));
    PutLe16(o, 1);
    PutLe16(o, bits);
    PutLe32(o, 0);
    PutLe32(o, static_cast<uint32_t>(stride * static_cast<std::size_t>(h)));
    PutLe32(o, ppm(bm.dpiX));
    // A bitmap with only a horizontal resolution uses it for both directions.
    PutLe32(o, ppm(bm.dpiY > 0 ? bm.dpiY : bm.dpiX));
    PutLe32(o, static_cast<uint32_t>(pal.size()));
    PutLe32(o, 0);
    // Colour table entries are stored blue, green, red and a zero byte.
    for (const PaletteEntry& e : pal) {
        o.push_back(e.b);
        o.push_back(e.g);
        o.push_back(e.r);
        o.push_back(0);
    }
    std::vector<uint8_t> line(stride);
    for (int y = h - 1; y >= 0; --y) {
        std::fill(line.begin(), line.end(), 0);
        const uint8_t* s = bm.row(y);
        if (bits == 1) {
            const std::size_t full = static_cast<std::size_t>(w) / 8;
            std::memcpy(line.data(), s, full);
            // The last byte is partly used when the width is not a multiple of 8, and its spare
            // bits are cleared. For a width of 11, 0xFF00 >> 3 leaves 0xE0 in the low byte and
            // keeps the top three bits.
            if (w % 8) line[full] = s[full] & static_cast<uint8_t>(0xFF00 >> (w % 8));
        } else {
            std::memcpy(line.data(), s, static_cast<std::size_t>(w) * (bits / 8));
        }
        o.insert(o.end(), line.begin(), line.end());
        // Rows leave in portions of a little over 1 MiB, the first of which also carries the
        // headers. What remains after the last row goes out with the end record.
        if (o.size() > (1u << 20)) {
            if (!bytes::WriteAll(out, o)) return Fail("write error");
            o.clear();
        }
    }
    if (dibBytes & 1) o.push_back(0);
    PutLe32(o, 3);  // end of file
    PutLe16(o, 0);
    if (!bytes::WriteAll(out, o)) return Fail("write error");
    return Status::Ok();
}

}  // namespace dorvane::imaging::codecs

// ---- reading ---------------------------------------------------------------
//
// A strict record player: every count and size is checked against the bytes
// of its record before use, records are walked by their own sizes, and
// anything the drawing cannot use is skipped by its size.

namespace dorvane::imaging::codecs {

namespace {

using bytes::Le16;
using bytes::Le32;

constexpr uint32_t kMaxSide = 32767;  // Cairo's largest image surface

// The words of one record's parameters; a read past them marks the record bad.
struct Words {
    // The parameters start after the record's six-byte size and function. The pointer borrows from
    // the file buffer, so a Words must not outlive it.
    const uint8_t* p;
    std::size_t n;  // bytes
    // Once false it stays false, so a caller can read several words and test once at the end.
    bool ok = true;
    // Index i counts 16-bit words from the first parameter. A read past the end gives 0 instead of
    // touching memory outside the record.
    int16_t S(std::size_t i) {
        if (2 * i + 2 > n) return ok = false, 0;
        return static_cast<int16_t>(Le16(p + 2 * i));
    }
    uint16_t U(std::size_t i) { return static_cast<uint16_t>(S(i)); }
    // Also indexed in 16-bit words, not in double words: D(3) takes words 3 and 4.
    uint32_t D(std::size_t i) {
        if (2 * i + 4 > n) return ok = false, 0;
        return Le32(p + 2 * i);
    }
};

// What ParseWmf learns from the headers and both readers use. Offsets are from the start of the
// file, with a placeable header included when there is one.
struct WmfLayout {
    std::size_t records = 0;  // offset of the first record
    std::size_t end = 0;      // end of the records
    // The number of object slots the header declares; ReadWmf sizes the device's table with it.
    uint16_t objects = 0;
    bool placeable = false;
    // Right may be less than left, or bottom less than top, in a mirrored picture. Width and
    // height are the unsigned pixel size derived from it.
    double left = 0, top = 0, right = 0, bottom = 0;  // logical frame mapped onto the picture
    uint32_t width = 0, height = 0;
};

// Walks the records from `layout.records`: `visit(function, words)` for each
// until EOF or the end; a record whose size is under three words or runs past
// the end stops the walk with its reason.
template <typename Visit>
const char* WalkRecords(const uint8_t* data, const WmfLayout& layout, Visit&& visit) {
    std::size_t at = layout.records;
    while (at + 6 <= layout.end) {
        const uint32_t words = Le32(data + at);
        const uint16_t function = Le16(data + at + 4);
        if (words < 3) return "record of under three words";
        // Divides the remaining bytes instead of doubling the word count, so a huge count cannot
        // overflow where size_t is narrow. It also keeps the step at the end of the loop within
        // the limit.
        if (words > (layout.end - at) / 2) return "record runs past the end";
        if (function == 0) return nullptr;  // META_EOF
        // The count includes the three header words, hence the six bytes taken off; a record of
        // exactly three words has n = 0.
        Words w{data + at + 6, 2 * std::size_t{words} - 6};
        // The visitor can end the walk early with a string of its own, which ParseWmf uses to stop
        // at the first extent and ReadWmf to pass on drawing errors.
        if (const char* why = visit(function, w)) return why;
        at += 2 * std::size_t{words};
    }
    return nullptr;
}

// Validates the headers and settles the picture's size and logical frame without drawing. Returns
// null on success, otherwise a reason. L is filled as it goes, so it means nothing after a
// failure.
const char* ParseWmf(const uint8_t* data, std::size_t size, WmfLayout& L) {
    std::size_t off = 0;
    if (size >= 22 && Le32(data) == kPlaceableKey) {
        L.placeable = true;
        L.left = static_cast<int16_t>(Le16(data + 6));
        L.top = static_cast<int16_t>(Le16(data + 8));
        L.right = static_cast<int16_t>(Le16(data + 10));
        L.bottom = static_cast<int16_t>(Le16(data + 12));
        const uint16_t inch = Le16(data + 14);
        if (inch == 0) return "zero units per inch";
        // Units to pixels at 96 an inch: a box 2880 units wide at 1440 units an inch gives 192
        // pixels. The absolute value accepts a box with swapped edges.
        const double w = std::fabs(L.right - L.left) * 96.0 / inch;
        const double h = std::fabs(L.bottom - L.top) * 96.0 / inch;
        // Checked on the doubles, before they are rounded and converted to integers.
        if (w > kMaxSide || h > kMaxSide) return "picture too large";
        L.width = static_cast<uint32_t>(std::lround(w));
        L.height = static_cast<uint32_t>(std::lround(h));
        off = 22;
    }
    // The subtraction cannot wrap, because off is 22 only when the file has at least 22 bytes and
    // is 0 otherwise.
    if (size - off < 18) return "header cut short";
    const uint8_t* h = data + off;
    const uint16_t type = Le16(h), headerWords = Le16(h + 2), version = Le16(h + 4);
    const uint32_t sizeWords = Le32(h + 6), maxRecord = Le32(h + 12);
    if (type != 1 && type != 2) return "not a metafile header";
    if (headerWords != 9) return "header size is not nine words";
    if (version != 0x0100 && version != 0x0300) return "unknown metafile version";
    if (sizeWords < 9) return "file size smaller than its header";
    if (maxRecord < 3 || maxRecord > sizeWords) return "largest record does not fit the file";
    L.objects = Le16(h + 10);
    L.records = off + 18;
    // The declared size counts from the standard header, not from the placeable one. The smaller
    // of it and the real length wins, so a truncated file is walked only as far as its bytes go,
    // and bytes after the declared end are ignored.
    L.end = off + std::min<uint64_t>(2ull * sizeWords, size - off);

    if (!L.placeable) {
        // Without a placeable header the window extent is the picture, one
        // logical unit a pixel.
        bool haveExt = false;
        double orgX = 0, orgY = 0, extX = 0, extY = 0;
        // A marker told apart by its address, not its text: it lets the walk stop at the first
        // extent without being taken for an error.
        static const char kFound[] = "found";
        const char* why = WalkRecords(data, L, [&](uint16_t f, Words& w) -> const char* {
            // Both records store y before x. An origin counts only when it comes ahead of the
            // extent, since the walk stops there.
            if (f == 0x020B) orgY = w.S(0), orgX = w.S(1);
            if (f == 0x020C) extY = w.S(0), extX = w.S(1), haveExt = w.ok;
            return haveExt ? kFound : nullptr;
        });
        if (why && why != kFound) return why;
        if (!haveExt || extX == 0 || extY == 0) return "no window extent to size the picture";
        // The sign of the extent stays in the frame while the pixel size loses it. An extent of
        // -200 from origin 200 gives left 200, right 0 and a width of 200.
        L.left = orgX, L.top = orgY, L.right = orgX + extX, L.bottom = orgY + extY;
        L.width = static_cast<uint32_t>(std::fabs(extX));
        L.height = static_cast<uint32_t>(std::fabs(extY));
    }
    if (L.width == 0 || L.height == 0) return "empty picture";
    // Covers both ways of finding the size. A window extent of -32768, for one, has the absolute
    // value 32768 and is refused here.
    if (L.width > kMaxSide || L.height > kMaxSide || uint64_t{L.width} * L.height > kMaxPixels)
        return "picture too large";
    return nullptr;
}

Status WmfFail(const char* why) { return Status::Fail(std::string("WMF: ") + why); }

// Reads the metafile's packed font: five words, of which the fourth, at index 3, is skipped, then
// single-byte fields and the face name. A record too short for the words clears w.ok, which the
// caller tests.
gdi::FontSpec FontOf(Words& w) {
    gdi::FontSpec f;
    f.height = w.S(0);
    f.width = w.S(1);
    f.escapement = w.S(2);
    f.weight = w.S(4);
    // The byte fields and the start of the name are read through the raw pointer, which has no
    // range check of its own. A shorter record keeps the defaults of FontSpec for them.
    if (w.n >= 18) {
        f.italic = w.p[10] != 0;
        f.underline = w.p[11] != 0;
        f.strikeOut = w.p[12] != 0;
        f.charset = w.p[13];
        const uint8_t* name = w.p + 18;
        // The name may fill all 32 bytes without a terminator or be cut off by the record's end,
        // so both limits apply while its length is measured.
        const std::size_t most = std::min<std::size_t>(32, w.n - 18);
        std::size_t len = 0;
        while (len < most && name[len] != 0) ++len;
        f.face = gdi::AnsiToUtf8(name, len);
    }
    return f;
}

// Draws one record; unknown and unusable records are skipped.
const char* Play(gdi::Device& dc, uint16_t f, Words& w) {
    using gdi::Point;
    using gdi::Rect;
    // The file lists the sides in the reverse of Rect's order, so the indices count down. The
    // parameter i is the word where the four begin.
    const auto rectAt = [&](std::size_t i) {  // bottom, right, top, left
        return Rect{static_cast<double>(w.S(i + 3)), static_cast<double>(w.S(i + 2)),
                    static_cast<double>(w.S(i + 1)), static_cast<double>(w.S(i))};
    };
    switch (f) {
        case 0x0102:
            dc.SetBkMode(w.S(0));
            break;
        case 0x0103:
            dc.SetMapMode(w.S(0));
            break;
        case 0x0106:
            dc.SetPolyFillMode(w.S(0));
            break;
        case 0x012E:
            dc.SetTextAlign(w.U(0));
            break;
        case 0x0201:
            dc.SetBkColor(w.D(0));
            break;
        case 0x0209:
            dc.SetTextColor(w.D(0));
            break;
        case 0x020B:
            // Coordinate pairs are stored y first throughout these records, while the device takes
            // x first; that is the reason for the swapped indices here and below.
            dc.SetWindowOrg(w.S(1), w.S(0));
            break;
        case 0x020C:
            dc.SetWindowExt(w.S(1), w.S(0));
            break;
        case 0x020D:
            dc.SetViewportOrg(w.S(1), w.S(0));
            break;
        case 0x020E:
            dc.SetViewportExt(w.S(1), w.S(0));
            break;
        case 0x020F:
            dc.OffsetWindowOrg(w.S(1), w.S(0));
            break;
        case 0x0211:
            dc.OffsetViewportOrg(w.S(1), w.S(0));
            break;
        case 0x0410:
            // The four factors are stored last to first, so they too are read from the end.
            dc.ScaleWindowExt(w.S(3), w.S(2), w.S(1), w.S(0));
            break;
        case 0x0412:
            dc.ScaleViewportExt(w.S(3), w.S(2), w.S(1), w.S(0));
            break;
        case 0x001E:
            dc.SaveDC();
            break;
        case 0x0127:
            dc.RestoreDC(w.S(0));
            break;
        case 0x0213:
            dc.LineTo({static_cast<double>(w.S(1)), static_cast<double>(w.S(0))});
            break;
        case 0x0214:
            dc.MoveTo({static_cast<double>(w.S(1)), static_cast<double>(w.S(0))});
            break;
        case 0x0324:
        case 0x0325: {
            const std::size_t count = w.U(0);
            // Each point takes four bytes after the two-byte count. Checking this before the
            // vector is made keeps a false count from allocating memory; testing w.ok first keeps
            // n - 2 from wrapping.
            if (!w.ok || (w.n - 2) / 4 < count) return "polygon has more points than its record";
            std::vector<Point> pts(count);
            for (std::size_t i = 0; i < count; ++i)
                pts[i] = {static_cast<double>(w.S(1 + 2 * i)), static_cast<double>(w.S(2 + 2 * i))};
            if (f == 0x0324)
                dc.Polygon(pts);
            else
                dc.Polyline(pts);
            break;
        }
        case 0x0538: {
            const std::size_t polys = w.U(0);
            // The per-polygon counts have to fit before they are summed, and this also keeps the
            // subtraction in the next check from wrapping.
            if (!w.ok || (w.n - 2) / 2 < polys)
                return "poly-polygon has more counts than its record";
            std::size_t total = 0;
            for (std::size_t i = 0; i < polys; ++i) total += w.U(1 + i);
            // All points of all polygons must fit in what follows the counts. Two triangles need 2
            // + 4 + 24 = 30 bytes.
            if ((w.n - 2 - 2 * polys) / 4 < total)
                return "poly-polygon has more points than its record";
            std::vector<std::vector<Point>> all(polys);
            // The points follow the counts directly, and at runs on across polygons without being
            // reset. With two polygons the first point is at word 3.
            std::size_t at = 1 + polys;
            for (std::size_t i = 0; i < polys; ++i) {
                all[i].resize(w.U(1 + i));
                for (Point& p : all[i]) {
                    p = {static_cast<double>(w.S(at)), static_cast<double>(w.S(at + 1))};
                    at += 2;
                }
            }
            dc.PolyPolygon(all);
            break;
        }
        case 0x041B:
            dc.Rectangle(rectAt(0));
            break;
        case 0x0418:
            dc.Ellipse(rectAt(0));
            break;
        case 0x061C:
            // The corner size occupies words 0 and 1, so the rectangle starts at word 2.
            dc.RoundRect(rectAt(2), w.S(1), w.S(0));
            break;
        case 0x0817:
        case 0x0830:
        case 0x081A: {
            // Arc, chord and pie share one layout: end point, start point, then the box. The
            // device takes them in the opposite order.
            const Point end{static_cast<double>(w.S(1)), static_cast<double>(w.S(0))};
            const Point start{static_cast<double>(w.S(3)), static_cast<double>(w.S(2))};
            const Rect box = rectAt(4);
            // The box must be complete before it is drawn; leaving the switch here still reports
            // the record as cut short at the bottom.
            if (!w.ok) break;
            dc.Arc(f == 0x0817   ? gdi::Device::ArcKind::Arc
                   : f == 0x0830 ? gdi::Device::ArcKind::Chord
                                 : gdi::Device::ArcKind::Pie,
                   box, start, end);
            break;
        }
        case 0x041F:
            dc.SetPixel({static_cast<double>(w.S(3)), static_cast<double>(w.S(2))}, w.D(0));
            break;
        case 0x061D: {
            // The record gives a size, the device wants edges, so the far corner is the origin
            // plus the size. Words 0 and 1 hold the raster operation.
            const double x = w.S(5), y = w.S(4), cx = w.S(3), cy = w.S(2);
            if (w.ok) dc.PatBlt({x, y, x + cx, y + cy}, w.D(0));
            break;
        }
        case 0x0415:
            dc.ExcludeClipRect(rectAt(0));
            break;
        case 0x0416:
            dc.IntersectClipRect(rectAt(0));
            break;
        case 0x012C:
            dc.ResetClip();
            break;  // regions are not kept: the whole picture again
        case 0x0521: {
            const std::size_t len = w.U(0);
            // Text is padded to an even byte count, and its position comes after the padding. Five
            // characters take 6 bytes, which puts y at word 4 and x at word 5, and the record
            // needs 12 bytes.
            const std::size_t padded = (len + 1) / 2 * 2;
            if (!w.ok || w.n < 2 + padded + 4) return "text runs past its record";
            const std::string text = gdi::AnsiToUtf8(w.p + 2, len);
            const std::size_t at = 1 + padded / 2;
            dc.TextOut({static_cast<double>(w.S(at + 1)), static_cast<double>(w.S(at))}, text, {},
                       0, nullptr);
            break;
        }
        case 0x0A32: {
            const double y = w.S(0), x = w.S(1);
            const std::size_t len = w.U(2);
            const uint16_t options = w.U(3);
            if (!w.ok) return "text record cut short";
            // The fixed fields are y, x, length and options, 8 bytes. The w.ok test above
            // guarantees they exist, so the n - at subtractions below do not wrap.
            std::size_t at = 8;  // bytes
            Rect rect;
            const bool haveRect = options & (gdi::kEtoOpaque | gdi::kEtoClipped);
            if (haveRect) {
                if (w.n < at + 8) return "text rectangle runs past its record";
                // This rectangle is stored left, top, right, bottom, unlike those rectAt reads. It
                // is present only when an option asks for it, and then moves the text 8 bytes on.
                rect = {static_cast<double>(w.S(4)), static_cast<double>(w.S(5)),
                        static_cast<double>(w.S(6)), static_cast<double>(w.S(7))};
                at += 8;
            }
            const std::size_t padded = (len + 1) / 2 * 2;
            // Only the characters themselves are required here, so a record that ends without the
            // pad byte is still accepted.
            if (w.n - at < len) return "text runs past its record";
            const std::string text = gdi::AnsiToUtf8(w.p + at, len);
            std::vector<double> dx;
            // Character spacing is optional: when the record has no room for one word per
            // character it is left empty and the text is still drawn. Five characters need 6 + 10
            // = 16 bytes from the start of the text.
            if (w.n - at >= padded + 2 * len && len > 0) {
                dx.resize(len);
                for (std::size_t i = 0; i < len; ++i)
                    dx[i] = static_cast<int16_t>(Le16(w.p + at + padded + 2 * i));
            }
            dc.TextOut({x, y}, text, dx, options, haveRect ? &rect : nullptr);
            break;
        }
        case 0x02FA: {
            gdi::PenSpec pen;
            pen.style = w.U(0);
            pen.width = w.S(1);
            // The pen width is stored as a point, whose second coordinate at word 2 is not used,
            // so the colour starts at word 3.
            pen.color = w.D(3);
            // Create records carry no object number, so -1 is passed in its place here and in the
            // cases below.
            if (w.ok) dc.CreatePen(-1, pen);
            break;
        }
        case 0x02FC: {
            gdi::BrushSpec brush;
            brush.style = w.U(0);
            brush.color = w.D(1);
            brush.hatch = w.U(3);
            if (!w.ok) return "brush record cut short";
            dc.CreateBrush(-1, std::move(brush));
            break;
        }
        case 0x0142: {
            gdi::BrushSpec brush;
            brush.style = 5;
            bool bottomUp = true, alpha = false;
            // Two words precede the bitmap, hence the offset of 4. The size test runs first, so n
            // - 4 cannot wrap.
            if (w.n < 4 || !gdi::Device::DecodeDib(w.p + 4, w.n - 4, nullptr, 0, brush.pattern,
                                                   bottomUp, alpha))
                brush.style = 1;  // a pattern that does not read paints nothing
            dc.CreateBrush(-1, std::move(brush));
            break;
        }
        case 0x02FB: {
            const gdi::FontSpec font = FontOf(w);
            // Tests the words FontOf read; a record missing only its byte fields or its name still
            // makes a font.
            if (!w.ok) return "font record cut short";
            dc.CreateFont(-1, font);
            break;
        }
        case 0x00F7: {
            const std::size_t count = w.U(1);
            if (!w.ok || (w.n - 4) / 4 < count) return "palette has more entries than its record";
            std::vector<uint32_t> entries(count);
            // Keeps the three colour bytes of each entry and drops the fourth. The count was
            // checked against the record above, so the direct reads stay inside it.
            for (std::size_t i = 0; i < count; ++i) entries[i] = Le32(w.p + 4 + 4 * i) & 0xFFFFFF;
            dc.CreatePalette(-1, std::move(entries));
            break;
        }
        case 0x01F9:
        case 0x06FF:
            // Metafile objects are numbered by the lowest free slot at creation. An object that is
            // not kept must therefore still take one, or later select and delete records would
            // name the wrong objects.
            dc.CreatePlaceholder(-1);
            break;
        case 0x012D:
        case 0x0234:
            dc.SelectObject(w.U(0));
            break;
        case 0x01F0:
            dc.DeleteObject(w.U(0));
            break;
        case 0x0F43:
        case 0x0B41:
        case 0x0940:
        case 0x0D33: {
            // The four bitmap records differ only in where their fields lie. Each branch fills the
            // same Blit and sets dib to the byte offset of the bitmap, with 0 meaning there is
            // none; the drawing code after them is shared.
            gdi::Blit b;
            std::size_t dib = 0;
            bool palIndices = false;
            if (f == 0x0F43) {  // StretchDIB
                b.rop = w.D(0);
                // A usage value of 1 means the bitmap's colour table holds indices into the
                // selected palette instead of colours.
                palIndices = w.U(2) == 1;
                b.srcH = w.S(3), b.srcW = w.S(4), b.srcY = w.S(5), b.srcX = w.S(6);
                b.destH = w.S(7), b.destW = w.S(8), b.destY = w.S(9), b.destX = w.S(10);
                dib = 22;
            } else if (f == 0x0B41) {  // DIBStretchBlt
                // Without a bitmap the record has exactly 11 parameter words, 22 bytes, one of
                // them an unused word after the source position. So k moves the destination fields
                // up by one.
                const bool withBitmap = w.n != 22;
                const std::size_t k = withBitmap ? 0 : 1;
                b.rop = w.D(0);
                b.srcH = w.S(2), b.srcW = w.S(3), b.srcY = w.S(4), b.srcX = w.S(5);
                b.destH = w.S(6 + k), b.destW = w.S(7 + k), b.destY = w.S(8 + k),
                b.destX = w.S(9 + k);
                dib = withBitmap ? 20 : 0;
            } else if (f == 0x0940) {  // DIBBitBlt
                // The same scheme with no separate source size: 9 words, 18 bytes, mean no bitmap.
                // The one size is used for source and destination alike, so nothing is stretched.
                const bool withBitmap = w.n != 18;
                const std::size_t k = withBitmap ? 0 : 1;
                b.rop = w.D(0);
                b.srcY = w.S(2), b.srcX = w.S(3);
                b.destH = b.srcH = w.S(4 + k), b.destW = b.srcW = w.S(5 + k);
                b.destY = w.S(6 + k), b.destX = w.S(7 + k);
                dib = withBitmap ? 16 : 0;
            } else {  // SetDIBitsToDevice
                palIndices = w.U(0) == 1;
                b.srcY = w.S(3), b.srcX = w.S(4);
                b.destH = b.srcH = w.S(5), b.destW = b.srcW = w.S(6);
                b.destY = w.S(7), b.destX = w.S(8);
                dib = 18;
            }
            // One test covers the reads of all four branches, before any of their values is used.
            if (!w.ok) return "bitmap record cut short";
            if (dib == 0) {
                // With no bitmap the operation can only combine the current brush with the
                // picture, so it becomes a pattern fill over the destination.
                dc.PatBlt({b.destX, b.destY, b.destX + b.destW, b.destY + b.destH}, b.rop);
                break;
            }
            // Keeps n - dib positive and the pointer inside the record for the call below.
            if (w.n <= dib) return "bitmap record without its bitmap";
            if (Status s = dc.DrawDib(b, w.p + dib, w.n - dib, nullptr, 0, palIndices); !s)
                return "bitmap does not read";
            break;
        }
        default:
            break;  // skipped by its size
    }
    // Several cases draw without testing w.ok first, with zeros for missing words. Returning the
    // reason here stops the walk, and ReadWmf then fails without delivering the picture.
    return w.ok ? nullptr : "record cut short";
}

}  // namespace

// Runs the same parser as ReadWmf, so both agree on the size and on which headers are refused.
// Width and height are left untouched on failure.
const char* ReadWmfHeader(const uint8_t* data, std::size_t size, uint32_t& width,
                          uint32_t& height) {
    WmfLayout L;
    if (const char* why = ParseWmf(data, size, L)) return why;
    width = L.width;
    height = L.height;
    return nullptr;
}

// Parses the headers, prepares a device of the resulting size and plays the records on it in file
// order. The picture is handed over by Finish alone, so an error in a record yields no partial
// drawing.
Status ReadWmf(const uint8_t* data, std::size_t size, Picture& picture) {
    WmfLayout L;
    if (const char* why = ParseWmf(data, size, L)) return WmfFail(why);
    gdi::Device dc(static_cast<int>(L.width), static_cast<int>(L.height), false);
    if (Status s = dc.Begin(); !s) return s;
    // Has to precede the walk, since create, select and delete records work on the object table.
    dc.SetObjectTableSize(L.objects);
    dc.SetWindowOrg(L.left, L.top);
    // The differences keep their sign, so a mirrored frame gives a negative extent. These are
    // starting values; window records in the file replace them as they are played.
    dc.SetWindowExt(L.right - L.left, L.bottom - L.top);
    MetafileClock clock;
    const char* why = WalkRecords(data, L, [&](uint16_t f, Words& w) -> const char* {
        // The time is tested before each record, so a single slow record runs to its end and the
        // limit takes effect at the next one.
        if (clock.Expired()) return "drawing takes longer than its time budget";
        return Play(dc, f, w);
    });
    if (why) return WmfFail(why);
    return dc.Finish(picture);
}

// The header as the budget reads it: the first kilobyte of a file is enough.
bool WmfHeader(const ByteSource& source, PictureHeader& header) {
    return ReadWmfHeader(source.head(), source.headSize(), header.width, header.height) == nullptr;
}

}  // namespace dorvane::imaging::codecs
