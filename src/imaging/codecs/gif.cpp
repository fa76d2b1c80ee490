// GIF through giflib, record by record over the bytes in memory.
//
// Reading: the first image of the file on its logical screen. The picture is
// the screen (grown when the first frame reaches past it), Pal8 with the
// frame's colour table (local, else global); the area the frame leaves
// uncovered takes the background colour, or is transparent when the frame has
// a transparent index. A transparent index gives the picture an alpha plane
// (0 there, 255 elsewhere). Later frames are skipped without decoding, but
// comments anywhere in the file are kept.
//
// Writing: one frame the size of the picture with a global colour table.
// Pal8 as it is, Bw1 as two colours, Bgr24 reduced to 256 colours first. An
// alpha plane makes pixels below half opacity one transparent index, named by
// a graphic control extension. GIF89a only when an extension needs it.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imaging/codecs/bytes.h"
#include "imaging/codecs/codec.h"
#include "imaging/codecs/try_alloc.h"
#include "imaging/quantize.h"

namespace dorvane::imaging::codecs {
namespace {

struct MemoryInput {
    const uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

int GifRead(GifFileType* gif, GifByteType* out, int n) {
    auto* in = static_cast<MemoryInput*>(gif->UserData);
    if (n <= 0) return 0;
    const std::size_t take = std::min(static_cast<std::size_t>(n), in->size - in->pos);
    std::memcpy(out, in->data + in->pos, take);
    in->pos += take;
    return static_cast<int>(take);
}

int GifWrite(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<std::FILE*>(gif->UserData);
    if (n <= 0) return 0;
    return static_cast<int>(std::fwrite(data, 1, static_cast<std::size_t>(n), out));
}

struct DecoderCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using Decoder = std::unique_ptr<GifFileType, DecoderCloser>;

struct EncoderCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        EGifCloseFile(gif, &error);
    }
};
using Encoder = std::unique_ptr<GifFileType, EncoderCloser>;

struct MapCloser {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};
using ColorMap = std::unique_ptr<ColorMapObject, MapCloser>;

Status GifFailure(const char* what, int error) {
    std::string msg = what;
    if (const char* text = GifErrorString(error)) {
        msg += ": ";
        msg += text;
    }
    return Status::Fail(std::move(msg));
}

// The rows of an interlaced image in the order the file stores them.
int InterlacedRow(int fileRow, int height) {
    static constexpr int kStart[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        const int rows =
            height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
        if (fileRow < rows) return kStart[pass] + fileRow * kStep[pass];
        fileRow -= rows;
    }
    return -1;
}

// Gathers a comment extension's sub-blocks; false when the file ends inside it.
bool ReadComment(GifFileType* gif, GifByteType* block, std::string& text) {
    while (block) {
        text.append(reinterpret_cast<const char*>(block + 1), block[0]);
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
    }
    return true;
}

bool SkipExtension(GifFileType* gif, GifByteType* block) {
    while (block)
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
    return true;
}

// Passes over an image's compressed data without decoding it.
bool SkipImage(GifFileType* gif) {
    int codeSize = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &codeSize, &block) != GIF_OK) return false;
    while (block)
        if (DGifGetCodeNext(gif, &block) != GIF_OK) return false;
    return true;
}

// The palette entry closest to a colour, by squared distance.
int NearestIndex(const std::vector<PaletteEntry>& palette, PaletteEntry c) {
    int best = 0;
    long bestDistance = -1;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const long dr = palette[i].r - c.r, dg = palette[i].g - c.g, db = palette[i].b - c.b;
        const long d = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || d < bestDistance) {
            bestDistance = d;
            best = static_cast<int>(i);
        }
    }
    return best;
}

