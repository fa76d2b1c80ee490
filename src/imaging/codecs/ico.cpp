// Windows icons and cursors: a directory of pictures, each a headerless
// device-independent bitmap (colour rows, then a 1-bit transparency mask) or
// a whole PNG file. The largest, then deepest, entry is decoded. Every
// entry's place is checked against the file: a directory that points outside
// it marks the file as damaged.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/codecs/bytes.h"
#include "imaging/codecs/codec.h"

namespace dorvane::imaging::codecs {

namespace {

using bytes::Be32;
using bytes::Le16;
using bytes::Le32;

Status Fail(const char* why) { return Status::Fail(std::string("ICO: ") + why); }

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct Entry {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    bool png = false;
    uint64_t area = 0;
    unsigned depth = 0;
};

// The bytes a bitmap entry takes by its own header (header, colour masks,
// palette, colour rows and transparency mask), or 0 when the header tells
// nothing usable. Some writers count fewer bytes for an entry in the
// directory (the colour rows without the mask, or the header alone); other
// readers take the bitmap's own length, and so does this one, within the file.
uint64_t DibBytes(const uint8_t* d, std::size_t n) {
    if (n < 40) return 0;
    const uint32_t headerSize = Le32(d);
    const int32_t w = static_cast<int32_t>(Le32(d + 4));
    const int32_t h2 = static_cast<int32_t>(Le32(d + 8));
    const unsigned bits = Le16(d + 14);
    const uint32_t compression = Le32(d + 16);
    const uint32_t colorsUsed = Le32(d + 32);
    if (headerSize < 40 || w <= 0 || h2 < 2) return 0;
    if (!(bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32)) return 0;
    uint64_t total = headerSize;
    if (compression == 3 && headerSize == 40) total += 12;
    if (bits <= 8) {
        const uint64_t full = uint64_t{1} << bits;
        total += 4 * (colorsUsed == 0 || colorsUsed > full ? full : colorsUsed);
    }
    const uint64_t h = static_cast<uint32_t>(h2) / 2;
    const uint64_t xorStride = (uint64_t{static_cast<uint32_t>(w)} * bits + 31) / 32 * 4;
    const uint64_t andStride = (uint64_t{static_cast<uint32_t>(w)} + 31) / 32 * 4;
    return total + (xorStride + andStride) * h;
}

// Size and depth from the entry's own header (directory fields are often 0).
bool Describe(Entry& e) {
    if (e.size >= 33 && std::memcmp(e.data, kPngSignature, 8) == 0) {
        e.png = true;
        e.area = uint64_t{Be32(e.data + 16)} * Be32(e.data + 20);
        const unsigned bits = e.data[24], colourType = e.data[25];
        const unsigned channels = colourType == 2   ? 3
                                  : colourType == 4 ? 2
                                  : colourType == 6 ? 4
                                                    : 1;
        e.depth = bits * channels;
        return true;
    }
    if (e.size < 40 || Le32(e.data) < 40) return false;
    const int32_t w = static_cast<int32_t>(Le32(e.data + 4));
    const int32_t h = static_cast<int32_t>(Le32(e.data + 8));
    if (w <= 0 || h <= 0) return false;
    e.area = uint64_t(uint32_t(w)) * (uint32_t(h) / 2);
    e.depth = Le16(e.data + 14);
    return true;
}

Status DecodeDib(const Entry& e, Picture& picture) {
    const uint8_t* d = e.data;
    const std::size_t n = e.size;
    const uint32_t headerSize = Le32(d);
    if (headerSize > n) return Fail("truncated bitmap header");
    const int32_t w = static_cast<int32_t>(Le32(d + 4));
    const int32_t h2 = static_cast<int32_t>(Le32(d + 8));
    const unsigned bits = Le16(d + 14);
    const uint32_t compression = Le32(d + 16);
    const uint32_t colorsUsed = Le32(d + 32);
    if (w <= 0 || h2 < 2) return Fail("bad size");
    const int h = h2 / 2;
    if (uint64_t(uint32_t(w)) * uint32_t(h) > kMaxPixels) return Fail("picture too large");
    if (!(bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32))
        return Fail("unsupported bit depth");
    if (compression != 0 && !(compression == 3 && bits == 32))
        return Fail("unsupported compression");

    std::size_t pos = headerSize;
    if (compression == 3 && headerSize == 40) pos += 12;  // colour masks after the header
    std::size_t paletteCount = 0;
    if (bits <= 8) {
        const std::size_t full = std::size_t{1} << bits;
        paletteCount = colorsUsed == 0 || colorsUsed > full ? full : colorsUsed;
    }
    if (pos > n || (n - pos) / 4 < paletteCount) return Fail("truncated palette");
    const uint8_t* palette = d + pos;
    pos += 4 * paletteCount;

    const std::size_t xorStride = (static_cast<std::size_t>(w) * bits + 31) / 32 * 4;
    const std::size_t andStride = (static_cast<std::size_t>(w) + 31) / 32 * 4;
    if ((n - pos) / xorStride < static_cast<std::size_t>(h)) return Fail("truncated pixels");
    const uint8_t* xorBits = d + pos;
    pos += xorStride * static_cast<std::size_t>(h);
    const bool hasMask = (n - pos) / andStride >= static_cast<std::size_t>(h);
    const uint8_t* andBits = hasMask ? d + pos : nullptr;

    const PixelFormat format = bits == 1   ? PixelFormat::Bw1
                               : bits <= 8 ? PixelFormat::Pal8
                                           : PixelFormat::Bgr24;
    Bitmap& bm = picture.bitmap;
    if (!bm.Allocate(w, h, format) || !bm.AllocateAlpha()) return Fail("out of memory");
    uint8_t anyAlpha = 0;
    for (int r = 0; r < h; ++r) {
        const int y = h - 1 - r;  // bottom-up
        const uint8_t* s = xorBits + xorStride * static_cast<std::size_t>(r);
        uint8_t* t = bm.row(y);
        uint8_t* a = bm.alphaRow(y);
        switch (bits) {
            case 1:
                std::memcpy(t, s, (static_cast<std::size_t>(w) + 7) / 8);
                break;
            case 4:
                for (int x = 0; x < w; ++x) t[x] = (s[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
                break;
            case 8:
                std::memcpy(t, s, static_cast<std::size_t>(w));
                break;
            case 24:
                std::memcpy(t, s, 3 * static_cast<std::size_t>(w));
                break;
            default:
                for (int x = 0; x < w; ++x, s += 4, t += 3) {
                    t[0] = s[0];
                    t[1] = s[1];
                    t[2] = s[2];
                    anyAlpha |= a[x] = s[3];
                }
        }
    }
    // 32-bit entries carry their own alpha; the mask speaks only when that
    // alpha is all zero (old icons) or the entry has fewer bits.
    if (!(bits == 32 && anyAlpha)) {
        if (!andBits) return Fail("truncated transparency mask");
        for (int r = 0; r < h; ++r) {
            const uint8_t* m = andBits + andStride * static_cast<std::size_t>(r);
            uint8_t* a = bm.alphaRow(h - 1 - r);
            for (int x = 0; x < w; ++x) a[x] = (m[x >> 3] >> (7 - (x & 7)) & 1) ? 0 : 255;
        }
    }
    bool opaque = true;
    for (int y = 0; y < h && opaque; ++y) {
        const uint8_t* a = bm.alphaRow(y);
        opaque = std::all_of(a, a + w, [](uint8_t v) { return v == 255; });
    }
    if (opaque) bm.DropAlpha();

    if (bits <= 8) {
        std::vector<PaletteEntry>& pal = bm.palette();
        pal.assign(std::size_t{1} << bits, PaletteEntry{});
        for (std::size_t i = 0; i < paletteCount; ++i)
            pal[i] = {palette[4 * i + 2], palette[4 * i + 1], palette[4 * i]};
    }
    picture.params.bitsPerSample = bits <= 8 ? static_cast<int>(bits) : 8;
    picture.params.samplesPerPixel = bits <= 8 ? 1 : 3;
    return Status::Ok();
}

Status ReadIconDirectory(const uint8_t* data, std::size_t size, uint16_t kind, Picture& picture) {
    if (size < 6 || Le16(data) != 0 || Le16(data + 2) != kind) return Fail("not an icon file");
    const unsigned count = Le16(data + 4);
    if (count == 0) return Fail("no pictures");
    if ((size - 6) / 16 < count) return Fail("truncated directory");
    Entry best;
    bool found = false;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* de = data + 6 + 16 * i;
        const uint32_t bytes = Le32(de + 8), offset = Le32(de + 12);
        if (offset < 6 + 16 * count || offset > size || bytes > size - offset || bytes == 0)
            return Fail("directory entry outside the file");
        Entry e{data + offset, bytes};
        if (std::memcmp(e.data, kPngSignature, std::min<std::size_t>(bytes, 8)) != 0) {
            const uint64_t own = DibBytes(e.data, size - offset);
            if (own > e.size)
                e.size = static_cast<std::size_t>(std::min<uint64_t>(own, size - offset));
        }
        if (!Describe(e)) continue;
        if (!found || e.area > best.area || (e.area == best.area && e.depth > best.depth)) {
            best = e;
            found = true;
        }
    }
    if (!found) return Fail("no readable picture");
    if (best.png) return ReadPng(best.data, best.size, picture);
    return DecodeDib(best, picture);
}

}  // namespace

Status ReadIco(const uint8_t* data, std::size_t size, Picture& picture) {
    return ReadIconDirectory(data, size, 1, picture);
}

Status ReadCur(const uint8_t* data, std::size_t size, Picture& picture) {
    return ReadIconDirectory(data, size, 2, picture);
}

// The entry the reader picks: the largest, then the deepest, each measured
// by its own header (PNG or bitmap), as directory fields are often 0.
bool IconHeader(const ByteSource& source, PictureHeader& header) {
    if (source.headSize() < 6) return false;
    const unsigned count = bytes::Le16(source.head() + 4);
    uint64_t bestArea = 0;
    unsigned bestDepth = 0;
    bool found = false;
    for (unsigned i = 0; i < count; ++i) {
        uint8_t e[16], h[33];
        if (source.ReadAt(6 + 16ull * i, e, 16) != 16) return false;
        // As the reader measures it: within the entry's own bytes.
        const uint32_t size = bytes::Le32(e + 8);
        const std::size_t got =
            std::min<std::size_t>(source.ReadAt(bytes::Le32(e + 12), h, sizeof h), size);
        uint32_t w = 0, hh = 0;
        unsigned depth = 0;
        if (got >= 33 && std::memcmp(h, "\x89PNG\r\n\x1A\n", 8) == 0) {
            w = bytes::Be32(h + 16);
            hh = bytes::Be32(h + 20);
            const unsigned type = h[25];
            depth = h[24] * (type == 2 ? 3u : type == 4 ? 2u : type == 6 ? 4u : 1u);
        } else if (got >= 16 && size >= 40 && bytes::Le32(h) >= 40) {
            const auto sw = static_cast<int32_t>(bytes::Le32(h + 4)),
                       sh = static_cast<int32_t>(bytes::Le32(h + 8));
            if (sw <= 0 || sh <= 0) continue;
            w = static_cast<uint32_t>(sw);
            hh = static_cast<uint32_t>(sh) / 2;  // colour rows and mask rows
            depth = bytes::Le16(h + 14);
        } else {
            continue;
        }
        const uint64_t area = uint64_t{w} * hh;
        if (!found || area > bestArea || (area == bestArea && depth > bestDepth)) {
            found = true;
            bestArea = area;
            bestDepth = depth;
            header.width = w;
            header.height = hh;
        }
    }
    return found;
}

}  // namespace dorvane::imaging::codecs
