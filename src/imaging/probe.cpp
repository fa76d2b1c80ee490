// Picture sizes from file headers, so that a batch can tell how much memory a
// picture will take before it decodes it: the header step of the type the
// loader would decode the file as, reading the file a few bytes at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/table.h"
#include "imaging/imaging.h"

namespace dorvane::imaging {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Bytes of the file at an offset; fewer at its end.
std::size_t ReadAt(void* context, uint64_t offset, uint8_t* buf, std::size_t n) {
    auto* f = static_cast<std::FILE*>(context);
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0)
        return 0;
    return std::fread(buf, 1, n, f);
}

std::string_view ExtensionOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

}  // namespace

std::optional<PictureHeader> Probe(const std::string& path) {
    // O_NONBLOCK and a regular file only: a FIFO or a device put in the
    // source folder must not hold the run at open or read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    FilePtr file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        return std::nullopt;
    }
    // Enough for every fixed header and for a PNM header with a comment or two.
    uint8_t head[1024];
    const std::size_t n = std::fread(head, 1, sizeof head, file.get());
    const codecs::CodecEntry* codec =
        codecs::FindCodec(codecs::Recognise(head, n, ExtensionOf(path)));
    if (!codec || !codec->header) return std::nullopt;
    const codecs::ByteSource source(
        ReadAt, file.get(), st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0, head, n);
    PictureHeader header;
    if (!codec->header(source, header) || header.width == 0 || header.height == 0)
        return std::nullopt;
    return header;
}

}  // namespace dorvane::imaging
