// ZSoft PaintBrush pictures and their multipage container. The run-length
// stream is decoded one scanline (all planes) at a time into a small buffer,
// then spread into the bitmap row, so a hostile stream can never write past
// a row or the picture.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imaging/codecs/bytes.h"
#include "imaging/codecs/codec.h"

namespace dorvane::imaging::codecs {

namespace {

using bytes::Le16;
using bytes::Le32;

constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kVgaPaletteSize = 769;  // 0x0C and 256 RGB triples
// A run byte and its value expand to at most 63 bytes: a stream shorter than
// this share of the picture's bytes cannot fill it.
constexpr uint64_t kMaxRunGain = 32;

Status Fail(const char* why) { return Status::Fail(std::string("PCX: ") + why); }

// The 16 colours of the EGA, for version 3 files that carry no palette.
constexpr uint8_t kEgaDefault[16][3] = {
    {0, 0, 0},     {0, 0, 170},     {0, 170, 0},    {0, 170, 170},  {170, 0, 0},   {170, 0, 170},
    {170, 85, 0},  {170, 170, 170}, {85, 85, 85},   {85, 85, 255},  {85, 255, 85}, {85, 255, 255},
    {255, 85, 85}, {255, 85, 255},  {255, 255, 85}, {255, 255, 255}};

struct Header {
    int width = 0, height = 0;
    unsigned bits = 0, planes = 0;
    std::size_t bytesPerLine = 0;
    bool rle = false;
    unsigned version = 0;
    double dpiX = 0, dpiY = 0;
};

Status ParseHeader(const uint8_t* d, std::size_t n, Header& h) {
    if (n < kHeaderSize || d[0] != 0x0A) return Fail("not a PaintBrush file");
    h.version = d[1];
    if (d[2] > 1) return Fail("unknown encoding");
    h.rle = d[2] == 1;
    h.bits = d[3];
    // Unsigned words, so pictures up to 65536 pixels a side fit.
    const int xmin = Le16(d + 4), ymin = Le16(d + 6), xmax = Le16(d + 8), ymax = Le16(d + 10);
    if (xmax < xmin || ymax < ymin) return Fail("bad picture window");
    h.width = xmax - xmin + 1;
    h.height = ymax - ymin + 1;
    h.planes = d[65];
    h.bytesPerLine = Le16(d + 66);
    const unsigned b = h.bits, p = h.planes;
    const bool supported = ((b == 1 || b == 2 || b == 4) && p >= 1 && p <= 4 && b * p <= 8) ||
                           (b == 8 && (p == 1 || p == 3 || p == 4));
    if (!supported) return Fail("unsupported bit depth and planes");
    if (h.bytesPerLine < (static_cast<std::size_t>(h.width) * b + 7) / 8)
        return Fail("line too short for the picture width");
    h.dpiX = Le16(d + 12);
    h.dpiY = Le16(d + 14);
    return Status::Ok();
}

#if defined(__SSE2__)
// The three channels of 16 interleaved 3-byte pixels, by four rounds of
// byte interleaving (each round halves the distance between a channel's
// bytes).
inline void Deinterleave3(const uint8_t* s, __m128i& c0, __m128i& c1, __m128i& c2) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    auto round = [](__m128i& x0, __m128i& x1, __m128i& x2) {
        const __m128i t0 = _mm_unpacklo_epi8(x0, _mm_unpackhi_epi64(x1, x1));
        const __m128i t1 = _mm_unpacklo_epi8(_mm_unpackhi_epi64(x0, x0), x2);
        const __m128i t2 = _mm_unpacklo_epi8(x1, _mm_unpackhi_epi64(x2, x2));
        x0 = t0, x1 = t1, x2 = t2;
    };
    c0 = a0, c1 = a1, c2 = a2;
    for (int k = 0; k < 4; ++k) round(c0, c1, c2);
}
// 16 pixels of 3 bytes from their three channels: the rounds of
// Deinterleave3 undone.
inline void Interleave3(__m128i c0, __m128i c1, __m128i c2, uint8_t* t) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    for (int k = 0; k < 4; ++k) {
        const __m128i x0 = _mm_packus_epi16(_mm_and_si128(c0, low), _mm_and_si128(c1, low));
        const __m128i x1 = _mm_packus_epi16(_mm_and_si128(c2, low), _mm_srli_epi16(c0, 8));
        const __m128i x2 = _mm_packus_epi16(_mm_srli_epi16(c1, 8), _mm_srli_epi16(c2, 8));
        c0 = x0, c1 = x1, c2 = x2;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t), c0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 16), c1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 32), c2);
}
#endif

