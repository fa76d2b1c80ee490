// WebP through libwebp: still pictures lossy or lossless, the first frame of
// an animation on its canvas, EXIF/XMP/ICC from the RIFF chunks. A still
// picture that is only going to be shrunk is decoded smaller by libwebp's
// scaler, by a factor that divides both its sides. Written as one still picture, metadata chunks
// added by the muxer.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/codecs/modern.h"
#include "imaging/codecs/try_alloc.h"
#include "imaging/photo.h"

namespace dorvane::imaging::codecs {
namespace {

// The top byte is widened to unsigned before its shift, because a byte of 0x80 or more moved up 24
// bits does not fit a signed int. Example: 0A 00 00 00 gives 10.
uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Deleters for unique_ptr, so that the early returns below release what libwebp allocated. This
// one and the next two delete a whole object that libwebp created.
struct DemuxDeleter {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimDeleter {
    void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};
struct MuxDeleter {
    void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};
// A picture's ARGB or YUV planes, which libwebp allocates on import.
struct PictureFree {
    // The WebPPicture itself is a local of WriteWebp, so only its planes are released here, not
    // the struct.
    void operator()(WebPPicture* p) const { WebPPictureFree(p); }
};
// The writer struct lives on the stack too; this frees the buffer it grew, so nothing may read
// writer.mem afterwards.
struct WriterFree {
    void operator()(WebPMemoryWriter* w) const { WebPMemoryWriterClear(w); }
};
// Frees the bytes WebPMuxAssemble allocated and leaves the WebPData struct, a local, alone.
struct DataClear {
    void operator()(WebPData* d) const { WebPDataClear(d); }
};

// Takes the first chunk of each kind. An absent chunk leaves its field as it was, and the iterator
// is released only after a successful get, since a failed one holds nothing.
void ReadChunks(WebPDemuxer* demux, Metadata& meta) {
    WebPChunkIterator it;
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
        meta.exif = TiffExif(it.chunk.bytes, it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
    if (WebPDemuxGetChunk(demux, "XMP ", 1, &it)) {
        // XMP and ICC are copied out, because the iterator only points into the file's bytes and
        // the metadata has to outlive them.
        meta.xmp.assign(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
    if (WebPDemuxGetChunk(demux, "ICCP", 1, &it)) {
        meta.icc.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
}

// Codes without a case of their own, such as a bitstream error, count as damaged data. The results
// are string literals, so the pointer stays valid for the caller.
const char* Vp8Error(VP8StatusCode code) {
    switch (code) {
        case VP8_STATUS_OUT_OF_MEMORY:
            return "out of memory decoding WebP";
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return "WebP data cut short";
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "WebP feature not supported";
        default:
            return "WebP data damaged";
    }
}

// Composes the first frame on the full canvas through libwebp's animation decoder, so a frame
// smaller than the canvas still yields a canvas-sized picture. ReadWebp comes here before it looks
// at a reduction, so the result is full size.
Status ReadAnimationFirstFrame(const WebPData& webp, Picture& picture) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return Status::Fail("libwebp version mismatch");
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    // The decoder keeps reading from the bytes behind webp, so the caller's buffer has to stay
    // alive until anim is destroyed.
    std::unique_ptr<WebPAnimDecoder, AnimDeleter> anim(WebPAnimDecoderNew(&webp, &options));
    if (!anim) return Status::Fail("WebP animation damaged");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(anim.get(), &info)) return Status::Fail("WebP animation damaged");
    // One factor is widened to 64 bits first; two 32-bit sides multiplied as they stand could wrap
    // round and slip under the limit.
    if (uint64_t{info.canvas_width} * info.canvas_height > kMaxPixels)
        return Status::Fail("WebP picture too large");
    uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(anim.get(), &frame, &timestamp) || !frame)
        return Status::Fail("WebP animation frame damaged");
    // The frame buffer belongs to the decoder and dies with it, so the pixels are stored while
    // anim is still in scope. Rows are tightly packed at four bytes a pixel.
    return StoreInterleaved(frame, static_cast<std::size_t>(info.canvas_width) * 4,
                            static_cast<int>(info.canvas_width),
                            static_cast<int>(info.canvas_height), 4, true, picture);
}

// The encoder's output callback: custom_ptr carries the FILE that WriteWebp set. A short write
// returns 0, which stops the encoder and surfaces through EncodeError as a write failure.
int WriteToStream(const uint8_t* data, std::size_t size, const WebPPicture* picture) {
    auto* out = static_cast<std::FILE*>(picture->custom_ptr);
    return std::fwrite(data, 1, size, out) == size;
}

// The two out-of-memory codes, one for the encoder's own objects and one for the growing
// bitstream, share a message because the user can do the same about both.
const char* EncodeError(WebPEncodingError code) {
    switch (code) {
        case VP8_ENC_ERROR_OUT_OF_MEMORY:
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
            return "out of memory encoding WebP";
        case VP8_ENC_ERROR_BAD_DIMENSION:
            return "picture too large for WebP";
        case VP8_ENC_ERROR_BAD_WRITE:
            return "cannot write the WebP file";
        default:
            return "WebP encoding failed";
    }
}

}  // namespace

// The length test comes first, since the second comparison reads up to byte 11. Bytes 4 to 7 hold
// the RIFF size and are not checked here.
bool SniffWebp(const uint8_t* d, std::size_t n) {
    return n >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0;
}

// Fills the header without decoding pixels and without reading the whole file. A file too short
// for libwebp to find the picture size fails; trouble while looking for EXIF only leaves the
// orientation unset.
bool HeaderWebp(const RandomAccess& source, HeaderInfo& info) {
    // The RIFF header and the first chunk's: the extended header (VP8X) or
    // the picture's own frame header, all within the first few dozen bytes.
    uint8_t head[64];
    // A short file gives n below 64, and the rest of head is then uninitialised, so later reads of
    // head are guarded by n.
    const std::size_t n = source.ReadAt(0, head, sizeof head);
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(head, n, &f) != VP8_STATUS_OK) return false;
    info.width = static_cast<uint32_t>(f.width);
    info.height = static_cast<uint32_t>(f.height);
    info.depth = 8;
    info.alpha = f.has_alpha != 0;
    info.frames = f.has_animation ? 0 : 1;  // an animation's frames are counted nowhere
    // An extended file flags its EXIF chunk; the chunks are walked by their
    // lengths to find it (usually after the picture data).
    constexpr uint8_t kExifFlag = 0x08;
    // The flags byte sits at 20: 12 bytes of RIFF header, then 8 of chunk header. Hence the need
    // for at least 21 bytes before head[20] is read.
    if (n >= 21 && std::memcmp(head + 12, "VP8X", 4) == 0 && (head[20] & kExifFlag)) {
        // The RIFF size counts from byte 8, so 8 is added back, in 64 bits so that a size near the
        // 32-bit limit does not wrap. The source's real size caps a header that claims more.
        const uint64_t riffEnd = std::min<uint64_t>(source.size, 8 + uint64_t{Le32(head + 4)});
        uint64_t at = 12;
        // Each round needs a whole 8-byte chunk header in range and moves forward by at least 8,
        // so the walk ends; the count limits the number of small reads on a file made of tiny
        // chunks.
        for (int chunks = 0; at + 8 <= riffEnd && chunks < 1000; ++chunks) {
            uint8_t chunk[8];
            if (source.ReadAt(at, chunk, 8) != 8) break;
            const uint64_t length = Le32(chunk + 4);
            if (std::memcmp(chunk, "EXIF", 4) == 0) {
                std::vector<uint8_t> exif;
                // EXIF over 1 MiB, a failed allocation or a short read gives up on the orientation
                // alone. The size and alpha found above still stand.
                if (length > (1u << 20) || !TryResize(exif, static_cast<std::size_t>(length)) ||
                    source.ReadAt(at + 8, exif.data(), exif.size()) != exif.size())
                    break;
                info.orientation = ExifOrientation(TiffExif(exif.data(), exif.size()));
                break;
            }
            // Chunks are padded to an even length, and the pad byte is not part of the stored
            // length. A 10-byte VP8X chunk at 12 puts the next one at 30; a 5-byte chunk advances
            // 14.
            at += 8 + length + (length & 1);
        }
    }
    return info.width > 0 && info.height > 0;
}

// Collects metadata, then decodes either the first animation frame or the still picture. Opaque
// stills decode straight into the bitmap; those with alpha go through a temporary BGRA buffer.
Status ReadWebp(const uint8_t* data, std::size_t size, Picture& picture,
                const ReadOptions& options) {
    const WebPData webp{data, size};
    // The demuxer serves the metadata only; the pixels are decoded from the raw data further down.
    // It also refuses an incomplete file before any picture memory is taken.
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&webp));
    if (!demux) return Status::Fail("WebP file damaged or cut short");
    // Done ahead of the animation branch so that both kinds of picture carry their metadata.
    ReadChunks(demux.get(), picture.metadata);

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return Status::Fail("libwebp version mismatch");
    if (VP8StatusCode s = WebPGetFeatures(data, size, &config.input); s != VP8_STATUS_OK)
        return Status::Fail(Vp8Error(s));
    const WebPBitstreamFeatures& f = config.input;
    // Format 2 is libwebp's value for lossless. The flag goes into params, which WriteWebp reads,
    // so a picture saved with unchanged parameters stays lossless.
    if (f.format == 2) picture.params.webpLossless = true;
    if (f.has_animation) return ReadAnimationFirstFrame(webp, picture);
    // Both limits apply to the size in the file, even when a reduction would make the output far
    // smaller.
    if (f.width <= 0 || f.height <= 0 || uint64_t(f.width) * uint64_t(f.height) > kMaxPixels ||
        uint64_t(f.width) * uint64_t(f.height) > options.maxPixels)
        return Status::Fail("WebP picture too large");

