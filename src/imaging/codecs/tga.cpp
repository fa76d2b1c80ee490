// Truevision Targa: colour-mapped, true-colour and grey pictures (grey with
// an alpha byte too), raw or run-length coded. A coded stream is first
// expanded into the file's own pixel layout, with every packet bounded by the
// picture's pixel count, then converted row by row like a raw one.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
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

constexpr std::size_t kHeaderSize = 18;

Status Fail(const char* why) { return Status::Fail(std::string("TGA: ") + why); }

PaletteEntry From555(unsigned v) {
    auto five = [](unsigned c) { return static_cast<uint8_t>(c << 3 | c >> 2); };
    return {five(v >> 10 & 31), five(v >> 5 & 31), five(v & 31)};
}

struct Header {
    unsigned idLength = 0, mapType = 0, type = 0;
    unsigned mapFirst = 0, mapLength = 0, mapBits = 0;
    int width = 0, height = 0;
    unsigned depth = 0, descriptor = 0;
    bool rle = false, mapped = false, grey = false;
    bool topDown = false, rightToLeft = false;
};

Status ParseHeader(const uint8_t* d, std::size_t n, Header& h) {
    if (n < kHeaderSize) return Fail("truncated header");
    h.idLength = d[0];
    h.mapType = d[1];
    h.type = d[2];
    h.mapFirst = Le16(d + 3);
    h.mapLength = Le16(d + 5);
    h.mapBits = d[7];
    h.width = Le16(d + 12);
    h.height = Le16(d + 14);
    h.depth = d[16];
    h.descriptor = d[17];
    if (h.mapType > 1) return Fail("unknown colour map type");
    switch (h.type) {
        case 1:
        case 2:
        case 3:
        case 9:
        case 10:
        case 11:
            break;
        default:
            return Fail("unsupported image type");
    }
    h.rle = h.type >= 9;
    h.mapped = h.type == 1 || h.type == 9;
    h.grey = h.type == 3 || h.type == 11;
    h.topDown = (h.descriptor & 0x20) != 0;
    h.rightToLeft = (h.descriptor & 0x10) != 0;
    if (h.width == 0 || h.height == 0) return Fail("empty picture");
    if (h.mapped) {
        if (h.mapType != 1 || h.depth != 8) return Fail("unsupported colour-mapped layout");
        if (h.mapLength == 0) return Fail("empty colour map");
    }
    if (h.mapType == 1 &&
        !(h.mapBits == 15 || h.mapBits == 16 || h.mapBits == 24 || h.mapBits == 32))
        return Fail("unsupported colour map entry size");
    // 16-bit grey pixels are a grey byte followed by an alpha byte.
    if (h.grey && h.depth != 8 && h.depth != 16) return Fail("unsupported grey depth");
    if (!h.mapped && !h.grey && !(h.depth == 15 || h.depth == 16 || h.depth == 24 || h.depth == 32))
        return Fail("unsupported pixel depth");
    return Status::Ok();
}

#if defined(__SSE2__)
inline __m128i Load(const uint8_t* s) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
}

// 64 bytes of the pixel of `bpp` bytes at `v` repeated (reads 4 bytes).
inline void Repeated(const uint8_t* v, std::size_t bpp, __m128i* x) {
    if (bpp == 1) {
        x[0] = x[1] = x[2] = x[3] = _mm_set1_epi8(static_cast<char>(v[0]));
    } else if (bpp == 4) {
        x[0] = x[1] = x[2] = x[3] = _mm_set1_epi32(static_cast<int>(bytes::Le32(v)));
    } else if (bpp == 3) {
        // Three 8-byte phases of a 24-byte period; 48 bytes are 16 pixels.
        const uint64_t c = bytes::Le32(v) & 0xFFFFFF;
        const auto p0 = static_cast<long long>(c | c << 24 | c << 48);
        const auto p1 = static_cast<long long>(c >> 16 | c << 8 | c << 32 | c << 56);
        const auto p2 = static_cast<long long>(c >> 8 | c << 16 | c << 40);
        x[0] = x[3] = _mm_set_epi64x(p1, p0);
        x[1] = _mm_set_epi64x(p0, p2);
        x[2] = _mm_set_epi64x(p2, p1);
    } else {  // two bytes
        x[0] = x[1] = x[2] = x[3] = _mm_set1_epi16(static_cast<short>(bytes::Le16(v)));
    }
}
#endif

