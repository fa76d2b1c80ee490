// Picture sizes from file headers, so that a batch can tell how much memory a
// picture will take before it decodes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/jpeg_api.h"
#include "imaging/codecs/table.h"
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
uint64_t Be64(const uint8_t* p) { return uint64_t{Be32(p)} << 32 | Be32(p + 4); }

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

// A bitmap file, or (.dib) its info header alone.
bool BmpHeaderSize(const uint8_t* d, std::size_t n, PictureSize& size) {
    const std::size_t at = n >= 2 && d[0] == 'B' && d[1] == 'M' ? 14 : 0;
    if (n < at + 12) return false;
    const uint32_t headerSize = Le32(d + at);
    if (headerSize == 12) {
        size.width = Le16(d + at + 4);
        size.height = Le16(d + at + 6);
        return true;
    }
    if (headerSize < 16 || n < at + 12) return false;
    const auto width = static_cast<int32_t>(Le32(d + at + 4));
    const auto height = static_cast<int32_t>(Le32(d + at + 8));
    if (width <= 0 || height == 0 || height == INT32_MIN) return false;
    size.width = static_cast<uint32_t>(width);
    size.height = static_cast<uint32_t>(height < 0 ? -height : height);
    return true;
}

// Bytes of the file at an offset; fewer at its end.
std::size_t ReadAt(std::FILE* f, uint64_t offset, uint8_t* buf, std::size_t n) {
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0)
        return 0;
    return std::fread(buf, 1, n, f);
}

// The picture is the logical screen, grown where the first frame reaches past
// it, as the reader makes it: so the blocks before the first image
// descriptor are skipped to find that frame.
bool GifHeaderSize(std::FILE* f, const uint8_t* d, std::size_t n, PictureSize& size) {
    if (n < 13) return false;
    const uint32_t screenW = Le16(d + 6), screenH = Le16(d + 8);
    uint64_t at = 13;
    if (d[10] & 0x80) at += 3u << ((d[10] & 7) + 1);
    uint8_t b[10];
    for (;;) {
        if (ReadAt(f, at, b, 1) != 1) return false;
        if (b[0] == 0x2C) {
            if (ReadAt(f, at + 1, b, 8) != 8) return false;
            const uint32_t left = Le16(b), top = Le16(b + 2), w = Le16(b + 4), h = Le16(b + 6);
            if (w == 0 || h == 0) return false;
            size.width = std::max(screenW, left + w);
            size.height = std::max(screenH, top + h);
            return true;
        }
        if (b[0] != 0x21) return false;  // the trailer or damage: no frame
        at += 2;                         // introducer and label
        for (;;) {                       // data sub-blocks up to the empty one
            if (ReadAt(f, at, b, 1) != 1) return false;
            at += 1 + b[0];
            if (b[0] == 0) break;
        }
    }
}

bool PcxHeaderSize(const uint8_t* d, std::size_t n, PictureSize& size) {
    if (n < 12) return false;
    const uint32_t xmin = Le16(d + 4), ymin = Le16(d + 6), xmax = Le16(d + 8), ymax = Le16(d + 10);
    if (xmax < xmin || ymax < ymin) return false;
    size.width = xmax - xmin + 1;
    size.height = ymax - ymin + 1;
    return true;
}

// The first page, whose header the offset table points to.
bool DcxHeaderSize(std::FILE* f, const uint8_t* d, std::size_t n, PictureSize& size) {
    if (n < 8) return false;
    uint8_t page[12];
    return ReadAt(f, Le32(d + 4), page, sizeof page) == sizeof page && page[0] == 0x0A &&
           PcxHeaderSize(page, sizeof page, size);
}

bool TgaHeaderSize(const uint8_t* d, std::size_t n, PictureSize& size) {
    if (n < 18) return false;
    size.width = Le16(d + 12);
    size.height = Le16(d + 14);
    return true;
}

