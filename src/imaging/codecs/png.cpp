// PNG through libpng. libpng reports errors by longjmp to the jmp_buf in its
// png_struct; every setjmp sits in one of the small Png* step functions below,
// which hold no C++ object with a destructor across the library calls. What
// must survive a jump (the structs, buffers, the message) lives in the caller.
//
// Decoded layouts:
//   grey 1 bit              -> Bw1, black and white
//   grey 2..16 bits         -> Pal8 with the grey ramp (16 bits scaled to 8)
//   palette 1 bit           -> Bw1 with the file's two colours
//   palette 2..8 bits       -> Pal8 with the file's palette
//   RGB 8/16                -> Bgr24
//   grey+alpha, RGBA        -> Pal8 grey / Bgr24 with the alpha plane
// A tRNS chunk adds the alpha plane to any of them (the palette and the 1-bit
// kinds keep their format, the others take it through libpng's expansion).
//
// Encoded layouts: Bgr24 as RGB (RGBA with alpha); Bw1 and Pal8 as a palette of
// the bitmap's entries, or as plain grey when the palette is the grey ramp (or
// black and white for Bw1). A paletted picture with alpha keeps its palette
// when every index has one alpha value (written as tRNS), otherwise it becomes
// grey+alpha or RGBA.
//
// Writing: libpng writes the chunks before the image data (IHDR, PLTE, tRNS,
// pHYs, eXIf, iCCP, texts); the image data is ours. Rows are filtered as libpng
// does (the filter with the least sum of absolute differences per row, none for
// palettes and depths below 8 bits) and deflated by libdeflate, never into
// more bytes than zlib at the same level on the benchmark photos, into one
// zlib stream split over IDAT chunks (large pictures in pieces that threads
// can share).
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "imaging/codecs/bytes.h"
#include "imaging/codecs/codec.h"
#include "imaging/codecs/try_alloc.h"
#include "imaging/stop.h"

namespace dorvane::imaging::codecs {
namespace {

constexpr char kXmpKey[] = "XML:com.adobe.xmp";
constexpr char kIccName[] = "ICC Profile";
constexpr png_uint_32 kMaxSide = 1000000;  // libpng's own default
// Against compressed-text bombs: no chunk inflates past kMaxChunkBytes, and at
// most kMaxCachedChunks text or unknown chunks are kept, so metadata never
// takes more than about 1 GB however the file is made.
constexpr png_alloc_size_t kMaxChunkBytes = 16u << 20;
constexpr png_uint_32 kMaxCachedChunks = 64;
constexpr double kMetresPerInch = 0.0254;

struct PngErrorState {
    char message[200] = {};
};

void PngError(png_structp png, png_const_charp msg) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    if (state) {
        std::strncpy(state->message, msg ? msg : "", sizeof(state->message) - 1);
        state->message[sizeof(state->message) - 1] = '\0';
    }
    png_longjmp(png, 1);
}

// Warnings (a bad ancillary chunk dropped) are not failures and the console
// belongs to the batch driver.
void PngWarning(png_structp, png_const_charp) {}

struct MemoryInput {
    const uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

void PngReadData(png_structp png, png_bytep out, size_t n) {
    auto* in = static_cast<MemoryInput*>(png_get_io_ptr(png));
    if (n > in->size - in->pos) png_error(png, "unexpected end of file");
    std::memcpy(out, in->data + in->pos, n);
    in->pos += n;
}

struct PngReader {
    PngErrorState err;
    MemoryInput input{};
    png_structp png = nullptr;
    png_infop info = nullptr;

    PngReader() = default;
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    ~PngReader() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

struct PngWriter {
    PngErrorState err;
    png_structp png = nullptr;
    png_infop info = nullptr;

    PngWriter() = default;
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
    ~PngWriter() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

// ---- guarded steps: each returns false when libpng raised an error ----

bool PngReadHeader(PngReader& r) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_set_read_fn(r.png, &r.input, PngReadData);
    png_set_user_limits(r.png, kMaxSide, kMaxSide);
    png_set_chunk_cache_max(r.png, kMaxCachedChunks);
    png_set_chunk_malloc_max(r.png, kMaxChunkBytes);
    png_read_info(r.png, r.info);
    return true;
}

struct PngReadTransforms {
    bool scale16;
    bool expandGrey;
    bool trnsToAlpha;
    bool packing;
    bool bgr;
};

bool PngApplyTransforms(PngReader& r, const PngReadTransforms& t, int* passes) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    if (t.scale16) png_set_scale_16(r.png);
    if (t.expandGrey) png_set_expand_gray_1_2_4_to_8(r.png);
    if (t.trnsToAlpha) png_set_tRNS_to_alpha(r.png);
    if (t.packing) png_set_packing(r.png);
    if (t.bgr) png_set_bgr(r.png);
    *passes = png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    return true;
}

// Interlaced files need every row of the picture in every pass.
// False, with *calledOff, when the caller's StopCheck asks to stop.
bool PngReadRows(PngReader& r, png_bytep* rows, png_uint_32 count, int passes, bool* calledOff) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    const StopCheck stop = CurrentStop();
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < count; ++y) {
            if ((y & 63) == 0 && stop.Requested()) {
                *calledOff = true;
                return false;
            }
            png_read_row(r.png, rows[y], nullptr);
        }
    return true;
}

bool PngReadEnd(PngReader& r) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_end(r.png, r.info);
    return true;
}

struct PngWriteSetup {
    png_uint_32 width;
    png_uint_32 height;
    int bitDepth;
    int colorType;
    const png_color* palette;
    int paletteSize;
    const png_byte* trans;
    int transSize;
    bool phys;
    png_uint_32 ppmX;
    png_uint_32 ppmY;
    const uint8_t* exif;
    png_uint_32 exifSize;
    const uint8_t* icc;
    png_uint_32 iccSize;
    png_text* texts;
    int textCount;
};

