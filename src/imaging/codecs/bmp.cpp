// Windows and OS/2 device-independent bitmaps. Every size and offset in the
// headers is checked against the buffer before it is used: a file is only
// trusted as far as its bytes reach.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "imaging/codecs/bytes.h"
#include "imaging/codecs/codec.h"

namespace dorvane::imaging::codecs {

namespace {

// Turns bitmap bytes into a Bitmap with palette, resolution and optional alpha, and writes a
// Bitmap back as an uncompressed, bottom-up file. Reading has two stages: ParseHeaders checks the
// headers and reduces their variants to one Layout, then ReadBmp allocates the bitmap and hands
// that Layout to the decoder for its depth and compression. Apart from DecodeRle, the decoders
// index the source without bounds checks of their own, so the size test in ReadBmp has to come
// before them. SniffBmp and BmpHeader look at leading header fields without decoding pixels.
constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;  // what we write

// Values as stored in the header. Layout keeps the raw uint32_t, so a value not listed here
// reaches the default branch in ParseHeaders and is rejected.
enum Compression : uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitfields = 3,
    kAlphaBitfields = 6,
};

using bytes::Le16;
using bytes::Le32;

bool KnownHeaderSize(uint32_t size) {
    // 12: OS/2 1.x core header; 16..64: OS/2 2.x (any prefix of its 64
    // bytes), which includes the Windows 40, 52 and 56; then V4 and V5.
    return size == 12 || (size >= 16 && size <= 64) || size == 108 || size == 124;
}

// Narrower than KnownHeaderSize: 64, for one, is known but not a Windows size. It decides whether
// compression 3 and 6 mean bit fields, and whether a buffer without "BM" is taken for a bare DIB.
bool IsWindowsInfoSize(uint32_t size) {
    return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

// What the decoders need to know about a file, whichever header it had. Both offsets count from
// the start of the buffer, file header included.
struct Layout {
    uint32_t headerSize = 0;
    int width = 0;
    int height = 0;  // rows, positive
    bool topDown = false;
    unsigned bits = 0;
    uint32_t compression = kRgb;
    // Stays zero except for 16- and 32-bit pixels, the depths that DecodeMasked handles.
    std::array<uint32_t, 4> masks{};  // red, green, blue, alpha
    // Set when the file supplies a fourth mask, and for plain 32-bit pixels. The mask itself may
    // still be zero, so ReadBmp tests both.
    bool alphaFromMask = false;
    int32_t xPelsPerMetre = 0;
    int32_t yPelsPerMetre = 0;
    std::size_t paletteOffset = 0;
    // 4 bytes for info headers, 3 for the 12-byte core header; the colours are the first three
    // bytes in either case.
    std::size_t paletteEntrySize = 4;
    // Entries present in the file, which can be fewer than the depth allows; 0 above 8 bits.
    std::size_t paletteCount = 0;
    std::size_t dataOffset = 0;
};

Status Fail(const char* why) { return Status::Fail(std::string("BMP: ") + why); }

// Fills a local Layout and copies it to `out` at the very end, so `out` is untouched on failure.
// On success the palette lies inside the buffer and dataOffset is below n; whether enough pixel
// data follows is left to the caller.
Status ParseHeaders(const uint8_t* d, std::size_t n, Layout& out) {
    if (n < kFileHeaderSize + 4 || d[0] != 'B' || d[1] != 'M') return Fail("not a bitmap file");
    const uint32_t offBits = Le32(d + 10);
    const uint32_t hs = Le32(d + 14);
    if (!KnownHeaderSize(hs)) return Fail("unknown header size");
    // Has to precede the field reads: from here on, any field within hs bytes of h can be read
    // without another check.
    if (kFileHeaderSize + hs > n) return Fail("truncated header");
    const uint8_t* h = d + kFileHeaderSize;
    Layout L;
    L.headerSize = hs;
    int64_t width = 0, height = 0;
    uint32_t colorsUsed = 0;
    // Moves past the colour masks when they follow a 40-byte header, so that the palette offset
    // taken from it below is right.
    std::size_t afterHeader = kFileHeaderSize + hs;
    if (hs == 12) {
        // Core header sizes are unsigned 16-bit values, so such a picture is at most 65535 on a
        // side and cannot be top-down.
        width = Le16(h + 4);
        height = Le16(h + 6);
        L.bits = Le16(h + 10);
        L.paletteEntrySize = 3;
    } else {
        // Fields beyond a short OS/2 2.x header read as zero.
        uint8_t full[64] = {};
        std::memcpy(full, h, std::min<std::size_t>(hs, sizeof full));
        width = static_cast<int32_t>(Le32(full + 4));
        height = static_cast<int32_t>(Le32(full + 8));
        L.bits = Le16(full + 14);
        L.compression = Le32(full + 16);
        L.xPelsPerMetre = static_cast<int32_t>(Le32(full + 24));
        L.yPelsPerMetre = static_cast<int32_t>(Le32(full + 28));
        colorsUsed = Le32(full + 32);
        // OS/2 2.x reuses 3 and 4 for Huffman 1-D and RLE24, which we lack.
        if (!IsWindowsInfoSize(hs) && L.compression != kRgb && L.compression != kRle8 &&
            L.compression != kRle4)
            return Fail("unsupported OS/2 compression");
        // The OS/2 sizes were turned away just above, so hs is 40, 52, 56, 108 or 124 here, and 40
        // is the one that takes the else branch.
        if (L.compression == kBitfields || L.compression == kAlphaBitfields) {
            const std::size_t maskCount = L.compression == kAlphaBitfields ? 4 : 3;
            if (hs >= 52) {
                // Read from h rather than `full`: the masks sit at header bytes 40 to 51, which hs
                // >= 52 guarantees are there.
                for (std::size_t i = 0; i < 3; ++i) L.masks[i] = Le32(h + 40 + 4 * i);
                if (hs >= 56) {
                    L.masks[3] = Le32(h + 52);
                    L.alphaFromMask = true;
                }
            } else {
                // A plain info header: the masks follow it.
                if (afterHeader + 4 * maskCount > n) return Fail("truncated colour masks");
                for (std::size_t i = 0; i < maskCount; ++i)
                    L.masks[i] = Le32(d + afterHeader + 4 * i);
                L.alphaFromMask = maskCount == 4;
                afterHeader += 4 * maskCount;
            }
        }
    }

    // INT32_MIN is refused because its magnitude, 2147483648, does not fit the int that holds the
    // height.
    if (width <= 0 || height == 0 || height == INT32_MIN) return Fail("bad size");
    // The sign carries the row order, so it must be noted before abs() removes it.
    L.topDown = height < 0;
    height = std::abs(height);
    // Both factors are at most 2^31 here, so the 64-bit product cannot wrap.
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxPixels)
        return Fail("picture too large");
    L.width = static_cast<int>(width);
    L.height = static_cast<int>(height);

    switch (L.compression) {
        case kRgb:
            if (L.bits != 1 && L.bits != 2 && L.bits != 4 && L.bits != 8 && L.bits != 16 &&
                L.bits != 24 && L.bits != 32)
                return Fail("unsupported bit depth");
            break;
        case kRle8:
            if (L.bits != 8) return Fail("RLE8 needs 8 bits");
            break;
        case kRle4:
            if (L.bits != 4) return Fail("RLE4 needs 4 bits");
            break;
        case kBitfields:
        case kAlphaBitfields:
            if (L.bits != 16 && L.bits != 32) return Fail("bit fields need 16 or 32 bits");
            // Alpha is left out of the test: a file with nothing but an alpha mask has no colour
            // to show.
            if ((L.masks[0] | L.masks[1] | L.masks[2]) == 0) return Fail("empty colour masks");
            break;
        default:
            return Fail("unsupported compression");
    }
    // Plain pixels get fixed masks so that DecodeMasked can treat them like bit fields. This is
    // 5-5-5; the top bit belongs to no channel and is ignored.
    if (L.compression == kRgb && L.bits == 16) L.masks = {0x7C00, 0x03E0, 0x001F, 0};
    if (L.compression == kRgb && L.bits == 32) {
        // The fourth byte is reserved, but often carries alpha: kept when used.
        L.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
        L.alphaFromMask = true;
    }

    L.paletteOffset = afterHeader;
    if (L.bits <= 8) {
        const std::size_t full = std::size_t{1} << L.bits;
        // Zero means a full palette, and a larger claim is cut to what the depth can index: 300
        // colours at 4 bits become 16. The cut also keeps the size arithmetic below small.
        L.paletteCount = colorsUsed == 0 ? full : std::min<std::size_t>(colorsUsed, full);
        // Some writers claim more entries than they leave room for before the
        // pixels; the pixel offset wins.
        if (offBits > L.paletteOffset &&
            offBits < L.paletteOffset + L.paletteCount * L.paletteEntrySize)
            L.paletteCount = (offBits - L.paletteOffset) / L.paletteEntrySize;
        if (L.paletteOffset + L.paletteCount * L.paletteEntrySize > n)
            return Fail("truncated palette");
    }
    const std::size_t paletteEnd = L.paletteOffset + L.paletteCount * L.paletteEntrySize;
    // An offset inside the headers is nonsense (often 0): take the pixels
    // to start right after the palette.
    L.dataOffset = offBits >= kFileHeaderSize + hs ? offBits : paletteEnd;
    if (L.dataOffset >= n) return Fail("no pixel data");
    out = L;
    return Status::Ok();
}

// Bytes per uncompressed row, padded to a multiple of 4. A width of 10 at 24 bits gives (240 + 31)
// / 32 * 4 = 32: 30 bytes of pixels and 2 of padding.
std::size_t SourceStride(const Layout& L) {
    return (static_cast<std::size_t>(L.width) * L.bits + 31) / 32 * 4;
}

// The bitmap row that the file's row `r` (bottom-up unless topDown) lands in.
int TargetRow(const Layout& L, int64_t r) {
    return L.topDown ? static_cast<int>(r) : L.height - 1 - static_cast<int>(r);
}

// Depths 2 and 4 are unpacked to one index per byte, while 1 and 8 are copied as whole rows. The
// copies include the padding, so a bitmap row must have room for `stride` bytes.
void DecodeIndexed(const Layout& L, const uint8_t* src, std::size_t stride, Bitmap& bm) {
    const int w = L.width;
    for (int r = 0; r < L.height; ++r) {
        const uint8_t* s = src + stride * r;
        uint8_t* t = bm.row(TargetRow(L, r));
        switch (L.bits) {
            case 1:
                std::memcpy(t, s, stride);
                break;  // same row layout as ours
            case 2:
                // The leftmost pixel is in the high bits: x = 5 reads byte 1 and shifts by 6 - 2 *
                // 1 = 4.
                for (int x = 0; x < w; ++x) t[x] = (s[x >> 2] >> (6 - 2 * (x & 3))) & 3;
                break;
            case 4:
                // Even x takes the high nibble, odd x the low one, so x = 3 is the low nibble of
                // byte 1.
                for (int x = 0; x < w; ++x) t[x] = (s[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
                break;
            default:
                std::memcpy(t, s, stride);
                break;
        }
    }
}

// Needs no per-pixel work because file and bitmap both hold B, G, R. As in DecodeIndexed, the
// padding is copied too.
void Decode24(const Layout& L, const uint8_t* src, std::size_t stride, Bitmap& bm) {
    for (int r = 0; r < L.height; ++r)
        std::memcpy(bm.row(TargetRow(L, r)), src + stride * r, stride);
}

// One colour field of a 16- or 32-bit pixel, scaled to 8 bits by a table.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    // Keeps the index into `scale` within 8 bits: a 10-bit field has drop = 2 and loses its two
    // lowest bits.
    int drop = 0;  // low bits cut when the field is wider than 8
    std::array<uint8_t, 256> scale{};

    // An empty mask leaves the table all zero, so the channel yields 0 for every pixel. The early
    // return also avoids shifting by 32, which countr_zero would give for 0.
    explicit Channel(uint32_t m) : mask(m) {
        if (m == 0) return;
        shift = std::countr_zero(m);
        // Measures from the lowest to the highest set bit, so a mask with gaps counts the gaps as
        // part of its width.
        int bits = std::bit_width(m >> shift);
        if (bits > 8) {
            drop = bits - 8;
            bits = 8;
        }
        const unsigned top = (1u << bits) - 1;
        // Maps 0 to 0 and the field's maximum to 255, rounding to nearest. For 5 bits, top is 31
        // and v = 16 gives (4080 + 15) / 31 = 132.
        for (unsigned v = 0; v <= top; ++v)
            scale[v] = static_cast<uint8_t>((v * 255 + top / 2) / top);
    }
    uint8_t operator()(uint32_t px) const { return scale[(((px & mask) >> shift) >> drop) & 0xFF]; }
};

// Returns whether any alpha value was not zero (only when `alpha` is used).
bool DecodeMasked(const Layout& L, const uint8_t* src, std::size_t stride, Bitmap& bm,
                  bool withAlpha) {
    // Built once per picture, so each pixel costs a mask, two shifts and a lookup per channel.
    const Channel red(L.masks[0]), green(L.masks[1]), blue(L.masks[2]), alpha(L.masks[3]);
    const int w = L.width;
    uint8_t anyAlpha = 0;
    for (int r = 0; r < L.height; ++r) {
        const uint8_t* s = src + stride * r;
        const int y = TargetRow(L, r);
        uint8_t* t = bm.row(y);
        uint8_t* a = withAlpha ? bm.alphaRow(y) : nullptr;
        // Tests the colour masks alone. Alpha still goes through its Channel below, so this path
        // is right for whatever alpha mask the file has.
        if (L.bits == 32 && L.masks[0] == 0xFF0000 && L.masks[1] == 0xFF00 && L.masks[2] == 0xFF) {
            // The common layout: bytes are already B, G, R, A.
            for (int x = 0; x < w; ++x, s += 4, t += 3) {
                t[0] = s[0];
                t[1] = s[1];
                t[2] = s[2];
                // Stores the value and ORs it into anyAlpha, which therefore stays zero only if
                // every pixel's alpha is zero.
                if (a) anyAlpha |= a[x] = alpha(Le32(s));
            }
            continue;
        }
        for (int x = 0; x < w; ++x, t += 3) {
            uint32_t px;
            if (L.bits == 16) {
                px = Le16(s);
                s += 2;
            } else {
                px = Le32(s);
                s += 4;
            }
            t[0] = blue(px);
            t[1] = green(px);
            t[2] = red(px);
            if (a) anyAlpha |= a[x] = alpha(px);
        }
    }
    return anyAlpha != 0;
}

// RLE8 and RLE4: runs, end of line, end of bitmap, deltas and literal runs.
// Pixels beyond the right edge are dropped; pixels the stream skips are
// index 0. Rows are cleared only as the stream reaches them, so a few bytes
// that declare a huge picture and then run out fail without the whole
// picture being filled from nothing.
Status DecodeRle(const Layout& L, const uint8_t* d, std::size_t n, Bitmap& bm) {
    const bool four = L.bits == 4;
    const int64_t w = L.width, h = L.height;
    // Only grows, so a row is cleared once, before its first pixel is written, and pixels already
    // decoded are not wiped.
    int64_t cleared = 0;  // rows in stream order cleared so far
    const auto clearTo = [&](int64_t rows) {
        for (rows = std::min(rows, h); cleared < rows; ++cleared)
            std::memset(bm.row(TargetRow(L, cleared)), 0, bm.stride());
    };
    // The way to reach a row for writing: it first clears that row and any rows a delta jumped
    // over. The loop condition r < h keeps the row inside the bitmap.
    const auto rowAt = [&](int64_t r) {
        clearTo(r + 1);
        return bm.row(TargetRow(L, r));
    };
    std::size_t p = L.dataOffset;
    // Position in stream order, with r = 0 the first row in the file. 64 bits, since x may run far
    // past the right edge before an end of line resets it.
    int64_t x = 0, r = 0;
    while (r < h) {
        if (p + 2 > n) return Fail("truncated RLE data");
        const unsigned count = d[p], code = d[p + 1];
        p += 2;
        if (count > 0) {
            uint8_t* t = rowAt(r);
            // At width 10 with x = 8, a run of 5 shows 2 pixels and leaves x at 13; further runs
            // then show none, as w - x is negative and clamps to 0.
            const int64_t visible = std::clamp<int64_t>(w - x, 0, count);
            // An RLE4 run alternates the two nibbles of its code, high first: count 5 with code
            // 0x12 gives 1, 2, 1, 2, 1.
            for (int64_t i = 0; i < visible; ++i)
                t[x + i] = four ? static_cast<uint8_t>((i & 1) ? code & 15 : code >> 4)
                                : static_cast<uint8_t>(code);
            x += count;
        } else if (code == 0) {
            x = 0;
            ++r;
        } else if (code == 1) {
            // The stream may end early, so the rows it did not reach are set to index 0 here.
            clearTo(h);
            return Status::Ok();
        } else if (code == 2) {
            if (p + 2 > n) return Fail("truncated RLE delta");
            // Moves right and onward in stream order without drawing. If r lands at or past h, the
            // loop ends as if all rows were done.
            x += d[p];
            r += d[p + 1];
            p += 2;
        } else {
            // The code byte is the pixel count here, 3 or more. RLE4 packs two per byte, rounded
            // up: 5 pixels take 3 bytes.
            const std::size_t bytes = four ? (code + 1) / 2 : code;
            if (p + bytes > n) return Fail("truncated RLE literal");
            uint8_t* t = rowAt(r);
            const int64_t visible = std::clamp<int64_t>(w - x, 0, code);
            for (int64_t i = 0; i < visible; ++i)
                t[x + i] =
                    four ? static_cast<uint8_t>((i & 1) ? d[p + i / 2] & 15 : d[p + i / 2] >> 4)
                         : d[p + i];
            x += code;
            // Those 3 bytes are followed by one of padding, so p moves by 4. The min covers a
            // buffer that ends before the padding: p stops at n, and the next p + 2 > n test
            // reports the truncation if rows remain.
            p += std::min(n - p, (bytes + 1) & ~std::size_t{1});  // literals keep word alignment
        }
    }
    clearTo(h);
    return Status::Ok();  // all rows done; a missing end marker is harmless
}

// Rounds to whole dpi so that values survive a round trip: 300 dpi is written as 11811 and reads
// back as 299.9994, hence 300. Zero or negative gives 0.
double DpiFromPelsPerMetre(int32_t ppm) { return ppm > 0 ? std::round(ppm * 0.0254) : 0.0; }

int32_t PelsPerMetreFromDpi(double dpi) {
    // Written as !(dpi > 0) so that NaN is caught too. The upper limit keeps the result, at most
    // about 39.4 million, within int32_t.
    if (!(dpi > 0) || dpi > 1e6) return 0;
    return static_cast<int32_t>(std::lround(dpi / 0.0254));
}

void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

}  // namespace

// Needs the "BM" file header, so a bare DIB is not recognised here even though ReadBmp accepts
// one.
bool SniffBmp(const uint8_t* data, std::size_t size) {
    if (size < kFileHeaderSize + 12 || data[0] != 'B' || data[1] != 'M') return false;
    return KnownHeaderSize(Le32(data + 14));
}

Status ReadBmp(const uint8_t* data, std::size_t size, Picture& picture) {
    // A bare DIB (.dib, as clipboard tools save it) starts with the info
    // header: give it the file header it lacks. The pixel offset 0 makes
    // the pixels start right after the palette.
    std::vector<uint8_t> withFileHeader;
    if (size >= 4 && !(data[0] == 'B' && data[1] == 'M') && IsWindowsInfoSize(Le32(data))) {
        withFileHeader.assign(kFileHeaderSize, 0);
        withFileHeader[0] = 'B';
        withFileHeader[1] = 'M';
        withFileHeader.insert(withFileHeader.end(), data, data + size);
        // `data` now points into withFileHeader, so the vector has to live until decoding and the
        // palette are done.
        data = withFileHeader.data();
        size = withFileHeader.size();
    }
    Layout L;
    if (Status s = ParseHeaders(data, size, L); !s) return s;

    const bool rle = L.compression == kRle8 || L.compression == kRle4;
    const std::size_t stride = SourceStride(L);
    // Divides rather than multiplying stride by height, so a huge declared size cannot overflow.
    // The subtraction is sound because ParseHeaders ensured dataOffset < size, and stride is at
    // least 4. RLE is exempt: its length is unknown until it is decoded.
    if (!rle && (size - L.dataOffset) / stride < static_cast<std::size_t>(L.height))
        return Fail("truncated pixel data");

    // Depths 2, 4 and 8 share Pal8 with one byte per pixel; the original depth survives in
    // params.bitsPerSample.
    const PixelFormat format = L.bits == 1   ? PixelFormat::Bw1
                               : L.bits <= 8 ? PixelFormat::Pal8
                                             : PixelFormat::Bgr24;
    Bitmap& bm = picture.bitmap;
    if (!bm.Allocate(L.width, L.height, format)) return Fail("out of memory");

    const uint8_t* src = data + L.dataOffset;
    if (rle) {
        if (Status s = DecodeRle(L, data, size, bm); !s) return s;
    } else if (L.bits <= 8) {
        DecodeIndexed(L, src, stride, bm);
    } else if (L.bits == 24) {
        Decode24(L, src, stride, bm);
    } else {
        const bool withAlpha = L.alphaFromMask && L.masks[3] != 0;
        if (withAlpha && !bm.AllocateAlpha()) return Fail("out of memory");
        // Alpha that is zero throughout is taken as an unused reserved byte and dropped; otherwise
        // such a picture would be fully transparent.
        if (!DecodeMasked(L, src, stride, bm, withAlpha) && withAlpha) bm.DropAlpha();
    }

    if (L.bits <= 8) {
        std::vector<PaletteEntry>& pal = bm.palette();
        pal.assign(L.paletteCount, PaletteEntry{});
        for (std::size_t i = 0; i < L.paletteCount; ++i) {
            const uint8_t* e = data + L.paletteOffset + i * L.paletteEntrySize;
            // The file stores blue, green, red; a fourth byte, where there is one, is ignored.
            pal[i] = {e[2], e[1], e[0]};
        }
        // Indices past a short palette show black rather than reading past it.
        std::size_t needed = format == PixelFormat::Bw1 ? 2 : 0;
        if (format == PixelFormat::Pal8)
            for (int y = 0; y < bm.height(); ++y) {
                const uint8_t* row = bm.row(y);
                needed =
                    std::max<std::size_t>(needed, *std::max_element(row, row + bm.width()) + 1u);
            }
        if (pal.size() < needed) pal.resize(needed);
    }

    bm.dpiX = DpiFromPelsPerMetre(L.xPelsPerMetre);
    bm.dpiY = DpiFromPelsPerMetre(L.yPelsPerMetre);
    picture.params.bitsPerSample = L.bits <= 8 ? static_cast<int>(L.bits) : 8;
    picture.params.samplesPerPixel = L.bits <= 8 ? 1 : 3;
    return Status::Ok();
}

// Writes header and palette in one block, then the rows from the bottom up. A failed write returns
// at once and leaves what was already written in `out`; the stream is neither flushed nor closed
// here.
Status WriteBmp(const Picture& picture, std::FILE* out) {
    const Bitmap& bm = picture.bitmap;
    if (bm.empty()) return Fail("nothing to write");
    const int w = bm.width(), h = bm.height();

    std::vector<PaletteEntry> pal;
    // Applies to formats other than Bw1 and Pal8. Alpha is not stored.
    unsigned bits = 24;
    if (bm.format() == PixelFormat::Bw1) {
        bits = 1;
        pal = bm.palette();
        pal.resize(2);
    } else if (bm.format() == PixelFormat::Pal8) {
        pal = bm.palette();
        if (pal.empty()) {
            // Pal8 without a palette is treated as greyscale, which the file can only express as
            // an explicit grey ramp.
            pal.resize(256);
            for (int i = 0; i < 256; ++i) pal[i] = {uint8_t(i), uint8_t(i), uint8_t(i)};
        }
        if (pal.size() > 256) pal.resize(256);
        // 4 bits need both the request in params and a palette that fits. A picture read at 2 bits
        // goes out as 8.
        bits = picture.params.bitsPerSample == 4 && pal.size() <= 16 ? 4 : 8;
    }

    const uint64_t stride = (static_cast<uint64_t>(w) * bits + 31) / 32 * 4;
    const uint64_t imageSize = stride * static_cast<uint64_t>(h);
    const uint64_t offBits = kFileHeaderSize + kInfoHeaderSize + 4 * pal.size();
    // The format stores the file size in 32 bits. The sums are done in 64 so that the overflow is
    // visible here, before Put32 would cut it off.
    if (offBits + imageSize > UINT32_MAX) return Fail("picture too large for a bitmap file");

    // Starts as zeros, which the fields not set below rely on: the reserved ones and the fourth
    // byte of each palette entry.
    std::vector<uint8_t> head(offBits, 0);
    uint8_t* f = head.data();
    f[0] = 'B';
    f[1] = 'M';
    Put32(f + 2, static_cast<uint32_t>(offBits + imageSize));
    Put32(f + 10, static_cast<uint32_t>(offBits));
    uint8_t* i = f + kFileHeaderSize;
    Put32(i, kInfoHeaderSize);
    Put32(i + 4, static_cast<uint32_t>(w));
    Put32(i + 8, static_cast<uint32_t>(h));  // positive: bottom-up
    Put16(i + 12, 1);
    Put16(i + 14, bits);
    Put32(i + 16, kRgb);
    Put32(i + 20, static_cast<uint32_t>(imageSize));
    Put32(i + 24, static_cast<uint32_t>(PelsPerMetreFromDpi(bm.dpiX)));
    Put32(i + 28, static_cast<uint32_t>(PelsPerMetreFromDpi(bm.dpiY)));
    Put32(i + 32, static_cast<uint32_t>(pal.size()));
    for (std::size_t k = 0; k < pal.size(); ++k) {
        uint8_t* e = i + kInfoHeaderSize + 4 * k;
        e[0] = pal[k].b;
        e[1] = pal[k].g;
        e[2] = pal[k].r;
    }
    if (std::fwrite(head.data(), 1, head.size(), out) != head.size()) return Fail("write error");

    // Padding bits and bytes are written as zero, so equal pictures give
    // equal files.
    std::vector<uint8_t> line(stride);
    for (int y = h - 1; y >= 0; --y) {
        // Needed for each row: the 4-bit case ORs nibbles into the line, and the 1-bit case may
        // not touch every byte.
        std::fill(line.begin(), line.end(), 0);
        const uint8_t* s = bm.row(y);
        switch (bits) {
            case 1: {
                const std::size_t full = static_cast<std::size_t>(w) / 8;
                std::memcpy(line.data(), s, full);
                // Keeps just the valid high bits of the last byte. At width 10, w % 8 is 2 and
                // 0xFF00 >> 2 has the low byte 0xC0, the top two bits.
                if (w % 8) line[full] = s[full] & static_cast<uint8_t>(0xFF00 >> (w % 8));
                break;
            }
            case 4:
                for (int x = 0; x < w; ++x)
                    line[x >> 1] |= static_cast<uint8_t>((s[x] & 15) << ((x & 1) ? 0 : 4));
                break;
            case 8:
                std::memcpy(line.data(), s, static_cast<std::size_t>(w));
                break;
            default:
                std::memcpy(line.data(), s, 3 * static_cast<std::size_t>(w));
                break;
        }
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size())
            return Fail("write error");
    }
    return Status::Ok();
}

