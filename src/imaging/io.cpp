// Loading with recognition and saving by extension, over the codec table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>

#include "imaging/codecs/table.h"
#include "imaging/imaging.h"

namespace dorvane::imaging {

namespace {

using codecs::CodecEntry;

// A source file larger than this is refused before reading it. It leaves
// room for an uncompressed 32-bit picture at the pixel limit.
constexpr uint64_t kMaxFileBytes = kMaxPixels * 4 + (64u << 20);

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string ErrnoText(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

struct FileBytes {
    std::unique_ptr<uint8_t[]> data;
    std::size_t size = 0;
};

Status ReadWholeFile(const std::string& path, FileBytes& out) {
    // O_NONBLOCK: a FIFO put where a picture was expected fails below
    // instead of waiting for a writer at open.
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return Status::Fail(ErrnoText("cannot open", path));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return Status::Fail(ErrnoText("cannot stat", path));
    if (!S_ISREG(st.st_mode)) return Status::Fail("not a regular file: " + path);
    if (st.st_size <= 0) return Status::Fail("empty file: " + path);
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
        return Status::Fail("file too large: " + path);
    const auto size = static_cast<std::size_t>(st.st_size);
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
    if (!data) return Status::Fail("out of memory reading " + path);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(file.fd, data.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::Fail(ErrnoText("cannot read", path));
        if (n == 0) break;  // shrank while we read: decode what is there
        got += static_cast<std::size_t>(n);
    }
    if (got == 0) return Status::Fail("empty file: " + path);
    out.data = std::move(data);
    out.size = got;
    return Status::Ok();
}

// The table's sniffers ordered by priority (stable, so table order breaks ties).
struct SniffOrder {
    std::array<const CodecEntry*, 64> entries{};
    std::size_t count = 0;
    SniffOrder() {
        std::size_t n = 0;
        const CodecEntry* table = codecs::CodecTable(n);
        for (std::size_t i = 0; i < n && count < entries.size(); ++i)
            if (table[i].sniff) entries[count++] = &table[i];
        std::stable_sort(
            entries.begin(), entries.begin() + count,
            [](const CodecEntry* a, const CodecEntry* b) { return a->priority < b->priority; });
    }
};

FileType Sniff(const uint8_t* data, std::size_t size, bool weak) {
    const SniffOrder order;
    for (std::size_t i = 0; i < order.count; ++i) {
        const CodecEntry& e = *order.entries[i];
        if ((e.priority >= codecs::kWeakSniffPriority) != weak) continue;
        if (e.sniff(data, size)) return e.type;
    }
    return FileType::Unknown;
}

// The extension of the last path component, without its dot; empty if none.
// As on Windows, a name that is all extension (".bmp") has one.
std::string_view ExtensionOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return name.substr(dot + 1);
}

// Bits and samples a picture of this format is written with by default, for
// readers that leave them to us.
void DefaultLayout(const Bitmap& bitmap, EncoderParams& params) {
    const EncoderParams defaults;
    if (params.bitsPerSample != defaults.bitsPerSample ||
        params.samplesPerPixel != defaults.samplesPerPixel)
        return;
    if (bitmap.format() == PixelFormat::Bw1) {
        params.bitsPerSample = 1;
        params.samplesPerPixel = 1;
    } else if (bitmap.format() == PixelFormat::Pal8) {
        params.samplesPerPixel = 1;
    }
}

// A temporary file next to the target, removed again unless committed.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // Creates ".<name>.XXXXXX.tmp" in the target's folder. open() with
    // O_EXCL and mode 0666 rather than mkstemp, so the umask (and a default
    // ACL of the folder) applies as it does to any newly created file.
    Status Create(const std::string& target) {
        const std::size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
        static constexpr char kChars[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::random_device random;
        std::uniform_int_distribution<int> pick(0, sizeof(kChars) - 2);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = folder + "." + name + ".";
            for (int i = 0; i < 6; ++i) candidate += kChars[pick(random)];
            candidate += ".tmp";
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno == EEXIST) continue;
            if (fd < 0) return Status::Fail(ErrnoText("cannot create a file beside", target));
            file_.reset(::fdopen(fd, "wb"));
            if (!file_) {
                ::close(fd);
                ::unlink(candidate.c_str());
                return Status::Fail(ErrnoText("cannot open a stream for", target));
            }
            path_ = std::move(candidate);
            return Status::Ok();
        }
        return Status::Fail("no free temporary name beside " + target);
    }

    std::FILE* stream() const { return file_.get(); }

    // Flushes to the disk and closes; the file then belongs to the caller,
    // who gets its path.
    Status Finish(const std::string& target, std::string& path) {
        std::FILE* f = file_.get();
        if (std::ferror(f) || std::fflush(f) != 0)
            return Status::Fail(ErrnoText("cannot write", target));
        if (::fsync(::fileno(f)) != 0) return Status::Fail(ErrnoText("cannot sync", target));
        if (std::fclose(file_.release()) != 0)
            return Status::Fail(ErrnoText("cannot close", target));
        path = std::move(path_);
        path_.clear();
        return Status::Ok();
    }

  private:
    FilePtr file_;
    std::string path_;
};

// Copies a finished temporary file into a new one beside `target`, for a
// rename that cannot cross file systems.
Status CopyBeside(const std::string& from, const std::string& target, std::string& copied) {
    FilePtr in(std::fopen(from.c_str(), "rbe"));
    if (!in) return Status::Fail(ErrnoText("cannot reopen the temporary file for", target));
    TempFile temp;
    if (Status s = temp.Create(target); !s) return s;
    std::array<char, 1 << 16> buf;
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
        if (n > 0 && std::fwrite(buf.data(), 1, n, temp.stream()) != n)
            return Status::Fail(ErrnoText("cannot write", target));
        if (n < buf.size()) break;
    }
    if (std::ferror(in.get())) return Status::Fail(ErrnoText("cannot read back", target));
    return temp.Finish(target, copied);
}

}  // namespace

