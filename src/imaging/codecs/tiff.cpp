// TIFF through libtiff, over memory: the reader opens the file's bytes with
// client procs, the writer builds the file in a growing buffer and hands it to
// the stream only when libtiff has finished without an error.
//
// Decoded layouts (first directory only):
//   1-bit grey or palette          -> Bw1 (min-is-white/black palette, or the colormap)
//   palette 2/4/8 bits             -> Pal8 with the colormap
//   grey 1..16 bits, 32-bit, float -> Pal8 with the grey ramp
//   RGB 1..16 bits, 32-bit, float  -> Bgr24
//   CMYK 8/16                      -> Bgr24
//   CIE L*a*b* 8/16                -> Bgr24 (Little CMS converts to sRGB)
//   JPEG-compressed YCbCr          -> Bgr24 (libjpeg converts)
//   anything else libtiff can show -> Bgr24 through its RGBA interface
// An associated or unassociated alpha sample becomes the alpha plane
// (associated alpha un-premultiplied). n-bit samples are scaled by
// 255 / (2^n - 1), not cut; signed ones are first moved up by 2^(n-1).
// 32-bit integer and floating-point samples are scaled from the range the
// SMinSampleValue and SMaxSampleValue tags give, else from the type's range
// (0 to 1 for floating point).
// Orientations 2..4 are undone while decoding; a quarter turn (5..8) leaves
// the rows as stored and goes into the EXIF block built from the directory.
//
// A file without a TIFF header is tried as a raw Group 3 fax (1728 pixels a
// row, one-dimensional coding): its bytes go into a strip of a TIFF made in
// memory and libtiff's fax decoder reads as many rows as the data holds.
#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "imaging/codecs/bytes.h"
#include "imaging/codecs/codec.h"
#include "imaging/photo.h"
#include "platform/system.h"

namespace dorvane::imaging::codecs {
namespace {

// No single allocation inside libtiff may pass this (strip buffers, tag
// arrays): a hostile directory then fails instead of exhausting memory.
constexpr tmsize_t kMaxLibtiffAlloc = tmsize_t{1} << 31;
constexpr uint32_t kFaxWidth = 1728;
constexpr int kMaxSamples = 16;  // more samples a pixel go through the RGBA interface

// ---- messages: libtiff's handlers write into the handle's own record ----

struct TiffMessages {
    char first[256] = {};
    int errors = 0;
    int warnings = 0;
};

int OnTiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<TiffMessages*>(user);
    if (m && m->errors++ == 0) {
        char text[200];
        std::vsnprintf(text, sizeof(text), fmt, ap);
        std::snprintf(m->first, sizeof(m->first), "%s: %s", module ? module : "TIFF", text);
    }
    return 1;  // handled: the global handlers stay quiet
}

int OnTiffWarning(TIFF*, void* user, const char*, const char*, va_list) {
    if (auto* m = static_cast<TiffMessages*>(user)) ++m->warnings;
    return 1;
}

// A few code paths inside libtiff still report without a handle; those would
// reach stderr, which belongs to the batch driver.
void SilenceGlobalHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
using OptionsPtr = std::unique_ptr<TIFFOpenOptions, OptionsFree>;

struct TiffClose {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffClose>;

OptionsPtr MakeOptions(TiffMessages& messages) {
    SilenceGlobalHandlers();
    OptionsPtr opts(TIFFOpenOptionsAlloc());
    if (!opts) return opts;
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), kMaxLibtiffAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), OnTiffError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), OnTiffWarning, &messages);
    return opts;
}

Status TiffFailure(const char* what, const TiffMessages& m) {
    std::string text = std::string("TIFF ") + what;
    if (m.first[0]) text += std::string(": ") + m.first;
    return Status::Fail(std::move(text));
}

// ---- client procs over memory ----

struct MemoryFile {
    const uint8_t* data = nullptr;        // reading
    std::vector<uint8_t>* out = nullptr;  // writing
    uint64_t size = 0;
    uint64_t pos = 0;
    bool failed = false;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    if (n <= 0 || f->pos >= f->size) return 0;
    const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(n), f->size - f->pos);
    const uint8_t* src = f->out ? f->out->data() : f->data;
    std::memcpy(buf, src + f->pos, take);
    f->pos += take;
    return static_cast<tmsize_t>(take);
}

tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    if (!f->out || n < 0) return -1;
    const uint64_t end = f->pos + static_cast<uint64_t>(n);
    try {
        if (end > f->out->size()) f->out->resize(end);
    } catch (...) {
        f->failed = true;
        return -1;
    }
    std::memcpy(f->out->data() + f->pos, buf, static_cast<std::size_t>(n));
    f->pos = end;
    f->size = std::max<uint64_t>(f->size, end);
    return n;
}

toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = f->pos;
    if (whence == SEEK_END) base = f->size;
    if (off > (uint64_t{1} << 62) || base > (uint64_t{1} << 62)) return static_cast<toff_t>(-1);
    f->pos = base + off;
    return f->pos;
}

int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
int MemMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}

TIFF* OpenMemory(MemoryFile& file, const char* mode, TIFFOpenOptions* opts) {
    return TIFFClientOpenExt("memory", mode, &file, MemRead, MemWrite, MemSeek, MemClose, MemSize,
                             MemMap, MemUnmap, opts);
}

bool HasTiffHeader(const uint8_t* d, std::size_t n) {
    if (n < 4) return false;
    return (d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0) ||
           (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43));
}

// ---- sample access ----

inline unsigned Sample16(const uint8_t* row, std::size_t index) {
    uint16_t v;
    std::memcpy(&v, row + 2 * index, 2);  // libtiff has swapped it to host order
    return v;
}

// Samples of depths other than 8 and 16 bits are a bit stream, highest bit
// first (libtiff swaps only whole 16-, 32- and 64-bit samples to host
// order). One may straddle three bytes: band rows have slack after them for
// the last sample's read.
template <int Bits>
inline unsigned SampleAt(const uint8_t* row, std::size_t index) {
    if constexpr (Bits == 16) {
        return Sample16(row, index);
    } else if constexpr (Bits == 8) {
        return row[index];
    } else if constexpr (8 % Bits == 0) {
        const std::size_t bit = index * Bits;
        return (row[bit >> 3] >> (8 - Bits - (bit & 7))) & ((1u << Bits) - 1);
    } else {
        const std::size_t bit = index * Bits;
        const uint8_t* p = row + (bit >> 3);
        const unsigned word = unsigned{p[0]} << 16 | unsigned{p[1]} << 8 | p[2];
        return (word >> (24 - Bits - (bit & 7))) & ((1u << Bits) - 1);
    }
}
constexpr std::size_t kBandSlack = 4;

template <int Bits>
constexpr unsigned kMaxValue = (1u << Bits) - 1;

// An n-bit sample scaled by 255 / (2^n - 1), rounded.
template <int Bits>
inline uint8_t To8(unsigned v) {
    if constexpr (Bits == 8)
        return static_cast<uint8_t>(v);
    else
        return static_cast<uint8_t>((v * 255u + kMaxValue<Bits> / 2) / kMaxValue<Bits>);
}

// Samples of 32 and 64 bits and floating-point ones: read as numbers,
// scaled from [low, low + 1 / scale] to 0..255.
enum class Wide { None, U32, I32, F16, F32, F64 };

inline float HalfToFloat(uint16_t h) {
    const int exponent = h >> 10 & 31;
    const int fraction = h & 1023;
    float v;
    if (exponent == 0)
        v = std::ldexp(static_cast<float>(fraction), -24);
    else if (exponent == 31)
        v = fraction ? std::numeric_limits<float>::quiet_NaN()
                     : std::numeric_limits<float>::infinity();
    else
        v = std::ldexp(static_cast<float>(fraction | 1024), exponent - 25);
    return h & 0x8000 ? -v : v;
}

template <Wide W>
inline double WideAt(const uint8_t* row, std::size_t index) {
    if constexpr (W == Wide::U32) {
        uint32_t v;
        std::memcpy(&v, row + 4 * index, 4);
        return v;
    } else if constexpr (W == Wide::I32) {
        int32_t v;
        std::memcpy(&v, row + 4 * index, 4);
        return v;
    } else if constexpr (W == Wide::F16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * index, 2);
        return HalfToFloat(v);
    } else if constexpr (W == Wide::F32) {
        float v;
        std::memcpy(&v, row + 4 * index, 4);
        return v;
    } else {
        double v;
        std::memcpy(&v, row + 8 * index, 8);
        return v;
    }
}

// 0..1 to 0..255, rounded; below 0 and NaN are 0, above 1 is 255.
inline uint8_t Unit8(double u) {
    if (!(u > 0)) return 0;
    if (u >= 1) return 255;
    return static_cast<uint8_t>(u * 255 + 0.5);
}

template <int Bits>
inline unsigned Unpremultiply(unsigned v, unsigned a) {
    if (a == 0) return 0;
    const uint64_t u = (uint64_t{v} * kMaxValue<Bits> + a / 2) / a;
    return static_cast<unsigned>(std::min<uint64_t>(u, kMaxValue<Bits>));
}

// Where sample c of pixel x lies: contiguous rows interleave every sample
// in one plane, separate planes hold one sample each.
struct RowSamples {
    std::array<const uint8_t*, kMaxSamples> plane{};
    std::size_t step = 1;  // samples a pixel in one plane
    bool separate = false;
    const uint8_t* base(int c) const { return separate ? plane[c] : plane[0]; }
    std::size_t index(std::size_t x, int c) const {
        return separate ? x : x * step + static_cast<std::size_t>(c);
    }
};