Status DecodeFirstFrame(GifFileType* gif, int transparent, Picture& picture) {
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0)
        return Status::Fail("GIF frame size out of range");
    const uint64_t screenW = std::max<uint64_t>(
        static_cast<uint64_t>(std::max(gif->SWidth, 0)),
        uint64_t{static_cast<unsigned>(desc.Left)} + static_cast<unsigned>(desc.Width));
    const uint64_t screenH = std::max<uint64_t>(
        static_cast<uint64_t>(std::max(gif->SHeight, 0)),
        uint64_t{static_cast<unsigned>(desc.Top)} + static_cast<unsigned>(desc.Height));
    if (screenW * screenH > kMaxPixels) return Status::Fail("GIF picture size out of range");

    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    std::vector<PaletteEntry> palette;
    if (map && map->ColorCount > 0 && map->Colors) {
        palette.resize(static_cast<std::size_t>(std::min(map->ColorCount, 256)));
        for (std::size_t i = 0; i < palette.size(); ++i)
            palette[i] = {map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue};
    } else {
        // No colour table at all: grey, as decoders commonly assume.
        palette.resize(256);
        for (int i = 0; i < 256; ++i) palette[i] = {uint8_t(i), uint8_t(i), uint8_t(i)};
    }
    if (transparent >= static_cast<int>(palette.size())) transparent = -1;

    Bitmap& bmp = picture.bitmap;
    const int w = static_cast<int>(screenW), h = static_cast<int>(screenH);
    if (!bmp.Allocate(w, h, PixelFormat::Pal8))
        return Status::Fail("out of memory for the GIF picture");

    const bool covers = desc.Left == 0 && desc.Top == 0 && desc.Width == w && desc.Height == h;
    uint8_t fill = 0;
    if (!covers) {
        if (transparent >= 0) {
            fill = static_cast<uint8_t>(transparent);
        } else {
            // The background index names a colour of the global table.
            PaletteEntry background{};
            const ColorMapObject* global = gif->SColorMap;
            if (global && gif->SBackGroundColor >= 0 && gif->SBackGroundColor < global->ColorCount)
                background = {global->Colors[gif->SBackGroundColor].Red,
                              global->Colors[gif->SBackGroundColor].Green,
                              global->Colors[gif->SBackGroundColor].Blue};
            const auto same = std::find(palette.begin(), palette.end(), background);
            if (same != palette.end()) {
                fill = static_cast<uint8_t>(same - palette.begin());
            } else if (palette.size() < 256) {
                palette.push_back(background);
                fill = static_cast<uint8_t>(palette.size() - 1);
            } else {
                fill = static_cast<uint8_t>(NearestIndex(palette, background));
            }
        }
        for (int y = 0; y < h; ++y) std::memset(bmp.row(y), fill, static_cast<std::size_t>(w));
    }

    for (int fileRow = 0; fileRow < desc.Height; ++fileRow) {
        const int y = desc.Interlace ? InterlacedRow(fileRow, desc.Height) : fileRow;
        GifPixelType* row = bmp.row(desc.Top + y) + desc.Left;
        if (DGifGetLine(gif, row, desc.Width) != GIF_OK)
            return GifFailure("GIF image data", gif->Error);
    }
    bmp.palette() = std::move(palette);

    if (transparent >= 0) {
        if (!bmp.AllocateAlpha(255)) return Status::Fail("out of memory for the GIF picture");
        for (int y = 0; y < h; ++y) {
            const uint8_t* src = bmp.row(y);
            uint8_t* a = bmp.alphaRow(y);
            for (int x = 0; x < w; ++x)
                if (src[x] == transparent) a[x] = 0;
        }
    }
    picture.params.bitsPerSample = map ? std::clamp(map->BitsPerPixel, 1, 8) : 8;
    picture.params.samplesPerPixel = 1;
    return Status::Ok();
}

// ---- writing ----

// The indices and the palette a picture is written with.
struct Indexed {
    const Bitmap* bitmap = nullptr;  // Pal8 or Bw1 source of the indices
    Bitmap reduced;                  // owns a reduction of a Bgr24 picture
    std::vector<uint8_t> bwRow;      // one expanded Bw1 row
    int paletteSize = 0;             // entries in use (indices past it are black)
};

int ColourBits(int entries) {
    int bits = 1;
    while ((1 << bits) < entries) ++bits;
    return bits;
}

Status PrepareIndexed(const Bitmap& src, bool needFreeSlot, Indexed& out) {
    out.bitmap = &src;
    if (src.format() == PixelFormat::Bgr24) {
        if (!src.CloneTo(out.reduced) || !ReduceColors(out.reduced, needFreeSlot ? 255 : 256))
            return Status::Fail("out of memory reducing the colours for GIF");
        out.bitmap = &out.reduced;
    }
    const Bitmap& b = *out.bitmap;
    int used = static_cast<int>(std::min<std::size_t>(b.palette().size(), 256));
    if (b.format() == PixelFormat::Pal8) {
        for (int y = 0; y < b.height(); ++y) {
            const uint8_t* row = b.row(y);
            for (int x = 0; x < b.width(); ++x) used = std::max(used, row[x] + 1);
        }
    }
    out.paletteSize = std::max(used, 2);
    return Status::Ok();
}

const uint8_t* IndexRow(Indexed& ix, int y) {
    const Bitmap& b = *ix.bitmap;
    if (b.format() == PixelFormat::Pal8) return b.row(y);
    const uint8_t* bits = b.row(y);
    for (int x = 0; x < b.width(); ++x) ix.bwRow[x] = (bits[x >> 3] >> (7 - (x & 7))) & 1;
    return ix.bwRow.data();
}

