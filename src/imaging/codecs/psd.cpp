// Photoshop documents (PSD and the large-document PSB): the merged composite
// of the image data section, never the layers. Channels are planar; each one
// is decoded a row at a time into a small buffer and interleaved into the
// bitmap row. The image resources section is kept whole as the picture's
// Photoshop resource block, and its ICC profile and resolution are read out.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/codecs/bytes.h"
#include "imaging/codecs/codec.h"

namespace dorvane::imaging::codecs {

namespace {

using bytes::Be16;
using bytes::Be32;
using bytes::Be64;

Status Fail(const char* why) { return Status::Fail(std::string("PSD: ") + why); }

enum Mode : unsigned { kBitmap = 0, kGrey = 1, kIndexed = 2, kRgb = 3, kCmyk = 4, kDuotone = 8 };

constexpr uint16_t kResolutionInfo = 1005;
constexpr uint16_t kIccProfile = 1039;

// One section: a length (4 bytes, or 8 where `wide`) and its bytes.
bool Section(const uint8_t* d, std::size_t n, std::size_t& pos, bool wide, std::size_t& start,
             std::size_t& length) {
    const std::size_t field = wide ? 8 : 4;
    if (pos > n || n - pos < field) return false;
    const uint64_t len = wide ? Be64(d + pos) : Be32(d + pos);
    pos += field;
    if (len > n - pos) return false;
    start = pos;
    length = static_cast<std::size_t>(len);
    pos += length;
    return true;
}

// Walks the 8BIM resources for the profile and the resolution.
void ReadResources(const uint8_t* d, std::size_t n, Picture& picture) {
    std::size_t p = 0;
    while (n - p >= 12 && std::memcmp(d + p, "8BIM", 4) == 0) {
        const uint16_t id = Be16(d + p + 4);
        std::size_t q = p + 6;
        const std::size_t nameBytes = (1u + d[q]) + ((1u + d[q]) & 1);  // Pascal string, even
        if (n - q < nameBytes + 4) return;
        q += nameBytes;
        const uint32_t len = Be32(d + q);
        q += 4;
        if (len > n - q) return;
        const uint8_t* r = d + q;
        if (id == kIccProfile) picture.metadata.icc.assign(r, r + len);
        if (id == kResolutionInfo && len >= 16) {
            // 16.16 fixed pixels per inch or per centimetre (unit 2).
            auto dpi = [](uint32_t fixed, uint16_t unit) {
                const double v = fixed / 65536.0;
                return unit == 2 ? std::round(v * 2.54 * 100) / 100 : v;
            };
            picture.bitmap.dpiX = dpi(Be32(r), Be16(r + 4));
            picture.bitmap.dpiY = dpi(Be32(r + 8), Be16(r + 12));
        }
        q += len + (len & 1);
        if (q > n) return;
        p = q;
    }
}

// PackBits: a count byte n, then n+1 literal bytes (n < 128) or one byte
// repeated 257-n times (n > 128); 128 is a no-op. Output never passes `want`.
bool UnpackBits(const uint8_t* s, std::size_t n, uint8_t* out, std::size_t want) {
    std::size_t i = 0, o = 0;
    while (o < want) {
        if (i >= n) return false;
        const int c = static_cast<int8_t>(s[i++]);
        if (c >= 0) {
            const std::size_t k = static_cast<std::size_t>(c) + 1;
            if (n - i < k || want - o < k) return false;
            std::memcpy(out + o, s + i, k);
            i += k;
            o += k;
        } else if (c != -128) {
            const std::size_t k = static_cast<std::size_t>(1 - c);
            if (i >= n || want - o < k) return false;
            std::memset(out + o, s[i++], k);
            o += k;
        }
    }
    return true;
}

}  // namespace

Status ReadPsd(const uint8_t* data, std::size_t size, Picture& picture) {
    if (size < 26 || std::memcmp(data, "8BPS", 4) != 0) return Fail("not a Photoshop file");
    const unsigned version = Be16(data + 4);
    if (version != 1 && version != 2) return Fail("unknown version");
    const bool wide = version == 2;
    const unsigned channels = Be16(data + 12);
    const uint32_t height = Be32(data + 14), width = Be32(data + 18);
    const unsigned depth = Be16(data + 22), mode = Be16(data + 24);
    const uint32_t limit = wide ? 300000 : 30000;
    if (channels < 1 || channels > 56) return Fail("bad channel count");
    if (width == 0 || height == 0 || width > limit || height > limit) return Fail("bad size");
    if (uint64_t{width} * height > kMaxPixels) return Fail("picture too large");
    if (!(depth == 1 || depth == 8 || depth == 16)) return Fail("unsupported bit depth");
    if ((depth == 1) != (mode == kBitmap)) return Fail("bit depth does not fit the colour mode");

    unsigned colours = 0;
    switch (mode) {
        case kBitmap:
        case kGrey:
        case kIndexed:
        case kDuotone:
            colours = 1;
            break;
        case kRgb:
            colours = 3;
            break;
        case kCmyk:
            colours = 4;
            break;
        default:
            return Fail("unsupported colour mode");
    }
    if (channels < colours) return Fail("too few channels for the colour mode");

    std::size_t pos = 26, modeStart = 0, modeLength = 0, resStart = 0, resLength = 0,
                layerStart = 0, layerLength = 0;
    if (!Section(data, size, pos, false, modeStart, modeLength))
        return Fail("truncated colour data");
    if (!Section(data, size, pos, false, resStart, resLength)) return Fail("truncated resources");
    if (!Section(data, size, pos, wide, layerStart, layerLength)) return Fail("truncated layers");
    if (mode == kIndexed && modeLength < 768) return Fail("missing palette");

    // A negative layer count says the first extra channel is the merged
    // picture's transparency.
    bool transparent = false;
    if (layerLength >= (wide ? 10u : 6u)) {
        const std::size_t at = layerStart + (wide ? 8 : 4);
        transparent = static_cast<int16_t>(Be16(data + at)) < 0;
    }
    const bool alpha = transparent && channels > colours && mode != kBitmap && mode != kIndexed;
    const unsigned used = colours + (alpha ? 1 : 0);

    if (size - pos < 2) return Fail("missing image data");
    const unsigned compression = Be16(data + pos);
    pos += 2;
    const std::size_t rowBytes =
        depth == 1 ? (std::size_t{width} + 7) / 8 : std::size_t{width} * (depth / 8);
    const std::size_t rows = std::size_t{height} * channels;  // every channel's rows
    std::vector<std::size_t> rowStart(std::size_t{height} * used), rowLength(rowStart.size());
    if (compression == 0) {
        if ((size - pos) / rowBytes < std::size_t{height} * used)
            return Fail("truncated image data");
        for (std::size_t r = 0; r < rowStart.size(); ++r) {
            rowStart[r] = pos + r * rowBytes;
            rowLength[r] = rowBytes;
        }
    } else if (compression == 1) {
        const std::size_t field = wide ? 4 : 2;
        if ((size - pos) / field < rows) return Fail("truncated row table");
        const std::size_t table = pos;
        std::size_t at = pos + rows * field;
        const std::size_t left = size - at;
        // PackBits gains at most 64 times: refuse a picture the data cannot fill.
        if (uint64_t{left} * 64 < uint64_t{rowBytes} * height * used)
            return Fail("data too short for the picture size");
        for (std::size_t r = 0; r < rowStart.size(); ++r) {
            const std::size_t len = wide ? Be32(data + table + 4 * r) : Be16(data + table + 2 * r);
            if (len > size - at) return Fail("truncated image data");
            rowStart[r] = at;
            rowLength[r] = len;
            at += len;
        }
    } else {
        return Fail("unsupported compression");
    }

    const PixelFormat format = mode == kBitmap ? PixelFormat::Bw1
                               : colours == 1  ? PixelFormat::Pal8
                                               : PixelFormat::Bgr24;
    Bitmap& bm = picture.bitmap;
    if (!bm.Allocate(static_cast<int>(width), static_cast<int>(height), format))
        return Fail("picture too large");
    if (alpha && !bm.AllocateAlpha()) return Fail("out of memory");

    std::vector<uint8_t> buffer(rowBytes * used);
    std::vector<uint8_t> plane(std::size_t{width} * used);  // 8-bit samples of each channel
    const std::size_t w = width;
    for (uint32_t y = 0; y < height; ++y) {
        for (unsigned ch = 0; ch < used; ++ch) {
            const std::size_t r = std::size_t{ch} * height + y;
            uint8_t* raw = buffer.data() + ch * rowBytes;
            if (compression == 0) {
                std::memcpy(raw, data + rowStart[r], rowBytes);
            } else if (!UnpackBits(data + rowStart[r], rowLength[r], raw, rowBytes)) {
                return Fail("damaged run-length row");
            }
            if (depth == 16) {
                uint8_t* t = plane.data() + ch * w;
                for (std::size_t x = 0; x < w; ++x)
                    t[x] = static_cast<uint8_t>((Be16(raw + 2 * x) * 255u + 32767) / 65535);
            } else if (depth == 8) {
                std::memcpy(plane.data() + ch * w, raw, w);
            }
        }
        uint8_t* t = bm.row(static_cast<int>(y));
        const uint8_t* p = plane.data();
        if (format == PixelFormat::Bw1) {
            // A set bit is black: turned for the usual black 0, white 1 palette.
            for (std::size_t i = 0; i < rowBytes; ++i) t[i] = static_cast<uint8_t>(~buffer[i]);
            if (w % 8) t[rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> (w % 8));
        } else if (format == PixelFormat::Pal8) {
            std::memcpy(t, p, w);
        } else if (mode == kRgb) {
            const uint8_t *R = p, *G = p + w, *B = p + 2 * w;
            for (std::size_t x = 0; x < w; ++x, t += 3) {
                t[0] = B[x];
                t[1] = G[x];
                t[2] = R[x];
            }
        } else {
            // Stored as 255 - ink, so each colour is its value times black's.
            const uint8_t *C = p, *M = p + w, *Y = p + 2 * w, *K = p + 3 * w;
            for (std::size_t x = 0; x < w; ++x, t += 3) {
                const unsigned k = K[x];
                t[0] = static_cast<uint8_t>((Y[x] * k + 127) / 255);
                t[1] = static_cast<uint8_t>((M[x] * k + 127) / 255);
                t[2] = static_cast<uint8_t>((C[x] * k + 127) / 255);
            }
        }
        if (alpha) std::memcpy(bm.alphaRow(static_cast<int>(y)), p + colours * w, w);
    }

    std::vector<PaletteEntry>& pal = bm.palette();
    if (mode == kBitmap) {
        pal = {{0, 0, 0}, {255, 255, 255}};
    } else if (mode == kIndexed) {
        const uint8_t* m = data + modeStart;
        for (int i = 0; i < 256; ++i) pal[i] = {m[i], m[256 + i], m[512 + i]};
    }
    if (resLength > 0) {
        picture.metadata.iptc.assign(data + resStart, data + resStart + resLength);
        ReadResources(data + resStart, resLength, picture);
    }
    picture.params.bitsPerSample = mode == kBitmap ? 1 : 8;
    picture.params.samplesPerPixel = format == PixelFormat::Bgr24 ? 3 : 1;
    return Status::Ok();
}

bool PsdHeader(const ByteSource& source, PictureHeader& header) {
    if (source.headSize() < 26) return false;
    header.height = bytes::Be32(source.head() + 14);
    header.width = bytes::Be32(source.head() + 18);
    return true;
}

}  // namespace dorvane::imaging::codecs