// "P1".."P6", then width and height as decimal numbers among blanks and
// comments; a header longer than the bytes at hand tells nothing.
bool PnmHeaderSize(const uint8_t* d, std::size_t n, PictureSize& size) {
    std::size_t at = 2;
    uint32_t values[2] = {};
    for (uint32_t& v : values) {
        for (;;) {
            if (at >= n) return false;
            if (d[at] == '#') {
                while (at < n && d[at] != '\n' && d[at] != '\r') ++at;
            } else if (d[at] == ' ' || d[at] == '\t' || d[at] == '\n' || d[at] == '\r' ||
                       d[at] == '\v' || d[at] == '\f') {
                ++at;
            } else {
                break;
            }
        }
        if (d[at] < '0' || d[at] > '9') return false;
        uint64_t x = 0;
        while (at < n && d[at] >= '0' && d[at] <= '9') {
            x = x * 10 + (d[at++] - '0');
            if (x > UINT32_MAX) return false;
        }
        if (at >= n) return false;  // the number may go on past the bytes read
        v = static_cast<uint32_t>(x);
    }
    size.width = values[0];
    size.height = values[1];
    return true;
}

bool PsdHeaderSize(const uint8_t* d, std::size_t n, PictureSize& size) {
    if (n < 26) return false;
    size.height = Be32(d + 14);
    size.width = Be32(d + 18);
    return true;
}

// SIZ follows SOC: the reference grid's size less the image offset.
bool J2kHeaderSize(const uint8_t* d, std::size_t n, PictureSize& size) {
    if (n < 24 || d[2] != 0xFF || d[3] != 0x51) return false;
    const uint32_t xsiz = Be32(d + 8), ysiz = Be32(d + 12), xo = Be32(d + 16), yo = Be32(d + 20);
    if (xsiz <= xo || ysiz <= yo) return false;
    size.width = xsiz - xo;
    size.height = ysiz - yo;
    return true;
}

// The image header box inside the JP2 header box; top-level boxes before it
// are skipped by their lengths, each of which must end inside its parent (the
// file for top-level boxes), so that every step moves forward.
bool Jp2HeaderSize(std::FILE* f, uint64_t fileSize, PictureSize& size) {
    uint8_t b[16];
    // The box at `at` inside [at, end): its whole length and header length;
    // a length of 0 runs to the end.
    auto box = [&](uint64_t at, uint64_t end, uint64_t& length, uint64_t& header) {
        if (end - at < 8 || ReadAt(f, at, b, 16) < 8) return false;
        length = Be32(b);
        header = 8;
        if (length == 1) {
            if (end - at < 16) return false;
            length = Be64(b + 8);
            header = 16;
        } else if (length == 0) {
            length = end - at;
        }
        return length >= header && length <= end - at;
    };
    uint64_t length = 0, header = 0;
    for (uint64_t at = 0; at < fileSize; at += length) {
        if (!box(at, fileSize, length, header)) return false;
        if (std::memcmp(b + 4, "jp2h", 4) != 0) continue;
        const uint64_t end = at + length;
        for (uint64_t in = at + header; in < end; in += length) {
            if (!box(in, end, length, header)) return false;
            if (std::memcmp(b + 4, "ihdr", 4) == 0) {
                if (length < header + 8 || ReadAt(f, in + header, b, 8) != 8) return false;
                size.height = Be32(b);
                size.width = Be32(b + 4);
                return true;
            }
        }
        return false;
    }
    return false;
}

