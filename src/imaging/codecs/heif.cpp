// HEIF and HEIC through libheif (reading only: the encoders are GPL or
// patent-bound). The primary image of the file, any depth read as 8 bits a
// channel, alpha kept, EXIF/XMP/ICC with it. libheif applies the container's
// transforms (irot, imir, clap); the EXIF orientation the file carries is then
// only a record and is set to 1, so that nothing turns the picture a second
// time. libheif cannot decode smaller.
#include <libheif/heif.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/codecs/isolated.h"
#include "imaging/codecs/modern.h"
#include "imaging/codecs/try_alloc.h"
#include "imaging/photo.h"

namespace dorvane::imaging::codecs {
namespace {

// These deleters let unique_ptr give each libheif object back through its own release call on
// every return path; unique_ptr does not call them for a null pointer.
struct ContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleRelease {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageRelease {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
using ContextPtr = std::unique_ptr<heif_context, ContextFree>;
using HandlePtr = std::unique_ptr<heif_image_handle, HandleRelease>;

// Input that ends too soon gets one fixed message, whichever step met it. Otherwise the text is
// the step's name and libheif's own message, or "failed" when that is null.
Status HeifFailure(const char* what, const heif_error& e) {
    if (e.code == heif_error_Invalid_input && e.subcode == heif_suberror_End_of_data)
        return Status::Fail("HEIF data cut short");
    std::string message = std::string(what) + ": " + (e.message ? e.message : "failed");
    // Trailing newlines and spaces are trimmed so that the message stays on one line: "HEIF
    // decoding: bad data \n" ends as "HEIF decoding: bad data".
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return Status::Fail(std::move(message));
}

// libheif reading a file through the header reader's access: it asks for
// the boxes' bytes, never those of the coded pictures.
struct Stream {
    // Borrowed: the source must outlive the stream, and the stream must outlive the context that
    // reads through it.
    const RandomAccess* source;
    // Byte offset from the start of the source; a seek keeps it between 0 and the size.
    int64_t position;
};
// The fields are, in order, the interface version, then tell, read, seek and wait-for-size.
// libheif hands each callback the Stream given to Open as its user pointer, so this table holds no
// state and can be shared.
const heif_reader kStreamReader = {
    1,
    [](void* user) { return static_cast<Stream*>(user)->position; },
    [](void* data, std::size_t size, void* user) {
        auto* s = static_cast<Stream*>(user);
        const std::size_t got = s->source->ReadAt(static_cast<uint64_t>(s->position),
                                                  static_cast<uint8_t*>(data), size);
        // A short read still moves the position by the bytes it got, but reports failure, because
        // libheif expects the full size or an error.
        s->position += static_cast<int64_t>(got);
        return got == size ? 0 : -1;
    },
    [](int64_t position, void* user) {
        auto* s = static_cast<Stream*>(user);
        // The end itself is a valid position: with 100 bytes, a seek to 100 succeeds and one to
        // 101 fails.
        if (position < 0 || static_cast<uint64_t>(position) > s->source->size) return -1;
        s->position = position;
        return 0;
    },
    [](int64_t target, void* user) {
        // The size is known from the start, so there is nothing to wait for: a target is either
        // within the source or beyond its end for good.
        return target >= 0 &&
                       static_cast<uint64_t>(target) <= static_cast<Stream*>(user)->source->size
                   ? heif_reader_grow_status_size_reached
                   : heif_reader_grow_status_size_beyond_eof;
    },
};

// The file's box structure, from the bytes in memory (nothing is copied) or
// through a stream, and its primary image.
heif_error Open(const uint8_t* data, std::size_t size, Stream* stream, ContextPtr& context,
                HandlePtr& handle) {
    context.reset(heif_context_alloc());
    if (!context)
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "no memory"};
    // The picture limit as a square: libheif refuses anything larger before
    // it decodes.
    heif_context_set_maximum_image_size_limit(
        context.get(), static_cast<int>(std::sqrt(static_cast<double>(kMaxPixels))));
    // A non-null stream decides the route, and data and size are then ignored. On the memory route
    // libheif keeps pointing into data, so the buffer must stay alive as long as the context.
    heif_error e =
        stream ? heif_context_read_from_reader(context.get(), &kStreamReader, stream, nullptr)
               : heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr);
    if (e.code != heif_error_Ok) return e;
    heif_image_handle* primary = nullptr;
    e = heif_context_get_primary_image_handle(context.get(), &primary);
    // Ownership is taken before the caller looks at the error; after a failure that set nothing,
    // handle is simply null.
    handle.reset(primary);
    return e;
}

// An empty result stands for an empty block, a failed allocation and a failed read alike, so
// unreadable metadata counts as absent and does not stop the picture from loading.
std::vector<uint8_t> MetadataBlock(const heif_image_handle* handle, heif_item_id id) {
    std::vector<uint8_t> block;
    const std::size_t n = heif_image_handle_get_metadata_size(handle, id);
    if (n == 0 || !TryResize(block, n)) return {};
    if (heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) return {};
    return block;
}

void ReadMetadata(const heif_image_handle* handle, Metadata& meta) {
    const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
    if (count > 0) {
        std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
        const int got =
            heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
        // Only the first got entries were filled in, which may be fewer than count.
        for (int i = 0; i < got; ++i) {
            const char* type = heif_image_handle_get_metadata_type(handle, ids[i]);
            const char* content = heif_image_handle_get_metadata_content_type(handle, ids[i]);
            // The first block that yields data wins: while exif is still empty, a later Exif block
            // gets its turn. XMP follows the same rule.
            if (type && std::strcmp(type, "Exif") == 0 && meta.exif.empty()) {
                const std::vector<uint8_t> block = MetadataBlock(handle, ids[i]);
                meta.exif = TiffExif(block.data(), block.size());
            } else if (type && std::strcmp(type, "mime") == 0 && content &&
                       std::strcmp(content, "application/rdf+xml") == 0 && meta.xmp.empty()) {
                const std::vector<uint8_t> block = MetadataBlock(handle, ids[i]);
                meta.xmp.assign(block.begin(), block.end());
            }
        }
    }
    // The prof and rICC types hold a complete ICC profile to copy. The nclx type holds only code
    // numbers, so a profile is derived from its primaries and transfer characteristics.
    const heif_color_profile_type profile = heif_image_handle_get_color_profile_type(handle);
    if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
        const std::size_t n = heif_image_handle_get_raw_color_profile_size(handle);
        // If the read fails after the resize, the buffer is cleared so that its filler bytes are
        // not taken for a profile.
        if (n > 0 && TryResize(meta.icc, n) &&
            heif_image_handle_get_raw_color_profile(handle, meta.icc.data()).code != heif_error_Ok)
            meta.icc.clear();
    } else if (profile == heif_color_profile_type_nclx) {
        heif_color_profile_nclx* nclx = nullptr;
        if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok && nclx) {
            meta.icc = ProfileForCicp(nclx->color_primaries, nclx->transfer_characteristics);
            heif_nclx_color_profile_free(nclx);
        }
    }
}