// Run-length packets decoded one row at a time; a packet may carry on into
// the next row. A packet that would run past the picture, or a stream that
// ends before it is full, fails.
struct RleRows {
    const uint8_t* p;
    const uint8_t* end;
    std::size_t bpp;
    uint64_t pixelsLeft;   // in the picture, counting from the current packet's end
    std::size_t left = 0;  // pixels of the current packet still to give
    bool raw = false;
    uint8_t value[4] = {};

    Status Row(uint8_t* out, std::size_t w) {
        switch (bpp) {
            case 1:
                return RowOf<1>(out, w);
            case 2:
                return RowOf<2>(out, w);
            case 3:
                return RowOf<3>(out, w);
            default:
                return RowOf<4>(out, w);
        }
    }

    // A row of pixels of BPP bytes (the member `bpp`).
    template <std::size_t BPP>
    Status RowOf(uint8_t* out, std::size_t w) {
        constexpr std::size_t bpp = BPP;
        // The state in locals: stores of pixels could otherwise alias it,
        // and it would be reloaded after each.
        const uint8_t* p = this->p;
        uint64_t pixelsLeft = this->pixelsLeft;
        std::size_t left = this->left;
        bool raw = this->raw;
        constexpr std::size_t kShort = 32;
        const uint8_t* const rowEnd = out + w * bpp;
        std::size_t x = 0;
        while (x < w) {
#if defined(__SSE2__)
            // A packet of up to 64 bytes within the row, with 64 bytes of
            // room in the row and the data: 64 bytes of its raw pixels or of
            // its repeated one are stored, chosen by mask rather than by a
            // branch on its kind, and later packets overwrite the excess.
            if (left == 0 && end - p > 64 && (w - x) * bpp >= 64) {
                const unsigned head = p[0];
                const std::size_t count = (head & 0x7F) + 1u;
                if (count * bpp <= 64 && count <= w - x && count <= pixelsLeft) {
                    const bool isRaw = !(head & 0x80);
                    __m128i fill[4];
                    Repeated(p + 1, bpp, fill);
                    const __m128i m = _mm_set1_epi8(isRaw ? char(-1) : char(0));
                    uint8_t* t = out + x * bpp;
                    for (int k = 0; k < 4; ++k)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 16 * k),
                                         _mm_or_si128(_mm_and_si128(m, Load(p + 1 + 16 * k)),
                                                      _mm_andnot_si128(m, fill[k])));
                    pixelsLeft -= count;
                    p += 1 + (isRaw ? count * bpp : bpp);
                    x += count;
                    continue;
                }
            }
#endif
            if (left == 0) {
                if (p >= end) return Fail("truncated run-length data");
                const unsigned head = *p++;
                const std::size_t count = (head & 0x7F) + 1u;
                if (count > pixelsLeft) return Fail("run-length packet crosses the picture's end");
                pixelsLeft -= count;
                left = count;
                raw = !(head & 0x80);
                if (raw) {
                    if (static_cast<std::size_t>(end - p) / bpp < count)
                        return Fail("truncated run-length data");
                } else {
                    if (static_cast<std::size_t>(end - p) < bpp)
                        return Fail("truncated run-length data");
                    std::memcpy(value, p, bpp);
                    p += bpp;
                }
            }
            const std::size_t k = std::min(left, w - x);
            uint8_t* t = out + x * bpp;
            // Packets are short in photographs: where the row and the data
            // have room, a fixed-length copy (no library call) stands in for
            // the exact one, and later packets overwrite what it put past.
            const bool roomy = static_cast<std::size_t>(rowEnd - t) >= kShort;
            if (raw) {
                if (k * bpp <= kShort && roomy && static_cast<std::size_t>(end - p) >= kShort)
                    std::memcpy(t, p, kShort);
                else
                    std::memcpy(t, p, k * bpp);
                p += k * bpp;
            } else if (bpp == 1) {
                if (k <= kShort && roomy)
                    std::memset(t, value[0], kShort);
                else
                    std::memset(t, value[0], k);
            } else if (bpp == 3) {
                for (std::size_t i = 0; i < k; ++i, t += 3)
                    t[0] = value[0], t[1] = value[1], t[2] = value[2];
            } else {
                for (std::size_t i = 0; i < k; ++i, t += bpp) std::memcpy(t, value, bpp);
            }
            x += k;
            left -= k;
        }
        this->p = p;
        this->pixelsLeft = pixelsLeft;
        this->left = left;
        this->raw = raw;
        return Status::Ok();
    }
};

