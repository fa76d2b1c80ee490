// AVIF through libavif: the primary image (the first frame of a sequence),
// any depth read as 8 bits a channel, alpha kept, EXIF/XMP/ICC with it. The
// container's own turn (irot) and mirror (imir) are applied here, after which
// the EXIF orientation it carries is only a record and is set to 1, so that
// nothing turns the picture a second time. libavif cannot decode smaller.
#include <avif/avif.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imaging/codecs/modern.h"
#include "imaging/codecs/try_alloc.h"
#include "imaging/photo.h"

namespace dorvane::imaging::codecs {
namespace {

struct DecoderDeleter {
    void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};
struct EncoderDeleter {
    void operator()(avifEncoder* e) const { avifEncoderDestroy(e); }
};
struct ImageDeleter {
    void operator()(avifImage* i) const { avifImageDestroy(i); }
};
struct RwDataFree {
    void operator()(avifRWData* d) const { avifRWDataFree(d); }
};
using DecoderPtr = std::unique_ptr<avifDecoder, DecoderDeleter>;

Status AvifFailure(const char* what, avifResult result) {
    if (result == AVIF_RESULT_TRUNCATED_DATA) return Status::Fail("AVIF data cut short");
    return Status::Fail(std::string(what) + ": " + avifResultToString(result));
}

// libavif reading through the header reader's access, piece by piece as
// its boxes ask; the decoder owns it and destroys it.
struct AccessIo {
    avifIO io{};
    const RandomAccess* source = nullptr;
    std::vector<uint8_t> piece;  // what the last read returned, valid until the next
};
avifIO* MakeAccessIo(const RandomAccess& source) {
    auto* self = new (std::nothrow) AccessIo;
    if (!self) return nullptr;
    self->source = &source;
    self->io.data = self;
    self->io.sizeHint = source.size;
    self->io.persistent = AVIF_FALSE;
    self->io.destroy = [](avifIO* io) { delete static_cast<AccessIo*>(io->data); };
    self->io.read = [](avifIO* io, uint32_t flags, uint64_t offset, std::size_t size,
                       avifROData* out) {
        auto* s = static_cast<AccessIo*>(io->data);
        if (flags != 0 || offset > s->source->size) return AVIF_RESULT_IO_ERROR;
        size = static_cast<std::size_t>(std::min<uint64_t>(size, s->source->size - offset));
        if (!TryResize(s->piece, size)) return AVIF_RESULT_OUT_OF_MEMORY;
        out->size = s->source->ReadAt(offset, s->piece.data(), size);
        out->data = s->piece.data();
        return AVIF_RESULT_OK;
    };
    return &self->io;
}

// A decoder over the bytes in memory or through an access, parsed up to the
// first frame's headers.
avifResult Parse(const uint8_t* data, std::size_t size, const RandomAccess* source,
                 DecoderPtr& decoder) {
    decoder.reset(avifDecoderCreate());
    if (!decoder) return AVIF_RESULT_OUT_OF_MEMORY;
    decoder->maxThreads = 1;
    // libavif refuses a limit above its own default (16384 x 16384), which
    // is below ours: the smaller one holds.
    decoder->imageSizeLimit =
        static_cast<uint32_t>(std::min<uint64_t>(kMaxPixels, AVIF_DEFAULT_IMAGE_SIZE_LIMIT));
    // Files in the wild lack boxes the strict reading asks for (pixi, a valid
    // clap); what they hold decodes all the same.
    decoder->strictFlags = AVIF_STRICT_DISABLED;
    if (source) {
        avifIO* io = MakeAccessIo(*source);
        if (!io) return AVIF_RESULT_OUT_OF_MEMORY;
        avifDecoderSetIO(decoder.get(), io);
    } else if (avifResult r = avifDecoderSetIOMemory(decoder.get(), data, size);
               r != AVIF_RESULT_OK) {
        return r;
    }
    return avifDecoderParse(decoder.get());
}

// The EXIF orientation that does what the container's transforms do; the
// mirror follows the turn.
void ApplyTransforms(const avifImage& image, Bitmap& bitmap, bool& ok) {
    ok = true;
    if (image.transformFlags & AVIF_TRANSFORM_IROT) {
        // Quarter turns anticlockwise: 1 as orientation 8, 2 as 3, 3 as 6.
        static constexpr int kByAngle[] = {1, 8, 3, 6};
        ok = ApplyOrientation(bitmap, kByAngle[image.irot.angle & 3]);
    }
    if (ok && (image.transformFlags & AVIF_TRANSFORM_IMIR))
        ok = ApplyOrientation(bitmap, image.imir.mode == 0 ? 4 : 2);
}

}  // namespace

bool SniffAvif(const uint8_t* d, std::size_t n) { return HasBrand(d, n, "avifavis"); }

bool HeaderAvif(const RandomAccess& source, HeaderInfo& info) {
    DecoderPtr decoder;
    if (Parse(nullptr, 0, &source, decoder) != AVIF_RESULT_OK) return false;
    const avifImage& image = *decoder->image;
    const bool turned = (image.transformFlags & AVIF_TRANSFORM_IROT) && (image.irot.angle & 1);
    info.width = turned ? image.height : image.width;
    info.height = turned ? image.width : image.height;
    info.depth = static_cast<int>(image.depth);
    info.alpha = decoder->alphaPresent != 0;
    info.frames = decoder->imageCount > 0 ? static_cast<uint32_t>(decoder->imageCount) : 0;
    return info.width > 0 && info.height > 0;
}

Status ReadAvif(const uint8_t* data, std::size_t size, Picture& picture,
                const ReadOptions& options) {
    DecoderPtr decoder;
    if (avifResult r = Parse(data, size, nullptr, decoder); r != AVIF_RESULT_OK)
        return AvifFailure("AVIF file damaged", r);
    {
        const avifImage& image = *decoder->image;
        if (image.width == 0 || image.height == 0 ||
            uint64_t{image.width} * image.height > kMaxPixels ||
            uint64_t{image.width} * image.height > options.maxPixels)
            return Status::Fail("AVIF picture too large");
    }
    if (avifResult r = avifDecoderNextImage(decoder.get()); r != AVIF_RESULT_OK)
        return AvifFailure("AVIF decoding", r);
    const avifImage& image = *decoder->image;

    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, &image);
    rgb.depth = 8;
    const bool alpha = image.alphaPlane != nullptr;
    Bitmap& bmp = picture.bitmap;
    std::vector<uint8_t> bgra;
    const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
    if (alpha) {
        if (!TryResize(bgra, static_cast<std::size_t>(width) * height * 4))
            return Status::Fail("out of memory for the picture");
        rgb.format = AVIF_RGB_FORMAT_BGRA;
        rgb.pixels = bgra.data();
        rgb.rowBytes = static_cast<uint32_t>(width) * 4;
    } else {
        if (!bmp.Allocate(width, height, PixelFormat::Bgr24))
            return Status::Fail("out of memory for the picture");
        rgb.format = AVIF_RGB_FORMAT_BGR;
        rgb.pixels = bmp.row(0);
        rgb.rowBytes = static_cast<uint32_t>(bmp.stride());
    }
    if (avifResult r = avifImageYUVToRGB(&image, &rgb); r != AVIF_RESULT_OK)
        return AvifFailure("AVIF colour conversion", r);
    if (alpha) {
        if (Status s = StoreInterleaved(bgra.data(), static_cast<std::size_t>(width) * 4, width,
                                        height, 4, true, picture);
            !s)
            return s;
        bgra = {};
    }