// Room past a line the decoder may scribble on: a run stored at its longest
// whatever its length.
constexpr std::size_t kRunSlack = 64;
// Input a block of DecodeBlock reads: 64 bytes of codes, a last code's value
// and a 16-byte copy from the last code on.
constexpr std::ptrdiff_t kBlockInput = 80;

// Bit k set where s[k] is 0xC0 or more (a count, or a count's value), for
// the 64 bytes at `s`.
inline uint64_t HighBits(const uint8_t* s) {
    uint64_t m = 0;
#if defined(__SSE2__)
    const __m128i c0 = _mm_set1_epi8(char(0xC0));
    for (int k = 0; k < 4; ++k) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
        m |= uint64_t(
                 static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(a, c0), a))))
             << 16 * k;
    }
#else
    for (int k = 0; k < 64; ++k) m |= uint64_t{s[k] >= 0xC0} << k;
#endif
    return m;
}

// One 16-byte store each: most runs and stretches between them are shorter.
inline void Copy16(uint8_t* o, const uint8_t* s) { std::memcpy(o, s, 16); }
inline void Fill16(uint8_t* o, uint8_t v) {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm_set1_epi64x(static_cast<long long>(v * 0x0101010101010101ull)));
#else
    std::memset(o, v, 16);
#endif
}

// Decodes the codes that start in the 64 bytes at `p` (a code's start) into
// `o`, up to the line's end `oe`; moves both on. The count bytes are found
// for the whole block at once: in a stretch of consecutive high bytes after a
// low one, counts and values alternate from its first byte, so counts are
// the stretch's bytes at even distances from its start. Between counts lie
// bytes that stand for themselves. Returns false where a code would pass the
// line's end, which the caller codes one byte at a time. Writes up to
// kRunSlack bytes past `oe`; reads kBlockInput bytes.
inline bool DecodeBlock(const uint8_t*& p, uint8_t*& o, uint8_t* oe) {
    constexpr uint64_t kEven = 0x5555555555555555ull;
    const uint64_t high = HighBits(p);
    const uint64_t firsts = high & ~(high << 1);
    // Adding a stretch's lowest bit clears it when it starts at an even bit.
    const uint64_t evenStretches = high & ~(high + (firsts & kEven));
    const uint64_t counts = (evenStretches & kEven) | (high & ~evenStretches & ~kEven);
    std::size_t at = 0;  // the next code's start in the block
    for (uint64_t m = counts; m; m &= m - 1) {
        const std::size_t k = static_cast<std::size_t>(__builtin_ctzll(m));
        const std::size_t gap = k - at, run = p[k] & 0x3Fu;
        if (gap + run > static_cast<std::size_t>(oe - o)) {
            p += at;
            return false;
        }
        Copy16(o, p + at);
        if (gap > 16) std::memcpy(o, p + at, gap);
        o += gap;
        const uint8_t v = p[k + 1];
        Fill16(o, v);
        if (run > 16) std::memset(o + 16, v, kRunSlack - 16);
        o += run;
        at = k + 2;
    }
    if (at < 64) {
        const std::size_t gap = 64 - at;
        if (gap > static_cast<std::size_t>(oe - o)) {
            p += at;
            return false;
        }
        Copy16(o, p + at);
        if (gap > 16) std::memcpy(o, p + at, gap);
        o += gap;
        at = 64;
    }
    p += at;
    return true;
}