enum class Kind { Bilevel, Palette, Grey, Rgb, Cmyk, Lab, Generic };
enum class AlphaKind { None, Associated, Unassociated };

struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE, sampleFormat = SAMPLEFORMAT_UINT;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    Kind kind = Kind::Generic;
    int colours = 1;      // colour samples a pixel
    int alphaIndex = -1;  // sample index of the alpha, -1 when none
    AlphaKind alpha = AlphaKind::None;
    bool tiled = false;
    bool isSigned = false;  // integer samples of up to 16 bits
    Wide wide = Wide::None;
    double low = 0, scale = 1;  // of wide samples
};

// ---- row converters: one call a row, the sample depth fixed at compile time ----

// Signed samples: XOR with the top bit adds 2^(n-1), so that the most
// negative value is black and brightness order holds.
template <int Bits, bool Signed>
constexpr unsigned kFlip = Signed ? 1u << (Bits - 1) : 0;

template <int Bits, bool Signed>
void GreyRow(const RowSamples& s, const Layout& L, uint8_t* out, uint8_t* alpha) {
    const bool white = L.photometric == PHOTOMETRIC_MINISWHITE;
    constexpr unsigned flip = kFlip<Bits, Signed>;
    const uint8_t* g = s.base(0);
    const uint8_t* a = L.alphaIndex >= 0 ? s.base(L.alphaIndex) : nullptr;
    for (uint32_t x = 0; x < L.width; ++x) {
        unsigned v = SampleAt<Bits>(g, s.index(x, 0)) ^ flip;
        if (white) v = kMaxValue<Bits> - v;
        if (a) {
            const unsigned av = SampleAt<Bits>(a, s.index(x, L.alphaIndex)) ^ flip;
            if (L.alpha == AlphaKind::Associated) v = Unpremultiply<Bits>(v, av);
            alpha[x] = To8<Bits>(av);
        }
        out[x] = To8<Bits>(v);
    }
}

template <int Bits, bool Signed>
void RgbRow(const RowSamples& s, const Layout& L, uint8_t* out, uint8_t* alpha) {
    constexpr unsigned flip = kFlip<Bits, Signed>;
    const uint8_t* r = s.base(0);
    const uint8_t* g = s.base(1);
    const uint8_t* b = s.base(2);
    const uint8_t* a = L.alphaIndex >= 0 ? s.base(L.alphaIndex) : nullptr;
    for (uint32_t x = 0; x < L.width; ++x) {
        unsigned rv = SampleAt<Bits>(r, s.index(x, 0)) ^ flip;
        unsigned gv = SampleAt<Bits>(g, s.index(x, 1)) ^ flip;
        unsigned bv = SampleAt<Bits>(b, s.index(x, 2)) ^ flip;
        if (a) {
            const unsigned av = SampleAt<Bits>(a, s.index(x, L.alphaIndex)) ^ flip;
            if (L.alpha == AlphaKind::Associated) {
                rv = Unpremultiply<Bits>(rv, av);
                gv = Unpremultiply<Bits>(gv, av);
                bv = Unpremultiply<Bits>(bv, av);
            }
            alpha[x] = To8<Bits>(av);
        }
        out[3 * x] = To8<Bits>(bv);
        out[3 * x + 1] = To8<Bits>(gv);
        out[3 * x + 2] = To8<Bits>(rv);
    }
}

template <Wide W>
void WideGreyRow(const RowSamples& s, const Layout& L, uint8_t* out, uint8_t* alpha) {
    const bool white = L.photometric == PHOTOMETRIC_MINISWHITE;
    const uint8_t* g = s.base(0);
    const uint8_t* a = L.alphaIndex >= 0 ? s.base(L.alphaIndex) : nullptr;
    for (uint32_t x = 0; x < L.width; ++x) {
        double v = (WideAt<W>(g, s.index(x, 0)) - L.low) * L.scale;
        if (white) v = 1 - v;
        if (a) {
            const double av = (WideAt<W>(a, s.index(x, L.alphaIndex)) - L.low) * L.scale;
            if (L.alpha == AlphaKind::Associated) v = av > 0 ? v / av : 0;
            alpha[x] = Unit8(av);
        }
        out[x] = Unit8(v);
    }
}

template <Wide W>
void WideRgbRow(const RowSamples& s, const Layout& L, uint8_t* out, uint8_t* alpha) {
    const uint8_t* a = L.alphaIndex >= 0 ? s.base(L.alphaIndex) : nullptr;
    for (uint32_t x = 0; x < L.width; ++x) {
        double c[3];
        for (int k = 0; k < 3; ++k) c[k] = (WideAt<W>(s.base(k), s.index(x, k)) - L.low) * L.scale;
        if (a) {
            const double av = (WideAt<W>(a, s.index(x, L.alphaIndex)) - L.low) * L.scale;
            if (L.alpha == AlphaKind::Associated)
                for (double& v : c) v = av > 0 ? v / av : 0;
            alpha[x] = Unit8(av);
        }
        out[3 * x] = Unit8(c[2]);
        out[3 * x + 1] = Unit8(c[1]);
        out[3 * x + 2] = Unit8(c[0]);
    }
}

inline uint8_t InkTimesKey(unsigned ink, unsigned key) {
    return static_cast<uint8_t>(((255u - ink) * (255u - key) + 127u) / 255u);
}

template <int Bits>
void CmykRow(const RowSamples& s, const Layout& L, uint8_t* out, uint8_t* alpha) {
    const uint8_t* a = L.alphaIndex >= 0 ? s.base(L.alphaIndex) : nullptr;
    for (uint32_t x = 0; x < L.width; ++x) {
        const unsigned c = To8<Bits>(SampleAt<Bits>(s.base(0), s.index(x, 0)));
        const unsigned m = To8<Bits>(SampleAt<Bits>(s.base(1), s.index(x, 1)));
        const unsigned y = To8<Bits>(SampleAt<Bits>(s.base(2), s.index(x, 2)));
        const unsigned k = To8<Bits>(SampleAt<Bits>(s.base(3), s.index(x, 3)));
        out[3 * x] = InkTimesKey(y, k);
        out[3 * x + 1] = InkTimesKey(m, k);
        out[3 * x + 2] = InkTimesKey(c, k);
        if (a) alpha[x] = To8<Bits>(SampleAt<Bits>(a, s.index(x, L.alphaIndex)));
    }
}

template <int Bits>
void PaletteRow(const RowSamples& s, const Layout& L, uint8_t* out, uint8_t*) {
    const uint8_t* p = s.base(0);
    for (uint32_t x = 0; x < L.width; ++x) out[x] = static_cast<uint8_t>(SampleAt<Bits>(p, x));
}

using RowFn = void (*)(const RowSamples&, const Layout&, uint8_t*, uint8_t*);

// Grey and RGB rows of every depth from 1 to 16 bits, indexed by the depth.
template <bool Signed, int... B>
constexpr std::array<RowFn, 17> GreyRows(std::integer_sequence<int, B...>) {
    return {nullptr, GreyRow<B + 1, Signed>...};
}
template <bool Signed, int... B>
constexpr std::array<RowFn, 17> RgbRows(std::integer_sequence<int, B...>) {
    return {nullptr, RgbRow<B + 1, Signed>...};
}

RowFn PickWideRow(const Layout& L) {
    const bool grey = L.kind == Kind::Grey;
    switch (L.wide) {
        case Wide::U32:
            return grey ? WideGreyRow<Wide::U32> : WideRgbRow<Wide::U32>;
        case Wide::I32:
            return grey ? WideGreyRow<Wide::I32> : WideRgbRow<Wide::I32>;
        case Wide::F16:
            return grey ? WideGreyRow<Wide::F16> : WideRgbRow<Wide::F16>;
        case Wide::F32:
            return grey ? WideGreyRow<Wide::F32> : WideRgbRow<Wide::F32>;
        case Wide::F64:
            return grey ? WideGreyRow<Wide::F64> : WideRgbRow<Wide::F64>;
        case Wide::None:
            break;
    }
    return nullptr;
}

RowFn PickRow(const Layout& L) {
    static constexpr auto kDepths = std::make_integer_sequence<int, 16>{};
    static constexpr std::array<RowFn, 17> kGreyRows[] = {GreyRows<false>(kDepths),
                                                          GreyRows<true>(kDepths)};
    static constexpr std::array<RowFn, 17> kRgbRows[] = {RgbRows<false>(kDepths),
                                                         RgbRows<true>(kDepths)};
    if (L.wide != Wide::None)
        return L.kind == Kind::Grey || L.kind == Kind::Rgb ? PickWideRow(L) : nullptr;
    auto by = [&](RowFn b2, RowFn b4, RowFn b8, RowFn b16) -> RowFn {
        switch (L.bits) {
            case 2:
                return b2;
            case 4:
                return b4;
            case 8:
                return b8;
            case 16:
                return b16;
            default:
                return nullptr;
        }
    };
    switch (L.kind) {
        case Kind::Grey:
            return L.bits <= 16 ? kGreyRows[L.isSigned][L.bits] : nullptr;
        case Kind::Rgb:
            return L.bits <= 16 ? kRgbRows[L.isSigned][L.bits] : nullptr;
        case Kind::Cmyk:
            return by(nullptr, nullptr, CmykRow<8>, CmykRow<16>);
        case Kind::Palette:
            return by(PaletteRow<2>, PaletteRow<4>, PaletteRow<8>, nullptr);
        default:
            return nullptr;
    }
}

