// Picture sizes from file headers, so that a batch can tell how much memory a
// picture will take before it decodes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/jpeg_api.h"
#include "imaging/imaging.h"

namespace dorvane::imaging {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct ProbeErrorManager {
    jpeg_error_mgr pub;  // first: libjpeg hands back a pointer to it
    std::jmp_buf jump;
};

void ProbeErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ProbeErrorManager*>(cinfo->err)->jump, 1);
}
void ProbeEmitMessage(j_common_ptr, int) {}

// jpeg_read_header reads from the stream only up to the first scan, so this
// costs a few kilobytes of I/O. Nothing with a destructor lives in this frame.
bool JpegHeaderSize(std::FILE* file, PictureSize& size) {
    jpeg_decompress_struct cinfo;
    ProbeErrorManager err;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = ProbeErrorExit;
    err.pub.emit_message = ProbeEmitMessage;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    const bool ok = jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK;
    size.width = cinfo.image_width;
    size.height = cinfo.image_height;
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

// IHDR is the first chunk of every PNG file, at a fixed place.
bool PngHeaderSize(const uint8_t* d, std::size_t n, PictureSize& size) {
    if (n < 24 || std::memcmp(d + 12, "IHDR", 4) != 0) return false;
    size.width = Be32(d + 16);
    size.height = Be32(d + 20);
    return true;
}

bool BmpHeaderSize(const uint8_t* d, std::size_t n, PictureSize& size) {
    if (n < 26) return false;
    const uint32_t headerSize = Le32(d + 14);
    if (headerSize == 12) {
        size.width = Le16(d + 18);
        size.height = Le16(d + 20);
        return true;
    }
    if (headerSize < 16) return false;
    const auto width = static_cast<int32_t>(Le32(d + 18));
    const auto height = static_cast<int32_t>(Le32(d + 22));
    if (width <= 0 || height == 0 || height == INT32_MIN) return false;
    size.width = static_cast<uint32_t>(width);
    size.height = static_cast<uint32_t>(height < 0 ? -height : height);
    return true;
}

}  // namespace

std::optional<PictureSize> Probe(const std::string& path) {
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
    uint8_t head[32];
    const std::size_t n = std::fread(head, 1, sizeof head, file.get());
    PictureSize size;
    bool known = false;
    // The loader recognises by content; the sniffers are the same.
    if (codecs::SniffJpeg(head, n)) {
        std::rewind(file.get());
        known = JpegHeaderSize(file.get(), size);
    } else if (codecs::SniffPng(head, n)) {
        known = PngHeaderSize(head, n, size);
    } else if (codecs::SniffBmp(head, n)) {
        known = BmpHeaderSize(head, n, size);
    }
    if (!known || size.width == 0 || size.height == 0) return std::nullopt;
    return size;
}

}  // namespace dorvane::imaging