// Decodes the whole picture; `d`/`n` is one PCX image (DCX passes a page).
Status DecodePcx(const uint8_t* d, std::size_t n, Picture& picture) {
    Header h;
    if (Status s = ParseHeader(d, n, h); !s) return s;
    const std::size_t line = h.bytesPerLine * h.planes;
    const uint64_t total = static_cast<uint64_t>(line) * static_cast<uint64_t>(h.height);
    const bool vga = h.bits == 8 && h.planes == 1;
    const bool vgaPalette =
        vga && n >= kHeaderSize + kVgaPaletteSize && d[n - kVgaPaletteSize] == 0x0C;
    const std::size_t dataEnd = vgaPalette ? n - kVgaPaletteSize : n;
    const uint64_t available = dataEnd - kHeaderSize;
    if (h.rle ? available * kMaxRunGain < total : available < total)
        return Fail("data too short for the picture size");

    const unsigned depth = h.bits * h.planes;
    const PixelFormat format = depth == 1                     ? PixelFormat::Bw1
                               : h.bits == 8 && h.planes >= 3 ? PixelFormat::Bgr24
                                                              : PixelFormat::Pal8;
    Bitmap& bm = picture.bitmap;
    if (!bm.Allocate(h.width, h.height, format)) return Fail("picture too large");
    const bool alpha = h.bits == 8 && h.planes == 4;
    if (alpha && !bm.AllocateAlpha()) return Fail("out of memory");

    std::vector<uint8_t> scan(line + kRunSlack);
    const uint8_t* p = d + kHeaderSize;
    const uint8_t* end = d + dataEnd;
    unsigned pending = 0;  // bytes of a run that carry on into the next line
    uint8_t pendingValue = 0;
    const int w = h.width;
    const std::size_t bpl = h.bytesPerLine;
    for (int y = 0; y < h.height; ++y) {
        if (h.rle) {
            uint8_t* o = scan.data();
            uint8_t* const oe = o + line;
            if (pending) {
                const std::size_t k = std::min<std::size_t>(pending, line);
                std::memset(o, pendingValue, k);
                o += k;
                pending -= static_cast<unsigned>(k);
            }
            // One code at a time, a byte below 0xC0 being a run of one of
            // itself; a run is stored at its longest into the slack (16 bytes
            // cover most) and the line goes on after its true length.
            bool blocks = true;
            while (o < oe && end - p >= 2) {
                if (blocks && end - p >= kBlockInput) {
                    blocks = DecodeBlock(p, o, oe);
                    continue;
                }
                const uint8_t b = p[0];
                const bool run = b >= 0xC0;
                const unsigned k = run ? b & 0x3Fu : 1u;
                const uint8_t v = run ? p[1] : b;
                p += 1 + static_cast<int>(run);
                const std::size_t room = static_cast<std::size_t>(oe - o);
                if (k > room) {
                    pending = static_cast<unsigned>(k - room);
                    pendingValue = v;
                    std::memset(o, v, room);
                    o = oe;
                    break;
                }
                const uint64_t eight = v * 0x0101010101010101ull;
                std::memcpy(o, &eight, 8);
                std::memcpy(o + 8, &eight, 8);
                if (k > 16) std::memset(o + 16, v, kRunSlack - 16);
                o += k;
            }
            // The data's last byte can only be a byte of its own.
            while (o < oe) {
                if (p == end || *p >= 0xC0) return Fail("truncated data");
                *o++ = *p++;
            }
        } else {
            std::memcpy(scan.data(), p, line);
            p += line;
        }
        uint8_t* t = bm.row(y);
        const uint8_t* s = scan.data();
        if (format == PixelFormat::Bgr24) {
            const uint8_t *r = s, *g = s + bpl, *b = s + 2 * bpl;
            int x = 0;
#if defined(__SSE2__)
            for (; x + 16 <= w; x += 16, t += 48) {
                auto at = [x](const uint8_t* c) {
                    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x));
                };
                Interleave3(at(b), at(g), at(r), t);
            }
#endif
            for (; x < w; ++x, t += 3) {
                t[0] = b[x];
                t[1] = g[x];
                t[2] = r[x];
            }
            if (alpha) std::memcpy(bm.alphaRow(y), s + 3 * bpl, static_cast<std::size_t>(w));
        } else if (format == PixelFormat::Bw1) {
            std::memcpy(t, s, (static_cast<std::size_t>(w) + 7) / 8);
        } else if (h.bits == 8) {
            std::memcpy(t, s, static_cast<std::size_t>(w));
        } else if (h.planes == 1) {
            const unsigned bits = h.bits, mask = (1u << bits) - 1, perByte = 8 / bits;
            for (int x = 0; x < w; ++x) {
                const unsigned shift = 8 - bits * (x % perByte + 1);
                t[x] = static_cast<uint8_t>((s[x / perByte] >> shift) & mask);
            }
        } else {
            // Planar: plane k gives bits k*bits.. of every index.
            std::memset(t, 0, static_cast<std::size_t>(w));
            const unsigned bits = h.bits, mask = (1u << bits) - 1, perByte = 8 / bits;
            for (unsigned k = 0; k < h.planes; ++k) {
                const uint8_t* plane = s + k * bpl;
                for (int x = 0; x < w; ++x) {
                    const unsigned shift = 8 - bits * (x % perByte + 1);
                    t[x] |=
                        static_cast<uint8_t>(((plane[x / perByte] >> shift) & mask) << (k * bits));
                }
            }
        }
    }

    std::vector<PaletteEntry>& pal = bm.palette();
    if (format == PixelFormat::Bw1) {
        pal = {{0, 0, 0}, {255, 255, 255}};
    } else if (format == PixelFormat::Pal8 && vga) {
        if (vgaPalette) {
            const uint8_t* e = d + n - kVgaPaletteSize + 1;
            for (int i = 0; i < 256; ++i, e += 3) pal[i] = {e[0], e[1], e[2]};
        }  // else the grey ramp of Allocate
    } else if (format == PixelFormat::Pal8) {
        // Up to 16 colours in the header; version 3 means "use the default".
        pal.assign(256, PaletteEntry{});
        const uint8_t* e = h.version == 3 ? &kEgaDefault[0][0] : d + 16;
        const unsigned count = std::min(16u, 1u << depth);
        for (unsigned i = 0; i < count; ++i) pal[i] = {e[3 * i], e[3 * i + 1], e[3 * i + 2]};
        pal.resize(std::size_t{1} << depth);
    }
    bm.dpiX = h.dpiX;
    bm.dpiY = h.dpiY;
    picture.params.bitsPerSample = format == PixelFormat::Bw1 ? 1 : 8;
    picture.params.samplesPerPixel = format == PixelFormat::Bgr24 ? 3 : 1;
    return Status::Ok();
}