// An index no opaque pixel uses, else a new entry past the palette; -1 when
// all 256 are taken. Opaque means alpha of 128 or more.
int FreeIndex(const Bitmap& src, Indexed& ix) {
    std::array<bool, 256> opaqueUse{};
    for (int y = 0; y < src.height(); ++y) {
        const uint8_t* idx = IndexRow(ix, y);
        const uint8_t* a = src.alphaRow(y);
        for (int x = 0; x < src.width(); ++x)
            if (a[x] >= 128) opaqueUse[idx[x]] = true;
    }
    for (int i = 0; i < ix.paletteSize; ++i)
        if (!opaqueUse[i]) return i;
    if (ix.paletteSize < 256) return ix.paletteSize++;
    return -1;
}

}  // namespace

Status ReadGif(const uint8_t* data, std::size_t size, Picture& picture) {
    MemoryInput input{data, size, 0};
    int error = 0;
    Decoder gif(DGifOpen(&input, GifRead, &error));
    if (!gif) return GifFailure("GIF header", error);
    if (gif->SWidth < 0 || gif->SHeight < 0 ||
        uint64_t{static_cast<unsigned>(gif->SWidth)} * static_cast<unsigned>(gif->SHeight) >
            kMaxPixels)
        return Status::Fail("GIF screen size out of range");

    int transparent = -1;
    bool decoded = false;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) != GIF_OK) {
            // A file cut short after its first frame still shows that frame.
            if (decoded) break;
            return GifFailure("GIF record", gif->Error);
        }
        if (record == TERMINATE_RECORD_TYPE) break;
        if (record == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif.get()) != GIF_OK) {
                if (decoded) break;
                return GifFailure("GIF image descriptor", gif->Error);
            }
            if (decoded) {
                if (!SkipImage(gif.get())) break;
                continue;
            }
            if (Status s = DecodeFirstFrame(gif.get(), transparent, picture); !s) return s;
            decoded = true;
        } else if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) {
                if (decoded) break;
                return GifFailure("GIF extension", gif->Error);
            }
            bool ok = true;
            if (code == COMMENT_EXT_FUNC_CODE) {
                std::string text;
                ok = ReadComment(gif.get(), block, text);
                if (ok && !text.empty()) picture.metadata.comments.push_back(std::move(text));
            } else {
                if (code == GRAPHICS_EXT_FUNC_CODE && !decoded && block && block[0] >= 4) {
                    GraphicsControlBlock gcb{};
                    if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
                        transparent = gcb.TransparentColor;
                }
                ok = SkipExtension(gif.get(), block);
            }
            if (!ok) {
                if (decoded) break;
                return GifFailure("GIF extension", gif->Error);
            }
        } else {
            if (decoded) break;
            return Status::Fail("GIF record of unknown type");
        }
    }
    if (!decoded) return Status::Fail("GIF file holds no image");
    return Status::Ok();
}

