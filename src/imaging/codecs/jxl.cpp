// JPEG XL through libjxl: bare codestreams and the box container alike, any
// depth read as 8 bits a channel, alpha kept, the first frame of an
// animation, EXIF and XMP from their boxes (decompressed when Brotli-packed).
// Lossy (XYB) pictures are decoded to sRGB; pictures that keep their samples
// come with their own profile where it is not sRGB. The decoder
// applies the codestream's orientation, which outranks the EXIF one; that is
// then set to 1. libjxl 0.7 gives no smaller decode to ask for, so every
// picture is decoded at its full size.
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/codecs/modern.h"
#include "imaging/codecs/try_alloc.h"
#include "imaging/photo.h"

namespace dorvane::imaging::codecs {
namespace {

// Recognises, probes, reads and writes JPEG XL by driving libjxl step by step. The probe feeds a
// decoder pieces of the file until the dimensions are known. The full read hands over the whole
// data at once and answers the decoder's events one after another, while a box reader gathers EXIF
// and XMP between them; the finished pixels then go into the bitmap. Writing sets up an encoder in
// a fixed order, basic information, colour, boxes, frame settings and frame, then drains it into
// the file. The deleters tie the libjxl handles to their scope, so every early return frees them.
struct DecoderDeleter {
    void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct EncoderDeleter {
    void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};
struct RunnerDeleter {
    void operator()(void* r) const { JxlThreadParallelRunnerDestroy(r); }
};
using DecoderPtr = std::unique_ptr<JxlDecoder, DecoderDeleter>;

// Begins with null bytes, so its length cannot be had from strlen; SniffJxl gives the 12 itself
// and so leaves out the terminator.
constexpr char kContainer[] = "\0\0\0\x0CJXL \r\n\x87\n";
// Metadata boxes larger than this are no metadata we keep.
constexpr std::size_t kMaxBoxBytes = 64u << 20;

// True where a picture needs no ICC profile. The rendering intent is not compared, so encodings
// that differ in that alone count as sRGB too.
bool IsSrgb(const JxlColorEncoding& c) {
    return c.color_space == JXL_COLOR_SPACE_RGB && c.white_point == JXL_WHITE_POINT_D65 &&
           c.primaries == JXL_PRIMARIES_SRGB && c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
}

// The codestream's quality on the scale cjxl takes, as a Butteraugli distance.
float Distance(int quality) {
    // Linear part: quality 90 gives 0.1 + 10 * 0.09 = 1.0, quality 30 gives 6.4. WriteJxl takes
    // 100 as lossless and does not come here with it.
    if (quality >= 30) return 0.1f + static_cast<float>(100 - quality) * 0.09f;
    // Below 30 the distance grows exponentially on top of the 6.4 reached there: quality 20 gives
    // 6.4 + 2.5^2 / 6.25 = 7.4, quality 10 gives 6.4 + 2.5^4 / 6.25 = 12.65.
    return 6.4f + static_cast<float>(std::pow(2.5, (30 - quality) / 5.0) / 6.25);
}

// A box being read: its type and the bytes so far.
struct BoxReader {
    std::string type;
    std::vector<uint8_t> bytes;
    // True while the decoder holds a pointer into bytes: the vector must not be resized or freed
    // then without JxlDecoderReleaseBoxBuffer first.
    bool active = false;
    bool failed = false;