    int width = f.width, height = f.height;
    {
        int r = options.reduction;
        // Rounds the request down to a power of two up to 8: 5 becomes 4, and 0 or a negative
        // value becomes 1, meaning no reduction.
        r = r >= 8 ? 8 : r >= 4 ? 4 : r >= 2 ? 2 : 1;
        // The scaler averages each output pixel's source area, as a reduced
        // JPEG decode does, but spreads the picture evenly over the smaller
        // size: pixel j spans full pixels [j r, (j + 1) r) only where r
        // divides both sides (as it does the sizes cameras and phones use).
        while (r > 1 && (f.width % r != 0 || f.height % r != 0)) r /= 2;
        if (r > 1) {
            width = f.width / r;
            height = f.height / r;
            config.options.use_scaling = 1;
            config.options.scaled_width = width;
            config.options.scaled_height = height;
            // The reduction and full size are recorded only when scaling really happens, with the
            // factor used rather than the one requested.
            picture.reduction = r;
            picture.fullWidth = f.width;
            picture.fullHeight = f.height;
        }
    }

    const bool alpha = f.has_alpha != 0;
    Bitmap& bmp = picture.bitmap;
    std::vector<uint8_t> bgra;
    WebPRGBABuffer& out = config.output.u.RGBA;
    // libwebp writes into memory owned here, so colorspace, pointer, stride and size all have to
    // be set before WebPDecode, and the stride must match the scaled width, not the file's.
    config.output.is_external_memory = 1;
    if (alpha) {
        // Colour and alpha are split after decoding into the two planes.
        if (!TryResize(bgra, static_cast<std::size_t>(width) * height * 4))
            return Status::Fail("out of memory for the picture");
        config.output.colorspace = MODE_BGRA;
        out.rgba = bgra.data();
        out.stride = width * 4;
        out.size = bgra.size();
    } else {
        // Allocated at the reduced size; the decoder then fills the bitmap's rows in place, using
        // the bitmap's own stride with its padding.
        if (!bmp.Allocate(width, height, PixelFormat::Bgr24))
            return Status::Fail("out of memory for the picture");
        config.output.colorspace = MODE_BGR;
        out.rgba = bmp.row(0);
        out.stride = static_cast<int>(bmp.stride());
        out.size = bmp.stride() * static_cast<std::size_t>(height);
    }
    const VP8StatusCode s = WebPDecode(data, size, &config);
    // Called before the status is looked at, so that failure releases the decoder's buffer state
    // too. The pixels are external memory and are not freed by it.
    WebPFreeDecBuffer(&config.output);
    if (s != VP8_STATUS_OK) return Status::Fail(Vp8Error(s));
    if (alpha)
        return StoreInterleaved(bgra.data(), static_cast<std::size_t>(width) * 4, width, height, 4,
                                true, picture);
    return Status::Ok();
}