namespace codecs {

FileType Recognise(const uint8_t* data, std::size_t size, std::string_view ext) {
    const FileType byExtension = ReadableTypeForExtension(ext);
    FileType type = Sniff(data, size, false);
    // Most camera raws are TIFF files inside; only the name says which.
    if (type == FileType::Tiff && byExtension == FileType::Raw) return FileType::Raw;
    if (type != FileType::Unknown) return type;
    if (byExtension != FileType::Unknown) return byExtension;
    return Sniff(data, size, true);
}

}  // namespace codecs

FileType SniffType(const uint8_t* data, std::size_t size) {
    if (!data || size == 0) return FileType::Unknown;
    const FileType type = Sniff(data, size, false);
    return type != FileType::Unknown ? type : Sniff(data, size, true);
}

Status OpenSource(const std::string& path, SourceFile& source) {
    source = SourceFile{};
    FileBytes bytes;
    if (Status s = ReadWholeFile(path, bytes); !s) return s;
    const FileType type = codecs::Recognise(bytes.data.get(), bytes.size, ExtensionOf(path));
    if (type == FileType::Unknown) return Status::Fail("unrecognised picture type: " + path);
    const CodecEntry* codec = codecs::FindCodec(type);
    if (!codec || !codec->read)
        return Status::Fail("cannot decode " + std::string(TypeName(type)) + ": " + path);
    source.data_ = std::move(bytes.data);
    source.size_ = bytes.size;
    source.type_ = type;
    source.path_ = path;
    return Status::Ok();
}

std::optional<PictureHeader> ReadHeader(const SourceFile& source) {
    const CodecEntry* codec = codecs::FindCodec(source.type_);
    PictureHeader header;
    if (!codec ||
        !codecs::HeaderFromMemory(codec->header, source.data_.get(), source.size_, header))
        return std::nullopt;
    return header;
}

Status Decode(const SourceFile& source, const ReadOptions& options, Picture& picture) {
    picture.Clear();
    const CodecEntry* codec = codecs::FindCodec(source.type_);
    if (!codec || !codec->read || !source.data_)
        return Status::Fail("nothing to decode: " + source.path_);
    if (options.maxPixels < kMaxPixels) {
        const std::optional<PictureHeader> header = ReadHeader(source);
        if (header && uint64_t{header->width} * header->height > options.maxPixels)
            return Status::Fail("picture too large: " + source.path_);
    }
    Status s = codec->read(source.data_.get(), source.size_, picture, options);
    if (s && picture.bitmap.empty()) s = Status::Fail("no picture decoded: " + source.path_);
    const uint64_t pixels = static_cast<uint64_t>(picture.bitmap.width()) * picture.bitmap.height();
    if (s && (pixels > kMaxPixels || pixels > options.maxPixels))
        s = Status::Fail("picture too large: " + source.path_);
    if (!s) {
        picture.Clear();
        return s;
    }
    DefaultLayout(picture.bitmap, picture.params);
    picture.loadedType = source.type_;
    return Status::Ok();
}

Status Load(const std::string& path, Picture& picture, const ReadOptions& options) {
    picture.Clear();
    SourceFile source;
    if (Status s = OpenSource(path, source); !s) return s;
    return Decode(source, options, picture);
}

PendingFile::PendingFile(PendingFile&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        Discard();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

PendingFile::~PendingFile() { Discard(); }

void PendingFile::Discard() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    path_.clear();
}

Status EncodeToTemp(const Picture& picture, const std::string& path, PendingFile& pending) {
    pending.Discard();
    if (picture.bitmap.empty()) return Status::Fail("nothing to save: " + path);
    const std::string_view ext = ExtensionOf(path);
    const CodecEntry* codec = codecs::FindCodecForExtension(ext);
    if (!codec || !codec->write) return Status::Fail("no writer for the extension of " + path);
    TempFile temp;
    if (Status s = temp.Create(path); !s) return s;
    if (Status s = codec->write(picture, temp.stream()); !s) return s;
    return temp.Finish(path, pending.path_);
}

Status Commit(PendingFile& pending, const std::string& target) {
    if (pending.empty()) return Status::Fail("nothing encoded for " + target);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        pending.Discard();
        return Status::Fail("a folder is in the way: " + target);
    }
    if (::rename(pending.path_.c_str(), target.c_str()) == 0) {
        pending.path_.clear();
        return Status::Ok();
    }
    if (errno != EXDEV) {
        Status failed = Status::Fail(ErrnoText("cannot replace", target));
        pending.Discard();
        return failed;
    }
    PendingFile copy;
    Status s = CopyBeside(pending.path_, target, copy.path_);
    pending.Discard();
    if (!s) return s;
    if (::rename(copy.path_.c_str(), target.c_str()) != 0)
        return Status::Fail(ErrnoText("cannot replace", target));
    copy.path_.clear();
    return Status::Ok();
}

Status Save(const Picture& picture, const std::string& path) {
    // Checked before encoding too, so that a folder in the way costs no work.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return Status::Fail("a folder is in the way: " + path);
    PendingFile pending;
    if (Status s = EncodeToTemp(picture, path, pending); !s) return s;
    return Commit(pending, path);
}

}  // namespace dorvane::imaging