bool PngBeginWrite(PngWriter& w, std::FILE* out, const PngWriteSetup& s) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    // A profile libpng finds unfit for the picture is dropped with a warning
    // instead of failing the whole file.
    png_set_benign_errors(w.png, 1);
    png_init_io(w.png, out);
    png_set_IHDR(w.png, w.info, s.width, s.height, s.bitDepth, s.colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (s.palette) png_set_PLTE(w.png, w.info, s.palette, s.paletteSize);
    if (s.trans) png_set_tRNS(w.png, w.info, s.trans, s.transSize, nullptr);
    if (s.phys) png_set_pHYs(w.png, w.info, s.ppmX, s.ppmY, PNG_RESOLUTION_METER);
    if (s.exif) png_set_eXIf_1(w.png, w.info, s.exifSize, const_cast<png_bytep>(s.exif));
    if (s.icc) png_set_iCCP(w.png, w.info, kIccName, PNG_COMPRESSION_TYPE_BASE, s.icc, s.iccSize);
    if (s.textCount > 0) png_set_text(w.png, w.info, s.texts, s.textCount);
    png_write_info(w.png, w.info);
    return true;
}

// ---- plain C++ around the steps ----

Status PngFailure(const char* what, const PngErrorState& err) {
    std::string msg = what;
    if (err.message[0] != '\0') {
        msg += ": ";
        msg += err.message;
    }
    return Status::Fail(std::move(msg));
}

std::string Latin1ToUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// False when the text is not UTF-8 or holds a character beyond U+00FF.
bool Utf8ToLatin1(std::string_view s, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size() &&
                   (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
            out += static_cast<char>(((c & 0x03) << 6) | (s[i + 1] & 0x3F));
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

// A PNG keyword: 1..79 Latin-1 printable characters, no leading, trailing or
// doubled spaces. libpng refuses the whole file for a bad one, so keys are
// cleaned here (characters beyond Latin-1 left out) and dropped when nothing
// is left.
std::string PngKeyword(std::string_view key) {
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        auto c = static_cast<unsigned char>(key[i]);
        if ((c == 0xC2 || c == 0xC3) && i + 1 < key.size() &&
            (static_cast<unsigned char>(key[i + 1]) & 0xC0) == 0x80) {
            c = static_cast<unsigned char>(((c & 0x03) << 6) | (key[++i] & 0x3F));
        } else if (c >= 0x80) {
            continue;  // a byte of a character Latin-1 cannot hold
        }
        const bool printable = (c >= 32 && c <= 126) || c >= 161;
        if (!printable) continue;
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += static_cast<char>(c);
    }
    if (out.size() > 79) out.resize(79);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

void CollectPngMetadata(png_structp png, png_infop info, Picture& picture) {
    Metadata& meta = picture.metadata;
    png_bytep exif = nullptr;
    png_uint_32 exifSize = 0;
    if (png_get_eXIf_1(png, info, &exifSize, &exif) != 0 && exif && exifSize > 0)
        meta.exif.assign(exif, exif + exifSize);

    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileSize = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profileSize) != 0 && profile)
        meta.icc.assign(profile, profile + profileSize);

    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    for (int i = 0; i < count; ++i) {
        const png_text& t = texts[i];
        if (!t.key || !t.text) continue;
        const bool international = t.compression == PNG_ITXT_COMPRESSION_NONE ||
                                   t.compression == PNG_ITXT_COMPRESSION_zTXt;
        std::size_t length = international ? t.itxt_length : t.text_length;
        if (length == 0) length = std::strlen(t.text);
        const std::string_view raw(t.text, length);
        std::string value = international ? std::string(raw) : Latin1ToUtf8(raw);
        if (std::strcmp(t.key, kXmpKey) == 0) {
            if (meta.xmp.empty()) meta.xmp = std::move(value);
            continue;
        }
        meta.texts.emplace_back(Latin1ToUtf8(t.key), std::move(value));
    }

    png_uint_32 resX = 0, resY = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &resX, &resY, &unit) != 0 && unit == PNG_RESOLUTION_METER &&
        resX > 0 && resY > 0) {
        picture.bitmap.dpiX = resX * kMetresPerInch;
        picture.bitmap.dpiY = resY * kMetresPerInch;
    }
}

inline int IndexAt(const uint8_t* row, int x, bool bw) {
    return bw ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x];
}

// ---- image data ----

// The libdeflate level each PNG compression level is deflated with: the
// fastest whose files are never larger than zlib's at that level (with the
// same filtered rows) on any of the benchmark photos, nor larger than at the
// level below (bench/png_bench --sweep), as long as that level is faster than
// zlib's own. libdeflate's fast and lazy levels are about twice as fast as
// zlib's at 1-3, and its near-optimal parser (10) beats zlib's 8 and its 9,
// which is pathologically slow on filtered photo rows. At 4-7 zlib's lazy
// matching, which leaves short matches out of filtered rows, is smaller on a
// few photos than every libdeflate level faster than it; there the level is
// the one smaller over all the photos and still faster than zlib (a single
// photo may come out up to 3 % larger), not the parser that would take three
// times zlib's time.
constexpr int kDeflateLevel[10] = {0, 1, 1, 3, 6, 6, 7, 7, 10, 10};

// The FLEVEL field zlib writes for a level, kept so that the header tells the
// level band the user asked for whatever libdeflate level stands behind it.
int FlevelOf(int level) { return level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3; }