// Rows here are 16-bit chunks that need not be aligned.
inline unsigned Px16(const uint8_t* s) { return Le16(s); }

}  // namespace

Status ReadTga(const uint8_t* data, std::size_t size, Picture& picture) {
    Header h;
    if (Status s = ParseHeader(data, size, h); !s) return s;
    const std::size_t mapEntryBytes = (h.mapBits + 7) / 8;
    const std::size_t mapOffset = kHeaderSize + h.idLength;
    const std::size_t mapBytes = h.mapType == 1 ? h.mapLength * mapEntryBytes : 0;
    const std::size_t dataOffset = mapOffset + mapBytes;
    if (dataOffset > size) return Fail("truncated colour map");

    const std::size_t bpp = (h.depth + 7) / 8;
    const uint64_t pixels = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height);
    const uint64_t available = size - dataOffset;
    // A packet of 1 + bpp bytes gives at most 128 pixels.
    if (h.rle ? available * 128 < pixels * (1 + bpp) : available < pixels * bpp)
        return Fail("data too short for the picture size");

    const PixelFormat format = h.mapped || h.grey ? PixelFormat::Pal8 : PixelFormat::Bgr24;
    Bitmap& bm = picture.bitmap;
    if (!bm.Allocate(h.width, h.height, format)) return Fail("picture too large");

    const uint8_t* src = data + dataOffset;
    RleRows rle{src, data + size, bpp, pixels};

    const bool alpha = h.depth == 32 || (h.grey && h.depth == 16);
    if (alpha && !bm.AllocateAlpha()) return Fail("out of memory");
    const std::size_t w = static_cast<std::size_t>(h.width);
    const std::size_t srcStride = w * bpp;
    uint8_t anyAlpha = 0;
    std::vector<uint8_t> flip, coded;
    if (h.rightToLeft) flip.resize(srcStride);
    if (h.rle) coded.resize(srcStride);
    // Rows whose stored layout is ours are decoded straight into the bitmap.
    const bool direct = !h.rightToLeft && (h.depth == 8 || h.depth == 24);
    for (int r = 0; r < h.height; ++r) {
        const int y = h.topDown ? r : h.height - 1 - r;
        const uint8_t* s = src + srcStride * static_cast<std::size_t>(r);
        if (h.rle) {
            uint8_t* into = direct ? bm.row(y) : coded.data();
            if (Status st = rle.Row(into, w); !st) return st;
            if (direct) continue;
            s = coded.data();
        }
        if (h.rightToLeft) {
            for (std::size_t x = 0; x < w; ++x)
                std::memcpy(flip.data() + (w - 1 - x) * bpp, s + x * bpp, bpp);
            s = flip.data();
        }
        uint8_t* t = bm.row(y);
        switch (h.depth) {
            case 8:
                std::memcpy(t, s, w);
                break;
            case 15:
            case 16:
                if (h.grey) {
                    uint8_t* a = bm.alphaRow(y);
                    for (std::size_t x = 0; x < w; ++x) {
                        t[x] = s[2 * x];
                        anyAlpha |= a[x] = s[2 * x + 1];
                    }
                    break;
                }
                for (std::size_t x = 0; x < w; ++x, t += 3) {
                    const PaletteEntry c = From555(Px16(s + 2 * x));
                    t[0] = c.b;
                    t[1] = c.g;
                    t[2] = c.r;
                }
                break;
            case 24:
                std::memcpy(t, s, 3 * w);
                break;
            default: {
                uint8_t* a = bm.alphaRow(y);
                for (std::size_t x = 0; x < w; ++x, t += 3, s += 4) {
                    t[0] = s[0];
                    t[1] = s[1];
                    t[2] = s[2];
                    anyAlpha |= a[x] = s[3];
                }
            }
        }
    }
    // Many writers leave the alpha byte zero without meaning "transparent".
    if (alpha && !anyAlpha) bm.DropAlpha();

    if (h.mapped) {
        std::vector<PaletteEntry>& pal = bm.palette();
        const std::size_t count = std::min<std::size_t>(256, h.mapFirst + h.mapLength);
        pal.assign(std::max<std::size_t>(count, 1), PaletteEntry{});
        const uint8_t* e = data + mapOffset;
        for (std::size_t i = h.mapFirst; i < count; ++i) {
            const uint8_t* m = e + (i - h.mapFirst) * mapEntryBytes;
            pal[i] = mapEntryBytes == 2 ? From555(Le16(m)) : PaletteEntry{m[2], m[1], m[0]};
        }
        // Indices past the map show black rather than reading past it.
        std::size_t needed = 0;
        for (int y = 0; y < bm.height(); ++y) {
            const uint8_t* row = bm.row(y);
            needed = std::max<std::size_t>(needed, *std::max_element(row, row + w) + 1u);
        }
        if (pal.size() < needed) pal.resize(needed);
    }
    picture.params.bitsPerSample = 8;
    picture.params.samplesPerPixel = format == PixelFormat::Pal8 ? 1 : 3;
    return Status::Ok();
}

