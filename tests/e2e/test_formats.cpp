// Every output format with its colour and encoder settings, through the
// program: each written file is read back by our own reader and by a decoder
// that shares no code with ours (the libraries' own tools, netpbm, libwmf),
// and both must see the layout the setting asks for and the same pixels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;
using imaging::FileType;
using imaging::PixelFormat;

// ---- pictures as RGB bytes ----

struct Rgb {
    int width = 0, height = 0;
    std::vector<uint8_t> px;  // R, G, B per pixel, rows top down
    bool empty() const { return px.empty(); }
};

Rgb ToRgb(const imaging::Bitmap& bm) {
    Rgb out{bm.width(), bm.height(), {}};
    out.px.reserve(static_cast<std::size_t>(bm.width()) * bm.height() * 3);
    const auto pal = imaging::PaletteLookup(bm);
    for (int y = 0; y < bm.height(); ++y) {
        const uint8_t* s = bm.row(y);
        for (int x = 0; x < bm.width(); ++x) {
            imaging::PaletteEntry c;
            if (bm.format() == PixelFormat::Bgr24)
                c = {s[3 * x + 2], s[3 * x + 1], s[3 * x]};
            else if (bm.format() == PixelFormat::Pal8)
                c = pal[s[x]];
            else
                c = pal[(s[x >> 3] >> (7 - (x & 7))) & 1];
            out.px.insert(out.px.end(), {c.r, c.g, c.b});
        }
    }
    return out;
}

int MaxDifference(const Rgb& a, const Rgb& b) {
    if (a.width != b.width || a.height != b.height || a.px.size() != b.px.size()) return 1000;
    int worst = 0;
    for (std::size_t i = 0; i < a.px.size(); ++i)
        worst = std::max(worst, std::abs(a.px[i] - b.px[i]));
    return worst;
}

// Pixels with a channel more than `tolerance` apart; the sizes must match.
int PixelsOff(const Rgb& a, const Rgb& b, int tolerance) {
    if (a.width != b.width || a.height != b.height || a.px.size() != b.px.size()) return 1 << 30;
    int off = 0;
    for (std::size_t i = 0; i + 2 < a.px.size(); i += 3)
        off += std::abs(a.px[i] - b.px[i]) > tolerance ||
               std::abs(a.px[i + 1] - b.px[i + 1]) > tolerance ||
               std::abs(a.px[i + 2] - b.px[i + 2]) > tolerance;
    return off;
}

// Largest difference of mean luminance over any 8 x 8 block: what the eye
// sees of a dithered or quantised picture against its source.
int BlockLuminanceError(const Rgb& a, const Rgb& b) {
    if (a.width != b.width || a.height != b.height) return 1000;
    auto luma = [](const Rgb& p, std::size_t i) {
        return 0.299 * p.px[i] + 0.587 * p.px[i + 1] + 0.114 * p.px[i + 2];
    };
    double worst = 0;
    for (int by = 0; by + 8 <= a.height; by += 8)
        for (int bx = 0; bx + 8 <= a.width; bx += 8) {
            double sa = 0, sb = 0;
            for (int y = by; y < by + 8; ++y)
                for (int x = bx; x < bx + 8; ++x) {
                    const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 3;
                    sa += luma(a, i);
                    sb += luma(b, i);
                }
            worst = std::max(worst, std::abs(sa - sb) / 64);
        }
    return static_cast<int>(std::lround(worst));
}

std::size_t DistinctColours(const Rgb& p) {
    std::set<uint32_t> seen;
    for (std::size_t i = 0; i + 2 < p.px.size(); i += 3)
        seen.insert(uint32_t{p.px[i]} << 16 | uint32_t{p.px[i + 1]} << 8 | p.px[i + 2]);
    return seen.size();
}