// ---- layout ----

// The orientations that only mirror the rows or their order (2..4) are
// undone as the rows are decoded. The quarter turns (5..8) cannot be undone
// row by row: their rows are delivered as stored, and the EXIF block tells
// the orientation to whoever stands the picture upright.
bool IsQuarterTurn(uint16_t o) { return o >= ORIENTATION_LEFTTOP && o <= ORIENTATION_LEFTBOT; }
bool IsVerticalFlip(uint16_t o) { return o == ORIENTATION_BOTLEFT || o == ORIENTATION_BOTRIGHT; }
bool IsHorizontalFlip(uint16_t o) { return o == ORIENTATION_TOPRIGHT || o == ORIENTATION_BOTRIGHT; }

Layout DescribeLayout(TIFF* tif) {
    Layout L;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &L.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &L.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &L.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &L.spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &L.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &L.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &L.sampleFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &L.orientation);
    L.tiled = TIFFIsTiled(tif) != 0;
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &L.photometric)) {
        // Old writers leave it out; bilevel and grey are what they meant.
        L.photometric = L.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    }

    uint16_t extraCount = 0;
    uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);

    // Grey and RGB take integers of 1 to 16 bits, unsigned or signed, and
    // the wide samples; the other layouts unsigned integers of their depths.
    const bool uintSamples = L.sampleFormat == SAMPLEFORMAT_UINT;
    const bool intSamples = uintSamples || L.sampleFormat == SAMPLEFORMAT_INT;
    const bool packed = intSamples && L.bits >= 1 && L.bits <= 16;
    if (intSamples && L.bits == 32) {
        L.wide = uintSamples ? Wide::U32 : Wide::I32;
    } else if (L.sampleFormat == SAMPLEFORMAT_IEEEFP) {
        L.wide = L.bits == 16   ? Wide::F16
                 : L.bits == 32 ? Wide::F32
                 : L.bits == 64 ? Wide::F64
                                : Wide::None;
    }
    if ((!packed && L.wide == Wide::None) || L.spp == 0 || L.spp > kMaxSamples) return L;
    const bool plain = uintSamples && packed;
    const bool powerOfTwo =
        L.bits == 1 || L.bits == 2 || L.bits == 4 || L.bits == 8 || L.bits == 16;
    L.isSigned = packed && !uintSamples;

    switch (L.photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            L.colours = 1;
            L.kind = plain && L.bits == 1 && L.spp == 1 ? Kind::Bilevel : Kind::Grey;
            break;
        case PHOTOMETRIC_PALETTE:
            L.colours = 1;
            if (plain && powerOfTwo && L.spp == 1 && L.bits <= 8)
                L.kind = L.bits == 1 ? Kind::Bilevel : Kind::Palette;
            break;
        case PHOTOMETRIC_RGB:
            L.colours = 3;
            if (L.spp >= 3) L.kind = Kind::Rgb;
            break;
        case PHOTOMETRIC_SEPARATED: {
            uint16_t inkset = INKSET_CMYK;
            TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
            L.colours = 4;
            if (plain && (L.bits == 8 || L.bits == 16) && inkset == INKSET_CMYK && L.spp >= 4)
                L.kind = Kind::Cmyk;
            break;
        }
        case PHOTOMETRIC_YCBCR:
            // libjpeg turns JPEG-coded YCbCr into RGB; other YCbCr goes the RGBA way.
            if (plain && L.compression == COMPRESSION_JPEG && L.planar == PLANARCONFIG_CONTIG &&
                L.bits == 8 && L.spp == 3 &&
                TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
                L.colours = 3;
                L.kind = Kind::Rgb;
            }
            break;
        case PHOTOMETRIC_CIELAB:
            // L* alone, or L*, a* and b*: unsigned by the sample format, of
            // which a* and b* are signed all the same.
            if (plain && (L.bits == 8 || L.bits == 16)) {
                L.colours = L.spp >= 3 ? 3 : 1;
                L.kind = Kind::Lab;
            }
            break;
        default:
            break;
    }
    if (L.wide != Wide::None) {
        // The type's own range (floating point: 0 to 1) unless the file
        // names the range its samples take.
        double low = 0, high = 1;
        if (L.wide == Wide::U32) high = 4294967295.0;
        if (L.wide == Wide::I32) low = -2147483648.0, high = 2147483647.0;
        double smin = low, smax = high;
        if (TIFFGetField(tif, TIFFTAG_SMINSAMPLEVALUE, &smin) && std::isfinite(smin)) low = smin;
        if (TIFFGetField(tif, TIFFTAG_SMAXSAMPLEVALUE, &smax) && std::isfinite(smax)) high = smax;
        if (!(high > low) || !std::isfinite(1 / (high - low))) {
            low = L.wide == Wide::I32 ? -2147483648.0 : 0;
            high = L.wide == Wide::U32 ? 4294967295.0 : L.wide == Wide::I32 ? 2147483647.0 : 1;
        }
        L.low = low;
        L.scale = 1 / (high - low);
    }
    if (L.kind == Kind::Generic || L.kind == Kind::Bilevel || L.kind == Kind::Palette) return L;

    // The first extra sample that says it is alpha; unspecified extras are ignored.
    for (uint16_t i = 0; i < extraCount && extraTypes; ++i) {
        const int index = L.spp - extraCount + i;
        if (index < L.colours) break;
        if (extraTypes[i] == EXTRASAMPLE_ASSOCALPHA || extraTypes[i] == EXTRASAMPLE_UNASSALPHA) {
            L.alphaIndex = index;
            L.alpha = extraTypes[i] == EXTRASAMPLE_ASSOCALPHA ? AlphaKind::Associated
                                                              : AlphaKind::Unassociated;
            break;
        }
    }
    return L;
}

// ---- band reading: one strip or one row of tiles at a time ----

struct Band {
    std::vector<std::unique_ptr<uint8_t[]>> planes;  // one per plane read
    std::unique_ptr<uint8_t[]> tile;
    std::size_t rowBytes = 0;  // bytes of one full-width row of one plane
    uint32_t rows = 0;         // rows a band holds
};

uint64_t PlaneRowBytes(const Layout& L) {
    const uint64_t samples = L.planar == PLANARCONFIG_SEPARATE ? 1 : L.spp;
    return (uint64_t{L.width} * L.bits * samples + 7) / 8;
}

Status PrepareBand(TIFF* tif, const Layout& L, int planeCount, Band& band, const TiffMessages& m) {
    const uint64_t rowBytes = PlaneRowBytes(L);
    if (static_cast<uint64_t>(TIFFScanlineSize64(tif)) != rowBytes)
        return TiffFailure("row size does not match the layout", m);
    uint32_t rows = 0;
    if (L.tiled) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        if (tw == 0 || th == 0 || tw % 8 != 0) return TiffFailure("bad tile size", m);
        const tmsize_t tileSize = TIFFTileSize(tif);
        if (tileSize <= 0 ||
            static_cast<uint64_t>(TIFFTileRowSize64(tif)) * th != static_cast<uint64_t>(tileSize))
            return TiffFailure("bad tile size", m);
        // A tile may overhang a small picture, but not by gigabytes.
        const uint64_t tileLimit = std::max<uint64_t>(64u << 20, 2 * rowBytes * L.height);
        if (static_cast<uint64_t>(tileSize) > tileLimit) return TiffFailure("bad tile size", m);
        band.tile.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(tileSize)]);
        if (!band.tile) return Status::Fail("out of memory for a TIFF tile");
        rows = std::min(th, L.height);
    } else {
        uint32_t rps = L.height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        rows = std::clamp<uint32_t>(rps, 1, L.height);
    }
    const uint64_t bytes = rowBytes * rows;
    if (bytes > (uint64_t{1} << 40)) return Status::Fail("TIFF strip too large");
    band.rowBytes = static_cast<std::size_t>(rowBytes);
    band.rows = rows;
    for (int p = 0; p < planeCount; ++p) {
        const std::size_t n = static_cast<std::size_t>(bytes);
        band.planes.emplace_back(new (std::nothrow) uint8_t[n + kBandSlack]);
        if (!band.planes.back()) return Status::Fail("out of memory for a TIFF strip");
        std::memset(band.planes.back().get() + n, 0, kBandSlack);
    }
    return Status::Ok();
}

// Decodes rows [row0, row0 + n) of plane `sample` into `out`.
bool ReadBandPlane(TIFF* tif, const Layout& L, Band& band, uint32_t row0, uint32_t n,
                   uint16_t sample, uint8_t* out) {
    const tmsize_t want = static_cast<tmsize_t>(band.rowBytes * n);
    if (!L.tiled) {
        const uint32_t strip = TIFFComputeStrip(tif, row0, sample);
        return TIFFReadEncodedStrip(tif, strip, out, want) == want;
    }
    uint32_t tw = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    const tmsize_t tileSize = TIFFTileSize(tif);
    const std::size_t tileRowBytes = static_cast<std::size_t>(TIFFTileRowSize64(tif));
    const uint64_t samples = L.planar == PLANARCONFIG_SEPARATE ? 1 : L.spp;
    for (uint32_t x = 0; x < L.width; x += tw) {
        const uint32_t tile = TIFFComputeTile(tif, x, row0, 0, sample);
        if (TIFFReadEncodedTile(tif, tile, band.tile.get(), tileSize) != tileSize) return false;
        const std::size_t at = static_cast<std::size_t>(uint64_t{x} * L.bits * samples / 8);
        const std::size_t take = std::min(tileRowBytes, band.rowBytes - at);
        for (uint32_t r = 0; r < n; ++r)
            std::memcpy(out + r * band.rowBytes + at, band.tile.get() + r * tileRowBytes, take);
    }
    return true;
}

