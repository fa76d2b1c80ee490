// The EXIF orientation: finding and rewriting the one tag, and turning the
// pixels upright.
//
// libexif would read the tag, but writing through it serialises the whole
// block anew (offsets, maker notes, padding), and the block must pass through
// unchanged but for the orientation's two bytes. So the tag's place is found
// here: IFD0 of the TIFF structure, which is all that is needed.
#include <algorithm>
#include <cstring>

#include "imaging/codecs/bytes.h"
#include "imaging/photo.h"

namespace dorvane::imaging {

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;

using ByteOrder = codecs::bytes::Ordered;

// Offset of the Orientation value (two bytes) in the block, or -1.
long OrientationValueOffset(const std::vector<uint8_t>& exif, ByteOrder& order) {
    const std::size_t n = exif.size();
    if (n < 8) return -1;
    const uint8_t* d = exif.data();
    if (d[0] == 'I' && d[1] == 'I')
        order.little = true;
    else if (d[0] == 'M' && d[1] == 'M')
        order.little = false;
    else
        return -1;
    if (order.U16(d + 2) != 42) return -1;
    const uint32_t ifd = order.U32(d + 4);
    if (ifd < 8 || ifd > n - 2) return -1;
    const uint16_t entries = order.U16(d + ifd);
    if (static_cast<uint64_t>(ifd) + 2 + uint64_t{entries} * 12 > n) return -1;
    for (uint16_t i = 0; i < entries; ++i) {
        const uint8_t* e = d + ifd + 2 + std::size_t{i} * 12;
        if (order.U16(e) != kOrientationTag) continue;
        if (order.U16(e + 2) != kTypeShort || order.U32(e + 4) != 1) return -1;
        return static_cast<long>(ifd + 2 + std::size_t{i} * 12 + 8);
    }
    return -1;
}

// Where the pixel at (x, y) of the upright picture comes from in the stored
// one (W x H): one row of the table per orientation.
struct Mapping {
    bool transpose;  // quarter turns: the upright picture is H x W
    bool flipX;      // upright x runs against the source axis it reads
    bool flipY;
};

Mapping MappingFor(int orientation) {
    switch (orientation) {
        case 2:
            return {false, true, false};
        case 3:
            return {false, true, true};
        case 4:
            return {false, false, true};
        case 5:
            return {true, false, false};
        case 6:
            return {true, false, true};
        case 7:
            return {true, true, true};
        case 8:
            return {true, true, false};
        default:
            return {false, false, false};
    }
}

// Turns a plane of `bpp`-byte pixels. Quarter turns go through square tiles
// so that both the reads and the writes stay within a few cache lines. The
// pixel size is a template argument so that each pixel copy is a few moves.
template <int bpp>
void TurnPlane(const uint8_t* src, std::size_t srcStride, int w, int h, uint8_t* dst,
               std::size_t dstStride, Mapping m) {
    if (!m.transpose) {
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = src + srcStride * static_cast<std::size_t>(m.flipY ? h - 1 - y : y);
            uint8_t* d = dst + dstStride * static_cast<std::size_t>(y);
            if (!m.flipX) {
                std::memcpy(d, s, static_cast<std::size_t>(w) * bpp);
                continue;
            }
            const uint8_t* from = s + static_cast<std::size_t>(w - 1) * bpp;
            for (int x = 0; x < w; ++x, from -= bpp, d += bpp) std::memcpy(d, from, bpp);
        }
        return;
    }
    // The upright picture is h wide and w high: its (x, y) reads the source
    // column y (or w-1-y) of the source row x (or h-1-x).
    constexpr int kTile = 64;
    const int ow = h, oh = w;
    for (int ty = 0; ty < oh; ty += kTile) {
        const int ey = std::min(oh, ty + kTile);
        for (int tx = 0; tx < ow; tx += kTile) {
            const int ex = std::min(ow, tx + kTile);
            for (int y = ty; y < ey; ++y) {
                const int sx = m.flipX ? w - 1 - y : y;
                const std::ptrdiff_t step = m.flipY ? -static_cast<std::ptrdiff_t>(srcStride)
                                                    : static_cast<std::ptrdiff_t>(srcStride);
                const uint8_t* s = src +
                                   srcStride * static_cast<std::size_t>(m.flipY ? h - 1 - tx : tx) +
                                   static_cast<std::size_t>(sx) * bpp;
                uint8_t* d = dst + dstStride * static_cast<std::size_t>(y) +
                             static_cast<std::size_t>(tx) * bpp;
                for (int x = tx; x < ex; ++x, s += step, d += bpp) std::memcpy(d, s, bpp);
            }
        }
    }
}

}  // namespace