// Declared ahead because ReadHeif calls it before its definition; both unnamed namespace blocks
// are the same namespace within this source file.
Status Decode(const uint8_t* data, std::size_t size, uint64_t maxPixels, Picture& picture);

}  // namespace

bool SniffHeif(const uint8_t* d, std::size_t n) {
    // An AVIF file lists mif1 too: its own brands decide first.
    return !HasBrand(d, n, "avifavis") &&
           HasBrand(d, n, "heicheixhevchevxheimheishevmhevsmif1msf1");
}

bool HeaderHeif(const RandomAccess& source, HeaderInfo& info) {
    // Declared before the context and handle, so it is destroyed after them.
    Stream stream{&source, 0};
    ContextPtr context;
    HandlePtr handle;
    if (Open(nullptr, 0, &stream, context, handle).code != heif_error_Ok) return false;
    // These are the sizes after the container's transforms, so a picture stored 400 by 300 with a
    // quarter turn reports 300 by 400.
    const int w = heif_image_handle_get_width(handle.get());
    const int h = heif_image_handle_get_height(handle.get());
    // info is written only past this check; a false return leaves it untouched.
    if (w <= 0 || h <= 0) return false;
    info.width = static_cast<uint32_t>(w);
    info.height = static_cast<uint32_t>(h);
    // The depth stored in the file, such as 10, although decoding delivers 8 bits.
    info.depth = heif_image_handle_get_luma_bits_per_pixel(handle.get());
    info.alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    info.frames = static_cast<uint32_t>(heif_context_get_number_of_top_level_images(context.get()));
    return true;
}

// libheif and its HEVC decoder libde265 have LibRaw's record of memory bugs
// in files from outside: they decode in a confined child (isolated.h).
Status ReadHeif(const uint8_t* data, std::size_t size, Picture& picture,
                const ReadOptions& options) {
    // The lambda fills inChild, not picture, and captures by reference, so it is valid only during
    // this call.
    return ReadIsolated(
        "HEIF decoder", size,
        [&](Picture& inChild) { return Decode(data, size, options.maxPixels, inChild); }, picture);
}

namespace {

Status Decode(const uint8_t* data, std::size_t size, uint64_t maxPixels, Picture& picture) {
    ContextPtr context;
    HandlePtr handle;
    if (heif_error e = Open(data, size, nullptr, context, handle); e.code != heif_error_Ok)
        return HeifFailure("HEIF file damaged", e);
    const int w = heif_image_handle_get_width(handle.get());
    const int h = heif_image_handle_get_height(handle.get());
    // Two positive ints multiply without overflow in 64 bits; a negative size gives a meaningless
    // product, but the sign tests below refuse it first.
    const uint64_t pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    // Both limits apply, the fixed one and the caller's. A maxPixels of 0 refuses every picture;
    // it does not mean unlimited.
    if (w <= 0 || h <= 0 || pixels > kMaxPixels || pixels > maxPixels)
        return Status::Fail("HEIF picture too large");
    ReadMetadata(handle.get(), picture.metadata);

    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
    if (!options) return Status::Fail("out of memory decoding HEIF");
    // Deeper pictures are converted to 8 bits here, which the check after decoding insists on.
    options->convert_hdr_to_8bit = 1;
    heif_image* decoded = nullptr;
    const heif_error e = heif_decode_image(
        handle.get(), &decoded, heif_colorspace_RGB,
        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
    // Owned before the error check, so an early return releases whatever was decoded.
    std::unique_ptr<heif_image, ImageRelease> image(decoded);
    if (e.code != heif_error_Ok) return HeifFailure("HEIF decoding", e);
    int stride = 0;
    const uint8_t* rows =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    // Measured on the decoded image, not the handle, because these are the rows about to be read.
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!rows || stride <= 0 || width <= 0 || height <= 0 ||
        heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8)
        return Status::Fail("HEIF decoding gave no 8-bit picture");
    // The channel count must match the chroma requested above: RGBA gives 4, RGB gives 3. Rows may
    // be padded, so the stride is passed along: 5 RGB pixels fill 15 bytes, but the next row may
    // start at 16. The rows belong to image, which must live until they are stored.
    if (Status s = StoreInterleaved(rows, static_cast<std::size_t>(stride), width, height,
                                    alpha ? 4 : 3, false, picture);
        !s)
        return s;
    SetExifOrientation(picture.metadata.exif, 1);
    return Status::Ok();
}

}  // namespace

}  // namespace dorvane::imaging::codecs
