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

namespace dorvane::imaging::codecs {

namespace {

using bytes::PutLe16;
using bytes::PutLe32;

Status Fail(const char* why) { return Status::Fail(std::string("WMF: ") + why); }

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr uint16_t kSetWindowOrg = 0x020B;
constexpr uint16_t kSetWindowExt = 0x020C;
constexpr uint16_t kStretchDib = 0x0F43;
constexpr uint32_t kSrcCopy = 0x00CC0020;
constexpr int kMaxCoordinate = 32767;  // coordinates are 16-bit signed

}  // namespace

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
        pal.resize(2);
    } else if (bm.format() == PixelFormat::Pal8) {
        bits = 8;
        pal = bm.palette();
        if (pal.size() > 256) pal.resize(256);
        if (pal.empty()) pal.resize(1);
        std::size_t needed = 1;
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = bm.row(y);
            needed = std::max<std::size_t>(needed, *std::max_element(row, row + w) + 1u);
        }
        if (pal.size() < needed) pal.resize(needed);
    }
    const std::size_t stride = (static_cast<std::size_t>(w) * bits + 31) / 32 * 4;
    const uint64_t dibBytes = 40 + 4 * pal.size() + stride * static_cast<uint64_t>(h);
    const uint64_t recordWords = 3 + 2 + 1 + 8 + (dibBytes + 1) / 2;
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
    PutLe16(o, static_cast<uint32_t>(std::clamp<long>(std::lround(dpi), 1, 65535)));
    PutLe32(o, 0);
    uint16_t checksum = 0;
    for (int i = 0; i < 10; ++i) checksum ^= static_cast<uint16_t>(o[2 * i] | o[2 * i + 1] << 8);
    PutLe16(o, checksum);

    // Metafile header: memory metafile, 9 words, Windows 3.0.
    PutLe16(o, 1);
    PutLe16(o, 9);
    PutLe16(o, 0x0300);
    PutLe32(o, static_cast<uint32_t>(fileWords));
    PutLe16(o, 0);  // no objects
    PutLe32(o, static_cast<uint32_t>(recordWords));
    PutLe16(o, 0);

    PutLe32(o, 5);
    PutLe16(o, kSetWindowOrg);
    PutLe16(o, 0);  // y, then x
    PutLe16(o, 0);
    PutLe32(o, 5);
    PutLe16(o, kSetWindowExt);
    PutLe16(o, static_cast<uint32_t>(h));  // height, then width
    PutLe16(o, static_cast<uint32_t>(w));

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
    PutLe32(o, static_cast<uint32_t>(h));
    PutLe16(o, 1);
    PutLe16(o, bits);
    PutLe32(o, 0);
    PutLe32(o, static_cast<uint32_t>(stride * static_cast<std::size_t>(h)));
    PutLe32(o, ppm(bm.dpiX));
    PutLe32(o, ppm(bm.dpiY > 0 ? bm.dpiY : bm.dpiX));
    PutLe32(o, static_cast<uint32_t>(pal.size()));
    PutLe32(o, 0);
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
            if (w % 8) line[full] = s[full] & static_cast<uint8_t>(0xFF00 >> (w % 8));
        } else {
            std::memcpy(line.data(), s, static_cast<std::size_t>(w) * (bits / 8));
        }
        o.insert(o.end(), line.begin(), line.end());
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