// For the 64 bytes at `s`: bits k where s[k] equals s[k + 1] (reads 65
// bytes), and in `high` where s[k] is 0xC0 or more.
inline uint64_t EqualNext(const uint8_t* s, uint64_t& high) {
    uint64_t eq = 0;
    high = 0;
#if defined(__SSE2__)
    const __m128i c0 = _mm_set1_epi8(char(0xC0));
    for (int k = 0; k < 4; ++k) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k + 1));
        eq |= uint64_t(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))) << 16 * k;
        high |= uint64_t(static_cast<uint16_t>(
                    _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(a, c0), a))))
                << 16 * k;
    }
#else
    for (int k = 0; k < 64; ++k) {
        eq |= uint64_t{s[k] == s[k + 1]} << k;
        high |= uint64_t{s[k] >= 0xC0} << k;
    }
#endif
    return eq;
}

// Room a line to code needs past its end, and its coded form past 2 n bytes.
constexpr std::size_t kLineSlack = 128;

// PCX run-length coding of one plane line into `o` (room for 2 n bytes and
// kLineSlack more): runs of equal bytes, at most 63 a code, and single bytes
// below 0xC0 as themselves. `s` has kLineSlack bytes of room past the line,
// which this overwrites. Returns the bytes written.
//
// 64 bytes at a time: where a run starts follows from which bytes equal
// their next, so the block's codes come from bit masks with no branch on
// their lengths (random in photographs), and the single bytes between
// them are copied as they stand.
std::size_t EncodeLine(uint8_t* s, std::size_t n, uint8_t* o) {
    if (n == 0) return 0;
    uint8_t* const start = o;
    // The byte past the line differs from its last, so no run crosses the end.
    s[n] = static_cast<uint8_t>(~s[n - 1]);
    std::size_t i = 0;  // always where a code starts
    while (i < n) {
        const std::size_t rest = n - i;
        uint64_t high;
        const uint64_t eq = EqualNext(s + i, high);
        if (rest >= 64 && (eq | high) == 0) {
            std::memcpy(o, s + i, 64);  // bytes that all stand for themselves
            o += 64;
            i += 64;
            continue;
        }
        // Bit k: a run starts at i + k; the line's end counts as one.
        uint64_t starts = ~(eq << 1);
        if (rest < 64) starts = (starts | uint64_t{1} << rest) & ((uint64_t{2} << rest) - 1);
        const uint8_t* b = s + i;
        // The block's last start may begin a run that goes on past it: the
        // next block starts there.
        const unsigned last = 63u - static_cast<unsigned>(__builtin_clzll(starts));
        if (last == 0) {
            // A run of 64 bytes or more: its first 63.
            o[0] = 0xC0 | 63;
            o[1] = b[0];
            o += 2;
            i += 63;
            continue;
        }
        // Starts that need a count (a run of two or more, or a high byte);
        // the bytes between them stand for themselves and are copied.
        uint64_t coded = (starts & ~(starts >> 1)) | (starts & high);
        coded &= (uint64_t{1} << last) - 1;
        unsigned at = 0;
        for (; coded; coded &= coded - 1) {
            const unsigned k = static_cast<unsigned>(__builtin_ctzll(coded));
            const unsigned gap = k - at;
            std::memcpy(o, b + at, 16);
            if (gap > 16) std::memcpy(o, b + at, gap);
            o += gap;
            const unsigned run = static_cast<unsigned>(__builtin_ctzll(starts >> (k + 1))) + 1;
            o[0] = static_cast<uint8_t>(0xC0 | run);
            o[1] = b[k];
            o += 2;
            at = k + run;
        }
        std::memcpy(o, b + at, 16);
        if (last - at > 16) std::memcpy(o, b + at, last - at);
        o += last - at;
        const unsigned k = last;
        i += k;
    }
    return static_cast<std::size_t>(o - start);
}