    Metadata& meta = picture.metadata;
    if (image.exif.size) meta.exif = TiffExif(image.exif.data, image.exif.size);
    if (image.xmp.size)
        meta.xmp.assign(reinterpret_cast<const char*>(image.xmp.data), image.xmp.size);
    if (image.icc.size)
        meta.icc.assign(image.icc.data, image.icc.data + image.icc.size);
    else
        meta.icc = ProfileForCicp(image.colorPrimaries, image.transferCharacteristics);

    bool turned = true;
    ApplyTransforms(image, bmp, turned);
    if (!turned) return Status::Fail("out of memory turning the picture");
    SetExifOrientation(meta.exif, 1);
    return Status::Ok();
}

Status WriteAvif(const Picture& picture, std::FILE* out) {
    const Bitmap& bmp = picture.bitmap;
    const EncoderParams& params = picture.params;
    const int quality = std::clamp(params.avifQuality, 1, 100);
    // The quality scale libavif took up later: 100 is quantizer 0, 1 is 63.
    const int quantizer = ((100 - quality) * 63 + 50) / 100;
    // Chroma at full resolution where the quality asks for that much detail.
    const avifPixelFormat yuv = quality >= 90 ? AVIF_PIXEL_FORMAT_YUV444 : AVIF_PIXEL_FORMAT_YUV420;
    std::unique_ptr<avifImage, ImageDeleter> image(avifImageCreate(
        static_cast<uint32_t>(bmp.width()), static_cast<uint32_t>(bmp.height()), 8, yuv));
    if (!image) return Status::Fail("out of memory encoding AVIF");
    image->yuvRange = AVIF_RANGE_FULL;
    image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;

    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.depth = 8;
    Interleaved rows;
    if (bmp.format() == PixelFormat::Bgr24 && !bmp.hasAlpha()) {
        // libavif only reads the rows it is given.
        rgb.format = AVIF_RGB_FORMAT_BGR;
        rgb.pixels = const_cast<uint8_t*>(bmp.row(0));
        rgb.rowBytes = static_cast<uint32_t>(bmp.stride());
    } else {
        if (!ToInterleaved(bmp, true, rows)) return Status::Fail("out of memory encoding AVIF");
        rgb.format = rows.channels == 4 ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
        rgb.pixels = rows.pixels.data();
        rgb.rowBytes = static_cast<uint32_t>(rows.stride);
    }
    if (avifResult r = avifImageRGBToYUV(image.get(), &rgb); r != AVIF_RESULT_OK)
        return AvifFailure("AVIF colour conversion", r);
    rows = Interleaved{};

    const Metadata& meta = picture.metadata;
    if (!meta.icc.empty()) avifImageSetProfileICC(image.get(), meta.icc.data(), meta.icc.size());
    // Only a block with a TIFF header is a payload libavif accepts; it reads
    // its orientation into the container's transforms as well, so the file
    // shows as the EXIF says wherever it is opened.
    if (!TiffExif(meta.exif.data(), meta.exif.size()).empty())
        avifImageSetMetadataExif(image.get(), meta.exif.data(), meta.exif.size());
    if (!meta.xmp.empty())
        avifImageSetMetadataXMP(image.get(), reinterpret_cast<const uint8_t*>(meta.xmp.data()),
                                meta.xmp.size());

    std::unique_ptr<avifEncoder, EncoderDeleter> encoder(avifEncoderCreate());
    if (!encoder) return Status::Fail("out of memory encoding AVIF");
    // libaom makes other choices when its rows run on several threads; tiles
    // chosen by the picture's size alone, coded one per thread, make the
    // same bytes whatever the number of threads.
    encoder->maxThreads = EncoderThreads(params);
    encoder->autoTiling = AVIF_TRUE;
    avifEncoderSetCodecSpecificOption(encoder.get(), "row-mt", "0");
    encoder->speed = std::clamp(params.avifSpeed, AVIF_SPEED_SLOWEST, AVIF_SPEED_FASTEST);
    encoder->minQuantizer = encoder->maxQuantizer = quantizer;
    // The alpha plane losslessly, as avifenc codes it: edges stay where they were.
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
    avifRWData output = AVIF_DATA_EMPTY;
    const avifResult r = avifEncoderWrite(encoder.get(), image.get(), &output);
    std::unique_ptr<avifRWData, RwDataFree> owned(&output);
    if (r != AVIF_RESULT_OK) return AvifFailure("AVIF encoding", r);
    if (std::fwrite(output.data, 1, output.size, out) != output.size)
        return Status::Fail("cannot write the AVIF file");
    return Status::Ok();
}

}  // namespace dorvane::imaging::codecs