void MirrorRows(Bitmap& bmp) {
    const int w = bmp.width();
    for (int y = 0; y < bmp.height(); ++y) {
        uint8_t* row = bmp.row(y);
        switch (bmp.format()) {
            case PixelFormat::Bgr24:
                for (int a = 0, b = w - 1; a < b; ++a, --b)
                    std::swap_ranges(row + 3 * a, row + 3 * a + 3, row + 3 * b);
                break;
            case PixelFormat::Pal8:
                std::reverse(row, row + w);
                break;
            case PixelFormat::Bw1:
                for (int a = 0, b = w - 1; a < b; ++a, --b) {
                    const int ba = (row[a >> 3] >> (7 - (a & 7))) & 1;
                    const int bb = (row[b >> 3] >> (7 - (b & 7))) & 1;
                    if (ba == bb) continue;
                    row[a >> 3] ^= static_cast<uint8_t>(0x80 >> (a & 7));
                    row[b >> 3] ^= static_cast<uint8_t>(0x80 >> (b & 7));
                }
                break;
        }
        if (bmp.hasAlpha()) std::reverse(bmp.alphaRow(y), bmp.alphaRow(y) + w);
    }
}

void ReadColormap(TIFF* tif, int entries, std::vector<PaletteEntry>& out) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    out.assign(static_cast<std::size_t>(entries), PaletteEntry{});
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return;
    // Some writers store 8-bit values in the 16-bit colormap: when no entry
    // passes 255 they are taken as they are.
    bool eightBit = true;
    for (int i = 0; i < entries && eightBit; ++i) eightBit = r[i] < 256 && g[i] < 256 && b[i] < 256;
    auto to8 = [eightBit](uint16_t v) {
        return static_cast<uint8_t>(eightBit ? v : (v * 255u + 32767u) / 65535u);
    };
    for (int i = 0; i < entries; ++i) out[i] = {to8(r[i]), to8(g[i]), to8(b[i])};
}

// ---- CIE L*a*b* ----
//
// L* unsigned (0 to 100 over the sample's range), a* and b* signed (a unit a
// step at 8 bits, 1/256 at 16), relative to the file's white point, D50 when
// it names none. Each row is taken to Lab relative to D50 (a Bradford
// adaptation where the white point differs) and Little CMS makes it sRGB in
// floating point, so that the white point itself reads as white.
struct TransformFree {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
struct ProfileFree {
    void operator()(void* p) const { cmsCloseProfile(p); }
};

class LabRows {
  public:
    // False when Little CMS cannot make the transform.
    bool Prepare(TIFF* tif, uint32_t width) {
        const std::unique_ptr<void, ProfileFree> lab(cmsCreateLab4Profile(nullptr));
        const std::unique_ptr<void, ProfileFree> srgb(cmsCreate_sRGBProfile());
        if (!lab || !srgb) return false;
        transform_.reset(cmsCreateTransform(lab.get(), TYPE_Lab_DBL, srgb.get(), TYPE_BGR_FLT,
                                            INTENT_RELATIVE_COLORIMETRIC, 0));
        if (!transform_) return false;
        float* wp = nullptr;
        if (TIFFGetField(tif, TIFFTAG_WHITEPOINT, &wp) && wp && std::isfinite(wp[0]) &&
            std::isfinite(wp[1]) && wp[0] > 0 && wp[1] > 0 && wp[0] + wp[1] < 1) {
            const cmsCIExyY xyY{wp[0], wp[1], 1.0};
            cmsxyY2XYZ(&white_, &xyY);
            const cmsCIEXYZ* d50 = cmsD50_XYZ();
            adapt_ = std::fabs(white_.X - d50->X) + std::fabs(white_.Z - d50->Z) > 1e-4;
            // The adaptation is linear: its matrix from the unit vectors.
            const cmsCIEXYZ units[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
            for (int c = 0; c < 3 && adapt_; ++c) {
                cmsCIEXYZ r;
                if (!cmsAdaptToIlluminant(&r, &white_, d50, &units[c])) return false;
                m_[0][c] = r.X, m_[1][c] = r.Y, m_[2][c] = r.Z;
            }
        }
        lab_.resize(width);
        bgr_.resize(std::size_t{width} * 3);
        return true;
    }

    void Row(const RowSamples& s, const Layout& L, uint8_t* out, uint8_t* alpha) {
        if (L.bits == 8)
            RowOf<8>(s, L, out, alpha);
        else
            RowOf<16>(s, L, out, alpha);
    }

  private:
    template <int Bits>
    void RowOf(const RowSamples& s, const Layout& L, uint8_t* out, uint8_t* alpha) {
        constexpr double kToL = 100.0 / kMaxValue<Bits>;
        constexpr double kToAb = Bits == 8 ? 1.0 : 1.0 / 256;
        using Signed = std::conditional_t<Bits == 8, int8_t, int16_t>;
        for (uint32_t x = 0; x < L.width; ++x) {
            cmsCIELab& c = lab_[x];
            c.L = SampleAt<Bits>(s.base(0), s.index(x, 0)) * kToL;
            c.a = c.b = 0;
            if (L.colours == 3) {
                c.a = static_cast<Signed>(SampleAt<Bits>(s.base(1), s.index(x, 1))) * kToAb;
                c.b = static_cast<Signed>(SampleAt<Bits>(s.base(2), s.index(x, 2))) * kToAb;
            }
            if (adapt_) {
                cmsCIEXYZ xyz, d;
                cmsLab2XYZ(&white_, &xyz, &c);
                d.X = m_[0][0] * xyz.X + m_[0][1] * xyz.Y + m_[0][2] * xyz.Z;
                d.Y = m_[1][0] * xyz.X + m_[1][1] * xyz.Y + m_[1][2] * xyz.Z;
                d.Z = m_[2][0] * xyz.X + m_[2][1] * xyz.Y + m_[2][2] * xyz.Z;
                cmsXYZ2Lab(nullptr, &c, &d);
            }
            if (alpha)
                alpha[x] =
                    To8<Bits>(SampleAt<Bits>(s.base(L.alphaIndex), s.index(x, L.alphaIndex)));
        }
        cmsDoTransform(transform_.get(), lab_.data(), bgr_.data(), L.width);
        for (std::size_t i = 0; i < bgr_.size(); ++i) out[i] = Unit8(bgr_[i]);
    }

    std::unique_ptr<void, TransformFree> transform_;
    bool adapt_ = false;
    cmsCIEXYZ white_{};
    double m_[3][3] = {};
    std::vector<cmsCIELab> lab_;
    std::vector<float> bgr_;
};

// The strips whose bytes the decode may give back once it has read them:
// in a file the caller lets go as it is read, those of a strip that shares
// no byte with another, coded in a way that reads nothing but the strip's
// own bytes. Empty: none.
std::vector<std::pair<uint64_t, uint64_t>> ReleasableStrips(TIFF* tif, const Layout& L,
                                                            const uint8_t* data,
                                                            std::size_t fileSize) {
    std::vector<std::pair<uint64_t, uint64_t>> strips;
    if (!data || L.tiled) return strips;
    switch (L.compression) {
        case COMPRESSION_NONE:
        case COMPRESSION_LZW:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_PACKBITS:
            break;
        default:
            return strips;
    }
    const uint32_t count = TIFFNumberOfStrips(tif);
    strips.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t offset = TIFFGetStrileOffset(tif, i);
        const uint64_t bytes = TIFFGetStrileByteCount(tif, i);
        if (offset < 8 || bytes > fileSize || offset > fileSize - bytes) return {};
        strips.emplace_back(offset, offset + bytes);
    }
    std::vector<std::pair<uint64_t, uint64_t>> sorted = strips;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].first < sorted[i - 1].second) return {};
    return strips;
}