// Raw PBM, PGM or PPM as netpbm tools print them (maxval 255).
Rgb ParsePnm(const std::string& s) {
    Rgb out;
    if (s.size() < 3 || s[0] != 'P' || s[1] < '4' || s[1] > '6') return out;
    const char kind = s[1];
    std::size_t at = 2;
    auto number = [&]() {
        while (at < s.size() && (std::isspace(static_cast<unsigned char>(s[at])) || s[at] == '#')) {
            if (s[at] == '#')
                while (at < s.size() && s[at] != '\n') ++at;
            else
                ++at;
        }
        long v = 0;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])))
            v = v * 10 + (s[at++] - '0');
        return v;
    };
    const long w = number(), h = number(), maxval = kind == '4' ? 1 : number();
    ++at;  // the one white-space byte before the samples
    if (w <= 0 || h <= 0 || maxval != (kind == '4' ? 1 : 255)) return out;
    const std::size_t rowBytes = kind == '4' ? (w + 7) / 8 : kind == '5' ? w : 3 * w;
    if (s.size() < at + rowBytes * h) return out;
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    for (long y = 0; y < h; ++y) {
        const auto* r = reinterpret_cast<const uint8_t*>(s.data() + at + rowBytes * y);
        for (long x = 0; x < w; ++x) {
            if (kind == '4') {
                const uint8_t v = (r[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;  // 1 is black
                out.px.insert(out.px.end(), {v, v, v});
            } else if (kind == '5') {
                out.px.insert(out.px.end(), {r[x], r[x], r[x]});
            } else {
                out.px.insert(out.px.end(), {r[3 * x], r[3 * x + 1], r[3 * x + 2]});
            }
        }
    }
    return out;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// What a command printed on standard output; empty when it could not run.
// Unless the command redirects its standard error itself, that is dropped.
std::string Output(const std::string& command, bool ownRedirection = false) {
    std::string out;
    const std::string full = command + (ownRedirection ? "" : " 2>/dev/null");
    if (std::FILE* p = ::popen(full.c_str(), "r")) {
        char buf[8192];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

bool HaveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The first number after `label` in `text`, or -1.
long After(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) return -1;
    std::size_t i = at + label.size();
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) return -1;
    return std::strtol(text.c_str() + i, nullptr, 10);
}

// ---- what an independent decoder saw of a file ----

struct Seen {
    int width = 0, height = 0;
    int bitsPerPixel = 0;
    int paletteSize = 0;          // entries stored in the file; 0 without a palette
    int compression = -1;         // TIFF Compression tag
    bool twoDimensional = false;  // TIFF Group 3 option bit 0
    int quality = -1;             // JPEG quality as ImageMagick estimates it
    int flevel = -1;              // PNG: FLEVEL of the zlib stream
    Rgb pixels;
};

// Tools each format's independent check needs.
std::vector<std::string> ToolsFor(FileType type) {
    switch (type) {
        case FileType::Jpeg:
            return {"djpeg", "identify"};
        case FileType::Png:
            return {"pngcheck", "pngtopnm"};
        case FileType::Bmp:
            return {"bmptopnm"};
        case FileType::Gif:
            return {"giftext", "giftopnm"};
        case FileType::Pcx:
            return {"pcxtoppm"};
        case FileType::Tga:
            return {"tgatoppm"};
        case FileType::Tiff:
            return {"tiffdump", "tifftopnm"};
        case FileType::Wmf:
            return {"wmf2gd", "pngtopnm"};
        default:
            return {"false"};
    }
}

Seen Independent(FileType type, const std::string& file) {
    Seen s;
    const std::string f = Quote(file);
    switch (type) {
        case FileType::Jpeg: {
            const std::string id = Output("identify -format '%w %h %Q' " + f);
            std::sscanf(id.c_str(), "%d %d %d", &s.width, &s.height, &s.quality);
            s.pixels = ParsePnm(Output("djpeg -pnm " + f));
            s.bitsPerPixel = Output("djpeg -pnm " + f).rfind("P5", 0) == 0 ? 8 : 24;
            break;
        }
        case FileType::Png: {
            const std::string v = Output("pngcheck -v " + f);
            std::smatch m;
            if (std::regex_search(v, m, std::regex(R"((\d+) x (\d+) image, (\d+)-bit (\w+))"))) {
                s.width = std::stoi(m[1]);
                s.height = std::stoi(m[2]);
                s.bitsPerPixel = std::stoi(m[3]);  // "24-bit RGB": bits of a pixel
            }
            if (std::regex_search(v, m, std::regex(R"((\d+) palette entries)")))
                s.paletteSize = std::stoi(m[1]);
            static const std::map<std::string, int> levels = {
                {"superfast", 0}, {"fast", 1}, {"default", 2}, {"maximum", 3}};
            if (std::regex_search(
                    v, m, std::regex(R"(zlib: deflated, [\w-]+ window, (\w+) compression)")))
                s.flevel = levels.count(m[1]) ? levels.at(m[1]) : -1;
            s.pixels = ParsePnm(Output("pngtopnm " + f));
            break;
        }
        case FileType::Bmp: {
            const std::string v = Output("bmptopnm -verbose " + f + " 2>&1 >/dev/null", true);
            s.width = static_cast<int>(After(v, "Width:"));
            s.height = static_cast<int>(After(v, "Height:"));
            s.bitsPerPixel = static_cast<int>(After(v, "Bits per pixel in raster:"));
            s.paletteSize = static_cast<int>(After(v, "Colors in color map:"));
            s.pixels = ParsePnm(Output("bmptopnm " + f));
            break;
        }
        case FileType::Gif: {
            const std::string v = Output("giftext " + f);
            s.width = static_cast<int>(After(v, "Screen Size - Width ="));
            s.height = static_cast<int>(After(v, "Height ="));
            s.bitsPerPixel = static_cast<int>(After(v, "BitsPerPixel ="));
            if (v.find("Has Global Color Map") != std::string::npos)
                s.paletteSize = 1 << s.bitsPerPixel;
            s.pixels = ParsePnm(Output("giftopnm " + f));
            break;
        }
        case FileType::Pcx: {
            const std::string v = Output("pcxtoppm -verbose " + f + " 2>&1 >/dev/null", true);
            s.width = static_cast<int>(After(v, "Xmax:") - After(v, "Xmin:") + 1);
            s.height = static_cast<int>(After(v, "Ymax:") - After(v, "Ymin:") + 1);
            s.bitsPerPixel = static_cast<int>(After(v, "BitsPerPixel:") * After(v, "Planes:"));
            if (s.bitsPerPixel <= 8) s.paletteSize = 1 << s.bitsPerPixel;
            s.pixels = ParsePnm(Output("pcxtoppm " + f));
            break;
        }
        case FileType::Tga: {
            const std::string v = Output("tgatoppm --headerdump " + f + " 2>&1 >/dev/null", true);
            s.width = static_cast<int>(After(v, "Width_lo =") + 256 * After(v, "Width_hi ="));
            s.height = static_cast<int>(After(v, "Height_lo =") + 256 * After(v, "Height_hi ="));
            s.bitsPerPixel = static_cast<int>(After(v, "PixelSize ="));
            if (After(v, "CoMapType =") == 1)
                s.paletteSize =
                    static_cast<int>(After(v, "Length_lo =") + 256 * After(v, "Length_hi ="));
            s.pixels = ParsePnm(Output("tgatoppm " + f));
            break;
        }
        case FileType::Tiff: {
            const std::string v = Output("tiffdump " + f);
            auto tag = [&v](const char* name) -> std::vector<long> {
                std::smatch m;
                if (!std::regex_search(
                        v, m,
                        std::regex(std::string(name) + R"( \(\d+\) \w+ \(\d+\) (\d+)<([^>]*)>)")))
                    return {};
                std::vector<long> values = {std::stol(m[1])};  // the count first
                std::istringstream in(m[2].str());
                for (long x; in >> x;) values.push_back(x);
                return values;
            };
            const auto w = tag("ImageWidth"), h = tag("ImageLength"), bits = tag("BitsPerSample"),
                       spp = tag("SamplesPerPixel"), comp = tag("Compression"),
                       map = tag("Colormap"), t4 = tag("Group3Options");
            if (w.size() > 1) s.width = static_cast<int>(w[1]);
            if (h.size() > 1) s.height = static_cast<int>(h[1]);
            const long samples = spp.size() > 1 ? spp[1] : 1;
            if (bits.size() > 1) s.bitsPerPixel = static_cast<int>(bits[1] * samples);
            if (comp.size() > 1) s.compression = static_cast<int>(comp[1]);
            if (!map.empty()) s.paletteSize = static_cast<int>(map[0] / 3);
            s.twoDimensional = t4.size() > 1 && (t4[1] & 1);
            s.pixels = ParsePnm(Output("tifftopnm " + f));
            break;
        }
        case FileType::Wmf: {
            // Rendered by libwmf; the sources are at 72 dots per inch, libwmf's
            // own resolution, so one picture pixel is one rendered pixel.
            const std::string png = file + ".png";
            Output("wmf2gd -t png -o " + Quote(png) + " " + f);
            s.pixels = ParsePnm(Output("pngtopnm " + Quote(png)));
            s.width = s.pixels.width;
            s.height = s.pixels.height;
            break;
        }
        default:
            break;
    }
    return s;
}

// ---- a metafile's bitmap, for our own reader ----

// The device-independent bitmap inside the StretchDIB record of a placeable
// metafile, as a bare .dib file; empty when there is none.
std::string MetafileBitmap(const std::string& wmf) {
    auto le16 = [&](std::size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(wmf[at]) |
                                     static_cast<uint8_t>(wmf[at + 1]) << 8);
    };
    auto le32 = [&](std::size_t at) { return le16(at) | le16(at + 2) << 16; };
    std::size_t at = 22 + 18;  // placeable header, metafile header
    while (at + 6 <= wmf.size()) {
        const std::size_t words = le32(at);
        const uint32_t function = le16(at + 4);
        if (words < 3 || at + 2 * words > wmf.size()) return {};
        if (function == 0x0F43) {
            const std::size_t dib = at + 6 + 4 + 2 + 16;  // rop, usage, eight coordinates
            return wmf.substr(dib, at + 2 * words - dib);
        }
        if (function == 0) return {};
        at += 2 * words;
    }
    return {};
}

// ---- the sources ----

constexpr int kW = 96, kH = 64;

// Smooth ramps in every channel (thousands of colours, so a reduction to N
// colours finds N to keep), a few flat patches and a hard edge; 72 dots per
// inch.
imaging::Picture ColourSource() {
    imaging::Picture p;
    EXPECT_TRUE(p.bitmap.Allocate(kW, kH, PixelFormat::Bgr24));
    for (int y = 0; y < kH; ++y) {
        uint8_t* r = p.bitmap.row(y);
        for (int x = 0; x < kW; ++x) {
            uint8_t* px = r + 3 * x;
            if (x >= 72 && y < 16) {
                px[0] = 30, px[1] = 40, px[2] = 220;  // a red patch
            } else if (x >= 72 && y >= 48) {
                px[0] = px[1] = px[2] = 255;
            } else {
                px[0] = static_cast<uint8_t>(255 - (x + y) * 255 / (kW + kH));
                px[1] = static_cast<uint8_t>(y * 255 / (kH - 1));
                px[2] = static_cast<uint8_t>(x * 255 / (kW - 1));
            }
        }
    }
    p.bitmap.dpiX = p.bitmap.dpiY = 72;
    return p;
}

// A raw PBM of 40 x 24 pixels: stripes and a checkerboard.
std::string BilevelSource() {
    constexpr int w = 40, h = 24;
    std::string s = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    for (int y = 0; y < h; ++y)
        for (int bx = 0; bx < w / 8; ++bx) {
            uint8_t byte = 0;
            for (int b = 0; b < 8; ++b) {
                const int x = bx * 8 + b;
                const bool black = x < 20 ? (y / 3) % 2 == 0 : ((x / 4) + (y / 4)) % 2 == 0;
                if (black) byte |= static_cast<uint8_t>(0x80 >> b);
            }
            s.push_back(static_cast<char>(byte));
        }
    return s;
}

// ---- the table ----

enum class Source { Colour, Bilevel };

struct Case {
    const char* name;
    Source source;
    int outputFormat;
    const char* setting;      // one settings line for the format, "" for none
    FileType type;            // what the output file is
    int bitsPerPixel;         // as written
    int paletteSize;          // entries in the file: exact for GIF, at most for the others; 0: none
    int decodeTolerance = 0;  // our decode against the independent one
    int fidelity = 0;  // 0: the source's pixels exactly; else the block luminance error allowed
    int tiffCompression = -1;  // the Compression tag
    bool twoDimensional = false;
    int jpegQuality = -1;
    int pngLevel = -1;  // FLEVEL
};

const char* Ext(FileType t) {
    switch (t) {
        case FileType::Jpeg:
            return ".jpg";
        case FileType::Png:
            return ".png";
        case FileType::Bmp:
            return ".bmp";
        case FileType::Gif:
            return ".gif";
        case FileType::Pcx:
            return ".pcx";
        case FileType::Tga:
            return ".tga";
        case FileType::Tiff:
            return ".tif";
        case FileType::Wmf:
            return ".wmf";
        default:
            return "";
    }
}

std::vector<Case> Cases() {
    const Source C = Source::Colour, B = Source::Bilevel;
    const auto J = FileType::Jpeg, P = FileType::Png, M = FileType::Bmp, G = FileType::Gif,
               X = FileType::Pcx, T = FileType::Tga, F = FileType::Tiff, W = FileType::Wmf;
    std::vector<Case> v = {
        // name, source, format, setting, type, bpp, palette, decode tol., fidelity
        {"JpegQuality35", C, 0, "JPEGQuality=35", J, 24, 0, 4, 12, -1, false, 35},
        {"JpegQuality90", C, 0, "JPEGQuality=90", J, 24, 0, 4, 4, -1, false, 90},
        {"UnlistedFormatIsJpeg", C, 11, "JPEGQuality=75", J, 24, 0, 4, 8, -1, false, 75},
        {"PngLevel0", C, 2, "PNGComp=0", P, 24, 0, 0, 0, -1, false, -1, 0},
        {"PngLevel4", C, 2, "PNGComp=4", P, 24, 0, 0, 0, -1, false, -1, 1},
        {"PngLevel6", C, 2, "PNGComp=6", P, 24, 0, 0, 0, -1, false, -1, 2},
        {"PngLevel9", C, 2, "PNGComp=9", P, 24, 0, 0, 0, -1, false, -1, 3},
        {"PngBilevelStaysOneBit", B, 2, "PNGComp=9", P, 1, 0, 0, 0, -1, false, -1, 3},
        {"BmpColor0", C, 1, "BmpColor=0", M, 24, 0},
        {"BmpColor1DithersToBlackAndWhite", C, 1, "BmpColor=1", M, 1, 2, 0, 24},
        {"BmpColor2Has16Colours", C, 1, "BmpColor=2", M, 4, 16, 0, 28},
        {"BmpColor3Has256Colours", C, 1, "BmpColor=3", M, 8, 256, 0, 4},
        {"BmpColor4KeepsColour", C, 1, "BmpColor=4", M, 24, 0},
        {"BmpColor0KeepsBilevel", B, 1, "BmpColor=0", M, 1, 2},
        {"BmpColor4WidensBilevel", B, 1, "BmpColor=4", M, 24, 0},
        {"GifColor0", C, 4, "GIFColor=0", G, 8, 256, 0, 8},
        {"GifColor1DithersToBlackAndWhite", C, 4, "GIFColor=1", G, 1, 2, 0, 24},
        {"PcxColor0", C, 5, "PCXColor=0", X, 24, 0},
        {"PcxColor1Has256Colours", C, 5, "PCXColor=1", X, 8, 256, 0, 4},
        {"PcxColor2KeepsColour", C, 5, "PCXColor=2", X, 24, 0},
        {"PcxColor2WidensBilevel", B, 5, "PCXColor=2", X, 24, 0},
        {"TgaColor0", C, 6, "TGAColor=0", T, 24, 0},
        {"TgaColor1Has256Colours", C, 6, "TGAColor=1", T, 8, 256, 0, 4},
        {"TgaColor2KeepsColour", C, 6, "TGAColor=2", T, 24, 0},
        {"TgaColor2WidensBilevel", B, 6, "TGAColor=2", T, 24, 0},
        {"Wmf", C, 7, "", W, 24, 0, 8},
    };
    // GIFColor n: 2 to the n colours, n bits.
    // Few colours cannot span the ramps' whole gamut, so block means of the
    // smallest palettes stray further.
    const int gifFidelity[] = {0, 0, 80, 42, 28, 16, 10, 8, 6};
    static const std::vector<std::string> gifNames = [] {
        std::vector<std::string> n;
        for (int i = 2; i <= 8; ++i)
            n.push_back("GifColor" + std::to_string(i) + "Has" + std::to_string(1 << i) +
                        "Colours");
        return n;
    }();
    static const std::vector<std::string> gifSettings = [] {
        std::vector<std::string> n;
        for (int i = 2; i <= 8; ++i) n.push_back("GIFColor=" + std::to_string(i));
        return n;
    }();
    for (int n = 2; n <= 8; ++n)
        v.push_back({gifNames[n - 2].c_str(), C, 4, gifSettings[n - 2].c_str(), G, n, 1 << n, 0,
                     gifFidelity[n]});
    // TIFFComp 0..7 on a colour and on a black-and-white picture: the fax
    // codes take bilevel pictures only, colour ones are written uncompressed;
    // 7 keeps what the load left (none).
    const int colourTags[] = {1, 1, 1, 1, 1, 5, 32773, 1};
    const int bilevelTags[] = {1, 2, 3, 3, 4, 5, 32773, 1};
    static const std::vector<std::string> tiffNames = [] {
        std::vector<std::string> n;
        for (const char* s : {"Colour", "Bilevel"})
            for (int i = 0; i <= 7; ++i)
                n.push_back(std::string("TiffComp") + std::to_string(i) + s);
        return n;
    }();
    static const std::vector<std::string> tiffSettings = [] {
        std::vector<std::string> n;
        for (int i = 0; i <= 7; ++i) n.push_back("TIFFComp=" + std::to_string(i));
        return n;
    }();
    for (int i = 0; i <= 7; ++i) {
        v.push_back(
            {tiffNames[i].c_str(), C, 3, tiffSettings[i].c_str(), F, 24, 0, 0, 0, colourTags[i]});
        v.push_back({tiffNames[8 + i].c_str(), B, 3, tiffSettings[i].c_str(), F, 1, 0, 0, 0,
                     bilevelTags[i], i == 3});
    }
    return v;
}

class Formats : public testing::TestWithParam<Case> {};

TEST_P(Formats, WrittenAsTheSettingAsksAndReadBackAlike) {
    const Case& c = GetParam();
    Sandbox box;
    const std::string in = box.Folder("in").string() + "/", out = box.Folder("out").string() + "/";
    std::string stem, sourceFile;
    Rgb source;
    if (c.source == Source::Colour) {
        imaging::Picture p = ColourSource();
        stem = "colour";
        sourceFile = in + "colour.png";
        ASSERT_TRUE(imaging::Save(p, sourceFile));
        source = ToRgb(p.bitmap);
    } else {
        stem = "bilevel";
        sourceFile = box.WriteFile("in/bilevel.pbm", BilevelSource()).string();
        imaging::Picture p;
        ASSERT_TRUE(imaging::Load(sourceFile, p));
        source = ToRgb(p.bitmap);
    }
    box.WriteSettings("t.set",
                      "KeepDateTime=0\nResizeChecked=0\nWatermarkChecked=0\n"
                      "RenameChecked=0\nKeepQuality=0\nOutputFormat=" +
                          std::to_string(c.outputFormat) + "\n" + c.setting + "\n");
    const RunResult r = box.Run({"-s", "t.set", "-i", in + "*.*", "-o", out});
    const std::string file = out + stem + Ext(c.type);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_NE(std::find(r.lines.begin(), r.lines.end(), PictureLine(sourceFile, file + "\tOK!")),
              r.lines.end())
        << r.output;
    const std::string bytes = ReadFile(file);
    EXPECT_EQ(imaging::SniffType(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              c.type);

    // Our reader (a metafile's bitmap through the bare bitmap reader).
    imaging::Picture ours;
    if (c.type == FileType::Wmf) {
        const std::string dib = out + stem + ".dib";
        box.WriteFile("out/" + stem + ".dib", MetafileBitmap(bytes));
        ASSERT_TRUE(imaging::Load(dib, ours));
    } else {
        ASSERT_TRUE(imaging::Load(file, ours));
        EXPECT_EQ(ours.loadedType, c.type);
    }
    const imaging::Bitmap& bm = ours.bitmap;
    ASSERT_EQ(bm.width(), source.width);
    ASSERT_EQ(bm.height(), source.height);
    EXPECT_EQ(ours.params.bitsPerSample * ours.params.samplesPerPixel, c.bitsPerPixel);
    // A two-colour file may come back as a bilevel or a palette picture,
    // whichever its reader makes of it; never as full colour.
    EXPECT_EQ(bm.format() == PixelFormat::Bgr24, c.bitsPerPixel > 8);
    if (c.bitsPerPixel > 1) {
        EXPECT_NE(bm.format(), PixelFormat::Bw1);
    }
    const Rgb ourPixels = ToRgb(bm);
    if (c.paletteSize > 0) {
        EXPECT_LE(DistinctColours(ourPixels), static_cast<std::size_t>(c.paletteSize));
        // A reduction keeps more than half the colours it may: the palette
        // follows the picture rather than a fixed set.
        if (c.source == Source::Colour && c.paletteSize > 2) {
            EXPECT_GT(DistinctColours(ourPixels), static_cast<std::size_t>(c.paletteSize / 2));
        }
    }
    if (c.fidelity == 0) {
        EXPECT_EQ(MaxDifference(ourPixels, source), 0) << "pixels changed";
    } else {
        EXPECT_LE(BlockLuminanceError(ourPixels, source), c.fidelity);
    }
    if (c.jpegQuality >= 0) {
        EXPECT_EQ(ours.params.jpegQuality, c.jpegQuality);
    }
    if (c.tiffCompression >= 0) {
        // The choice code the reader reports for the tag written.
        const int code = c.tiffCompression == 1       ? 0
                         : c.tiffCompression == 32773 ? 8
                         : c.tiffCompression == 3     ? (c.twoDimensional ? 3 : 2)
                         : c.tiffCompression == 2     ? 1
                                                      : c.tiffCompression;
        EXPECT_EQ(ours.params.tiffCompression, code);
    }

    // The independent decoder.
    for (const std::string& tool : ToolsFor(c.type))
        if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed: no independent decode";
    if (c.type == FileType::Wmf && !fs::exists("/usr/share/fonts/type1/urw-base35"))
        GTEST_SKIP() << "libwmf's fonts (fonts-urw-base35) are not installed";
    const Seen seen = Independent(c.type, file);
    EXPECT_EQ(seen.width, source.width);
    EXPECT_EQ(seen.height, source.height);
    if (c.type != FileType::Wmf) {
        EXPECT_EQ(seen.bitsPerPixel, c.bitsPerPixel);
        if (c.type == FileType::Gif || c.type == FileType::Pcx) {
            EXPECT_EQ(seen.paletteSize, c.paletteSize);
        } else if (c.paletteSize > 0) {
            EXPECT_GT(seen.paletteSize, 0);
            EXPECT_LE(seen.paletteSize, c.paletteSize);
        }
    }
    ASSERT_FALSE(seen.pixels.empty()) << "the independent decoder read nothing";
    if (c.type == FileType::Wmf) {
        // libwmf stretches the bitmap with its own rounding, which moves a
        // hard edge by a column: only a pixel in 50 may be off by more.
        EXPECT_LE(PixelsOff(seen.pixels, ourPixels, c.decodeTolerance), kW * kH / 50);
    } else {
        EXPECT_LE(MaxDifference(seen.pixels, ourPixels), c.decodeTolerance);
    }
    if (c.tiffCompression >= 0) {
        EXPECT_EQ(seen.compression, c.tiffCompression);
        EXPECT_EQ(seen.twoDimensional, c.twoDimensional);
    }
    if (c.jpegQuality >= 0) {
        EXPECT_EQ(seen.quality, c.jpegQuality);
    }
    if (c.pngLevel >= 0) {
        EXPECT_EQ(seen.flevel, c.pngLevel);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Formats, testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorvane::e2e