// A bitmap file, or (.dib) its info header alone.
bool BmpHeader(const ByteSource& source, PictureHeader& header) {
    const uint8_t* d = source.head();
    const std::size_t n = source.headSize();
    // Everything below is relative to the info header, which starts at 14 after a file header and
    // at 0 in a bare DIB.
    const std::size_t at = n >= 2 && d[0] == 'B' && d[1] == 'M' ? 14 : 0;
    // Covers the size field and the two 4-byte dimensions, the furthest this function reads.
    if (n < at + 12) return false;
    const uint32_t headerSize = bytes::Le32(d + at);
    if (headerSize == 12) {
        header.width = bytes::Le16(d + at + 4);
        header.height = bytes::Le16(d + at + 6);
        return true;
    }
    // Sizes below 16, other than 12, match neither layout. Depth, compression and palette are not
    // looked at; ReadBmp checks those.
    if (headerSize < 16) return false;
    const auto width = static_cast<int32_t>(bytes::Le32(d + at + 4));
    const auto height = static_cast<int32_t>(bytes::Le32(d + at + 8));
    // Same limits as in ParseHeaders. Here INT32_MIN must go because negating it below would
    // overflow int32_t.
    if (width <= 0 || height == 0 || height == INT32_MIN) return false;
    header.width = static_cast<uint32_t>(width);
    header.height = static_cast<uint32_t>(height < 0 ? -height : height);
    return true;
}

}  // namespace dorvane::imaging::codecs
