// Private to the image service: the codecs of the formats that phones and the
// web use today (HEIF/HEIC, AVIF, WebP, JPEG XL), each through its packaged
// library. Every codec is four plain functions over bytes in memory: a
// sniffer, a header reader (size, depth, frames, without decoding a pixel),
// a reader and (but HEIF) a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/imaging.h"

namespace dorvane::imaging::codecs {

// What a header tells before any pixel is decoded, so that a batch can refuse
// a picture it has no memory for before the decoder allocates.
struct HeaderInfo {
    uint32_t width = 0;  // as the picture will be delivered (after its turn)
    uint32_t height = 0;
    int depth = 8;        // bits per channel in the file
    uint32_t frames = 1;  // 0: an animation whose frame count the header does not give
    bool alpha = false;
    // The EXIF orientation (1..8) the metadata will carry where it turns the
    // picture yet (WebP; the other readers apply theirs), for the choice of a
    // reduced decode; 0 when none.
    int orientation = 0;
};

// The bytes a header reader looks at: a file read at the offsets its boxes
// and chunks name (only those pages are read), or bytes in memory.
struct RandomAccess {
    using ReadAtFn = std::size_t (*)(void* context, uint64_t offset, uint8_t* buffer,
                                     std::size_t n);
    uint64_t size = 0;
    ReadAtFn readAt = nullptr;  // up to n bytes at offset; fewer where the file ends early
    void* context = nullptr;
    // readAt is asked only for bytes inside the size.
    std::size_t ReadAt(uint64_t offset, uint8_t* buffer, std::size_t n) const {
        if (offset >= size) return 0;
        if (n > size - offset) n = static_cast<std::size_t>(size - offset);
        return readAt(context, offset, buffer, n);
    }
};
// Over bytes in memory, which must outlive it.
RandomAccess MemoryAccess(const uint8_t* data, std::size_t size);

// ISO base media files (HEIF and AVIF): the brands of the leading ftyp box.
bool SniffHeif(const uint8_t* data, std::size_t size);
bool HeaderHeif(const RandomAccess& source, HeaderInfo& info);
Status ReadHeif(const uint8_t* data, std::size_t size, Picture& picture,
                const ReadOptions& options = {});

bool SniffAvif(const uint8_t* data, std::size_t size);
bool HeaderAvif(const RandomAccess& source, HeaderInfo& info);
Status ReadAvif(const uint8_t* data, std::size_t size, Picture& picture,
                const ReadOptions& options = {});
Status WriteAvif(const Picture& picture, std::FILE* out);

bool SniffWebp(const uint8_t* data, std::size_t size);
bool HeaderWebp(const RandomAccess& source, HeaderInfo& info);
// Decodes at 1/2, 1/4 or 1/8 when options.reduction allows it and the
// factor divides both sides.
Status ReadWebp(const uint8_t* data, std::size_t size, Picture& picture,
                const ReadOptions& options = {});
Status WriteWebp(const Picture& picture, std::FILE* out);

bool SniffJxl(const uint8_t* data, std::size_t size);
bool HeaderJxl(const RandomAccess& source, HeaderInfo& info);
Status ReadJxl(const uint8_t* data, std::size_t size, Picture& picture,
               const ReadOptions& options = {});
Status WriteJxl(const Picture& picture, std::FILE* out);

// The header steps of the codec table's rows, over the readers above.
bool HeifHeaderStep(const ByteSource& source, PictureHeader& header);
bool AvifHeaderStep(const ByteSource& source, PictureHeader& header);
bool WebpHeaderStep(const ByteSource& source, PictureHeader& header);
bool JxlHeaderStep(const ByteSource& source, PictureHeader& header);

// Shared by those codecs.

// Whether the leading ftyp box lists one of the brands (four characters each,
// concatenated) as its major or a compatible brand.
bool HasBrand(const uint8_t* data, std::size_t size, const char* brands);

// An EXIF payload as containers store it (with or without "Exif\0\0", behind
// a few bytes of offset) cut down to the TIFF-structured block the metadata
// holds; empty when no TIFF header is found near its start.
std::vector<uint8_t> TiffExif(const uint8_t* data, std::size_t size);

// An ICC profile for the colour space that coding-independent code points
// (H.273 colour primaries and transfer characteristics, as AVIF and HEIF
// nclx boxes give them) describe, so that the pixels are converted or
// carried like those of a file with a profile. Empty for sRGB, unspecified
// values, and spaces no profile of ours describes (PQ and HLG).
std::vector<uint8_t> ProfileForCicp(int primaries, int transfer);

// Fills the picture's Bgr24 bitmap (and the alpha plane when `channels` is
// 4) from interleaved 8-bit rows in R, G, B(, A) order or, with `bgr`, in
// B, G, R(, A) order.
Status StoreInterleaved(const uint8_t* rows, std::size_t stride, int width, int height,
                        int channels, bool bgr, Picture& picture);

// The picture as interleaved 8-bit rows (every pixel format expanded), with
// alpha when the picture has an alpha plane. `bgr` chooses B, G, R order.
struct Interleaved {
    std::vector<uint8_t> pixels;
    std::size_t stride = 0;
    int channels = 3;
};
bool ToInterleaved(const Bitmap& bitmap, bool bgr, Interleaved& out);

// Threads an encoder may use for one picture: those the batch leaves idle.
inline int EncoderThreads(const EncoderParams& params) {
    return params.encoderThreads > 1 ? params.encoderThreads : 1;
}

}  // namespace dorvane::imaging::codecs