namespace {

#if defined(__SSE2__)
// Bit k set where pixel k of the 16 at `s` equals pixel k + 1 (reads 17
// pixels).
template <std::size_t BPP>
inline unsigned PairMask16(const uint8_t* s) {
    if constexpr (BPP == 1) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load(s), Load(s + 1))));
    } else if constexpr (BPP == 4) {
        unsigned m = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i e = _mm_cmpeq_epi32(Load(s + 16 * k), Load(s + 16 * k + 4));
            m |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(e))) << 4 * k;
        }
        return m;
    } else {
        // Bytes equal to the next pixel's, then every third bit of three.
        uint64_t m = 0;
        for (int k = 0; k < 3; ++k)
            m |= uint64_t(static_cast<uint16_t>(
                     _mm_movemask_epi8(_mm_cmpeq_epi8(Load(s + 16 * k), Load(s + 16 * k + 3)))))
                 << 16 * k;
        uint64_t x = m & m >> 1 & m >> 2 & 0x249249249249ull;
        x = (x | x >> 2) & 0x0C30C30C30C3ull;
        x = (x | x >> 4) & 0x00F00F00F00Full;
        x = (x | x >> 8) & 0x0000FF0000FFull;
        x = (x | x >> 16) & 0xFFFFull;
        return static_cast<unsigned>(x);
    }
}
#endif

template <std::size_t BPP>
inline bool SamePixel(const uint8_t* a, const uint8_t* b) {
    unsigned diff = 0;
    for (std::size_t k = 0; k < BPP; ++k) diff |= a[k] ^ b[k];
    return diff == 0;
}

// Bit x of `eq` set where pixel x of the row equals pixel x + 1 (never for
// the last), and bit w set as the row's end; `eq` holds w / 64 + 2 words.
template <std::size_t BPP>
void PairBits(const uint8_t* s, std::size_t w, uint64_t* eq) {
    const std::size_t words = w / 64 + 2;
    std::memset(eq, 0, words * sizeof(uint64_t));
    std::size_t x = 0;
#if defined(__SSE2__)
    for (; x + 17 <= w; x += 16) eq[x / 64] |= uint64_t{PairMask16<BPP>(s + x * BPP)} << (x % 64);
#endif
    for (; x + 1 < w; ++x)
        eq[x / 64] |= uint64_t{SamePixel<BPP>(s + x * BPP, s + (x + 1) * BPP)} << (x % 64);
    eq[w / 64] |= uint64_t{1} << (w % 64);
}

// The 64 bits of `eq` from bit x on.
inline uint64_t BitsAt(const uint64_t* eq, std::size_t x) {
    const unsigned sh = x % 64;
    return eq[x / 64] >> sh | (eq[x / 64 + 1] << 1) << (63 - sh);
}

inline bool Bit(const uint64_t* eq, std::size_t x) { return eq[x / 64] >> (x % 64) & 1; }

