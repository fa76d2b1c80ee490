// Picture sizes from file headers, so that a batch can tell how much memory a
// picture will take before it decodes it: the header step of the type the
// loader would decode the file as, reading the file a few bytes at a time.
#include <cstdio>
#include <string_view>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/table.h"
#include "imaging/imaging.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace dorvane::imaging {

namespace {

// Bytes of the file at an offset; fewer at its end.
std::size_t ReadAt(void* context, uint64_t offset, uint8_t* buf, std::size_t n) {
    auto* f = static_cast<std::FILE*>(context);
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0)
        return 0;
    return std::fread(buf, 1, n, f);
}

}  // namespace

std::optional<PictureHeader> Probe(const std::string& path) {
    // A regular file only: a FIFO or a device put in the source folder must
    // not hold the run at open or read.
    uint64_t fileSize = 0;
    const platform::FilePtr file = platform::OpenRegularFile(path, &fileSize);
    if (!file) return std::nullopt;
    // Enough for every fixed header and for a PNM header with a comment or two.
    uint8_t head[1024];
    const std::size_t n = std::fread(head, 1, sizeof head, file.get());
    const codecs::CodecEntry* codec =
        codecs::FindCodec(codecs::Recognise(head, n, platform::ExtensionOf(path)));
    if (!codec || !codec->header) return std::nullopt;
    const codecs::ByteSource source(ReadAt, file.get(), fileSize, head, n);
    PictureHeader header;
    if (!codec->header(source, header) || header.width == 0 || header.height == 0)
        return std::nullopt;
    return header;
}

}  // namespace dorvane::imaging