// The entry the reader picks: the largest, then the deepest, each measured
// by its own header (PNG or bitmap), as directory fields are often 0.
bool IconHeaderSize(std::FILE* f, const uint8_t* d, std::size_t n, PictureSize& size) {
    if (n < 6) return false;
    const unsigned count = Le16(d + 4);
    uint64_t bestArea = 0;
    unsigned bestDepth = 0;
    bool found = false;
    for (unsigned i = 0; i < count; ++i) {
        uint8_t e[16], h[33];
        if (ReadAt(f, 6 + 16ull * i, e, 16) != 16) return false;
        // As the reader measures it: within the entry's own bytes.
        const uint32_t bytes = Le32(e + 8);
        const std::size_t got = std::min<std::size_t>(ReadAt(f, Le32(e + 12), h, sizeof h), bytes);
        uint32_t w = 0, hh = 0;
        unsigned depth = 0;
        if (got >= 33 && std::memcmp(h, "\x89PNG\r\n\x1A\n", 8) == 0) {
            w = Be32(h + 16);
            hh = Be32(h + 20);
            const unsigned type = h[25];
            depth = h[24] * (type == 2 ? 3u : type == 4 ? 2u : type == 6 ? 4u : 1u);
        } else if (got >= 16 && bytes >= 40 && Le32(h) >= 40) {
            const auto sw = static_cast<int32_t>(Le32(h + 4)),
                       sh = static_cast<int32_t>(Le32(h + 8));
            if (sw <= 0 || sh <= 0) continue;
            w = static_cast<uint32_t>(sw);
            hh = static_cast<uint32_t>(sh) / 2;  // colour rows and mask rows
            depth = Le16(h + 14);
        } else {
            continue;
        }
        const uint64_t area = uint64_t{w} * hh;
        if (!found || area > bestArea || (area == bestArea && depth > bestDepth)) {
            found = true;
            bestArea = area;
            bestDepth = depth;
            size = {w, hh};
        }
    }
    return found;
}

bool WbmpHeaderSize(const uint8_t* d, std::size_t n, PictureSize& size) {
    std::size_t at = 0;
    return codecs::ReadWbmpHeader(d, n, at, size.width, size.height) == nullptr;
}

uint64_t FileSize(std::FILE* f) {
    struct stat st {};
    return ::fstat(::fileno(f), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string_view ExtensionOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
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
    // Enough for every fixed header and for a PNM header with a comment or two.
    uint8_t head[1024];
    const std::size_t n = std::fread(head, 1, sizeof head, file.get());
    PictureSize size;
    bool known = false;
    // The type the loader would decode the file as.
    switch (codecs::Recognise(head, n, ExtensionOf(path))) {
        case FileType::Jpeg:
            std::rewind(file.get());
            known = JpegHeaderSize(file.get(), size);
            break;
        case FileType::Png:
            known = PngHeaderSize(head, n, size);
            break;
        case FileType::Bmp:
            known = BmpHeaderSize(head, n, size);
            break;
        case FileType::Tiff:
            // Raw fax pages have no header to ask.
            known = n >= 4 && (head[0] == 'I' || head[0] == 'M') &&
                    codecs::ProbeTiff(path.c_str(), size.width, size.height);
            break;
        case FileType::Gif:
            known = GifHeaderSize(file.get(), head, n, size);
            break;
        case FileType::Pcx:
            known = PcxHeaderSize(head, n, size);
            break;
        case FileType::Dcx:
            known = DcxHeaderSize(file.get(), head, n, size);
            break;
        case FileType::Tga:
            known = TgaHeaderSize(head, n, size);
            break;
        case FileType::Pnm:
            known = PnmHeaderSize(head, n, size);
            break;
        case FileType::Psd:
            known = PsdHeaderSize(head, n, size);
            break;
        case FileType::J2k:
            known = J2kHeaderSize(head, n, size);
            break;
        case FileType::Jp2:
            known = Jp2HeaderSize(file.get(), FileSize(file.get()), size);
            break;
        case FileType::Ico:
        case FileType::Cur:
            known = IconHeaderSize(file.get(), head, n, size);
            break;
        case FileType::Wbmp:
            known = WbmpHeaderSize(head, n, size);
            break;
        case FileType::Wmf:
            known = codecs::ReadWmfHeader(head, n, size.width, size.height) == nullptr;
            break;
        case FileType::Emf:
            known = codecs::ReadEmfHeader(head, n, size.width, size.height) == nullptr;
            break;
        default:
            break;  // camera raws and the rest: unknown
    }
    if (!known || size.width == 0 || size.height == 0) return std::nullopt;
    return size;
}

}  // namespace dorvane::imaging