int ExifOrientation(const std::vector<uint8_t>& exif) {
    ByteOrder order;
    const long at = OrientationValueOffset(exif, order);
    if (at < 0) return 0;
    const uint16_t value = order.U16(exif.data() + at);
    return value >= 1 && value <= 8 ? value : 0;
}

bool SetExifOrientation(std::vector<uint8_t>& exif, int orientation) {
    ByteOrder order;
    const long at = OrientationValueOffset(exif, order);
    if (at < 0 || orientation < 1 || orientation > 8) return false;
    const auto v = static_cast<uint16_t>(orientation);
    exif[at] = static_cast<uint8_t>(order.little ? v & 0xFF : v >> 8);
    exif[at + 1] = static_cast<uint8_t>(order.little ? v >> 8 : v & 0xFF);
    return true;
}

bool ApplyOrientation(Bitmap& bitmap, int orientation) {
    if (orientation < 2 || orientation > 8 || bitmap.empty()) return true;
    const Mapping m = MappingFor(orientation);
    const int w = bitmap.width(), h = bitmap.height();
    const int ow = m.transpose ? h : w, oh = m.transpose ? w : h;

    // Bilevel rows are unpacked to one byte a pixel, turned, and packed again.
    Bitmap bytes;
    const Bitmap* source = &bitmap;
    if (bitmap.format() == PixelFormat::Bw1) {
        if (!bytes.Allocate(w, h, PixelFormat::Pal8)) return false;
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = bitmap.row(y);
            uint8_t* d = bytes.row(y);
            for (int x = 0; x < w; ++x) d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
        }
        source = &bytes;
    }
    const PixelFormat work = source->format();
    Bitmap out;
    if (!out.Allocate(ow, oh, work)) return false;
    const int bpp = work == PixelFormat::Bgr24 ? 3 : 1;
    if (bpp == 3)
        TurnPlane<3>(source->row(0), source->stride(), w, h, out.row(0), out.stride(), m);
    else
        TurnPlane<1>(source->row(0), source->stride(), w, h, out.row(0), out.stride(), m);
    if (bitmap.hasAlpha()) {
        if (!out.AllocateAlpha()) return false;
        TurnPlane<1>(bitmap.alphaRow(0), static_cast<std::size_t>(w), w, h, out.alphaRow(0),
                     static_cast<std::size_t>(ow), m);
    }

    Bitmap result;
    if (bitmap.format() == PixelFormat::Bw1) {
        if (!result.Allocate(ow, oh, PixelFormat::Bw1)) return false;
        for (int y = 0; y < oh; ++y) {
            const uint8_t* s = out.row(y);
            uint8_t* d = result.row(y);
            std::fill(d, d + result.stride(), 0);
            for (int x = 0; x < ow; ++x)
                if (s[x]) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
        if (out.hasAlpha()) {
            if (!result.AllocateAlpha()) return false;
            std::copy(out.alphaRow(0), out.alphaRow(0) + static_cast<std::size_t>(ow) * oh,
                      result.alphaRow(0));
        }
    } else {
        result = std::move(out);
    }
    result.palette() = bitmap.palette();
    result.dpiX = m.transpose ? bitmap.dpiY : bitmap.dpiX;
    result.dpiY = m.transpose ? bitmap.dpiX : bitmap.dpiY;
    bitmap = std::move(result);
    return true;
}

}  // namespace dorvane::imaging
