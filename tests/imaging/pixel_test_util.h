// Pixel access the GIF, JPEG 2000 and raw tests share: any format read back
// as red, green, blue and alpha.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "imaging/bitmap.h"

namespace dorvane::imaging::codecs {

struct Rgba {
    int r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgba& c) {
    return os << "(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}

inline Rgba PixelAt(const Bitmap& bmp, int x, int y) {
    const uint8_t* row = bmp.row(y);
    const int a = bmp.hasAlpha() ? bmp.alphaRow(y)[x] : 255;
    int index = 0;
    switch (bmp.format()) {
        case PixelFormat::Bgr24:
            return {row[3 * x + 2], row[3 * x + 1], row[3 * x], a};
        case PixelFormat::Pal8:
            index = row[x];
            break;
        case PixelFormat::Bw1:
            index = (row[x >> 3] >> (7 - (x & 7))) & 1;
            break;
    }
    const PaletteEntry e =
        index < static_cast<int>(bmp.palette().size()) ? bmp.palette()[index] : PaletteEntry{};
    return {e.r, e.g, e.b, a};
}

// Every pixel against `expected(x, y)`; reports the first mismatch only.
inline void ExpectEveryPixel(const Bitmap& bmp, const std::function<Rgba(int, int)>& expected) {
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x) {
            const Rgba want = expected(x, y), got = PixelAt(bmp, x, y);
            if (!(got == want)) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << got << " expected " << want;
                return;
            }
        }
}

// What a shell command printed; empty when it could not run.
inline std::string CommandOutput(const std::string& command) {
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace dorvane::imaging::codecs
