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
// palettes and depths below 8 bits) and deflated by libdeflate, several times
// faster than zlib for about the same size, into one zlib stream split over
// IDAT chunks (large pictures in pieces that threads can share).
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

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

#include "imaging/codecs/codec.h"
#include "imaging/codecs/try_alloc.h"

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
bool PngReadRows(PngReader& r, png_bytep* rows, png_uint_32 count, int passes) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < count; ++y) png_read_row(r.png, rows[y], nullptr);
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

// The libdeflate level each PNG compression level is deflated with, measured
// on photos against zlib at that level with the same filtered rows (bench/
// png_bench --sweep). Levels 0-3, 8 and 9 take the fastest level whose files
// are never larger than zlib's; zlib's level 9 is pathologically slow on
// filtered photo rows, libdeflate's 10 is 2.5 times faster and 1-5 % smaller.
// For 4-7 no libdeflate level is both never larger and faster than zlib (its
// 6 to 9 lose up to 1.6 % on some photos, only 10 wins), so they take the
// fastest level that is smaller over the photos as a whole and at most 2 %
// larger on any one. Sizes never grow with the level.
constexpr int kDeflateLevel[10] = {0, 1, 1, 3, 6, 6, 6, 7, 10, 10};

// The FLEVEL field zlib writes for a level, kept so that the header tells the
// level band the user asked for whatever libdeflate level stands behind it.
int FlevelOf(int level) { return level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3; }

// The filter choice of libpng: the row whose bytes, read as signed, have the
// least sum of magnitudes; ties keep the earlier filter type.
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
        // The first pixel has no left neighbour (a = c = 0).
        const std::size_t head = std::min(bpp_, n_);
        for (std::size_t i = 0; i < head; ++i) {
            sub[i] = row[i];
            up[i] = static_cast<uint8_t>(row[i] - b[i]);
            avg[i] = static_cast<uint8_t>(row[i] - (b[i] >> 1));
            paeth[i] = up[i];
        }
        // One branch-free pass the compiler can vectorise.
#if !defined(__clang__)
#pragma GCC ivdep
#endif
        for (std::size_t i = head; i < n_; ++i) {
            const int a = row[i - bpp_], above = b[i], c = b[i - bpp_];
            sub[i] = static_cast<uint8_t>(row[i] - a);
            up[i] = static_cast<uint8_t>(row[i] - above);
            avg[i] = static_cast<uint8_t>(row[i] - ((a + above) >> 1));
            const int pa = std::abs(above - c), pb = std::abs(a - c),
                      pc = std::abs(a + above - 2 * c);
            const int ab = pb <= pc ? above : c;
            paeth[i] = static_cast<uint8_t>(row[i] - (pa <= pb && pa <= pc ? a : ab));
        }
        uint64_t sums[5] = {0, 0, 0, 0, 0};
        for (std::size_t i = 0; i < n_; ++i) {
            sums[0] += Magnitude(row[i]);
            sums[1] += Magnitude(sub[i]);
            sums[2] += Magnitude(up[i]);
            sums[3] += Magnitude(avg[i]);
            sums[4] += Magnitude(paeth[i]);
        }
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

// Turns a complete raw deflate stream into one that goes on: the final-block
// bit of its last block is cleared and an empty stored block (a zlib full
// flush) brings it to a byte boundary, so the next piece can follow it. zlib's
// inflate walks the blocks to find where the last one starts.
bool ContinueAfter(std::vector<uint8_t>& d) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};
    std::array<uint8_t, 1 << 16> sink;
    z.next_in = d.data();
    z.avail_in = static_cast<uInt>(d.size());
    uint64_t header = 0;  // bit position of the header of the block being read
    for (;;) {
        z.next_out = sink.data();
        z.avail_out = static_cast<uInt>(sink.size());
        const int ret = inflate(&z, Z_BLOCK);
        if (ret != Z_OK && ret != Z_BUF_ERROR) return false;      // the end comes below first
        if (ret == Z_BUF_ERROR && z.avail_in == 0) return false;  // cut short
        // The low three bits are the bits inflate holds but has not used;
        // more than that would make the position below unknown.
        if ((z.data_type & 0x38) != 0) return false;
        if ((z.data_type & 128) == 0) continue;  // inside a block
        // At the end of a block: the next header starts here, unless the block
        // was the last one (64), whose end is then the end of the data.
        const uint64_t at = uint64_t{z.total_in} * 8 - static_cast<unsigned>(z.data_type & 7);
        if ((z.data_type & 64) == 0) {
            header = at;
            continue;
        }
        if (at > uint64_t{d.size()} * 8) return false;
        d[header / 8] &= static_cast<uint8_t>(~(1u << (header % 8)));
        // Three zero bits (a stored block that is not final), padding, then
        // its length 0 and the length's complement.
        d.resize((at + 3 + 7) / 8);
        if (at % 8) d[at / 8] &= static_cast<uint8_t>((1u << (at % 8)) - 1);
        d.insert(d.end(), {0x00, 0x00, 0xFF, 0xFF});
        return true;
    }
}

struct Piece {
    int y0 = 0, y1 = 0;
    std::vector<uint8_t> deflated;
    bool ok = false;
};
}  // namespace

