/*
 * Changes a picture's canvas without scaling: each axis is cut or extended on its own, and new
 * area becomes black. AxisSpan reduces an axis to the run of source pixels that survives and the
 * place it lands, and the same two runs then serve the whole picture. In each row the fill comes
 * before the copy, so kept pixels overwrite it. The result grows in a separate bitmap that
 * replaces the picture last, so an early failure leaves the picture as it was.
 */
#include <cstring>
#include <exception>
#include <string>

#include "picture/picture.h"

namespace dorvane::picture {

namespace {

// One direction of the canvas change: `count` source positions from
// `srcStart` land at `dstStart`.
struct Span {
    int srcStart = 0;
    int dstStart = 0;
    // The smaller of the old and new size, so the run fits both bitmaps.
    int count = 0;
};

// The alignment reaches the canvas change as one byte: 1 centre, 2 right
// (bottom), anything else left (top).
Span AxisSpan(int oldSize, int newSize, int32_t align) {
    // Only the low byte counts, so 257 centres just as 1 does.
    const uint8_t code = static_cast<uint8_t>(align);
    const int diff = oldSize > newSize ? oldSize - newSize : newSize - oldSize;
    // Cutting 101 pixels to 50, centred, gives diff 51 and offset 25: source pixels 25 to 74 are
    // kept. When extending, the same offset is the margin before the picture instead.
    const int offset = code == 1 ? diff / 2 : code == 2 ? diff : 0;
    if (newSize < oldSize) return {offset, 0, newSize};
    return {0, offset, oldSize};
}

// The palette index new area is filled with: black. A palette without black
// gets it as a new entry; false when there is no room (the caller then works
// in 24 bits).
bool BlackIndex(imaging::Bitmap& b, uint8_t& index) {
    auto& pal = b.palette();
    for (std::size_t i = 0; i < pal.size(); ++i) {
        if (pal[i] == imaging::PaletteEntry{0, 0, 0}) {
            index = static_cast<uint8_t>(i);
            return true;
        }
    }
    const std::size_t limit = b.format() == imaging::PixelFormat::Bw1 ? 2 : 256;
    if (pal.size() >= limit) return false;
    // Taken before the push, so it is the new entry's place; the size is below 256 here and fits
    // the byte.
    index = static_cast<uint8_t>(pal.size());
    pal.push_back({0, 0, 0});
    return true;
}

void FillRow(uint8_t* row, imaging::PixelFormat format, int width, uint8_t index) {
    switch (format) {
        case imaging::PixelFormat::Bgr24:
            std::memset(row, 0, 3 * static_cast<std::size_t>(width));
            break;
        case imaging::PixelFormat::Pal8:
            std::memset(row, index, width);
            break;
        case imaging::PixelFormat::Bw1:
            // The width is rounded up to whole bytes, so 10 pixels fill 2 bytes, spare bits
            // included.
            std::memset(row, index ? 0xFF : 0x00, (static_cast<std::size_t>(width) + 7) / 8);
            break;
    }
}

void CopyPixels(const uint8_t* src, uint8_t* dst, imaging::PixelFormat format, const Span& h) {
    switch (format) {
        case imaging::PixelFormat::Bgr24:
            std::memcpy(dst + 3 * static_cast<std::size_t>(h.dstStart),
                        src + 3 * static_cast<std::size_t>(h.srcStart),
                        3 * static_cast<std::size_t>(h.count));
            break;
        case imaging::PixelFormat::Pal8:
            std::memcpy(dst + h.dstStart, src + h.srcStart, h.count);
            break;
        case imaging::PixelFormat::Bw1:
            // Source and target may start at different bits of a byte, so this goes pixel by
            // pixel. The leftmost pixel is the top bit: pixel 10 is byte 1, mask 0x20. Zeros are
            // written as well as ones, because the fill may have set the bits before.
            for (int i = 0; i < h.count; ++i) {
                const int sx = h.srcStart + i, dx = h.dstStart + i;
                const uint8_t mask = static_cast<uint8_t>(0x80u >> (dx & 7));
                if ((src[sx >> 3] >> (7 - (sx & 7))) & 1u)
                    dst[dx >> 3] |= mask;
                else
                    dst[dx >> 3] &= static_cast<uint8_t>(~mask);
            }
            break;
    }
}

}  // namespace

// Filled by position: the order must follow the fields of CutOptions, and a swapped pair would
// still compile.
CutOptions CutOptionsOf(const settings::Settings& s) {
    return {s.RsWidth, s.RsHeight, s.RsAlign, s.RsValign};
}

imaging::Status CutPicture(imaging::Bitmap& picture, const CutOptions& options) {
    using imaging::Status;
    const int32_t width = options.width, height = options.height;
    int32_t align = options.align, valign = options.valign;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width < 2 || height < 2)
        return Status::Fail("the cut size " + size + " has a side below 2");
    if (align >= -3 && align <= -1) align = 0;
    if (valign >= -3 && valign <= -1) valign = 0;
    if (width == picture.width() && height == picture.height()) return Status::Ok();
    if (picture.empty()) return Status::Fail("there is no picture to cut");
    try {
        const Span h = AxisSpan(picture.width(), width, align);
        const Span v = AxisSpan(picture.height(), height, valign);
        // Black is needed only if some side grows; a pure cut leaves the palette alone.
        const bool extends = width > picture.width() || height > picture.height();

        imaging::Bitmap result;
        if (!result.Allocate(width, height, picture.format()))
            return Status::Fail("no memory for the cut canvas " + size);
        uint8_t black = 0;
        if (picture.format() != imaging::PixelFormat::Bgr24) {
            result.palette() = picture.palette();
            if (extends && !BlackIndex(result, black)) {
                // No room for black in the palette: the canvas becomes 24-bit.
                imaging::Bitmap colour;
                if (!picture.CloneTo(colour) || !imaging::ConvertToBgr24(colour))
                    return Status::Fail("no memory for a 24-bit copy to cut");
                // The copy is already 24-bit, so the nested call skips the palette branch and
                // cannot recurse again. The picture is replaced only once that call has succeeded.
                Status cut = CutPicture(colour, {width, height, align, valign});
                if (!cut) return cut;
                picture = std::move(colour);
                return Status::Ok();
            }
        }
        // Starts opaque at 255, which is what new area keeps; the row loop overwrites the rest.
        if (picture.hasAlpha() && !result.AllocateAlpha(255))
            return Status::Fail("no memory for the cut canvas " + size);

        for (int y = 0; y < height; ++y) {
            uint8_t* d = result.row(y);
            // Meaningful only when the row is inside. Extending 60 rows to 100, centred, puts
            // dstStart at 20, so row 20 reads source row 0; cutting 100 to 60 makes row 0 read
            // source row 20.
            const int sy = y - v.dstStart + v.srcStart;
            const bool inside = y >= v.dstStart && y < v.dstStart + v.count;
            // A row that the copy covers from edge to edge needs no fill.
            if (!inside || h.count < width) FillRow(d, picture.format(), width, black);
            if (inside) CopyPixels(picture.row(sy), d, picture.format(), h);
            if (inside && picture.hasAlpha())
                std::memcpy(result.alphaRow(y) + h.dstStart, picture.alphaRow(sy) + h.srcStart,
                            h.count);
        }
        result.dpiX = picture.dpiX;
        result.dpiY = picture.dpiY;
        picture = std::move(result);
        return Status::Ok();
    } catch (const std::exception& e) {
        return Status::Fail(std::string("the cut failed: ") + e.what());
    } catch (...) {
        return Status::Fail("the cut failed");
    }
}

}  // namespace dorvane::picture