// The filter choice of libpng: the row whose bytes, read as signed, have the
// least sum of magnitudes; ties keep the earlier filter type. The four
// filtered rows and their sums come from one pass over the row (16 bytes at
// a time with SSE2), the unfiltered sum with them.
class RowFilter {
  public:
    [[nodiscard]] bool Allocate(std::size_t rowBytes, int bytesPerPixel) {
        n_ = rowBytes;
        bpp_ = static_cast<std::size_t>(bytesPerPixel);
        return TryResize(zero_, n_) && TryResize(trial_, 4 * n_);
    }
    // Writes the filter type and the filtered row (rowBytes + 1 bytes) to `out`;
    // `prev` is the unfiltered row above, null for the first row.
    void Apply(const uint8_t* __restrict row, const uint8_t* prev, bool adaptive, uint8_t* out) {
        if (!adaptive) {
            out[0] = 0;
            std::memcpy(out + 1, row, n_);
            return;
        }
        const uint8_t* __restrict b = prev ? prev : zero_.data();
        uint8_t* __restrict sub = trial_.data();
        uint8_t* __restrict up = sub + n_;
        uint8_t* __restrict avg = up + n_;
        uint8_t* __restrict paeth = avg + n_;
        uint64_t sums[5] = {0, 0, 0, 0, 0};
        auto scalar = [&](std::size_t i, int a, int c) {
            const int x = row[i], above = b[i];
            sub[i] = static_cast<uint8_t>(x - a);
            up[i] = static_cast<uint8_t>(x - above);
            avg[i] = static_cast<uint8_t>(x - ((a + above) >> 1));
            const int pa = std::abs(above - c), pb = std::abs(a - c),
                      pc = std::abs(a + above - 2 * c);
            paeth[i] = static_cast<uint8_t>(x - (pa <= pb && pa <= pc ? a : pb <= pc ? above : c));
            sums[0] += Magnitude(row[i]);
            sums[1] += Magnitude(sub[i]);
            sums[2] += Magnitude(up[i]);
            sums[3] += Magnitude(avg[i]);
            sums[4] += Magnitude(paeth[i]);
        };
        // The first pixel has no left neighbour (a = c = 0).
        const std::size_t head = std::min(bpp_, n_);
        for (std::size_t i = 0; i < head; ++i) scalar(i, 0, 0);
        std::size_t i = head;
#if defined(__SSE2__)
        i = Vector(row, b, sums);
#endif
        for (; i < n_; ++i) scalar(i, row[i - bpp_], b[i - bpp_]);
        int best = 0;
        for (int f = 1; f < 5; ++f)
            if (sums[f] < sums[best]) best = f;
        out[0] = static_cast<uint8_t>(best);
        std::memcpy(out + 1, best == 0 ? row : trial_.data() + (best - 1) * n_, n_);
    }

  private:
    // A byte read as signed, by its size: 0..128.
    static unsigned Magnitude(uint8_t v) {
        return static_cast<unsigned>(std::abs(static_cast<int>(static_cast<int8_t>(v))));
    }
#if defined(__SSE2__)
    // Bytes bpp_.. of the row in blocks of 16, adding to the sums; returns
    // where the scalar tail starts.
    std::size_t Vector(const uint8_t* row, const uint8_t* b, uint64_t* sums) {
        const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
        __m128i acc[5] = {zero, zero, zero, zero, zero};
        // The magnitude of a signed byte is the smaller of it and its negation
        // read as unsigned; psadbw adds them up in two 64-bit halves.
        auto add = [&](__m128i& sum, __m128i v) {
            const __m128i m = _mm_min_epu8(v, _mm_sub_epi8(zero, v));
            sum = _mm_add_epi64(sum, _mm_sad_epu8(m, zero));
        };
        auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
        // Paeth's predictor on eight 16-bit lanes.
        auto predict = [&](__m128i a, __m128i above, __m128i c) {
            const __m128i bc = _mm_sub_epi16(above, c), ac = _mm_sub_epi16(a, c);
            const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
            const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
            const __m128i takeC = _mm_and_si128(notA, _mm_cmpgt_epi16(pb, pc));
            const __m128i bOrC =
                _mm_or_si128(_mm_and_si128(takeC, c), _mm_andnot_si128(takeC, above));
            return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
        };
        uint8_t* sub = trial_.data();
        uint8_t* up = sub + n_;
        uint8_t* avg = up + n_;
        uint8_t* paeth = avg + n_;
        std::size_t i = std::min(bpp_, n_);
        for (; i + 16 <= n_; i += 16) {
            auto load = [](const uint8_t* p) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            };
            const __m128i x = load(row + i), a = load(row + i - bpp_), above = load(b + i),
                          c = load(b + i - bpp_);
            const __m128i vSub = _mm_sub_epi8(x, a), vUp = _mm_sub_epi8(x, above);
            // pavgb rounds up; the filter rounds down.
            const __m128i mean =
                _mm_sub_epi8(_mm_avg_epu8(a, above), _mm_and_si128(_mm_xor_si128(a, above), one));
            const __m128i vAvg = _mm_sub_epi8(x, mean);
            const __m128i lo = predict(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(above, zero),
                                       _mm_unpacklo_epi8(c, zero));
            const __m128i hi = predict(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(above, zero),
                                       _mm_unpackhi_epi8(c, zero));
            const __m128i vPaeth = _mm_sub_epi8(x, _mm_packus_epi16(lo, hi));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(sub + i), vSub);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(up + i), vUp);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(avg + i), vAvg);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(paeth + i), vPaeth);
            add(acc[0], x);
            add(acc[1], vSub);
            add(acc[2], vUp);
            add(acc[3], vAvg);
            add(acc[4], vPaeth);
        }
        for (int f = 0; f < 5; ++f) {
            alignas(16) uint64_t halves[2];
            _mm_store_si128(reinterpret_cast<__m128i*>(halves), acc[f]);
            sums[f] += halves[0] + halves[1];
        }
        return i;
    }
#endif
    std::size_t n_ = 0, bpp_ = 1;
    std::vector<uint8_t> zero_, trial_;
};

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

bool WriteChunk(std::FILE* out, const char* type, const uint8_t* data, std::size_t n) {
    uint8_t head[8];
    Put32(head, static_cast<uint32_t>(n));
    std::memcpy(head + 4, type, 4);
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (n) crc = libdeflate_crc32(crc, data, n);
    uint8_t tail[4];
    Put32(tail, crc);
    return std::fwrite(head, 1, 8, out) == 8 && (n == 0 || std::fwrite(data, 1, n, out) == n) &&
           std::fwrite(tail, 1, 4, out) == 4;
}

// Large pictures are deflated in independent pieces of whole rows, so that
// several threads can share the work. Where the pieces fall depends only on
// the picture, never on the thread count, so the file is the same however
// many threads wrote it. A piece restarts the 32 KiB window, which costs well
// under 0.1 % at this size.
constexpr std::size_t kPieceBytes = 4u << 20;

// Walks the blocks of a complete raw deflate stream to find where its last
// block starts: every Huffman code is decoded, nothing is written out, so it
// takes a fraction of what inflating would. Reads up to kWalkSlack bytes past
// the end of the stream (the caller's buffer has them); false for a stream that is not
// well formed or runs past its end.
constexpr std::size_t kWalkSlack = 32;