    // Called on the box event, before the decoder goes on. Without a buffer the decoder passes
    // over the contents, so running out of memory here costs the metadata but not the picture.
    void Start(JxlDecoder* dec, const char* boxType) {
        type = boxType;
        active = TryResize(bytes, 1 << 16);
        if (active) JxlDecoderSetBoxBuffer(dec, bytes.data(), bytes.size());
    }
    // Doubles the buffer when the decoder has filled it. The release comes first because resizing
    // may move the bytes the decoder writes to; it also tells how much room was left, and so where
    // writing goes on.
    void More(JxlDecoder* dec) {
        const std::size_t left = JxlDecoderReleaseBoxBuffer(dec);
        const std::size_t used = bytes.size() - left;
        // From 64 KiB, ten doublings reach exactly 64 MiB, which is still allowed; the eleventh is
        // refused. The box is then dropped with its buffer already released, and decoding
        // continues.
        if (bytes.size() * 2 > kMaxBoxBytes || !TryResize(bytes, bytes.size() * 2)) {
            active = false;
            failed = true;
            return;
        }
        JxlDecoderSetBoxBuffer(dec, bytes.data() + used, bytes.size() - used);
    }
    // Takes the box in once the decoder has moved past it. Does nothing when no box is being read,
    // so ReadJxl can call it on almost every event.
    void Finish(JxlDecoder* dec, Metadata& meta) {
        if (!active) return;
        active = false;
        const std::size_t left = JxlDecoderReleaseBoxBuffer(dec);
        // The decoder reports the unused room, not the length: a 65536-byte buffer with 65000 left
        // holds a box of 536 bytes.
        bytes.resize(bytes.size() - left);
        // The first box of a kind wins; a later one does not replace metadata already found.
        // TiffExif drops the offset in front of the TIFF header, which WriteJxl puts back.
        if (type == "Exif" && meta.exif.empty()) meta.exif = TiffExif(bytes.data(), bytes.size());
        if (type == "xml " && meta.xmp.empty()) meta.xmp.assign(bytes.begin(), bytes.end());
        bytes = {};
    }
};

}  // namespace

// Each length is tested before its bytes are read, so short or empty data simply gives false.
bool SniffJxl(const uint8_t* d, std::size_t n) {
    return (n >= 2 && d[0] == 0xFF && d[1] == 0x0A) ||
           (n >= 12 && std::memcmp(d, kContainer, 12) == 0);
}

// Reads only as much of the file as the dimensions need. A false return covers damaged data, a
// failed read and lack of memory alike.
bool HeaderJxl(const RandomAccess& source, HeaderInfo& info) {
    DecoderPtr dec(JxlDecoderCreate(nullptr));
    if (!dec || JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO) != JXL_DEC_SUCCESS)
        return false;
    // The file in pieces until the basic information is out: it follows the
    // signature, after whatever boxes a container puts first.
    constexpr std::size_t kPiece = 16 << 10;
    // Limits the bytes read in total, not the window: a container with more than this ahead of its
    // basic information is given up.
    constexpr uint64_t kMost = 16u << 20;
    std::vector<uint8_t> window;
    uint64_t at = 0;
    JxlDecoderStatus status = JXL_DEC_NEED_MORE_INPUT;
    while (status == JXL_DEC_NEED_MORE_INPUT) {
        if (at >= source.size || at >= kMost) return false;
        // The decoder may leave a tail of its input unread and expects it again in front of the
        // new bytes. Releasing also ends its hold on window, which is replaced below.
        const std::size_t kept = window.empty() ? 0 : JxlDecoderReleaseInput(dec.get());
        std::vector<uint8_t> next;
        if (!TryResize(next, kept + kPiece)) return false;
        // With 100 bytes kept, the new buffer has room for 100 + 16384; if the file then yields
        // only 40, it is cut to 140, so the decoder never sees the unfilled end.
        std::copy(window.end() - static_cast<std::ptrdiff_t>(kept), window.end(), next.begin());
        const std::size_t got = source.ReadAt(at, next.data() + kept, kPiece);
        if (got == 0) return false;
        at += got;
        next.resize(kept + got);
        window = std::move(next);
        if (JxlDecoderSetInput(dec.get(), window.data(), window.size()) != JXL_DEC_SUCCESS)
            return false;
        // Tells the decoder that nothing follows, so that it does not take the end of the file for
        // a pause.
        if (at >= source.size) JxlDecoderCloseInput(dec.get());
        status = JxlDecoderProcessInput(dec.get());
    }
    if (status != JXL_DEC_BASIC_INFO) return false;
    JxlBasicInfo basic;
    if (JxlDecoderGetBasicInfo(dec.get(), &basic) != JXL_DEC_SUCCESS) return false;
    info.width = basic.xsize;  // already turned by the orientation
    info.height = basic.ysize;
    info.depth = static_cast<int>(basic.bits_per_sample);
    info.alpha = basic.alpha_bits > 0;
    // The basic information says that there is an animation but not how many frames it has, hence
    // 0.
    info.frames = basic.have_animation ? 0 : 1;
    return info.width > 0 && info.height > 0;
}

// Decodes from memory in one pass. Metadata and parameters go into picture as their events come,
// the bitmap only at the end, so a failed read can leave picture partly filled.
Status ReadJxl(const uint8_t* data, std::size_t size, Picture& picture,
               const ReadOptions& options) {
    DecoderPtr dec(JxlDecoderCreate(nullptr));
    if (!dec) return Status::Fail("out of memory decoding JPEG XL");
    JxlDecoder* d = dec.get();
    // Only events subscribed to here stop the decoder, and the subscription has to come before the
    // first JxlDecoderProcessInput. Decompression makes Brotli-packed boxes arrive as plain
    // contents.
    if (JxlDecoderSubscribeEvents(d, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                         JXL_DEC_FULL_IMAGE | JXL_DEC_BOX) != JXL_DEC_SUCCESS ||
        JxlDecoderSetDecompressBoxes(d, JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(d, data, size) != JXL_DEC_SUCCESS)
        return Status::Fail("JPEG XL decoder refused its settings");
    // The whole file is in. Boxes may follow the picture, so the decoder needs this to know where
    // the file ends.
    JxlDecoderCloseInput(d);

    Metadata& meta = picture.metadata;
    JxlBasicInfo basic{};
    // The last 0 asks for rows without padding, which the stride given to StoreInterleaved relies
    // on. The channel count is settled by the basic information, before the format is first used.
    JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    std::vector<uint8_t> pixels;
    BoxReader box;
    bool haveImage = false;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(d);
        // A box has no end event of its own: whatever comes next, other than a call for more room,
        // means that it is complete. This must run before the switch, which may start the next box
        // in the same reader.
        if (status != JXL_DEC_BOX_NEED_MORE_OUTPUT) box.Finish(d, meta);
        switch (status) {
            case JXL_DEC_ERROR:
                return Status::Fail("JPEG XL data damaged");
            case JXL_DEC_NEED_MORE_INPUT:
                return Status::Fail("JPEG XL data cut short");
            case JXL_DEC_BASIC_INFO:
                if (JxlDecoderGetBasicInfo(d, &basic) != JXL_DEC_SUCCESS)
                    return Status::Fail("JPEG XL header damaged");
                // The product is taken in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and
                // pass. Checking here keeps an oversized picture from reaching the buffer
                // allocation.
                if (basic.xsize == 0 || basic.ysize == 0 ||
                    uint64_t{basic.xsize} * basic.ysize > kMaxPixels ||
                    uint64_t{basic.xsize} * basic.ysize > options.maxPixels)
                    return Status::Fail("JPEG XL picture too large");
                format.num_channels = basic.alpha_bits > 0 ? 4 : 3;
                // Without XYB the file keeps its samples as they were: most
                // likely written losslessly, and kept so.
                if (basic.uses_original_profile) picture.params.jxlQuality = 100;
                break;
            case JXL_DEC_COLOR_ENCODING: {
                // XYB pixels can be had in any space: sRGB, which needs no
                // profile. Samples kept as they were come with their own.
                if (!basic.uses_original_profile) {
                    JxlColorEncoding srgb;
                    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
                    JxlDecoderSetPreferredColorProfile(d, &srgb);
                }
                JxlColorEncoding encoding;
                // Asks what the decoded pixels will be, not what the file was made from. The
                // outcome of the preference above is not checked, so this answer decides whether a
                // profile is needed.
                if (JxlDecoderGetColorAsEncodedProfile(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                                       &encoding) == JXL_DEC_SUCCESS &&
                    IsSrgb(encoding))
                    break;
                // A profile that cannot be fetched is no error: the picture is read without one,
                // and a half-filled buffer is cleared.
                std::size_t n = 0;
                if (JxlDecoderGetICCProfileSize(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &n) ==
                        JXL_DEC_SUCCESS &&
                    n > 0 && TryResize(meta.icc, n) &&
                    JxlDecoderGetColorAsICCProfile(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                                   meta.icc.data(), n) != JXL_DEC_SUCCESS)
                    meta.icc.clear();
                break;
            }
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
                std::size_t n = 0;
                // Comes after the basic information, so the size already reflects three or four
                // channels. The same format must go to both calls, or the size would not fit the
                // layout written.
                if (JxlDecoderImageOutBufferSize(d, &format, &n) != JXL_DEC_SUCCESS ||
                    !TryResize(pixels, n))
                    return Status::Fail("out of memory for the picture");
                if (JxlDecoderSetImageOutBuffer(d, &format, pixels.data(), n) != JXL_DEC_SUCCESS)
                    return Status::Fail("JPEG XL decoder refused the picture buffer");
                break;
            }
            case JXL_DEC_FULL_IMAGE:
                // A still picture is not left here: going on to JXL_DEC_SUCCESS picks up metadata
                // boxes stored after the codestream.
                haveImage = true;
                // The rest of an animation is frames we do not show.
                if (basic.have_animation) break;
                continue;
            case JXL_DEC_BOX: {
                JxlBoxType type;
                // JXL_TRUE asks for the type inside a Brotli-packed box, so packed EXIF is
                // recognised as well. The type is four characters without a terminator, hence the
                // string built around it. Other boxes get no buffer and are passed over.
                if (JxlDecoderGetBoxType(d, type, JXL_TRUE) == JXL_DEC_SUCCESS &&
                    (std::memcmp(type, "Exif", 4) == 0 || std::memcmp(type, "xml ", 4) == 0))
                    box.Start(d, std::string(type, 4).c_str());
                continue;
            }
            case JXL_DEC_BOX_NEED_MORE_OUTPUT:
                box.More(d);
                continue;
            case JXL_DEC_SUCCESS:
                break;
            default:
                continue;
        }
        // A break inside the switch leaves only the switch, so the end of the loop is decided
        // here.
        if (status == JXL_DEC_SUCCESS || (status == JXL_DEC_FULL_IMAGE && basic.have_animation))
            break;
    }
    // A well-formed container can end without having delivered a frame.
    if (!haveImage) return Status::Fail("JPEG XL file holds no picture");
    const int width = static_cast<int>(basic.xsize), height = static_cast<int>(basic.ysize);
    if (Status s =
            StoreInterleaved(pixels.data(), static_cast<std::size_t>(width) * format.num_channels,
                             width, height, static_cast<int>(format.num_channels), false, picture);
        !s)
        return s;
    SetExifOrientation(meta.exif, 1);
    return Status::Ok();
}