Status DecodeNative(TIFF* tif, const Layout& L, Bitmap& bmp, const TiffMessages& m,
                    const uint8_t* releasable, std::size_t fileSize) {
    const PixelFormat format = L.kind == Kind::Bilevel ? PixelFormat::Bw1
                               : L.kind == Kind::Palette || L.kind == Kind::Grey
                                   ? PixelFormat::Pal8
                                   : PixelFormat::Bgr24;
    if (!bmp.Allocate(static_cast<int>(L.width), static_cast<int>(L.height), format))
        return Status::Fail("out of memory for the TIFF picture");
    if (L.alphaIndex >= 0 && !bmp.AllocateAlpha()) return Status::Fail("out of memory for alpha");

    if (L.kind == Kind::Bilevel) {
        if (L.photometric == PHOTOMETRIC_PALETTE) {
            ReadColormap(tif, 2, bmp.palette());
        } else {
            const PaletteEntry black{0, 0, 0}, white{255, 255, 255};
            bmp.palette() = L.photometric == PHOTOMETRIC_MINISWHITE
                                ? std::vector<PaletteEntry>{white, black}
                                : std::vector<PaletteEntry>{black, white};
        }
    } else if (L.kind == Kind::Palette) {
        ReadColormap(tif, 1 << L.bits, bmp.palette());
    }

    const bool separate = L.planar == PLANARCONFIG_SEPARATE && L.spp > 1;
    // Separate planes: only the colour planes and the alpha plane are decoded.
    std::vector<uint16_t> wanted;
    if (separate) {
        for (int c = 0; c < L.colours; ++c) wanted.push_back(static_cast<uint16_t>(c));
        if (L.alphaIndex >= 0) wanted.push_back(static_cast<uint16_t>(L.alphaIndex));
    } else {
        wanted.push_back(0);
    }
    Band band;
    if (Status s = PrepareBand(tif, L, static_cast<int>(wanted.size()), band, m); !s) return s;

    LabRows lab;
    if (L.kind == Kind::Lab && !lab.Prepare(tif, L.width))
        return Status::Fail("TIFF: no colour transform for CIE L*a*b*");
    const RowFn convert = PickRow(L);
    if (L.kind != Kind::Bilevel && L.kind != Kind::Lab && !convert)
        return TiffFailure("unsupported sample layout", m);
    const bool flipV = IsVerticalFlip(L.orientation);
    const std::vector<std::pair<uint64_t, uint64_t>> strips =
        ReleasableStrips(tif, L, releasable, fileSize);
    for (uint32_t row0 = 0; row0 < L.height; row0 += band.rows) {
        const uint32_t n = std::min(band.rows, L.height - row0);
        for (std::size_t p = 0; p < wanted.size(); ++p) {
            if (!ReadBandPlane(tif, L, band, row0, n, wanted[p], band.planes[p].get()))
                return TiffFailure("data", m);
            const uint32_t strip = TIFFComputeStrip(tif, row0, wanted[p]);
            if (strip < strips.size())
                platform::ReleasePages(releasable + strips[strip].first,
                                       strips[strip].second - strips[strip].first);
        }
        RowSamples s;
        s.separate = separate;
        s.step = separate ? 1 : L.spp;
        for (uint32_t r = 0; r < n; ++r) {
            const uint32_t fileRow = row0 + r;
            const int y = static_cast<int>(flipV ? L.height - 1 - fileRow : fileRow);
            if (separate) {
                for (std::size_t p = 0; p < wanted.size(); ++p)
                    s.plane[wanted[p]] = band.planes[p].get() + r * band.rowBytes;
            } else {
                s.plane[0] = band.planes[0].get() + r * band.rowBytes;
            }
            if (L.kind == Kind::Bilevel) {
                uint8_t* out = bmp.row(y);
                std::memcpy(out, s.plane[0], band.rowBytes);
                std::memset(out + band.rowBytes, 0, bmp.stride() - band.rowBytes);
            } else if (L.kind == Kind::Lab) {
                lab.Row(s, L, bmp.row(y), bmp.hasAlpha() ? bmp.alphaRow(y) : nullptr);
            } else {
                convert(s, L, bmp.row(y), bmp.hasAlpha() ? bmp.alphaRow(y) : nullptr);
            }
        }
    }
    if (m.errors) return TiffFailure("data", m);
    if (IsHorizontalFlip(L.orientation)) MirrorRows(bmp);
    return Status::Ok();
}

struct RgbaImage {
    TIFFRGBAImage img{};
    bool begun = false;
    ~RgbaImage() {
        if (begun) TIFFRGBAImageEnd(&img);
    }
};

// Everything the direct path does not cover: libtiff's own conversion to
// premultiplied RGBA, which knows YCbCr, CIE L*a*b*, LogLuv and the rest.
Status DecodeRgba(TIFF* tif, const Layout& L, Bitmap& bmp, const TiffMessages& m) {
    char emsg[1024] = {};
    if (!TIFFRGBAImageOK(tif, emsg)) return Status::Fail(std::string("TIFF: ") + emsg);
    RgbaImage rgba;
    if (!TIFFRGBAImageBegin(&rgba.img, tif, 1, emsg))
        return Status::Fail(std::string("TIFF: ") + emsg);
    rgba.begun = true;
    // Asking for the file's own quarter-turn orientation makes libtiff flip
    // nothing (it would otherwise mirror such rows, never turn them).
    rgba.img.req_orientation = IsQuarterTurn(L.orientation) ? L.orientation : ORIENTATION_TOPLEFT;
    const std::size_t pixels = std::size_t{L.width} * L.height;
    std::unique_ptr<uint32_t[]> raster(new (std::nothrow) uint32_t[pixels]);
    if (!raster) return Status::Fail("out of memory for the TIFF picture");
    if (!TIFFRGBAImageGet(&rgba.img, raster.get(), L.width, L.height) || m.errors)
        return TiffFailure("data", m);
    const bool alpha = rgba.img.alpha != 0;
    if (!bmp.Allocate(static_cast<int>(L.width), static_cast<int>(L.height), PixelFormat::Bgr24))
        return Status::Fail("out of memory for the TIFF picture");
    if (alpha && !bmp.AllocateAlpha()) return Status::Fail("out of memory for alpha");
    for (uint32_t y = 0; y < L.height; ++y) {
        const uint32_t* src = raster.get() + std::size_t{y} * L.width;
        uint8_t* out = bmp.row(static_cast<int>(y));
        uint8_t* a = alpha ? bmp.alphaRow(static_cast<int>(y)) : nullptr;
        for (uint32_t x = 0; x < L.width; ++x) {
            const uint32_t p = src[x];
            unsigned r = TIFFGetR(p), g = TIFFGetG(p), b = TIFFGetB(p);
            if (a) {
                const unsigned av = TIFFGetA(p);
                r = Unpremultiply<8>(r, av);
                g = Unpremultiply<8>(g, av);
                b = Unpremultiply<8>(b, av);
                a[x] = static_cast<uint8_t>(av);
            }
            out[3 * x] = static_cast<uint8_t>(b);
            out[3 * x + 1] = static_cast<uint8_t>(g);
            out[3 * x + 2] = static_cast<uint8_t>(r);
        }
    }
    return Status::Ok();
}

// ---- metadata and parameters ----

template <typename T>
bool GetBlob(TIFF* tif, uint32_t tag, const T*& data, uint32_t& count) {
    void* p = nullptr;
    count = 0;
    if (!TIFFGetField(tif, tag, &count, &p) || !p || count == 0) return false;
    data = static_cast<const T*>(p);
    return true;
}

// Descriptive ASCII tags, kept in the metadata's texts under these keys.
struct TextTag {
    uint32_t tag;
    const char* key;
};
constexpr TextTag kTextTags[] = {
    {TIFFTAG_IMAGEDESCRIPTION, "ImageDescription"},
    {TIFFTAG_ARTIST, "Artist"},
    {TIFFTAG_COPYRIGHT, "Copyright"},
    {TIFFTAG_DOCUMENTNAME, "DocumentName"},
};

// IPTC records alone, wrapped as the Photoshop resource 0x0404 so that every
// writer finds one format in the metadata.
std::vector<uint8_t> WrapIptc(const uint8_t* iptc, std::size_t n) {
    std::vector<uint8_t> out = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
    const uint32_t size = static_cast<uint32_t>(n);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(size >> shift));
    out.insert(out.end(), iptc, iptc + n);
    if (n & 1) out.push_back(0);
    return out;
}

void ReadMetadata(TIFF* tif, Picture& picture) {
    Metadata& md = picture.metadata;
    const uint8_t* bytes = nullptr;
    uint32_t count = 0;
    if (GetBlob(tif, TIFFTAG_ICCPROFILE, bytes, count)) md.icc.assign(bytes, bytes + count);
    if (GetBlob(tif, TIFFTAG_XMLPACKET, bytes, count))
        md.xmp.assign(reinterpret_cast<const char*>(bytes), count);
    if (GetBlob(tif, TIFFTAG_PHOTOSHOP, bytes, count)) {
        md.iptc.assign(bytes, bytes + count);
    } else {
        // libtiff has declared this tag as LONGs or as bytes over the
        // years: the count is in units of its storage size.
        const TIFFField* field = TIFFFieldWithTag(tif, TIFFTAG_RICHTIFFIPTC);
        const int unit = field ? TIFFFieldSetGetSize(field) : 0;
        if (unit > 0 && GetBlob(tif, TIFFTAG_RICHTIFFIPTC, bytes, count) &&
            uint64_t{count} * unit < (uint64_t{1} << 30))
            md.iptc = WrapIptc(bytes, std::size_t{count} * static_cast<std::size_t>(unit));
    }
    for (const TextTag& t : kTextTags) {
        char* s = nullptr;
        if (TIFFGetField(tif, t.tag, &s) && s && *s) md.texts.emplace_back(t.key, s);
    }

    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    const double scale = unit == RESUNIT_INCH ? 1.0 : unit == RESUNIT_CENTIMETER ? 2.54 : 0.0;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) && xres > 0 && xres < 1e6)
        picture.bitmap.dpiX = xres * scale;
    if (TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) && yres > 0 && yres < 1e6)
        picture.bitmap.dpiY = yres * scale;
}

// ---- the EXIF block ----
//
// A TIFF keeps what a JPEG's APP1 holds in its own first directory: the
// Orientation and the descriptive tags of IFD0, and the EXIF and GPS
// directories IFD0 points to. They are gathered into a TIFF-structured block
// of their own, in the file's byte order, for the rest of the program (the
// orientation, the watermark's EXIF values, the writers that carry EXIF).
// The sub-directories are copied entry by entry from the file's bytes, every
// offset and count checked against the file; one that does not fit is left
// out, and the picture reads as without it.

constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTagExifIfd = 0x8769;
constexpr uint16_t kTagGpsIfd = 0x8825;
constexpr uint16_t kTagInteropIfd = 0xA005;
constexpr uint16_t kTagMakerNote = 0x927C;
constexpr uint16_t kTypeAscii = 2, kTypeShort = 3, kTypeLong = 4, kTypeIfd = 13;
// Small enough for a JPEG's APP1 segment (65533 bytes with "Exif\0\0").
constexpr std::size_t kMaxExifBlock = 65000;
constexpr std::size_t kMaxExifText = 8192;  // one descriptive text of IFD0
constexpr uint16_t kMaxIfdEntries = 1024;

struct IfdEntry;
struct Ifd {
    std::vector<IfdEntry> entries;
};
struct IfdEntry {
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> value;  // in the block's byte order
    std::unique_ptr<Ifd> child;  // a pointer entry: the directory it points to
};

using ExifBytes = bytes::Ordered;

// Bytes a value of a TIFF field type takes; 0 for a type this copy does not know.
unsigned TypeSize(uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;  // BYTE ASCII SBYTE UNDEFINED
        case 3:
        case 8:
            return 2;  // SHORT SSHORT
        case 4:
        case 9:
        case 11:
        case 13:
            return 4;  // LONG SLONG FLOAT IFD
        case 5:
        case 10:
        case 12:
            return 8;  // RATIONAL SRATIONAL DOUBLE
        default:
            return 0;
    }
}

// Copies the classic-TIFF directory at `offset` of the file; false when its
// table or a value lies outside the file. Entries of unknown types are
// skipped, as readers of TIFF do; the maker note too, whose inner offsets
// count from the source file's start and would point elsewhere in the block.
bool CopyIfd(const uint8_t* data, std::size_t size, const ExifBytes& order, uint64_t offset,
             int depth, Ifd& ifd) {
    if (offset < 8 || offset >= size || size - offset < 2) return false;
    const uint16_t n = order.U16(data + offset);
    if (n == 0 || n > kMaxIfdEntries || offset + 2 + uint64_t{n} * 12 + 4 > size) return false;
    uint64_t total = 0;
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t* e = data + offset + 2 + std::size_t{i} * 12;
        IfdEntry entry;
        entry.tag = order.U16(e);
        entry.type = order.U16(e + 2);
        entry.count = order.U32(e + 4);
        const unsigned unit = TypeSize(entry.type);
        if (unit == 0 || entry.tag == kTagMakerNote) continue;
        const uint64_t bytes = uint64_t{entry.count} * unit;
        total += bytes;
        if (bytes > kMaxExifBlock || total > kMaxExifBlock) return false;
        if (entry.tag == kTagInteropIfd) {
            // The one directory the EXIF directory points to; a broken one is left out.
            if (entry.count != 1 || (entry.type != kTypeLong && entry.type != kTypeIfd) ||
                depth > 0)
                continue;
            auto child = std::make_unique<Ifd>();
            if (!CopyIfd(data, size, order, order.U32(e + 8), depth + 1, *child)) continue;
            entry.type = kTypeLong;
            entry.child = std::move(child);
        } else if (entry.type == kTypeIfd) {
            continue;  // a directory of a kind this copy does not follow
        } else if (bytes <= 4) {
            entry.value.assign(e + 8, e + 8 + bytes);
        } else {
            const uint64_t at = order.U32(e + 8);
            if (at + bytes > size) return false;
            entry.value.assign(data + at, data + at + bytes);
        }
        ifd.entries.push_back(std::move(entry));
    }
    return !ifd.entries.empty();
}

// Appends a directory and everything it holds; returns its offset.
uint32_t WriteIfd(const Ifd& ifd, const ExifBytes& order, std::vector<uint8_t>& out) {
    std::vector<const IfdEntry*> sorted;
    for (const IfdEntry& e : ifd.entries) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const IfdEntry* a, const IfdEntry* b) { return a->tag < b->tag; });
    const std::size_t at = out.size();
    out.resize(at + 2 + 12 * sorted.size() + 4, 0);
    order.Put16(out.data() + at, static_cast<uint16_t>(sorted.size()));
    std::vector<std::pair<std::size_t, const Ifd*>> children;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const IfdEntry& e = *sorted[i];
        const std::size_t field = at + 2 + 12 * i;
        order.Put16(out.data() + field, e.tag);
        order.Put16(out.data() + field + 2, e.type);
        order.Put32(out.data() + field + 4, e.count);
        if (e.child) {
            children.emplace_back(field + 8, e.child.get());
        } else if (e.value.size() <= 4) {
            std::copy(e.value.begin(), e.value.end(), out.begin() + field + 8);
        } else {
            order.Put32(out.data() + field + 8, static_cast<uint32_t>(out.size()));
            out.insert(out.end(), e.value.begin(), e.value.end());
            if (out.size() & 1) out.push_back(0);
        }
    }
    for (const auto& [field, child] : children) {
        const uint32_t offset = WriteIfd(*child, order, out);
        order.Put32(out.data() + field, offset);
    }
    return static_cast<uint32_t>(at);
}

std::vector<uint8_t> WriteExifBlock(const Ifd& ifd0, const ExifBytes& order) {
    std::vector<uint8_t> out = order.little ? std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0}
                                            : std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8};
    WriteIfd(ifd0, order, out);
    return out;
}

// The EXIF block of the first directory, for pixels delivered with the
// orientation `delivered` (1 where the reader has already undone a mirror);
// empty when the file tells nothing an EXIF block would hold.
std::vector<uint8_t> ReadExifBlock(TIFF* tif, const uint8_t* data, std::size_t size,
                                   uint16_t delivered) {
    ExifBytes order;
    order.little = data[0] == 'I';
    const bool big = TIFFIsBigTIFF(tif) != 0;
    Ifd ifd0;
    static constexpr uint32_t kTexts[] = {
        TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE,   TIFFTAG_MODEL,    TIFFTAG_SOFTWARE,
        TIFFTAG_DATETIME,         TIFFTAG_ARTIST, TIFFTAG_COPYRIGHT};
    for (uint32_t tag : kTexts) {
        char* s = nullptr;
        if (!TIFFGetField(tif, tag, &s) || !s || !*s) continue;
        const std::size_t n = strnlen(s, kMaxExifText + 1);
        if (n > kMaxExifText) continue;
        IfdEntry e;
        e.tag = static_cast<uint16_t>(tag);
        e.type = kTypeAscii;
        e.count = static_cast<uint32_t>(n + 1);
        e.value.assign(s, s + n + 1);
        ifd0.entries.push_back(std::move(e));
    }
    // Sub-directories of a BigTIFF have entries of another size: not copied.
    for (uint16_t tag : {kTagExifIfd, kTagGpsIfd}) {
        uint64_t offset = 0;
        if (big ||
            !TIFFGetField(tif, tag == kTagExifIfd ? TIFFTAG_EXIFIFD : TIFFTAG_GPSIFD, &offset))
            continue;
        auto child = std::make_unique<Ifd>();
        if (!CopyIfd(data, size, order, offset, 0, *child)) continue;
        IfdEntry e;
        e.tag = tag;
        e.type = kTypeLong;
        e.count = 1;
        e.child = std::move(child);
        ifd0.entries.push_back(std::move(e));
    }
    if (ifd0.entries.empty() && delivered == ORIENTATION_TOPLEFT) return {};
    IfdEntry o;
    o.tag = kTagOrientation;
    o.type = kTypeShort;
    o.count = 1;
    o.value.resize(2);
    order.Put16(o.value.data(), delivered);
    ifd0.entries.push_back(std::move(o));
    std::vector<uint8_t> block = WriteExifBlock(ifd0, order);
    // Too much for the writers that carry EXIF: the GPS, then the EXIF
    // directory goes, the orientation and the texts stay.
    for (uint16_t drop : {kTagGpsIfd, kTagExifIfd}) {
        if (block.size() <= kMaxExifBlock) break;
        std::erase_if(ifd0.entries, [drop](const IfdEntry& e) { return e.tag == drop; });
        block = WriteExifBlock(ifd0, order);
    }
    return block;
}

int CompressionChoice(TIFF* tif, uint16_t compression) {
    switch (compression) {
        case COMPRESSION_CCITTRLE:
            return 1;
        case COMPRESSION_CCITTFAX3: {
            uint32_t options = 0;
            TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &options);
            return options & GROUP3OPT_2DENCODING ? 3 : 2;
        }
        case COMPRESSION_CCITTFAX4:
            return 4;
        case COMPRESSION_LZW:
            return 5;
        case COMPRESSION_PACKBITS:
            return 8;
        default:
            return 0;
    }
}

// Whether the stored data can hold the declared picture at all, for the
// codings whose expansion is bounded: a small file that declares a huge
// picture fails here instead of after the picture's memory is taken.
bool DataCanHold(TIFF* tif, const Layout& L, uint64_t fileSize) {
    uint64_t ratio = 0;
    switch (L.compression) {
        case COMPRESSION_NONE:
            ratio = 1;
            break;
        case COMPRESSION_PACKBITS:
            ratio = 64;
            break;  // 2 bytes give at most 128
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            ratio = 1100;
            break;  // deflate's ceiling is 1032
        case COMPRESSION_LZW:
            ratio = 3700;
            break;  // 9-bit codes of up to 4096 bytes
        default:
            return true;
    }
    const uint64_t planes = L.planar == PLANARCONFIG_SEPARATE ? L.spp : 1;
    // libtiff's row size knows subsampled YCbCr, which the plain layout does not.
    const uint64_t needed = static_cast<uint64_t>(TIFFScanlineSize64(tif)) * L.height * planes;
    uint64_t* counts = nullptr;
    const uint32_t n = L.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (!TIFFGetField(tif, L.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) ||
        !counts)
        return false;
    uint64_t stored = 0;
    for (uint32_t i = 0; i < n && stored < fileSize; ++i) stored += std::min(counts[i], fileSize);
    stored = std::min(stored, fileSize);
    return stored * ratio >= needed;
}