class BlockWalker {
  public:
    bool LastBlock(const uint8_t* d, std::size_t size, uint64_t& header, uint64_t& end) {
        d_ = d;
        end_ = d + size;
        const uint64_t limit = uint64_t{size} * 8;
        Seek(0);
        for (;;) {
            header = Pos();
            const unsigned last = Take(1), type = Take(2);
            if (type == 0) {
                Seek((Pos() + 7) & ~uint64_t{7});
                const unsigned len = Take(16), nlen = Take(16);
                if ((len ^ nlen) != 0xFFFF) return false;
                if (Pos() + uint64_t{len} * 8 > limit) return false;
                Seek(Pos() + uint64_t{len} * 8);
            } else if (type == 3 || !(type == 1 ? FixedCodes() : DynamicCodes()) || !Symbols()) {
                return false;
            }
            if (Pos() > limit) return false;
            if (last) {
                end = Pos();
                return true;
            }
        }
    }

  private:
    static constexpr int kFastBits = 12;
    // A code: a look-up table by the next kFastBits bits (symbol << 4 | its
    // length; 0 where the code is longer), and the canonical counts and
    // symbols for the longer codes.
    struct Code {
        uint16_t fast[1 << kFastBits];
        uint16_t count[16];
        uint16_t symbol[320];
    };

    // The bits not yet used are the low bits_ bits of hold_; in_ is the next
    // byte to load. A refill tops hold_ up to at least 56 bits.
    void Refill() {
        uint64_t v;
        std::memcpy(&v, in_, 8);
        hold_ |= v << bits_;
        in_ += (63 - bits_) >> 3;
        bits_ |= 56;
    }
    uint64_t Pos() const { return uint64_t(in_ - d_) * 8 - bits_; }
    void Seek(uint64_t pos) {
        in_ = d_ + (pos >> 3);
        hold_ = 0;
        bits_ = 0;
        Refill();
        Drop(static_cast<unsigned>(pos & 7));
    }
    void Drop(unsigned n) {
        hold_ >>= n;
        bits_ -= n;
    }
    unsigned Take(unsigned n) {
        Refill();
        const auto v = static_cast<unsigned>(hold_ & ((uint64_t{1} << n) - 1));
        Drop(n);
        return v;
    }
    // Past the stream by more than a refill reads ahead: not well formed.
    bool Overrun() const { return in_ > end_ + 8; }

    static bool Build(Code& c, const uint8_t* lengths, int n) {
        std::memset(c.count, 0, sizeof(c.count));
        for (int s = 0; s < n; ++s) ++c.count[lengths[s]];
        c.count[0] = 0;
        uint16_t offset[16] = {};
        for (int len = 1; len < 15; ++len)
            offset[len + 1] = static_cast<uint16_t>(offset[len] + c.count[len]);
        uint16_t next[16];
        std::memcpy(next, offset, sizeof(next));
        for (int s = 0; s < n; ++s)
            if (lengths[s]) c.symbol[next[lengths[s]]++] = static_cast<uint16_t>(s);
        // Table entries: codes of each length, in canonical order, bit-reversed.
        std::memset(c.fast, 0, sizeof(c.fast));
        unsigned first = 0;
        int index = 0;
        for (int len = 1; len <= kFastBits; ++len) {
            for (int k = 0; k < c.count[len]; ++k) {
                const unsigned canonical = first + static_cast<unsigned>(k);
                unsigned reversed = 0;
                for (int b = 0; b < len; ++b) reversed |= ((canonical >> b) & 1u) << (len - 1 - b);
                const auto entry = static_cast<uint16_t>(c.symbol[index + k] << 4 | len);
                for (unsigned r = reversed; r < (1u << kFastBits); r += 1u << len)
                    c.fast[r] = entry;
            }
            index += c.count[len];
            first = (first + c.count[len]) << 1;
        }
        return true;
    }

