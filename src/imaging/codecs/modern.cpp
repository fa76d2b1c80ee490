// Pieces the HEIF, AVIF, WebP and JPEG XL codecs share: the ftyp brands,
// EXIF payloads as containers store them, and interleaved rows.
#include "imaging/codecs/modern.h"

#include <algorithm>
#include <cstring>

#include "imaging/codecs/try_alloc.h"

namespace dorvane::imaging::codecs {

bool HasBrand(const uint8_t* data, std::size_t size, const char* brands) {
    if (size < 16 || std::memcmp(data + 4, "ftyp", 4) != 0) return false;
    const uint64_t boxSize = uint64_t{data[0]} << 24 | data[1] << 16 | data[2] << 8 | data[3];
    if (boxSize < 16) return false;
    const std::size_t end = static_cast<std::size_t>(std::min<uint64_t>(boxSize, size));
    const std::size_t count = std::strlen(brands) / 4;
    auto listed = [&](const uint8_t* brand) {
        for (std::size_t i = 0; i < count; ++i)
            if (std::memcmp(brand, brands + 4 * i, 4) == 0) return true;
        return false;
    };
    if (listed(data + 8)) return true;  // the major brand; 12..16 is its version
    for (std::size_t at = 16; at + 4 <= end; at += 4)
        if (listed(data + at)) return true;
    return false;
}

std::vector<uint8_t> TiffExif(const uint8_t* data, std::size_t size) {
    // HEIF and JPEG XL put a 4-byte offset first, some writers "Exif\0\0":
    // the TIFF header is found within the first few bytes either way.
    constexpr std::size_t kSearch = 16;
    for (std::size_t at = 0; at + 8 <= size && at <= kSearch; ++at) {
        const uint8_t* p = data + at;
        if ((p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0) ||
            (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42)) {
            std::vector<uint8_t> out;
            if (!TryResize(out, size - at)) return {};
            std::memcpy(out.data(), p, size - at);
            return out;
        }
    }
    return {};
}

Status StoreInterleaved(const uint8_t* rows, std::size_t stride, int width, int height,
                        int channels, bool bgr, Picture& picture) {
    Bitmap& bmp = picture.bitmap;
    if (!bmp.Allocate(width, height, PixelFormat::Bgr24))
        return Status::Fail("out of memory for the picture");
    const bool alpha = channels == 4;
    if (alpha && !bmp.AllocateAlpha()) return Status::Fail("out of memory for the alpha plane");
    const int r = bgr ? 2 : 0, b = bgr ? 0 : 2;
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = rows + stride * static_cast<std::size_t>(y);
        uint8_t* d = bmp.row(y);
        if (bgr && !alpha) {
            std::memcpy(d, s, static_cast<std::size_t>(width) * 3);
            continue;
        }
        if (alpha) {
            uint8_t* a = bmp.alphaRow(y);
            for (int x = 0; x < width; ++x, s += 4, d += 3) {
                d[0] = s[b];
                d[1] = s[1];
                d[2] = s[r];
                a[x] = s[3];
            }
        } else {
            for (int x = 0; x < width; ++x, s += 3, d += 3) {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
            }
        }
    }
    return Status::Ok();
}

bool ToInterleaved(const Bitmap& bitmap, bool bgr, Interleaved& out) {
    const int w = bitmap.width(), h = bitmap.height();
    out.channels = bitmap.hasAlpha() ? 4 : 3;
    out.stride = static_cast<std::size_t>(w) * out.channels;
    if (!TryResize(out.pixels, out.stride * static_cast<std::size_t>(h))) return false;
    const int n = out.channels;
    const int r = bgr ? 2 : 0, b = bgr ? 0 : 2;
    const auto lookup = PaletteLookup(bitmap);
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = bitmap.row(y);
        uint8_t* d = out.pixels.data() + out.stride * static_cast<std::size_t>(y);
        switch (bitmap.format()) {
            case PixelFormat::Bgr24:
                for (int x = 0; x < w; ++x, s += 3, d += n) {
                    d[b] = s[0];
                    d[1] = s[1];
                    d[r] = s[2];
                }
                break;
            case PixelFormat::Pal8:
                for (int x = 0; x < w; ++x, d += n) {
                    const PaletteEntry& e = lookup[s[x]];
                    d[0] = bgr ? e.b : e.r;
                    d[1] = e.g;
                    d[2] = bgr ? e.r : e.b;
                }
                break;
            case PixelFormat::Bw1:
                for (int x = 0; x < w; ++x, d += n) {
                    const PaletteEntry& e = lookup[(s[x >> 3] >> (7 - (x & 7))) & 1];
                    d[0] = bgr ? e.b : e.r;
                    d[1] = e.g;
                    d[2] = bgr ? e.r : e.b;
                }
                break;
        }
        if (n == 4) {
            const uint8_t* a = bitmap.alphaRow(y);
            d = out.pixels.data() + out.stride * static_cast<std::size_t>(y) + 3;
            for (int x = 0; x < w; ++x, d += 4) *d = a[x];
        }
    }
    return true;
}

}  // namespace dorvane::imaging::codecs