Status DecodeOpened(TIFF* tif, const uint8_t* data, std::size_t fileSize, Picture& picture,
                    const TiffMessages& m, bool releaseFile) {
    const Layout L = DescribeLayout(tif);
    if (L.width == 0 || L.height == 0) return TiffFailure("picture has no size", m);
    if (L.width > INT32_MAX || L.height > INT32_MAX || uint64_t{L.width} * L.height > kMaxPixels)
        return Status::Fail("TIFF picture too large");
    if (!DataCanHold(tif, L, fileSize))
        return TiffFailure("data too short for the picture size", m);
    // The EXIF block is read from the file first: the pixels' bytes may be
    // let go as they are read. (The tags are libtiff's own copies.)
    std::vector<uint8_t> exif = ReadExifBlock(
        tif, data, fileSize, IsQuarterTurn(L.orientation) ? L.orientation : ORIENTATION_TOPLEFT);
    Status s = L.kind == Kind::Generic ? DecodeRgba(tif, L, picture.bitmap, m)
                                       : DecodeNative(tif, L, picture.bitmap, m,
                                                      releaseFile ? data : nullptr, fileSize);
    if (!s) return s;
    ReadMetadata(tif, picture);
    picture.metadata.exif = std::move(exif);
    EncoderParams& p = picture.params;
    p.tiffCompression = CompressionChoice(tif, L.compression);
    switch (picture.bitmap.format()) {
        case PixelFormat::Bw1:
            p.bitsPerSample = 1;
            p.samplesPerPixel = 1;
            break;
        case PixelFormat::Pal8:
            p.bitsPerSample = std::min<int>(L.bits, 8);
            p.samplesPerPixel = 1;
            break;
        case PixelFormat::Bgr24:
            p.bitsPerSample = 8;
            p.samplesPerPixel = 3;
            break;
    }
    return Status::Ok();
}

// ---- raw Group 3 fax ----

// A TIFF in memory whose one strip holds `data`, declared `rows` high.
Status WrapFax(const uint8_t* data, std::size_t size, uint32_t rows, uint16_t fillOrder,
               std::vector<uint8_t>& out) {
    TiffMessages m;
    OptionsPtr opts = MakeOptions(m);
    if (!opts) return Status::Fail("out of memory");
    MemoryFile file;
    file.out = &out;
    TiffPtr tif(OpenMemory(file, "w", opts.get()));
    if (!tif) return TiffFailure("cannot create the fax wrapper", m);
    TIFF* t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kFaxWidth);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, fillOrder);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    if (TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(data), static_cast<tmsize_t>(size)) < 0 ||
        !TIFFWriteDirectory(t))
        return TiffFailure("cannot create the fax wrapper", m);
    tif.reset();
    if (m.errors || file.failed) return TiffFailure("cannot create the fax wrapper", m);
    return Status::Ok();
}

// Decodes rows until the data ends; a row that raised anything ends the
// picture before it. Returns the clean rows (216 bytes each).
Status DecodeFaxRows(const std::vector<uint8_t>& wrapped, uint32_t maxRows,
                     std::vector<uint8_t>& rows) {
    TiffMessages m;
    OptionsPtr opts = MakeOptions(m);
    if (!opts) return Status::Fail("out of memory");
    MemoryFile file;
    file.data = wrapped.data();
    file.size = wrapped.size();
    TiffPtr tif(OpenMemory(file, "rm", opts.get()));
    if (!tif) return TiffFailure("not a fax", m);
    const std::size_t rowBytes = kFaxWidth / 8;
    std::vector<uint8_t> line(rowBytes);
    rows.clear();
    for (uint32_t y = 0; y < maxRows; ++y) {
        const int before = m.errors + m.warnings;
        if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0) break;
        if (m.errors + m.warnings != before) break;
        rows.insert(rows.end(), line.begin(), line.end());
    }
    return Status::Ok();
}

Status ReadRawFax(const uint8_t* data, std::size_t size, Picture& picture) {
    // Every one-dimensional row costs at least 17 bits (a white make-up code
    // of 1728 and a terminating code), which bounds the rows the data can hold.
    const uint64_t bound = uint64_t{size} * 8 / 17 + 2;
    const uint32_t maxRows =
        static_cast<uint32_t>(std::min<uint64_t>(bound, kMaxPixels / kFaxWidth));
    std::vector<uint8_t> rows;
    // Fax modems hand their data over least significant bit first; files
    // written by TIFF tools usually keep the other order. Try both.
    for (uint16_t order : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
        std::vector<uint8_t> wrapped;
        if (Status s = WrapFax(data, size, maxRows, order, wrapped); !s) return s;
        if (Status s = DecodeFaxRows(wrapped, maxRows, rows); !s) return s;
        if (!rows.empty()) break;
    }
    if (rows.empty()) return Status::Fail("not a TIFF file nor a raw fax");
    const std::size_t rowBytes = kFaxWidth / 8;
    const int height = static_cast<int>(rows.size() / rowBytes);
    Bitmap& bmp = picture.bitmap;
    if (!bmp.Allocate(static_cast<int>(kFaxWidth), height, PixelFormat::Bw1))
        return Status::Fail("out of memory for the fax picture");
    bmp.palette() = {PaletteEntry{255, 255, 255}, PaletteEntry{0, 0, 0}};
    for (int y = 0; y < height; ++y) {
        std::memcpy(bmp.row(y), rows.data() + std::size_t(y) * rowBytes, rowBytes);
        std::memset(bmp.row(y) + rowBytes, 0, bmp.stride() - rowBytes);
    }
    picture.params.tiffCompression = 2;
    picture.params.bitsPerSample = 1;
    picture.params.samplesPerPixel = 1;
    return Status::Ok();
}

// ---- writing ----

enum class OutKind { Bilevel, Palette1, Grey8, Palette8, Rgb, Rgba };

bool IsBlack(const PaletteEntry& e) { return e == PaletteEntry{0, 0, 0}; }
bool IsWhite(const PaletteEntry& e) { return e == PaletteEntry{255, 255, 255}; }
int Luma(const PaletteEntry& e) { return 299 * e.r + 587 * e.g + 114 * e.b; }

bool IsGreyRamp(const std::array<PaletteEntry, 256>& lut) {
    for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<uint8_t>(i);
        if (!(lut[i] == PaletteEntry{v, v, v})) return false;
    }
    return true;
}

// A palette picture whose layout asks for fewer bits (a 16-colour source, say)
// is written with them when every index fits.
int PaletteBits(const Bitmap& bmp, int wanted) {
    const int bits = wanted <= 2 ? 2 : wanted <= 4 ? 4 : 8;
    if (bits == 8) return 8;
    for (int y = 0; y < bmp.height(); ++y) {
        const uint8_t* row = bmp.row(y);
        for (int x = 0; x < bmp.width(); ++x)
            if (row[x] >> bits) return 8;
    }
    return bits;
}

uint16_t CompressionTag(int choice, OutKind kind) {
    const bool bilevel = kind == OutKind::Bilevel;
    switch (choice) {
        case 1:
            return bilevel ? COMPRESSION_CCITTRLE : COMPRESSION_NONE;
        case 2:
        case 3:
            return bilevel ? COMPRESSION_CCITTFAX3 : COMPRESSION_NONE;
        case 4:
            return bilevel ? COMPRESSION_CCITTFAX4 : COMPRESSION_NONE;
        case 5:
            return COMPRESSION_LZW;
        case 8:
            return COMPRESSION_PACKBITS;
        default:
            return COMPRESSION_NONE;
    }
}