    // One symbol from the bits at hand (at least 15); -1 for a code the
    // table does not have.
    int Decode(const Code& c) {
        const uint16_t e = c.fast[hold_ & ((1u << kFastBits) - 1)];
        if (e) {
            Drop(e & 15u);
            return e >> 4;
        }
        // Longer codes, bit by bit in canonical order.
        int code = 0, first = 0, index = 0;
        for (int len = 1; len < 16; ++len) {
            code |= static_cast<int>((hold_ >> (len - 1)) & 1);
            const int count = c.count[len];
            if (code - count < first) {
                Drop(static_cast<unsigned>(len));
                return c.symbol[index + (code - first)];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

    bool FixedCodes() {
        uint8_t lengths[288];
        std::memset(lengths, 8, 144);
        std::memset(lengths + 144, 9, 112);
        std::memset(lengths + 256, 7, 24);
        std::memset(lengths + 280, 8, 8);
        uint8_t dist[30];
        std::memset(dist, 5, sizeof(dist));
        return Build(lit_, lengths, 288) && Build(dist_, dist, 30);
    }

    bool DynamicCodes() {
        const int nlit = static_cast<int>(Take(5)) + 257, ndist = static_cast<int>(Take(5)) + 1,
                  nclen = static_cast<int>(Take(4)) + 4;
        static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
        uint8_t clen[19] = {};
        for (int k = 0; k < nclen; ++k) clen[kOrder[k]] = static_cast<uint8_t>(Take(3));
        Code& lengthCode = lit_;  // rebuilt below once the lengths are read
        Build(lengthCode, clen, 19);
        uint8_t lengths[320] = {};
        for (int k = 0; k < nlit + ndist;) {
            if (Overrun()) return false;
            Refill();
            const int sym = Decode(lengthCode);
            if (sym < 0) return false;
            if (sym < 16) {
                lengths[k++] = static_cast<uint8_t>(sym);
                continue;
            }
            int repeat;
            uint8_t value = 0;
            if (sym == 16) {
                if (k == 0) return false;
                value = lengths[k - 1];
                repeat = 3 + static_cast<int>(Take(2));
            } else {
                repeat = sym == 17 ? 3 + static_cast<int>(Take(3)) : 11 + static_cast<int>(Take(7));
            }
            if (k + repeat > nlit + ndist) return false;
            while (repeat--) lengths[k++] = value;
        }
        return Build(lit_, lengths, nlit) && Build(dist_, lengths + nlit, ndist);
    }

    bool Symbols() {
        static constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (;;) {
            if (Overrun()) return false;
            Refill();  // 56 bits: enough for a length and a distance with their extra bits
            const int sym = Decode(lit_);
            if (sym < 256) {
                if (sym < 0) return false;
                continue;
            }
            if (sym == 256) return true;
            if (sym > 285) return false;
            Drop(kLengthExtra[sym - 257]);
            const int dist = Decode(dist_);
            if (dist < 0 || dist > 29) return false;
            if (dist >= 4) Drop(static_cast<unsigned>(dist / 2 - 1));
        }
    }

    const uint8_t *d_ = nullptr, *end_ = nullptr, *in_ = nullptr;
    uint64_t hold_ = 0;
    unsigned bits_ = 0;
    Code lit_{}, dist_{};
};

// Turns a complete raw deflate stream into one that goes on: the final-block
// bit of its last block is cleared and an empty stored block (a zlib full
// flush) brings it to a byte boundary, so the next piece can follow it.
// `size` is the stream's length before and after; the buffer must have
// kWalkSlack bytes to spare.
bool ContinueAfter(uint8_t* d, std::size_t& size) {
    uint64_t header = 0, at = 0;
    BlockWalker walker;
    if (!walker.LastBlock(d, size, header, at)) return false;
    d[header / 8] &= static_cast<uint8_t>(~(1u << (header % 8)));
    // Three zero bits (a stored block that is not final), padding, then
    // its length 0 and the length's complement.
    const std::size_t end = static_cast<std::size_t>((at + 3 + 7) / 8);
    for (std::size_t i = size; i < end; ++i) d[i] = 0;
    if (at % 8) d[at / 8] &= static_cast<uint8_t>((1u << (at % 8)) - 1);
    const uint8_t emptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(d + end, emptyStored, 4);
    size = end + 4;
    return true;
}

struct Piece {
    int y0 = 0, y1 = 0;
    std::vector<uint8_t> deflated;
    uint32_t adler = 1;     // of the piece's filtered rows
    std::size_t bytes = 0;  // how many those are
    bool ok = false;
};
// The bytes libpng is given: the file up to an ancillary chunk that claims
// more bytes than are left. libpng allocates a text chunk's declared length
// before reading it, so such a chunk is never shown to it; the file simply
// ends there, as a file cut short before that chunk would. Critical chunks
// are left to libpng, which streams them or bounds them itself.
std::size_t PngSoundLength(const uint8_t* data, std::size_t size) {
    std::size_t pos = 8;
    while (size - pos >= 8) {
        const uint32_t length = uint32_t{data[pos]} << 24 | uint32_t{data[pos + 1]} << 16 |
                                uint32_t{data[pos + 2]} << 8 | data[pos + 3];
        const bool ancillary = (data[pos + 4] & 0x20) != 0;
        const std::size_t left = size - pos - 8;
        if (length > left || left - length < 4) return ancillary ? pos : size;
        pos += 12 + std::size_t{length};
    }
    return size;
}

}  // namespace

bool SniffPng(const uint8_t* data, std::size_t size) {
    return size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

Status ReadPng(const uint8_t* data, std::size_t size, Picture& picture) {
    if (!SniffPng(data, size)) return Status::Fail("not a PNG file");
    PngReader r;
    r.input = {data, PngSoundLength(data, size), 0};
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.err, PngError, PngWarning);
    if (!r.png) return Status::Fail("PNG reader could not be created");
    r.info = png_create_info_struct(r.png);
    if (!r.info) return Status::Fail("PNG reader could not be created");
    if (!PngReadHeader(r)) return PngFailure("PNG header", r.err);

    const png_uint_32 width = png_get_image_width(r.png, r.info);
    const png_uint_32 height = png_get_image_height(r.png, r.info);
    const int depth = png_get_bit_depth(r.png, r.info);
    const int colorType = png_get_color_type(r.png, r.info);
    if (static_cast<uint64_t>(width) * height > kMaxPixels)
        return Status::Fail("PNG picture size out of range");

    // tRNS of a palette: one alpha per index; of grey or RGB: one key colour.
    png_bytep trans = nullptr;
    int transCount = 0;
    png_color_16p transColor = nullptr;
    const bool hasTrns =
        png_get_tRNS(r.png, r.info, &trans, &transCount, &transColor) != 0 && transCount > 0;

    PngReadTransforms t{};
    t.scale16 = depth == 16;
    PixelFormat format = PixelFormat::Bgr24;
    int split = 0;  // bytes a pixel libpng hands out when alpha must be split off
    const bool bwKind =
        depth == 1 && (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_PALETTE);
    if (bwKind) {
        format = PixelFormat::Bw1;
    } else if (colorType == PNG_COLOR_TYPE_PALETTE) {
        format = PixelFormat::Pal8;
        t.packing = true;
    } else if (colorType == PNG_COLOR_TYPE_GRAY) {
        format = PixelFormat::Pal8;
        t.expandGrey = true;
        if (hasTrns) {
            t.trnsToAlpha = true;
            split = 2;
        }
    } else if (colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        format = PixelFormat::Pal8;
        split = 2;
    } else if (colorType == PNG_COLOR_TYPE_RGB) {
        t.bgr = true;
        if (hasTrns) {
            t.trnsToAlpha = true;
            split = 4;
        }
    } else if (colorType == PNG_COLOR_TYPE_RGB_ALPHA) {
        t.bgr = true;
        split = 4;
    } else {
        return Status::Fail("PNG colour type not supported");
    }

    int passes = 1;
    if (!PngApplyTransforms(r, t, &passes)) return PngFailure("PNG header", r.err);
    const std::size_t rowBytes = png_get_rowbytes(r.png, r.info);

    Bitmap& bmp = picture.bitmap;
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    if (!bmp.Allocate(w, h, format)) return Status::Fail("out of memory for the picture");
    if (split == 0 && rowBytes > bmp.stride()) return Status::Fail("PNG row layout unexpected");
    if (split != 0 && rowBytes != static_cast<std::size_t>(w) * split)
        return Status::Fail("PNG row layout unexpected");
    const bool alpha = split != 0 || (hasTrns && format != PixelFormat::Bgr24);
    if (alpha && !bmp.AllocateAlpha()) return Status::Fail("out of memory for the picture");

    // Alpha interleaved with colour is read into scratch and split: one row
    // when the file is sequential, the whole frame when it is interlaced.
    std::vector<png_bytep> rows;
    std::vector<uint8_t> scratch;
    const bool frame = split == 0 || passes > 1;
    if (!TryResize(rows, frame ? height : 1)) return Status::Fail("out of memory for the picture");
    if (split != 0 && !TryResize(scratch, rowBytes * (passes > 1 ? height : 1)))
        return Status::Fail("out of memory for the picture");
    auto splitRow = [&](const uint8_t* src, int y) {
        uint8_t* dst = bmp.row(y);
        uint8_t* a = bmp.alphaRow(y);
        if (split == 2) {
            for (int x = 0; x < w; ++x, src += 2) {
                dst[x] = src[0];
                a[x] = src[1];
            }
        } else {
            for (int x = 0; x < w; ++x, src += 4, dst += 3) {
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
                a[x] = src[3];
            }
        }
    };
    bool calledOff = false;
    const auto failed = [&] {
        return calledOff ? Status::Fail(kCalledOff) : PngFailure("PNG data", r.err);
    };
    if (split == 0) {
        for (int y = 0; y < h; ++y) rows[y] = bmp.row(y);
        if (!PngReadRows(r, rows.data(), height, passes, &calledOff)) return failed();
    } else if (passes > 1) {
        for (int y = 0; y < h; ++y) rows[y] = scratch.data() + rowBytes * y;
        if (!PngReadRows(r, rows.data(), height, passes, &calledOff)) return failed();
        for (int y = 0; y < h; ++y) splitRow(rows[y], y);
    } else {
        rows[0] = scratch.data();
        for (int y = 0; y < h; ++y) {
            if (!PngReadRows(r, rows.data(), 1, 1, &calledOff)) return failed();
            splitRow(scratch.data(), y);
        }
    }

    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp pal = nullptr;
        int palCount = 0;
        png_get_PLTE(r.png, r.info, &pal, &palCount);
        // Indices past the palette are an error libpng lets through; padding
        // with black keeps every index a valid look-up.
        int maxIndex = 0;
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = bmp.row(y);
            for (int x = 0; x < w; ++x) maxIndex = std::max(maxIndex, IndexAt(row, x, bwKind));
        }
        const int entries = std::max({palCount, maxIndex + 1, bwKind ? 2 : 1});
        auto& out = bmp.palette();
        out.assign(entries, PaletteEntry{});
        for (int i = 0; i < palCount && pal; ++i) out[i] = {pal[i].red, pal[i].green, pal[i].blue};
    }
    if (alpha && split == 0) {
        // Paletted and 1-bit grey: alpha looked up by index.
        std::array<uint8_t, 256> lut;
        lut.fill(255);
        if (colorType == PNG_COLOR_TYPE_PALETTE) {
            for (int i = 0; i < transCount && i < 256; ++i) lut[i] = trans[i];
        } else if (transColor) {
            lut[transColor->gray & 1] = 0;
        }
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = bmp.row(y);
            uint8_t* a = bmp.alphaRow(y);
            for (int x = 0; x < w; ++x) a[x] = lut[IndexAt(row, x, bwKind)];
        }
    }

    // Chunks after the image data (text, eXIf) are read by png_read_end; a
    // broken tail costs those chunks, not the complete picture.
    PngReadEnd(r);
    CollectPngMetadata(r.png, r.info, picture);
    picture.params.bitsPerSample = std::min(depth, 8);
    picture.params.samplesPerPixel =
        (colorType & PNG_COLOR_MASK_COLOR) && colorType != PNG_COLOR_TYPE_PALETTE ? 3 : 1;
    return Status::Ok();
}