// Codes one row of `w` pixels of BPP bytes as run-length packets into `o`
// (room for w * (BPP + 1) + 64 bytes) and returns the bytes written; packets
// never cross a row, which every reader accepts. A run packet covers two or
// more equal pixels, at most 128; a raw packet the pixels up to the next two
// equal ones, at most 128. `eq` is room for PairBits.
//
// Packet lengths come from the row's mask of pixels equal to their next, and
// a packet is stored with no branch on its kind or length: in a photograph
// both change at random.
template <std::size_t BPP>
std::size_t EncodeRow(const uint8_t* s, std::size_t w, uint8_t* o, uint64_t* eq) {
    PairBits<BPP>(s, w, eq);
    constexpr std::size_t kCopy = 64;
    uint8_t* const start = o;
    std::size_t x = 0;
    // The mask from x on, of which the low `known` bits are the row's: it is
    // shifted along packet by packet and loaded afresh when they run short.
    uint64_t bits = BitsAt(eq, 0);
    unsigned known = 64;
    while (x < w) {
        uint64_t run = bits & 1;
        // A run ends at its first pixel unequal to its next, a raw packet
        // before the first pixel equal to its next (or the row's end).
        const uint64_t valid = known >= 64 ? ~uint64_t{0} : (uint64_t{1} << known) - 1;
        uint64_t stops = (bits ^ (0 - run)) & ~uint64_t{1} & valid;
        if (!stops && known < 64) {
            bits = BitsAt(eq, x);
            known = 64;
            run = bits & 1;
            stops = (bits ^ (0 - run)) & ~uint64_t{1};
        }
        std::size_t len;
        if (stops) {
            len = static_cast<std::size_t>(__builtin_ctzll(stops)) + run;
        } else if (run) {  // 65 pixels or more
            std::size_t k = 64;
            while (k < 127 && Bit(eq, x + k)) ++k;
            len = k + 1;
        } else {  // 64 pixels or more
            std::size_t k = 64;
            while (k < 128 && !Bit(eq, x + k)) ++k;
            len = k;
        }
        const uint8_t* from = s + x * BPP;
        const std::size_t n = run ? BPP : len * BPP;
        *o = static_cast<uint8_t>((len - 1) | run << 7);
        if (n <= kCopy && (w - x) * BPP >= kCopy)
            std::memcpy(o + 1, from, kCopy);
        else
            std::memcpy(o + 1, from, n);
        o += 1 + n;
        x += len;
        if (len < 64) {
            bits >>= len;
            known -= static_cast<unsigned>(len);
        } else {
            bits = BitsAt(eq, x);
            known = 64;
        }
    }
    return static_cast<std::size_t>(o - start);
}

}  // namespace

