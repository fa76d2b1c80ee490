// Netpbm bitmaps, grey maps and pixmaps, plain (ASCII) and raw (binary).
// Samples of any maxval are scaled to 8 bits through one table per file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"

namespace dorvane::imaging::codecs {

namespace {

Status Fail(const char* why) { return Status::Fail(std::string("PNM: ") + why); }

bool IsSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct Cursor {
    const uint8_t* p;
    const uint8_t* end;

    // Skips white space and comments (a '#' to the end of its line).
    void SkipSpace() {
        while (p < end) {
            if (IsSpace(*p)) {
                ++p;
            } else if (*p == '#') {
                while (p < end && *p != '\n' && *p != '\r') ++p;
            } else {
                break;
            }
        }
    }
    // A decimal number; false when none is there or it passes `limit`.
    bool Number(uint32_t limit, uint32_t& out) {
        SkipSpace();
        if (p >= end || *p < '0' || *p > '9') return false;
        uint64_t v = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<unsigned>(*p++ - '0');
            if (v > limit) return false;
        }
        out = static_cast<uint32_t>(v);
        return true;
    }
};

}  // namespace

Status ReadPnm(const uint8_t* data, std::size_t size, Picture& picture) {
    if (size < 3 || data[0] != 'P' || data[1] < '1' || data[1] > '6')
        return Fail("not a Netpbm file");
    const int kind = data[1] - '0';
    const bool ascii = kind <= 3;
    const bool bitmap = kind == 1 || kind == 4;
    const bool colour = kind == 3 || kind == 6;
    Cursor c{data + 2, data + size};
    uint32_t width = 0, height = 0, maxval = 1;
    if (!c.Number(0x7FFFFFFF, width) || !c.Number(0x7FFFFFFF, height) || width == 0 || height == 0)
        return Fail("bad size");
    if (!bitmap && (!c.Number(65535, maxval) || maxval == 0)) return Fail("bad maxval");
    if (!ascii) {
        // Exactly one white space character ends the header of a raw file.
        if (c.p >= c.end || !IsSpace(*c.p)) return Fail("truncated header");
        ++c.p;
    }
    const uint64_t pixels = uint64_t{width} * height;
    if (pixels > kMaxPixels) return Fail("picture too large");
    const unsigned channels = colour ? 3 : 1;
    const uint64_t samples = pixels * channels;
    const std::size_t left = static_cast<std::size_t>(c.end - c.p);
    const std::size_t sampleBytes = maxval > 255 ? 2 : 1;
    const uint64_t rawRow =
        bitmap ? (uint64_t{width} + 7) / 8 : uint64_t{width} * channels * sampleBytes;
    // Plain samples take at least one character each (bits) or a digit and
    // a separator (numbers, the last one without).
    const bool enough =
        ascii ? (bitmap ? left >= samples : left + 1 >= 2 * samples) : left / rawRow >= height;
    if (!enough) return Fail("data too short for the picture size");

    const PixelFormat format = bitmap   ? PixelFormat::Bw1
                               : colour ? PixelFormat::Bgr24
                                        : PixelFormat::Pal8;
    Bitmap& bm = picture.bitmap;
    if (!bm.Allocate(static_cast<int>(width), static_cast<int>(height), format))
        return Fail("picture too large");

    // maxval to 255, rounded; values above maxval count as maxval.
    std::vector<uint8_t> scale(std::size_t{maxval} + 1);
    for (uint32_t v = 0; v <= maxval; ++v)
        scale[v] = static_cast<uint8_t>((uint64_t{v} * 255 + maxval / 2) / maxval);
    auto scaled = [&](uint32_t v) { return scale[std::min(v, maxval)]; };

    const std::size_t w = width;
    if (bitmap) {
        // 1 is black in the file; bits are turned so that the picture has
        // the usual black 0, white 1 palette.
        bm.palette() = {{0, 0, 0}, {255, 255, 255}};
        const std::size_t rowBytes = (w + 7) / 8;
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* t = bm.row(static_cast<int>(y));
            if (!ascii) {
                for (std::size_t i = 0; i < rowBytes; ++i) t[i] = static_cast<uint8_t>(~c.p[i]);
                if (w % 8) t[rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> (w % 8));
                c.p += rowBytes;
                continue;
            }
            std::memset(t, 0, rowBytes);
            for (std::size_t x = 0; x < w; ++x) {
                c.SkipSpace();
                if (c.p >= c.end || (*c.p != '0' && *c.p != '1')) return Fail("bad bit");
                if (*c.p++ == '0') t[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        }
    } else if (!ascii) {
        const std::size_t n = w * channels;
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* t = bm.row(static_cast<int>(y));
            const uint8_t* s = c.p;
            if (sampleBytes == 1) {
                if (colour) {
                    for (std::size_t x = 0; x < w; ++x, s += 3, t += 3) {
                        t[0] = scaled(s[2]);
                        t[1] = scaled(s[1]);
                        t[2] = scaled(s[0]);
                    }
                } else if (maxval == 255) {
                    std::memcpy(t, s, w);
                } else {
                    for (std::size_t x = 0; x < w; ++x) t[x] = scaled(s[x]);
                }
            } else {
                auto at = [s](std::size_t i) {
                    return static_cast<uint32_t>(s[2 * i] << 8 | s[2 * i + 1]);
                };
                if (colour) {
                    for (std::size_t x = 0; x < w; ++x, t += 3) {
                        t[0] = scaled(at(3 * x + 2));
                        t[1] = scaled(at(3 * x + 1));
                        t[2] = scaled(at(3 * x));
                    }
                } else {
                    for (std::size_t x = 0; x < w; ++x) t[x] = scaled(at(x));
                }
            }
            c.p += n * sampleBytes;
        }
    } else {
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* t = bm.row(static_cast<int>(y));
            for (std::size_t x = 0; x < w; ++x) {
                uint32_t v[3] = {};
                for (unsigned k = 0; k < channels; ++k)
                    if (!c.Number(UINT32_MAX, v[k])) return Fail("bad or missing sample");
                if (colour) {
                    t[3 * x] = scaled(v[2]);
                    t[3 * x + 1] = scaled(v[1]);
                    t[3 * x + 2] = scaled(v[0]);
                } else {
                    t[x] = scaled(v[0]);
                }
            }
        }
    }
    picture.params.bitsPerSample = bitmap ? 1 : 8;
    picture.params.samplesPerPixel = colour ? 3 : 1;
    return Status::Ok();
}

// "P1".."P6", then width and height as decimal numbers among blanks and
// comments; a header longer than the bytes at hand tells nothing.
bool PnmHeader(const ByteSource& source, PictureHeader& header) {
    const uint8_t* d = source.head();
    const std::size_t n = source.headSize();
    std::size_t at = 2;
    uint32_t values[2] = {};
    for (uint32_t& v : values) {
        for (;;) {
            if (at >= n) return false;
            if (d[at] == '#') {
                while (at < n && d[at] != '\n' && d[at] != '\r') ++at;
            } else if (d[at] == ' ' || d[at] == '\t' || d[at] == '\n' || d[at] == '\r' ||
                       d[at] == '\v' || d[at] == '\f') {
                ++at;
            } else {
                break;
            }
        }
        if (d[at] < '0' || d[at] > '9') return false;
        uint64_t x = 0;
        while (at < n && d[at] >= '0' && d[at] <= '9') {
            x = x * 10 + (d[at++] - '0');
            if (x > UINT32_MAX) return false;
        }
        if (at >= n) return false;  // the number may go on past the bytes read
        v = static_cast<uint32_t>(x);
    }
    header.width = values[0];
    header.height = values[1];
    return true;
}

}  // namespace dorvane::imaging::codecs