Status WritePng(const Picture& picture, std::FILE* out) {
    const Bitmap& bmp = picture.bitmap;
    if (bmp.empty()) return Status::Fail("no picture to write");
    const int w = bmp.width();
    const int h = bmp.height();
    const bool bw = bmp.format() == PixelFormat::Bw1;
    const bool paletted = bmp.format() != PixelFormat::Bgr24;
    const bool hasAlpha = bmp.hasAlpha();

    PngWriteSetup s{};
    s.width = static_cast<png_uint_32>(w);
    s.height = static_cast<png_uint_32>(h);
    const int level = std::clamp(picture.params.pngLevel, 0, 9);

    // How a bitmap row becomes a PNG row.
    enum class RowKind { Bits, Indices, Rgb, Rgba, PaletteRgba, GreyAlpha } kind = RowKind::Rgb;
    std::array<PaletteEntry, 256> lut{};
    std::array<png_color, 256> plte{};
    std::array<png_byte, 256> trns{};
    if (!paletted) {
        s.bitDepth = 8;
        s.colorType = hasAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
        if (hasAlpha) kind = RowKind::Rgba;
    } else {
        lut = PaletteLookup(bmp);
        int maxIndex = 0;
        std::array<int, 256> indexAlpha;
        indexAlpha.fill(-1);
        bool alphaPerIndex = true;
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = bmp.row(y);
            const uint8_t* a = hasAlpha ? bmp.alphaRow(y) : nullptr;
            for (int x = 0; x < w; ++x) {
                const int i = IndexAt(row, x, bw);
                maxIndex = std::max(maxIndex, i);
                if (a) {
                    if (indexAlpha[i] < 0)
                        indexAlpha[i] = a[x];
                    else if (indexAlpha[i] != a[x])
                        alphaPerIndex = false;
                }
            }
        }
        const int entries =
            bw ? 2
               : std::clamp(std::max<int>(static_cast<int>(bmp.palette().size()), maxIndex + 1), 1,
                            256);
        bool greyRamp = true;  // the palette a plain grey file decodes to
        for (int i = 0; i <= maxIndex; ++i) {
            const auto v = static_cast<uint8_t>(bw ? i * 255 : i);
            if (!(lut[i] == PaletteEntry{v, v, v})) greyRamp = false;
        }
        bool allGrey = true;
        for (int i = 0; i < entries; ++i)
            if (lut[i].r != lut[i].g || lut[i].g != lut[i].b) allGrey = false;

        if (hasAlpha && !alphaPerIndex) {
            kind = allGrey ? RowKind::GreyAlpha : RowKind::PaletteRgba;
            s.bitDepth = 8;
            s.colorType = allGrey ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_RGB_ALPHA;
        } else if (!hasAlpha && greyRamp) {
            s.bitDepth = bw ? 1 : 8;
            s.colorType = PNG_COLOR_TYPE_GRAY;
            kind = bw ? RowKind::Bits : RowKind::Indices;
        } else {
            // The smallest depth that holds the palette; 2 bits at least for
            // Pal8 so that a 1-bit file is only ever a Bw1 picture.
            s.bitDepth = bw ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
            s.colorType = PNG_COLOR_TYPE_PALETTE;
            kind = bw ? RowKind::Bits : RowKind::Indices;
            for (int i = 0; i < entries; ++i) plte[i] = {lut[i].r, lut[i].g, lut[i].b};
            s.palette = plte.data();
            s.paletteSize = entries;
            if (hasAlpha) {
                int last = -1;
                for (int i = 0; i < entries; ++i) {
                    trns[i] = static_cast<png_byte>(indexAlpha[i] < 0 ? 255 : indexAlpha[i]);
                    if (trns[i] != 255) last = i;
                }
                if (last >= 0) {
                    s.trans = trns.data();
                    s.transSize = last + 1;
                }
            }
        }
    }

    const Metadata& meta = picture.metadata;
    if (bmp.dpiX > 0 && bmp.dpiY > 0) {
        s.phys = true;
        s.ppmX = static_cast<png_uint_32>(std::max(1L, std::lround(bmp.dpiX / kMetresPerInch)));
        s.ppmY = static_cast<png_uint_32>(std::max(1L, std::lround(bmp.dpiY / kMetresPerInch)));
    }
    if (!meta.exif.empty() && meta.exif.size() <= PNG_UINT_31_MAX) {
        s.exif = meta.exif.data();
        s.exifSize = static_cast<png_uint_32>(meta.exif.size());
    }
    if (!meta.icc.empty() && meta.icc.size() <= PNG_UINT_31_MAX) {
        s.icc = meta.icc.data();
        s.iccSize = static_cast<png_uint_32>(meta.icc.size());
    }

    // Texts: Latin-1 as tEXt, anything else as UTF-8 iTXt; keys and values
    // are kept here while libpng copies them.
    std::vector<std::string> keys, values;
    std::vector<bool> international;
    try {
        if (!meta.xmp.empty()) {
            keys.emplace_back(kXmpKey);
            values.push_back(meta.xmp);
            international.push_back(true);
        }
        for (const auto& [key, value] : meta.texts) {
            std::string k = PngKeyword(key);
            if (k.empty() || k == kXmpKey) continue;
            std::string latin1;
            const bool plain = Utf8ToLatin1(value, latin1);
            keys.push_back(std::move(k));
            values.push_back(plain ? std::move(latin1) : value);
            international.push_back(!plain);
        }
    } catch (const std::bad_alloc&) {
        return Status::Fail("out of memory writing PNG");
    }
    std::vector<png_text> texts(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        png_text& t = texts[i];
        t.key = keys[i].data();
        t.text = values[i].data();
        if (international[i]) {
            t.compression = PNG_ITXT_COMPRESSION_NONE;
            t.itxt_length = values[i].size();
            t.lang = const_cast<char*>("");  // libpng copies, never writes
            t.lang_key = const_cast<char*>("");
        } else {
            t.compression = PNG_TEXT_COMPRESSION_NONE;
            t.text_length = values[i].size();
        }
    }
    s.texts = texts.data();
    s.textCount = static_cast<int>(texts.size());

    // The image data: rows in the file's layout, filtered one below the
    // other into one buffer, deflated piece by piece.
    static constexpr int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
    const int channels = kChannels[s.colorType];
    const std::size_t rowBytes = (static_cast<std::size_t>(w) * channels * s.bitDepth + 7) / 8;
    const int bytesPerPixel = std::max(1, channels * s.bitDepth / 8);
    // Filters pay only where neighbouring bytes are neighbouring samples, and
    // not at all for stored data.
    const bool adaptive = level > 0 && s.colorType != PNG_COLOR_TYPE_PALETTE && s.bitDepth >= 8;

    auto buildRow = [&](int y, uint8_t* dst) {
        const uint8_t* src = bmp.row(y);
        const uint8_t* a = hasAlpha ? bmp.alphaRow(y) : nullptr;
        switch (kind) {
            case RowKind::Bits:  // Bw1 rows are 1-bit PNG rows; the tail bits cleared
                std::memcpy(dst, src, rowBytes);
                if (w % 8) dst[rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> (w % 8));
                break;
            case RowKind::Indices:
                if (s.bitDepth == 8) {
                    std::memcpy(dst, src, rowBytes);
                } else {
                    std::memset(dst, 0, rowBytes);
                    const int perByte = 8 / s.bitDepth;
                    for (int x = 0; x < w; ++x)
                        dst[x / perByte] |=
                            static_cast<uint8_t>(src[x] << (8 - s.bitDepth * (x % perByte + 1)));
                }
                break;
            case RowKind::Rgb:
                for (int x = 0; x < w; ++x, src += 3, dst += 3) {
                    dst[0] = src[2];
                    dst[1] = src[1];
                    dst[2] = src[0];
                }
                break;
            case RowKind::Rgba:
                for (int x = 0; x < w; ++x, src += 3, dst += 4) {
                    dst[0] = src[2];
                    dst[1] = src[1];
                    dst[2] = src[0];
                    dst[3] = a[x];
                }
                break;
            case RowKind::PaletteRgba:
                for (int x = 0; x < w; ++x, dst += 4) {
                    const PaletteEntry& p = lut[IndexAt(src, x, bw)];
                    dst[0] = p.r;
                    dst[1] = p.g;
                    dst[2] = p.b;
                    dst[3] = a[x];
                }
                break;
            case RowKind::GreyAlpha:
                for (int x = 0; x < w; ++x, dst += 2) {
                    dst[0] = lut[IndexAt(src, x, bw)].r;
                    dst[1] = a[x];
                }
                break;
        }
    };

    const std::size_t stride = rowBytes + 1;
    const int rowsPerPiece = static_cast<int>(
        std::clamp<std::size_t>(kPieceBytes / stride, 1, static_cast<std::size_t>(h)));
    std::vector<Piece> pieces;
    try {
        for (int y = 0; y < h; y += rowsPerPiece) {
            Piece& piece = pieces.emplace_back();
            piece.y0 = y;
            piece.y1 = std::min(h, y + rowsPerPiece);
        }
    } catch (const std::bad_alloc&) {
        return Status::Fail("out of memory writing PNG");
    }

    // The IDAT chunks are cut from the stream as it is put together, each
    // piece let go once it is in: the picture's compressed bytes are held
    // once, not twice; on one thread each piece goes out as soon as it is
    // deflated, and they are not held at all.
    constexpr std::size_t kIdatBytes = 1u << 20;
    std::vector<uint8_t> chunk;
    try {
        chunk.reserve(kIdatBytes);
    } catch (const std::bad_alloc&) {
        return Status::Fail("out of memory writing PNG");
    }

    PngWriter wr;
    wr.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &wr.err, PngError, PngWarning);
    if (!wr.png) return Status::Fail("PNG writer could not be created");
    wr.info = png_create_info_struct(wr.png);
    if (!wr.info) return Status::Fail("PNG writer could not be created");
    if (!PngBeginWrite(wr, out, s)) return PngFailure("PNG header", wr.err);
    // libpng has written everything up to the image data straight to the
    // stream; the rest is ours: one zlib stream in chunks of kIdatBytes.
    const auto put = [&](const uint8_t* data, std::size_t size) {
        while (size > 0) {
            const std::size_t n = std::min(size, kIdatBytes - chunk.size());
            chunk.insert(chunk.end(), data, data + n);
            data += n;
            size -= n;
            if (chunk.size() == kIdatBytes) {
                if (!WriteChunk(out, "IDAT", chunk.data(), chunk.size())) return false;
                chunk.clear();
            }
        }
        return true;
    };
    // CMF for deflate with a 32 KiB window; FLG with the level band and the
    // check bits that make the pair a multiple of 31; the pieces; the
    // Adler-32 of all the filtered rows.
    const unsigned cmf = 0x78, flg = static_cast<unsigned>(FlevelOf(level)) << 6;
    const uint8_t head[2] = {static_cast<uint8_t>(cmf),
                             static_cast<uint8_t>(flg + (31 - (cmf * 256 + flg) % 31) % 31)};
    bool written = put(head, sizeof head);
    uint32_t adler = 1;
    const std::size_t threads = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::max(1, picture.params.pngThreads)), 1, pieces.size());
    const bool inOrder = threads == 1;

    // Filters and deflates pieces in turn, taking the next one not yet taken.
    // Each thread has its buffers for one piece, its filtered rows and their
    // deflated form, and keeps them from piece to piece.
    std::atomic<std::size_t> next{0};
    const StopCheck stop = CurrentStop();
    auto work = [&] {
        std::vector<uint8_t> lineA, lineB, rows, deflated;
        RowFilter filter;
        Compressor compressor(libdeflate_alloc_compressor(kDeflateLevel[level]));
        const std::size_t most = stride * static_cast<std::size_t>(rowsPerPiece);
        const bool ready =
            compressor && TryResize(lineA, rowBytes) && TryResize(lineB, rowBytes) &&
            TryResize(rows, most) &&
            TryResize(deflated,
                      libdeflate_deflate_compress_bound(compressor.get(), most) + kWalkSlack) &&
            filter.Allocate(rowBytes, bytesPerPixel);
        for (std::size_t k; (k = next.fetch_add(1)) < pieces.size();) {
            Piece& piece = pieces[k];
            if (!ready || stop.Requested()) continue;
            uint8_t* line = lineA.data();
            uint8_t* prev = nullptr;
            if (piece.y0 > 0) {
                prev = lineB.data();
                buildRow(piece.y0 - 1, prev);
            }
            for (int y = piece.y0; y < piece.y1; ++y) {
                buildRow(y, line);
                filter.Apply(line, prev, adaptive,
                             rows.data() + stride * static_cast<std::size_t>(y - piece.y0));
                prev = line;
                line = line == lineA.data() ? lineB.data() : lineA.data();
            }
            piece.bytes = stride * static_cast<std::size_t>(piece.y1 - piece.y0);
            piece.adler = libdeflate_adler32(1, rows.data(), piece.bytes);
            // The spare bytes at the end are for ContinueAfter.
            std::size_t used = libdeflate_deflate_compress(
                compressor.get(), rows.data(), piece.bytes, deflated.data(), deflated.size() - 8);
            if (used == 0 || (k + 1 < pieces.size() && !ContinueAfter(deflated.data(), used)))
                continue;
            if (inOrder) {
                written = written && put(deflated.data(), used);
                adler = static_cast<uint32_t>(
                    adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.bytes)));
                piece.ok = true;
                continue;
            }
            // Nothing may escape a helper thread: a failure marks the piece.
            try {
                piece.deflated.assign(deflated.data(), deflated.data() + used);
                piece.ok = true;
            } catch (const std::bad_alloc&) {
            }
        }
    };
    {
        std::vector<std::thread> helpers;
        try {
            while (helpers.size() + 1 < threads) helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads than asked for: the ones there are share the pieces.
        }
        work();
        for (std::thread& t : helpers) t.join();
    }

    if (stop.Requested()) return Status::Fail(kCalledOff);
    for (const Piece& piece : pieces)
        if (!piece.ok) return Status::Fail("PNG data could not be compressed");
    if (!inOrder) {
        for (Piece& piece : pieces) {
            written = written && put(piece.deflated.data(), piece.deflated.size());
            std::vector<uint8_t>().swap(piece.deflated);
            adler = static_cast<uint32_t>(
                adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.bytes)));
        }
    }
    uint8_t tail[4];
    Put32(tail, adler);
    written = written && put(tail, sizeof tail);
    if (written && !chunk.empty()) written = WriteChunk(out, "IDAT", chunk.data(), chunk.size());
    if (!written) return Status::Fail("PNG data: write error");
    if (!WriteChunk(out, "IEND", nullptr, 0)) return Status::Fail("PNG data: write error");
    return Status::Ok();
}

// IHDR is the first chunk of every PNG file, at a fixed place.
bool PngHeader(const ByteSource& source, PictureHeader& header) {
    const uint8_t* d = source.head();
    if (source.headSize() < 24 || std::memcmp(d + 12, "IHDR", 4) != 0) return false;
    header.width = bytes::Be32(d + 16);
    header.height = bytes::Be32(d + 20);
    return true;
}

}  // namespace dorvane::imaging::codecs