Status WriteGif(const Picture& picture, std::FILE* out) {
    const Bitmap& src = picture.bitmap;
    if (src.empty()) return Status::Fail("nothing to write");
    if (src.width() > 65535 || src.height() > 65535)
        return Status::Fail("picture too large for GIF (65535 pixels a side at most)");

    bool anyTransparent = false;
    if (src.hasAlpha())
        for (int y = 0; y < src.height() && !anyTransparent; ++y) {
            const uint8_t* a = src.alphaRow(y);
            for (int x = 0; x < src.width(); ++x)
                if (a[x] < 128) {
                    anyTransparent = true;
                    break;
                }
        }

    Indexed ix;
    if (Status s = PrepareIndexed(src, anyTransparent, ix); !s) return s;
    if (!TryResize(ix.bwRow, static_cast<std::size_t>(src.width())))
        return Status::Fail("out of memory writing GIF");

    int transparent = -1;
    if (anyTransparent) {
        transparent = FreeIndex(src, ix);
        if (transparent < 0) {
            // Every one of 256 entries is in use: 255 colours leave room.
            Bitmap full;
            if (!src.CloneTo(full) || !ConvertToBgr24(full))
                return Status::Fail("out of memory reducing the colours for GIF");
            ix = Indexed{};
            if (Status s = PrepareIndexed(full, true, ix); !s) return s;
            if (!TryResize(ix.bwRow, static_cast<std::size_t>(src.width())))
                return Status::Fail("out of memory writing GIF");
            transparent = FreeIndex(src, ix);
            if (transparent < 0) return Status::Fail("no palette entry left for GIF transparency");
        }
    }

    const int bits = ColourBits(ix.paletteSize);
    std::vector<GifColorType> colours(static_cast<std::size_t>(1) << bits, GifColorType{0, 0, 0});
    const std::array<PaletteEntry, 256> lut = PaletteLookup(*ix.bitmap);
    for (int i = 0; i < ix.paletteSize; ++i) colours[i] = {lut[i].r, lut[i].g, lut[i].b};
    ColorMap map(GifMakeMapObject(static_cast<int>(colours.size()), colours.data()));
    if (!map) return Status::Fail("out of memory writing GIF");

    int error = 0;
    Encoder gif(EGifOpen(out, GifWrite, &error));
    if (!gif) return GifFailure("GIF writer", error);
    const std::vector<std::string>& comments = picture.metadata.comments;
    const bool needs89 =
        transparent >= 0 || std::any_of(comments.begin(), comments.end(),
                                        [](const std::string& c) { return !c.empty(); });
    EGifSetGifVersion(gif.get(), needs89);
    if (EGifPutScreenDesc(gif.get(), src.width(), src.height(), bits, 0, map.get()) != GIF_OK)
        return GifFailure("GIF screen", gif->Error);
    for (const std::string& comment : comments) {
        if (comment.empty()) continue;
        // Sub-blocks of at most 255 bytes, by length: a comment may hold any byte.
        bool ok = EGifPutExtensionLeader(gif.get(), COMMENT_EXT_FUNC_CODE) == GIF_OK;
        for (std::size_t at = 0; ok && at < comment.size(); at += 255) {
            const std::size_t n = std::min<std::size_t>(255, comment.size() - at);
            ok = EGifPutExtensionBlock(gif.get(), static_cast<int>(n), comment.data() + at) ==
                 GIF_OK;
        }
        if (!ok || EGifPutExtensionTrailer(gif.get()) != GIF_OK)
            return GifFailure("GIF comment", gif->Error);
    }
    if (transparent >= 0) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.TransparentColor = transparent;
        GifByteType extension[4];
        const auto length = EGifGCBToExtension(&gcb, extension);
        if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length),
                             extension) != GIF_OK)
            return GifFailure("GIF control extension", gif->Error);
    }
    if (EGifPutImageDesc(gif.get(), 0, 0, src.width(), src.height(), false, nullptr) != GIF_OK)
        return GifFailure("GIF image descriptor", gif->Error);

    std::vector<GifPixelType> line;
    if (!TryResize(line, static_cast<std::size_t>(src.width())))
        return Status::Fail("out of memory writing GIF");
    for (int y = 0; y < src.height(); ++y) {
        const uint8_t* idx = IndexRow(ix, y);
        std::memcpy(line.data(), idx, line.size());
        if (transparent >= 0) {
            const uint8_t* a = src.alphaRow(y);
            for (int x = 0; x < src.width(); ++x)
                if (a[x] < 128) line[x] = static_cast<GifPixelType>(transparent);
        }
        if (EGifPutLine(gif.get(), line.data(), src.width()) != GIF_OK)
            return GifFailure("GIF image data", gif->Error);
    }
    // Closing writes the trailer: its failure is the file's.
    GifFileType* raw = gif.release();
    if (EGifCloseFile(raw, &error) != GIF_OK) return GifFailure("GIF trailer", error);
    if (std::ferror(out)) return Status::Fail("GIF write failed");
    return Status::Ok();
}

// The picture is the logical screen, grown where the first frame reaches past
// it, as the reader makes it: so the blocks before the first image
// descriptor are skipped to find that frame.
bool GifHeader(const ByteSource& source, PictureHeader& header) {
    const uint8_t* d = source.head();
    if (source.headSize() < 13) return false;
    const uint32_t screenW = bytes::Le16(d + 6), screenH = bytes::Le16(d + 8);
    uint64_t at = 13;
    if (d[10] & 0x80) at += 3u << ((d[10] & 7) + 1);
    uint8_t b[10];
    for (;;) {
        if (source.ReadAt(at, b, 1) != 1) return false;
        if (b[0] == 0x2C) {
            if (source.ReadAt(at + 1, b, 8) != 8) return false;
            const uint32_t left = bytes::Le16(b), top = bytes::Le16(b + 2), w = bytes::Le16(b + 4),
                           h = bytes::Le16(b + 6);
            if (w == 0 || h == 0) return false;
            header.width = std::max(screenW, left + w);
            header.height = std::max(screenH, top + h);
            return true;
        }
        if (b[0] != 0x21) return false;  // the trailer or damage: no frame
        at += 2;                         // introducer and label
        for (;;) {                       // data sub-blocks up to the empty one
            if (source.ReadAt(at, b, 1) != 1) return false;
            at += 1 + b[0];
            if (b[0] == 0) break;
        }
    }
}

}  // namespace dorvane::imaging::codecs