// Writes to out without flushing or closing it; that stays with the caller. After a failure part
// of the file may already be written.
Status WriteJxl(const Picture& picture, std::FILE* out) {
    const Bitmap& bmp = picture.bitmap;
    const EncoderParams& params = picture.params;
    const Metadata& meta = picture.metadata;
    const int quality = std::clamp(params.jxlQuality, 1, 100);
    // ReadJxl sets 100 for files that kept their samples, so such a picture saved with the same
    // parameters is lossless again.
    const bool lossless = quality >= 100;

    Interleaved rows;
    if (!ToInterleaved(bmp, false, rows)) return Status::Fail("out of memory encoding JPEG XL");
    std::unique_ptr<JxlEncoder, EncoderDeleter> encoder(JxlEncoderCreate(nullptr));
    if (!encoder) return Status::Fail("out of memory encoding JPEG XL");
    JxlEncoder* e = encoder.get();
    // libjxl splits the picture into the same groups whatever the number of
    // threads, so the bytes do not depend on it.
    std::unique_ptr<void, RunnerDeleter> runner;
    // With a single thread no runner is set, and libjxl works in the calling thread.
    if (const int threads = EncoderThreads(params); threads > 1) {
        runner.reset(JxlThreadParallelRunnerCreate(nullptr, static_cast<std::size_t>(threads)));
        if (!runner || JxlEncoderSetParallelRunner(e, JxlThreadParallelRunner, runner.get()) !=
                           JXL_ENC_SUCCESS)
            return Status::Fail("JPEG XL threads refused");
    }

    JxlBasicInfo basic;
    JxlEncoderInitBasicInfo(&basic);
    basic.xsize = static_cast<uint32_t>(bmp.width());
    basic.ysize = static_cast<uint32_t>(bmp.height());
    basic.bits_per_sample = 8;
    basic.num_color_channels = 3;
    // The alpha depth and the extra channel belong together: the frame's four channels must match
    // what is declared here.
    if (rows.channels == 4) {
        basic.alpha_bits = 8;
        basic.num_extra_channels = 1;
    }
    // Lossless coding needs the samples kept in their own space; libjxl refuses
    // JxlEncoderSetFrameLossless further down if this is false.
    basic.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
    if (JxlEncoderSetBasicInfo(e, &basic) != JXL_ENC_SUCCESS)
        return Status::Fail("picture refused by the JPEG XL encoder");
    bool profiled = false;
    if (!meta.icc.empty())
        profiled = JxlEncoderSetICCProfile(e, meta.icc.data(), meta.icc.size()) == JXL_ENC_SUCCESS;
    // Reached with no profile or with one the encoder refused. Some colour encoding has to be set
    // before a frame is added; the samples themselves are not converted.
    if (!profiled) {
        JxlColorEncoding srgb;
        JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
        if (JxlEncoderSetColorEncoding(e, &srgb) != JXL_ENC_SUCCESS)
            return Status::Fail("colour encoding refused by the JPEG XL encoder");
    }

    // Boxes exist only in the container form, and JxlEncoderUseBoxes has to precede the first
    // JxlEncoderAddBox. Without metadata neither is asked for.
    if (!meta.exif.empty() || !meta.xmp.empty()) {
        if (JxlEncoderUseBoxes(e) != JXL_ENC_SUCCESS)
            return Status::Fail("JPEG XL metadata boxes refused");
        if (!meta.exif.empty()) {
            // The box starts with the offset of the TIFF header: 0 here.
            std::vector<uint8_t> exif;
            // 100 bytes of EXIF make a box of 104; TiffExif skips the first four again on reading.
            if (!TryResize(exif, meta.exif.size() + 4))
                return Status::Fail("out of memory encoding JPEG XL");
            std::memcpy(exif.data() + 4, meta.exif.data(), meta.exif.size());
            if (JxlEncoderAddBox(e, "Exif", exif.data(), exif.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
                return Status::Fail("JPEG XL EXIF box refused");
        }
        if (!meta.xmp.empty() &&
            JxlEncoderAddBox(e, "xml ", reinterpret_cast<const uint8_t*>(meta.xmp.data()),
                             meta.xmp.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
            return Status::Fail("JPEG XL XMP box refused");
    }

    JxlEncoderFrameSettings* frame = JxlEncoderFrameSettingsCreate(e, nullptr);
    if (!frame ||
        JxlEncoderFrameSettingsSetOption(frame, JXL_ENC_FRAME_SETTING_EFFORT,
                                         std::clamp(params.jxlEffort, 1, 9)) != JXL_ENC_SUCCESS)
        return Status::Fail("JPEG XL effort refused");
    if (lossless ? JxlEncoderSetFrameLossless(frame, JXL_TRUE) != JXL_ENC_SUCCESS
                 : JxlEncoderSetFrameDistance(frame, Distance(quality)) != JXL_ENC_SUCCESS)
        return Status::Fail("JPEG XL quality refused");
    const JxlPixelFormat format{static_cast<uint32_t>(rows.channels), JXL_TYPE_UINT8,
                                JXL_NATIVE_ENDIAN, 0};
    if (JxlEncoderAddImageFrame(frame, &format, rows.pixels.data(), rows.pixels.size()) !=
        JXL_ENC_SUCCESS)
        return Status::Fail("picture refused by the JPEG XL encoder");
    // Says that no more frames or boxes follow; without it the encoder could not finish the file.
    JxlEncoderCloseInput(e);

    std::vector<uint8_t> buffer;
    if (!TryResize(buffer, 1 << 16)) return Status::Fail("out of memory encoding JPEG XL");
    for (;;) {
        // Pointer and room are reset each round, because the encoder advances both; what it used
        // up of the room is what gets written.
        uint8_t* next = buffer.data();
        std::size_t avail = buffer.size();
        const JxlEncoderStatus status = JxlEncoderProcessOutput(e, &next, &avail);
        const std::size_t n = buffer.size() - avail;
        if (n > 0 && std::fwrite(buffer.data(), 1, n, out) != n)
            return Status::Fail("cannot write the JPEG XL file");
        // Tested only after the write, since the last call can deliver bytes along with its
        // success.
        if (status == JXL_ENC_SUCCESS) return Status::Ok();
        if (status != JXL_ENC_NEED_MORE_OUTPUT) return Status::Fail("JPEG XL encoding failed");
    }
}

}  // namespace dorvane::imaging::codecs