uint16_t DpiField(double dpi) {
    return dpi > 0 && dpi < 65535 ? static_cast<uint16_t>(std::lround(dpi)) : 96;
}

}  // namespace

Status ReadPcx(const uint8_t* data, std::size_t size, Picture& picture) {
    return DecodePcx(data, size, picture);
}

// The first page of the offset table is decoded; it ends at the next page's
// offset (or the file's end), so its data can never run into the next page.
Status ReadDcx(const uint8_t* data, std::size_t size, Picture& picture) {
    if (size < 8 || Le32(data) != 0x3ADE68B1u) return Status::Fail("DCX: not a multipage PCX");
    const uint32_t first = Le32(data + 4);
    if (first == 0) return Status::Fail("DCX: no pages");
    if (first < 8 || first >= size) return Status::Fail("DCX: page offset outside the file");
    std::size_t end = size;
    if (size >= 12) {
        const uint32_t next = Le32(data + 8);
        if (next > first && next < size) end = next;
    }
    return DecodePcx(data + first, end - first, picture);
}

Status WritePcx(const Picture& picture, std::FILE* out) {
    const Bitmap& bm = picture.bitmap;
    if (bm.empty()) return Fail("nothing to write");
    const int w = bm.width(), h = bm.height();
    if (w > 65535 || h > 65535) return Fail("picture too large for PaintBrush");
    const PixelFormat f = bm.format();
    const unsigned bits = f == PixelFormat::Bw1 ? 1 : 8;
    const unsigned planes = f == PixelFormat::Bgr24 ? 3 : 1;
    std::size_t bpl = (static_cast<std::size_t>(w) * bits + 7) / 8;
    bpl += bpl & 1;  // lines are an even number of bytes
    if (bpl > 65535) return Fail("picture too wide for PaintBrush");

    // A bilevel picture is written with 1 as the lighter colour, as readers
    // of 1-bit files show it white.
    bool invert = false;
    if (f == PixelFormat::Bw1) {
        const auto& p = bm.palette();
        auto luma = [](const PaletteEntry& e) { return 299 * e.r + 587 * e.g + 114 * e.b; };
        const PaletteEntry c0 = p.size() > 0 ? p[0] : PaletteEntry{};
        const PaletteEntry c1 = p.size() > 1 ? p[1] : PaletteEntry{255, 255, 255};
        invert = luma(c0) > luma(c1);
    }

    std::vector<uint8_t> o;
    o.resize(kHeaderSize, 0);
    o[0] = 0x0A;
    o[1] = 5;
    o[2] = 1;
    o[3] = static_cast<uint8_t>(bits);
    auto put16 = [&o](std::size_t at, unsigned v) {
        o[at] = static_cast<uint8_t>(v);
        o[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    put16(8, static_cast<unsigned>(w - 1));
    put16(10, static_cast<unsigned>(h - 1));
    put16(12, DpiField(bm.dpiX));
    put16(14, DpiField(bm.dpiY > 0 ? bm.dpiY : bm.dpiX));
    if (f == PixelFormat::Bw1) {
        // Header palette: the two colours in the order the bits now mean.
        o[16 + 3] = o[16 + 4] = o[16 + 5] = 255;
    }
    o[65] = static_cast<uint8_t>(planes);
    put16(66, static_cast<unsigned>(bpl));
    put16(68, 1);  // colour or black and white, not grey
    put16(70, static_cast<unsigned>(std::min(w, 65535)));
    put16(72, static_cast<unsigned>(std::min(h, 65535)));

    if (!bytes::WriteAll(out, o)) return Fail("write error");
    o.clear();
    // A row's plane lines are coded into one buffer, written at once.
    std::vector<uint8_t> plane(planes * (bpl + kLineSlack)), coded(planes * 2 * bpl + kLineSlack);
    uint8_t* const p0 = plane.data();
    uint8_t* const p1 = p0 + bpl + kLineSlack;
    uint8_t* const p2 = p1 + bpl + kLineSlack;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = bm.row(y);
        std::size_t n = 0;
        if (f == PixelFormat::Bgr24) {
            // Red, green and blue planes in one pass; a padding byte stays 0.
            int x = 0;
#if defined(__SSE2__)
            for (; x + 16 <= w; x += 16, s += 48) {
                __m128i b, g, r;
                Deinterleave3(s, b, g, r);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p0 + x), r);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p1 + x), g);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p2 + x), b);
            }