Status EncodeTiff(const Picture& picture, std::vector<uint8_t>& bytes) {
    const Bitmap& bmp = picture.bitmap;
    const int w = bmp.width(), h = bmp.height();
    const std::array<PaletteEntry, 256> lut = PaletteLookup(bmp);
    const int choice = picture.params.tiffCompression;
    const bool ccitt = choice >= 1 && choice <= 4;

    OutKind kind = OutKind::Rgb;
    bool minIsWhite = false;  // bilevel: index 0 is white
    if (bmp.hasAlpha()) {
        kind = OutKind::Rgba;
    } else if (bmp.format() == PixelFormat::Bw1) {
        const PaletteEntry& c0 = lut[0];
        const PaletteEntry& c1 = lut[1];
        if (IsBlack(c0) && IsWhite(c1)) {
            kind = OutKind::Bilevel;
        } else if (IsWhite(c0) && IsBlack(c1)) {
            kind = OutKind::Bilevel;
            minIsWhite = true;
        } else if (ccitt) {
            // Fax coding knows black and white only: the darker colour is black.
            kind = OutKind::Bilevel;
            minIsWhite = Luma(c0) > Luma(c1);
        } else {
            kind = OutKind::Palette1;
        }
    } else if (bmp.format() == PixelFormat::Pal8) {
        kind = IsGreyRamp(lut) ? OutKind::Grey8 : OutKind::Palette8;
    }

    uint16_t bits = 8, spp = 3, photometric = PHOTOMETRIC_RGB;
    switch (kind) {
        case OutKind::Bilevel:
            bits = 1, spp = 1;
            photometric = minIsWhite ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
            break;
        case OutKind::Palette1:
            bits = 1, spp = 1, photometric = PHOTOMETRIC_PALETTE;
            break;
        case OutKind::Grey8:
            spp = 1, photometric = PHOTOMETRIC_MINISBLACK;
            break;
        case OutKind::Palette8:
            spp = 1, photometric = PHOTOMETRIC_PALETTE;
            bits = static_cast<uint16_t>(PaletteBits(bmp, picture.params.bitsPerSample));
            break;
        case OutKind::Rgb:
            break;
        case OutKind::Rgba:
            spp = 4;
            break;
    }
    const uint16_t compression = CompressionTag(choice, kind);
    const std::size_t lineBytes = (std::size_t(w) * bits * spp + 7) / 8;

    const Metadata& md = picture.metadata;
    TiffMessages m;
    OptionsPtr opts = MakeOptions(m);
    if (!opts) return Status::Fail("out of memory");
    MemoryFile file;
    file.out = &bytes;
    // Room for the uncompressed picture up front: growing by copies costs
    // more than the coding. Untouched capacity costs no memory.
    bytes.reserve(lineBytes * static_cast<std::size_t>(h) + 65536 + md.icc.size() + md.xmp.size() +
                  md.iptc.size());
    TiffPtr tif(OpenMemory(file, "w", opts.get()));
    if (!tif) return TiffFailure("cannot start the file", m);
    TIFF* t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The rows go out as the picture holds them, so their orientation is the
    // one its EXIF tells (a sideways source kept sideways), else upright.
    const int orientation = ExifOrientation(md.exif);
    TIFFSetField(t, TIFFTAG_ORIENTATION,
                 static_cast<uint16_t>(orientation >= 1 ? orientation : ORIENTATION_TOPLEFT));
    if (!TIFFSetField(t, TIFFTAG_COMPRESSION, compression))
        return TiffFailure("compression not available", m);
    if (compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, choice == 3 ? GROUP3OPT_2DENCODING : 0);
    if (compression == COMPRESSION_LZW && bits == 8 &&
        (kind == OutKind::Grey8 || kind == OutKind::Rgb || kind == OutKind::Rgba))
        TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (kind == OutKind::Rgba) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    std::vector<uint16_t> cmap[3];
    if (kind == OutKind::Palette1 || kind == OutKind::Palette8) {
        const int entries = 1 << bits;
        for (auto& c : cmap) c.resize(entries);
        for (int i = 0; i < entries; ++i) {
            cmap[0][i] = static_cast<uint16_t>(lut[i].r * 257);
            cmap[1][i] = static_cast<uint16_t>(lut[i].g * 257);
            cmap[2][i] = static_cast<uint16_t>(lut[i].b * 257);
        }
        TIFFSetField(t, TIFFTAG_COLORMAP, cmap[0].data(), cmap[1].data(), cmap[2].data());
    }
    // Strips of about 64 KB: small enough to stream, large enough to compress.
    const uint32_t rps = static_cast<uint32_t>(
        std::clamp<std::size_t>(65536 / std::max<std::size_t>(lineBytes, 1), 1, std::size_t(h)));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
    if (bmp.dpiX > 0 && bmp.dpiY > 0) {
        TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(bmp.dpiX));
        TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(bmp.dpiY));
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    if (!md.icc.empty())
        TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(md.icc.size()), md.icc.data());
    if (!md.xmp.empty())
        TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<uint32_t>(md.xmp.size()), md.xmp.data());
    if (!md.iptc.empty())
        TIFFSetField(t, TIFFTAG_PHOTOSHOP, static_cast<uint32_t>(md.iptc.size()), md.iptc.data());
    for (const TextTag& tt : kTextTags) {
        const auto it = std::find_if(md.texts.begin(), md.texts.end(),
                                     [&](const auto& kv) { return kv.first == tt.key; });
        if (it != md.texts.end() && !it->second.empty())
            TIFFSetField(t, tt.tag, it->second.c_str());
    }

    // libtiff may change a row it is given (byte order, predictor): each row
    // goes through a scratch copy.
    std::vector<uint8_t> line(lineBytes);
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = bmp.row(y);
        uint8_t* dst = line.data();
        switch (kind) {
            case OutKind::Bilevel:
            case OutKind::Palette1:
            case OutKind::Grey8:
                std::memcpy(dst, src, lineBytes);
                break;
            case OutKind::Palette8:
                if (bits == 8) {
                    std::memcpy(dst, src, lineBytes);
                } else {
                    std::fill(dst, dst + lineBytes, 0);
                    for (int x = 0; x < w; ++x) {
                        const int bit = x * bits;
                        dst[bit >> 3] |= static_cast<uint8_t>(src[x] << (8 - bits - (bit & 7)));
                    }
                }
                break;
            case OutKind::Rgb:
                for (int x = 0; x < w; ++x) {
                    dst[3 * x] = src[3 * x + 2];
                    dst[3 * x + 1] = src[3 * x + 1];
                    dst[3 * x + 2] = src[3 * x];
                }
                break;
            case OutKind::Rgba: {
                const uint8_t* a = bmp.alphaRow(y);
                for (int x = 0; x < w; ++x) {
                    PaletteEntry c;
                    switch (bmp.format()) {
                        case PixelFormat::Bgr24:
                            c = {src[3 * x + 2], src[3 * x + 1], src[3 * x]};
                            break;
                        case PixelFormat::Pal8:
                            c = lut[src[x]];
                            break;
                        case PixelFormat::Bw1:
                            c = lut[(src[x >> 3] >> (7 - (x & 7))) & 1];
                            break;
                    }
                    dst[4 * x] = c.r;
                    dst[4 * x + 1] = c.g;
                    dst[4 * x + 2] = c.b;
                    dst[4 * x + 3] = a[x];
                }
                break;
            }
        }
        if (TIFFWriteScanline(t, dst, static_cast<uint32_t>(y), 0) < 0)
            return TiffFailure("cannot write a row", m);
    }
    if (!TIFFWriteDirectory(t)) return TiffFailure("cannot finish the file", m);
    tif.reset();
    if (file.failed) return Status::Fail("out of memory writing TIFF");
    if (m.errors) return TiffFailure("cannot write", m);
    bytes.resize(static_cast<std::size_t>(file.size));
    return Status::Ok();
}

Status ReadTiffFile(const uint8_t* data, std::size_t size, Picture& picture, bool releaseFile) {
    TiffMessages m;
    OptionsPtr opts = MakeOptions(m);
    if (!opts) return Status::Fail("out of memory");
    MemoryFile file;
    file.data = data;
    file.size = size;
    // "m": no memory mapping, the bytes are ours and read-only.
    TiffPtr tif(OpenMemory(file, "rm", opts.get()));
    if (!tif) return TiffFailure("cannot open", m);
    return DecodeOpened(tif.get(), data, size, picture, m, releaseFile);
}

}  // namespace

Status ReadTiffWithOptions(const uint8_t* data, std::size_t size, Picture& picture,
                           const ReadOptions& options) {
    if (!data || size == 0) return Status::Fail("empty TIFF file");
    try {
        if (!HasTiffHeader(data, size)) return ReadRawFax(data, size, picture);
        return ReadTiffFile(data, size, picture, options.releaseFile);
    } catch (const std::bad_alloc&) {
        return Status::Fail("out of memory reading TIFF");
    }
}

Status ReadTiff(const uint8_t* data, std::size_t size, Picture& picture) {
    return ReadTiffWithOptions(data, size, picture, {});
}

Status WriteTiff(const Picture& picture, std::FILE* out) {
    if (picture.bitmap.empty()) return Status::Fail("no picture to write");
    std::vector<uint8_t> bytes;
    Status s;
    try {
        s = EncodeTiff(picture, bytes);
    } catch (const std::bad_alloc&) {
        return Status::Fail("out of memory writing TIFF");
    }
    if (!s) return s;
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
        return Status::Fail("cannot write the TIFF file");
    return Status::Ok();
}

namespace {

// Client procs over a header step's source: reading only.
struct SourceFile {
    const ByteSource* source = nullptr;
    uint64_t pos = 0;
};

tmsize_t SourceRead(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<SourceFile*>(h);
    if (n <= 0) return 0;
    const std::size_t got =
        f->source->ReadAt(f->pos, static_cast<uint8_t*>(buf), static_cast<std::size_t>(n));
    f->pos += got;
    return static_cast<tmsize_t>(got);
}
tmsize_t SourceWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t SourceSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<SourceFile*>(h);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = f->pos;
    if (whence == SEEK_END) base = f->source->size();
    if (off > (uint64_t{1} << 62) || base > (uint64_t{1} << 62)) return static_cast<toff_t>(-1);
    f->pos = base + off;
    return f->pos;
}
toff_t SourceSize(thandle_t h) { return static_cast<SourceFile*>(h)->source->size(); }

}  // namespace

// Reads the header and the first directory only, and with "O" not even the
// strip and tile tables: a few small reads, whatever the picture. Raw fax
// pages have no header to ask.
bool TiffHeader(const ByteSource& source, PictureHeader& header) {
    if (!HasTiffHeader(source.head(), source.headSize())) return false;
    TiffMessages messages;
    OptionsPtr opts = MakeOptions(messages);
    if (!opts) return false;
    SourceFile file{&source, 0};
    TiffPtr tif(TIFFClientOpenExt("header", "rOm", &file, SourceRead, SourceWrite, SourceSeek,
                                  MemClose, SourceSize, MemMap, MemUnmap, opts.get()));
    if (!tif) return false;
    return TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &header.width) == 1 &&
           TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &header.height) == 1;
}

}  // namespace dorvane::imaging::codecs
