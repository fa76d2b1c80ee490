// Wireless bitmaps (type 0): a header of variable-length integers and rows
// of packed bits, 1 white. The format has no signature, so the header must
// account for the file's size exactly before anything is trusted.
#include <algorithm>
#include <cstring>
#include <string>

#include "imaging/codecs/codec.h"

namespace dorvane::imaging::codecs {

namespace {

Status Fail(const char* why) { return Status::Fail(std::string("WBMP: ") + why); }

// A multi-byte integer: 7 bits a byte, the top bit set on all but the last.
bool ReadVarInt(const uint8_t* d, std::size_t n, std::size_t& pos, uint32_t& out) {
    uint32_t v = 0;
    for (int i = 0; i < 5; ++i) {
        if (pos >= n) return false;
        const uint8_t b = d[pos++];
        if (v > (UINT32_MAX >> 7)) return false;
        v = v << 7 | (b & 0x7F);
        if (!(b & 0x80)) {
            out = v;
            return true;
        }
    }
    return false;
}

}  // namespace

const char* ReadWbmpHeader(const uint8_t* data, std::size_t size, std::size_t& pos, uint32_t& width,
                           uint32_t& height) {
    pos = 0;
    uint32_t type = 0;
    if (!ReadVarInt(data, size, pos, type) || type != 0) return "not a type 0 bitmap";
    if (pos >= size || data[pos++] != 0) return "unsupported header fields";
    if (!ReadVarInt(data, size, pos, width) || !ReadVarInt(data, size, pos, height))
        return "truncated header";
    return nullptr;
}

Status ReadWbmp(const uint8_t* data, std::size_t size, Picture& picture) {
    std::size_t pos = 0;
    uint32_t width = 0, height = 0;
    if (const char* why = ReadWbmpHeader(data, size, pos, width, height)) return Fail(why);
    if (width == 0 || height == 0) return Fail("empty picture");
    if (uint64_t{width} * height > kMaxPixels) return Fail("picture too large");
    const std::size_t rowBytes = (std::size_t{width} + 7) / 8;
    if ((size - pos) % rowBytes != 0 || (size - pos) / rowBytes != height)
        return Fail("file size does not match the header");
    Bitmap& bm = picture.bitmap;
    if (!bm.Allocate(static_cast<int>(width), static_cast<int>(height), PixelFormat::Bw1))
        return Fail("picture too large");
    bm.palette() = {{0, 0, 0}, {255, 255, 255}};
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(bm.row(static_cast<int>(y)), data + pos + rowBytes * y, rowBytes);
    picture.params.bitsPerSample = 1;
    picture.params.samplesPerPixel = 1;
    return Status::Ok();
}

bool WbmpHeader(const ByteSource& source, PictureHeader& header) {
    std::size_t at = 0;
    return ReadWbmpHeader(source.head(), source.headSize(), at, header.width, header.height) ==
           nullptr;
}

}  // namespace dorvane::imaging::codecs
