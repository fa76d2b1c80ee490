// Camera raws through LibRaw (the thread-safe libraw_r): the sensor data is
// developed as a camera's own converter would, never the embedded preview:
// camera white balance where the file has one, sRGB, 8 bits, turned upright
// as the file's orientation says.
//
// LibRaw has had one memory bug after another in its parsers of makers'
// formats, and a fault inside it cannot be caught by a check of ours in
// front of it: it runs in a confined child process (isolated.h), so that a
// file that breaks it costs its own picture, not the batch.
#include <libraw/libraw.h>
#ifdef DORVANE_HAVE_OPENMP
#include <omp.h>
#endif

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/isolated.h"
#include "imaging/memory_share.h"
#include "platform/isolate.h"

namespace dorvane::imaging::codecs {
namespace {

struct RawCloser {
    void operator()(libraw_data_t* raw) const { libraw_close(raw); }
};
using RawPtr = std::unique_ptr<libraw_data_t, RawCloser>;

struct ImageCloser {
    void operator()(libraw_processed_image_t* image) const { libraw_dcraw_clear_mem(image); }
};
using ImagePtr = std::unique_ptr<libraw_processed_image_t, ImageCloser>;

// LibRaw's header parse holds little: what the child may take, and how long.
constexpr uint64_t kHeaderMemory = 1ull << 30;
constexpr std::chrono::milliseconds kHeaderTime{10000};

Status RawFailure(const char* what, int code) {
    std::string msg = what;
    if (const char* text = libraw_strerror(code)) {
        msg += ": ";
        msg += text;
    }
    return Status::Fail(std::move(msg));
}

// The size as developed (upright), from the sensor's header, before any of
// its data is unpacked.
void UprightSize(const libraw_image_sizes_t& sizes, int& width, int& height) {
    const bool turned = (sizes.flip & 4) != 0;
    width = turned ? sizes.height : sizes.width;
    height = turned ? sizes.width : sizes.height;
}

// `wish`: the largest reduction per side the caller can use.
Status Develop(const uint8_t* data, std::size_t size, const RawOptions& options, int wish,
               Picture& picture) {
    // LibRaw's own error callbacks print to stderr; the console is the batch's.
    RawPtr raw(libraw_init(LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK));
    if (!raw) return Status::Fail("raw decoder could not be created");
    libraw_output_params_t& params = raw->params;
    params.output_bps = 8;
    params.use_camera_wb = 1;
    params.output_color = 1;  // sRGB
    params.user_flip = -1;    // the file's own orientation
    params.half_size = options.halfSize ? 1 : 0;

    // open_buffer takes a non-const pointer but only reads through it.
    int rc = libraw_open_buffer(raw.get(), const_cast<uint8_t*>(data), size);
    if (rc != LIBRAW_SUCCESS) return RawFailure("raw header", rc);

    const libraw_image_sizes_t& sizes = raw->sizes;
    const uint64_t rawPixels = uint64_t{sizes.raw_width} * sizes.raw_height;
    const uint64_t pixels = uint64_t{sizes.width} * sizes.height;
    if (pixels == 0 || pixels > kMaxPixels || rawPixels > kMaxPixels)
        return Status::Fail("raw picture size out of range");

    // Half size develops one pixel from each 2x2 block of the sensor.
    if (!options.halfSize && wish >= 2) {
        int w = 0, h = 0;
        UprightSize(sizes, w, h);
        params.half_size = 1;
        picture.reduction = 2;
        picture.fullWidth = w;
        picture.fullHeight = h;
    }

    // LibRaw's own planes: the sensor data (16 bits a sample, a mosaic or
    // up to four samples a pixel), the developed picture (four 16-bit samples
    // a pixel) and its 8-bit copy.
    const uint64_t developed = params.half_size ? pixels / 4 : pixels;
    if (!NeedForDecoder(rawPixels * 8 + developed * (8 + 3)))
        return Status::Fail("no room in the memory budget for the raw picture");
    rc = libraw_unpack(raw.get());
    if (rc != LIBRAW_SUCCESS) return RawFailure("raw sensor data", rc);
    rc = libraw_dcraw_process(raw.get());
    if (rc != LIBRAW_SUCCESS) return RawFailure("raw development", rc);
    int err = LIBRAW_SUCCESS;
    ImagePtr image(libraw_dcraw_make_mem_image(raw.get(), &err));
    if (!image || err != LIBRAW_SUCCESS) return RawFailure("raw picture", err);
    if (image->type != LIBRAW_IMAGE_BITMAP || image->bits != 8 ||
        (image->colors != 1 && image->colors != 3))
        return Status::Fail("raw development gave an unexpected layout");

    const int w = image->width, h = image->height, colors = image->colors;
    const uint64_t need = uint64_t{static_cast<unsigned>(w)} * static_cast<unsigned>(h) * colors;
    if (w <= 0 || h <= 0 || need > image->data_size)
        return Status::Fail("raw development gave a short picture");

    Bitmap& bmp = picture.bitmap;
    if (!bmp.Allocate(w, h, colors == 3 ? PixelFormat::Bgr24 : PixelFormat::Pal8))
        return Status::Fail("out of memory for the raw picture");
    const std::size_t srcStride = static_cast<std::size_t>(w) * colors;
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = image->data + srcStride * static_cast<std::size_t>(y);
        uint8_t* dst = bmp.row(y);
        if (colors == 1) {
            std::memcpy(dst, src, srcStride);
            continue;
        }
        for (int x = 0; x < w; ++x, src += 3, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
    }
    picture.params.samplesPerPixel = colors == 3 ? 3 : 1;
    picture.params.bitsPerSample = 8;
    return Status::Ok();
}

Status ReadRawDeveloped(const uint8_t* data, std::size_t size, const RawOptions& options, int wish,
                        Picture& picture) {
    return ReadIsolated(
        "raw decoder", size,
        [&](Picture& inChild) {
            try {
                return Develop(data, size, options, wish, inChild);
            } catch (const std::exception& e) {
                return Status::Fail(std::string("raw decoder failed: ") + e.what());
            } catch (...) {
                return Status::Fail("raw decoder failed");
            }
        },
        picture);
}

}  // namespace

Status ReadRawWith(const uint8_t* data, std::size_t size, const RawOptions& options,
                   Picture& picture) {
    return ReadRawDeveloped(data, size, options, 1, picture);
}

Status ReadRaw(const uint8_t* data, std::size_t size, Picture& picture,
               const ReadOptions& options) {
    return ReadRawDeveloped(data, size, RawOptions{}, options.reduction, picture);
}

// LibRaw parses the header from a buffer, so the step needs the whole file in
// memory; what it parses is what the reader opens, so the sizes agree. It
// parses in a confined child, as the decoder does: its crash there is a
// header that does not read.
bool RawHeader(const ByteSource& source, PictureHeader& header) {
    if (!source.memory()) return false;
    struct Answer {
        int32_t ok, width, height;
    };
    const auto parse = [&source] {
        Answer a{};
        try {
            RawPtr raw(
                libraw_init(LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK));
            if (raw &&
                libraw_open_buffer(raw.get(), const_cast<uint8_t*>(source.memory()),
                                   static_cast<std::size_t>(source.size())) == LIBRAW_SUCCESS) {
                int w = 0, h = 0;
                UprightSize(raw->sizes, w, h);
                a = {w > 0 && h > 0 ? 1 : 0, w, h};
            }
        } catch (...) {
            a = Answer{};
        }
        return a;
    };
    Answer answer{};
    if (CanIsolate()) {
        platform::IsolationLimits limits;
        limits.memoryBytes = kHeaderMemory;
        limits.time = kHeaderTime;
        const platform::IsolatedEnd end = platform::RunIsolated(
            limits,
            [&](int out) {
                const Answer a = parse();
                return platform::WriteAll(out, &a, sizeof a);
            },
            [&](platform::ChildOutput& in) { return in.Read(&answer, sizeof answer); });
        if (end != platform::IsolatedEnd::Done) return false;
    } else {
        answer = parse();
    }
    if (!answer.ok) return false;
    header.width = static_cast<uint32_t>(answer.width);
    header.height = static_cast<uint32_t>(answer.height);
    return true;
}

}  // namespace dorvane::imaging::codecs

namespace dorvane::imaging {

void UseOneLibraryThread() {
#ifdef DORVANE_HAVE_OPENMP
    // The thread's own setting: threads that never call this keep the default.
    thread_local const bool once = [] {
        omp_set_num_threads(1);
        return true;
    }();
    (void)once;
#endif
}

}  // namespace dorvane::imaging