#endif
            for (; x < w; ++x, s += 3) {
                p0[x] = s[2];
                p1[x] = s[1];
                p2[x] = s[0];
            }
            n = EncodeLine(p0, bpl, coded.data());
            n += EncodeLine(p1, bpl, coded.data() + n);
            n += EncodeLine(p2, bpl, coded.data() + n);
        } else if (f == PixelFormat::Pal8) {
            std::memcpy(p0, s, static_cast<std::size_t>(w));
            n = EncodeLine(p0, bpl, coded.data());
        } else {
            const std::size_t used = (static_cast<std::size_t>(w) + 7) / 8;
            for (std::size_t i = 0; i < used; ++i) p0[i] = invert ? ~s[i] : s[i];
            if (w % 8) p0[used - 1] &= static_cast<uint8_t>(0xFF00 >> (w % 8));
            n = EncodeLine(p0, bpl, coded.data());
        }
        if (std::fwrite(coded.data(), 1, n, out) != n) return Fail("write error");
    }
    if (f == PixelFormat::Pal8) {
        o.push_back(0x0C);
        const auto& pal = bm.palette();
        for (std::size_t i = 0; i < 256; ++i) {
            const PaletteEntry e = i < pal.size() ? pal[i] : PaletteEntry{};
            o.push_back(e.r);
            o.push_back(e.g);
            o.push_back(e.b);
        }
    }
    if (!bytes::WriteAll(out, o)) return Fail("write error");
    return Status::Ok();
}

namespace {
bool PcxWindow(const uint8_t* d, std::size_t n, PictureHeader& header) {
    if (n < 12) return false;
    const uint32_t xmin = bytes::Le16(d + 4), ymin = bytes::Le16(d + 6), xmax = bytes::Le16(d + 8),
                   ymax = bytes::Le16(d + 10);
    if (xmax < xmin || ymax < ymin) return false;
    header.width = xmax - xmin + 1;
    header.height = ymax - ymin + 1;
    return true;
}
}  // namespace

bool PcxHeader(const ByteSource& source, PictureHeader& header) {
    return PcxWindow(source.head(), source.headSize(), header);
}

// The first page, whose header the offset table points to.
bool DcxHeader(const ByteSource& source, PictureHeader& header) {
    if (source.headSize() < 8) return false;
    uint8_t page[12];
    return source.ReadAt(bytes::Le32(source.head() + 4), page, sizeof page) == sizeof page &&
           page[0] == 0x0A && PcxWindow(page, sizeof page, header);
}

}  // namespace dorvane::imaging::codecs