// Both colour-mapped and true-colour pictures are written run-length coded
// (types 9 and 10), as picture tools of the Windows era wrote Targa by
// default; every reader of the format decodes them. Rows go bottom-up, the
// format's own origin, so that readers ignoring the origin bit still show the
// picture upright.
Status WriteTga(const Picture& picture, std::FILE* out) {
    const Bitmap& bm = picture.bitmap;
    if (bm.empty()) return Fail("nothing to write");
    const int w = bm.width(), h = bm.height();
    if (w > 65535 || h > 65535) return Fail("picture too large for Targa");
    const bool alpha = bm.hasAlpha();
    const bool mapped = bm.format() != PixelFormat::Bgr24 && !alpha;
    const std::size_t bpp = mapped ? 1 : (alpha ? 4 : 3);

    std::vector<PaletteEntry> pal;
    if (bm.format() != PixelFormat::Bgr24) {
        pal = bm.palette();
        const std::size_t want = bm.format() == PixelFormat::Bw1 ? 2 : 256;
        if (pal.size() > want) pal.resize(want);
        if (bm.format() == PixelFormat::Bw1 && pal.size() < 2) pal.resize(2);
        if (pal.empty()) pal.resize(1);
        // An index past a short palette must still name an entry of the map.
        if (bm.format() == PixelFormat::Pal8) {
            std::size_t needed = 1;
            for (int y = 0; y < h; ++y) {
                const uint8_t* row = bm.row(y);
                needed = std::max<std::size_t>(needed, *std::max_element(row, row + w) + 1u);
            }
            if (pal.size() < needed) pal.resize(needed);
        }
    }

    std::vector<uint8_t> o;
    o.reserve(kHeaderSize + 3 * 256 + static_cast<std::size_t>(w) * bpp * 2);
    o.push_back(0);                // no ID field
    o.push_back(mapped ? 1 : 0);   // colour map type
    o.push_back(mapped ? 9 : 10);  // run-length coded
    bytes::PutLe16(o, 0);          // first map entry
    bytes::PutLe16(o, mapped ? static_cast<uint32_t>(pal.size()) : 0);
    o.push_back(mapped ? 24 : 0);  // map entry size
    bytes::PutLe16(o, 0);          // x origin
    bytes::PutLe16(o, 0);          // y origin
    bytes::PutLe16(o, static_cast<uint32_t>(w));
    bytes::PutLe16(o, static_cast<uint32_t>(h));
    o.push_back(static_cast<uint8_t>(bpp * 8));
    o.push_back(alpha ? 8 : 0);  // alpha bits, bottom-left origin
    if (mapped)
        for (const PaletteEntry& e : pal) {
            o.push_back(e.b);
            o.push_back(e.g);
            o.push_back(e.r);
        }

    if (!bytes::WriteAll(out, o)) return Fail("write error");
    o.clear();
    // Each coded row goes straight to the stream's buffer.
    const auto lookup = PaletteLookup(bm);
    std::vector<uint8_t> line(static_cast<std::size_t>(w) * bpp);
    std::vector<uint8_t> coded(static_cast<std::size_t>(w) * (bpp + 1) + 64);
    std::vector<uint64_t> eq(static_cast<std::size_t>(w) / 64 + 2);
    for (int y = h - 1; y >= 0; --y) {
        const uint8_t* s = bm.row(y);
        const uint8_t* src = line.data();
        switch (bm.format()) {
            case PixelFormat::Bw1:
                if (mapped) {
                    for (int x = 0; x < w; ++x) line[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
                } else {
                    for (int x = 0; x < w; ++x) {
                        const PaletteEntry& c = lookup[(s[x >> 3] >> (7 - (x & 7))) & 1];
                        uint8_t* t = &line[4 * static_cast<std::size_t>(x)];
                        t[0] = c.b, t[1] = c.g, t[2] = c.r;
                    }
                }
                break;
            case PixelFormat::Pal8:
                if (mapped) {
                    src = s;
                } else {
                    for (int x = 0; x < w; ++x) {
                        const PaletteEntry& c = lookup[s[x]];
                        uint8_t* t = &line[4 * static_cast<std::size_t>(x)];
                        t[0] = c.b, t[1] = c.g, t[2] = c.r;
                    }
                }
                break;
            case PixelFormat::Bgr24:
                if (!alpha) {
                    src = s;
                } else {
                    for (int x = 0; x < w; ++x)
                        std::memcpy(&line[4 * static_cast<std::size_t>(x)], s + 3 * x, 3);
                }
                break;
        }
        if (alpha) {
            const uint8_t* a = bm.alphaRow(y);
            for (int x = 0; x < w; ++x) line[4 * static_cast<std::size_t>(x) + 3] = a[x];
        }
        const std::size_t n =
            bpp == 1   ? EncodeRow<1>(src, static_cast<std::size_t>(w), coded.data(), eq.data())
            : bpp == 3 ? EncodeRow<3>(src, static_cast<std::size_t>(w), coded.data(), eq.data())
                       : EncodeRow<4>(src, static_cast<std::size_t>(w), coded.data(), eq.data());
        if (std::fwrite(coded.data(), 1, n, out) != n) return Fail("write error");
    }
    // The version 2 footer without extension or developer areas.
    for (int i = 0; i < 8; ++i) o.push_back(0);
    static constexpr char kSignature[] = "TRUEVISION-XFILE.";
    o.insert(o.end(), kSignature, kSignature + sizeof kSignature);  // with its NUL
    if (!bytes::WriteAll(out, o)) return Fail("write error");
    return Status::Ok();
}

bool TgaHeader(const ByteSource& source, PictureHeader& header) {
    if (source.headSize() < 18) return false;
    header.width = bytes::Le16(source.head() + 12);
    header.height = bytes::Le16(source.head() + 14);
    return true;
}

}  // namespace dorvane::imaging::codecs