// Imports the bitmap into libwebp's planes and encodes it. Without metadata the encoder streams
// straight to the file; with metadata the whole bitstream is held in memory first, because the
// muxer needs it complete.
Status WriteWebp(const Picture& picture, std::FILE* out) {
    const Bitmap& bmp = picture.bitmap;
    const EncoderParams& params = picture.params;
    if (bmp.width() > WEBP_MAX_DIMENSION || bmp.height() > WEBP_MAX_DIMENSION)
        return Status::Fail("picture too large for WebP");
    WebPConfig config;
    // The clamp keeps a quality outside 1 to 100 from being refused by libwebp. In lossless mode
    // the encoder reads the same number as compression effort.
    const float quality = static_cast<float>(std::clamp(params.webpQuality, 1, 100));
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, quality))
        return Status::Fail("libwebp version mismatch");
    if (params.webpLossless) {
        config.lossless = 1;
        config.exact = 1;  // colours under transparent pixels stay too
    }
    // libwebp's second thread (for the alpha plane and the analysis) made a
    // 12-megapixel photo slower, not faster (bench/modern_bench): one thread
    // always, whatever the batch leaves idle.
    config.thread_level = 0;
    if (!WebPValidateConfig(&config)) return Status::Fail("WebP settings refused");

    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return Status::Fail("libwebp version mismatch");
    // Declared right after the init so that a failed import or encode also frees the planes.
    std::unique_ptr<WebPPicture, PictureFree> owned(&pic);
    pic.width = bmp.width();
    pic.height = bmp.height();
    pic.use_argb = params.webpLossless ? 1 : 0;  // lossy imports straight to YUV, as cwebp does
    Interleaved rows;
    int imported = 0;
    // A plain BGR bitmap is imported from its own rows without a copy. Other formats are first
    // converted into rows, whose channel count then picks the import function.
    if (bmp.format() == PixelFormat::Bgr24 && !bmp.hasAlpha()) {
        imported = WebPPictureImportBGR(&pic, bmp.row(0), static_cast<int>(bmp.stride()));
    } else {
        if (!ToInterleaved(bmp, true, rows)) return Status::Fail("out of memory encoding WebP");
        const int stride = static_cast<int>(rows.stride);
        imported = rows.channels == 4 ? WebPPictureImportBGRA(&pic, rows.pixels.data(), stride)
                                      : WebPPictureImportBGR(&pic, rows.pixels.data(), stride);
    }
    if (!imported) return Status::Fail("out of memory encoding WebP");
    // The import has copied the pixels into the planes, so the converted copy is dropped here
    // rather than held through the encode.
    rows = Interleaved{};

    const Metadata& meta = picture.metadata;
    const bool chunks = !meta.exif.empty() || !meta.xmp.empty() || !meta.icc.empty();
    if (!chunks) {
        pic.writer = WriteToStream;
        pic.custom_ptr = out;
        if (!WebPEncode(&config, &pic)) return Status::Fail(EncodeError(pic.error_code));
        return Status::Ok();
    }

    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    // Must be declared before mux: locals are destroyed in reverse order, and the mux refers to
    // this buffer without copying it.
    std::unique_ptr<WebPMemoryWriter, WriterFree> ownedWriter(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    if (!WebPEncode(&config, &pic)) return Status::Fail(EncodeError(pic.error_code));
    // Frees the planes before muxing, which needs only the encoded bytes; this lowers the peak
    // memory use.
    owned.reset();

    std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxNew());
    if (!mux) return Status::Fail("out of memory encoding WebP");
    const WebPData image{writer.mem, writer.size};
    // The final 0 tells the muxer not to copy, so writer.mem has to stay unchanged until the file
    // is assembled. The metadata chunks below are borrowed from picture in the same way.
    if (WebPMuxSetImage(mux.get(), &image, 0) != WEBP_MUX_OK)
        return Status::Fail("WebP muxing failed");
    auto add = [&](const char* fourcc, const uint8_t* bytes, std::size_t n) {
        // An absent kind of metadata counts as success and leaves no empty chunk in the file.
        if (n == 0) return true;
        const WebPData chunk{bytes, n};
        return WebPMuxSetChunk(mux.get(), fourcc, &chunk, 0) == WEBP_MUX_OK;
    };
    if (!add("ICCP", meta.icc.data(), meta.icc.size()) ||
        !add("EXIF", meta.exif.data(), meta.exif.size()) ||
        !add("XMP ", reinterpret_cast<const uint8_t*>(meta.xmp.data()), meta.xmp.size()))
        return Status::Fail("WebP metadata refused");
    WebPData assembled{nullptr, 0};
    if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK)
        return Status::Fail("WebP muxing failed");
    // The assembled file is a separate allocation, owned from here on, so a failed write frees it
    // too.
    std::unique_ptr<WebPData, DataClear> ownedData(&assembled);
    if (std::fwrite(assembled.bytes, 1, assembled.size, out) != assembled.size)
        return Status::Fail("cannot write the WebP file");
    return Status::Ok();
}

}  // namespace dorvane::imaging::codecs