bool SniffPng(const uint8_t* data, std::size_t size) {
    return size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

Status ReadPng(const uint8_t* data, std::size_t size, Picture& picture) {
    if (!SniffPng(data, size)) return Status::Fail("not a PNG file");
    PngReader r;
    r.input = {data, size, 0};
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
    if (split == 0) {
        for (int y = 0; y < h; ++y) rows[y] = bmp.row(y);
        if (!PngReadRows(r, rows.data(), height, passes)) return PngFailure("PNG data", r.err);
    } else if (passes > 1) {
        for (int y = 0; y < h; ++y) rows[y] = scratch.data() + rowBytes * y;
        if (!PngReadRows(r, rows.data(), height, passes)) return PngFailure("PNG data", r.err);
        for (int y = 0; y < h; ++y) splitRow(rows[y], y);
    } else {
        rows[0] = scratch.data();
        for (int y = 0; y < h; ++y) {
            if (!PngReadRows(r, rows.data(), 1, 1)) return PngFailure("PNG data", r.err);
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
    std::vector<uint8_t> filtered;
    if (!TryResize(filtered, stride * static_cast<std::size_t>(h)))
        return Status::Fail("out of memory writing PNG");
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

    // Filters and deflates pieces in turn, taking the next one not yet taken.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::vector<uint8_t> lineA, lineB;
        RowFilter filter;
        Compressor compressor(libdeflate_alloc_compressor(kDeflateLevel[level]));
        const bool ready = compressor && TryResize(lineA, rowBytes) && TryResize(lineB, rowBytes) &&
                           filter.Allocate(rowBytes, bytesPerPixel);
        for (std::size_t k; (k = next.fetch_add(1)) < pieces.size();) {
            Piece& piece = pieces[k];
            if (!ready) continue;
            uint8_t* line = lineA.data();
            uint8_t* prev = nullptr;
            if (piece.y0 > 0) {
                prev = lineB.data();
                buildRow(piece.y0 - 1, prev);
            }
            for (int y = piece.y0; y < piece.y1; ++y) {
                buildRow(y, line);
                filter.Apply(line, prev, adaptive,
                             filtered.data() + stride * static_cast<std::size_t>(y));
                prev = line;
                line = line == lineA.data() ? lineB.data() : lineA.data();
            }
            const uint8_t* in = filtered.data() + stride * static_cast<std::size_t>(piece.y0);
            const std::size_t n = stride * static_cast<std::size_t>(piece.y1 - piece.y0);
            const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), n);
            // Nothing may escape a helper thread: a failure marks the piece.
            try {
                piece.deflated.resize(bound);
                const std::size_t used = libdeflate_deflate_compress(compressor.get(), in, n,
                                                                     piece.deflated.data(), bound);
                piece.deflated.resize(used);
                piece.deflated.shrink_to_fit();  // the bound is well above what is used
                piece.ok = used > 0 && (k + 1 == pieces.size() || ContinueAfter(piece.deflated));
            } catch (const std::bad_alloc&) {
                piece.ok = false;
            }
        }
    };
    {
        std::vector<std::thread> helpers;
        const std::size_t threads = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::max(1, picture.params.pngThreads)), 1, pieces.size());
        try {
            while (helpers.size() + 1 < threads) helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads than asked for: the ones there are share the pieces.
        }
        work();
        for (std::thread& t : helpers) t.join();
    }

    // One zlib stream: CMF for deflate with a 32 KiB window; FLG with the
    // level band and the check bits that make the pair a multiple of 31; the
    // pieces; the Adler-32 of all the filtered rows.
    std::vector<uint8_t> zlib;
    std::size_t total = 6;
    for (const Piece& piece : pieces) {
        if (!piece.ok) return Status::Fail("PNG data could not be compressed");
        total += piece.deflated.size();
    }
    if (!TryResize(zlib, total)) return Status::Fail("out of memory writing PNG");
    const unsigned cmf = 0x78, flg = static_cast<unsigned>(FlevelOf(level)) << 6;
    zlib[0] = static_cast<uint8_t>(cmf);
    zlib[1] = static_cast<uint8_t>(flg + (31 - (cmf * 256 + flg) % 31) % 31);
    std::size_t at = 2;
    for (Piece& piece : pieces) {
        std::memcpy(zlib.data() + at, piece.deflated.data(), piece.deflated.size());
        at += piece.deflated.size();
        std::vector<uint8_t>().swap(piece.deflated);
    }
    Put32(zlib.data() + at, libdeflate_adler32(1, filtered.data(), filtered.size()));
    std::vector<uint8_t>().swap(filtered);

    PngWriter wr;
    wr.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &wr.err, PngError, PngWarning);
    if (!wr.png) return Status::Fail("PNG writer could not be created");
    wr.info = png_create_info_struct(wr.png);
    if (!wr.info) return Status::Fail("PNG writer could not be created");
    if (!PngBeginWrite(wr, out, s)) return PngFailure("PNG header", wr.err);
    // libpng has written everything up to the image data straight to the
    // stream; the rest is ours.
    constexpr std::size_t kIdatBytes = 1u << 20;
    for (std::size_t pos = 0; pos < zlib.size(); pos += kIdatBytes)
        if (!WriteChunk(out, "IDAT", zlib.data() + pos, std::min(kIdatBytes, zlib.size() - pos)))
            return Status::Fail("PNG data: write error");
    if (!WriteChunk(out, "IEND", nullptr, 0)) return Status::Fail("PNG data: write error");
    return Status::Ok();
}

}  // namespace dorvane::imaging::codecs
