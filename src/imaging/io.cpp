// Loading with recognition and saving by extension, over the codec table.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "imaging/codecs/table.h"
#include "imaging/imaging.h"
#include "imaging/memory_share.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace dorvane::imaging {

namespace {

using codecs::CodecEntry;

// A source file larger than this is refused before reading it. It leaves
// room for an uncompressed 32-bit picture at the pixel limit.
constexpr uint64_t kMaxFileBytes = kMaxPixels * 4 + (64u << 20);

// The default `error` is evaluated at each call, so the call has to follow the failed operation
// directly, with nothing between them that could overwrite `errno`. ReadWholeFile passes the code
// saved in its result instead.
std::string ErrnoText(const char* what, const std::string& path, int error = errno) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

Status ReadWholeFile(const std::string& path, platform::FileBytes& out) {
    // The file is part of the picture's share of a batch's memory: asked for
    // at the size it has now, and not read when it has grown since.
    uint64_t maxBytes = kMaxFileBytes;
    // A share of 0 means no share is set or nothing is granted yet; the read is then bounded by
    // kMaxFileBytes alone.
    if (ShareOfThisPicture() > 0) {
        const uint64_t size = platform::FileSize(path);
        if (!NeedForFile(size)) return Status::Fail("no room in the memory budget for " + path);
        maxBytes = std::min(maxBytes, size);
    }
    const platform::ReadResult read = platform::ReadWholeFile(path, maxBytes, out);
    switch (read.status) {
        case platform::ReadStatus::Ok:
            break;
        case platform::ReadStatus::CannotOpen:
            return Status::Fail(ErrnoText("cannot open", path, read.error));
        case platform::ReadStatus::CannotStat:
            return Status::Fail(ErrnoText("cannot stat", path, read.error));
        case platform::ReadStatus::NotRegular:
            return Status::Fail("not a regular file: " + path);
        case platform::ReadStatus::TooLarge:
            return Status::Fail("file too large: " + path);
        case platform::ReadStatus::NoMemory:
            return Status::Fail("out of memory reading " + path);
        case platform::ReadStatus::CannotRead:
            return Status::Fail(ErrnoText("cannot read", path, read.error));
    }
    // Refused here because Recognise, unlike SniffType, hands its bytes to the sniffers without
    // checking for an empty buffer.
    if (out.size == 0) return Status::Fail("empty file: " + path);
    return Status::Ok();
}

// The table's sniffers ordered by priority (stable, so table order breaks ties).
struct SniffOrder {
    // At most 64 entries that have a sniffer take part, picked in table order before the sort;
    // unused slots stay null and lie beyond `count`.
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

// One pass over the sniffers of one class, weak or strong; the first match wins, so a lower
// priority number beats a higher one.
FileType Sniff(const uint8_t* data, std::size_t size, bool weak) {
    const SniffOrder order;
    for (std::size_t i = 0; i < order.count; ++i) {
        const CodecEntry& e = *order.entries[i];
        // An entry exactly at kWeakSniffPriority counts as weak: the strong pass skips it and the
        // weak pass tries it.
        if ((e.priority >= codecs::kWeakSniffPriority) != weak) continue;
        if (e.sniff(data, size)) return e.type;
    }
    return FileType::Unknown;
}

// Bits and samples a picture of this format is written with by default, for
// readers that leave them to us.
void DefaultLayout(const Bitmap& bitmap, EncoderParams& params) {
    // A default-constructed EncoderParams is the mark of "left to us": when either value differs
    // from it, both are kept as the reader set them. Pal8 changes the samples alone, and formats
    // other than Bw1 and Pal8 keep both defaults.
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

}  // namespace

namespace codecs {

// A strong signature outranks the extension, and the extension outranks a weak signature. So a
// misnamed file with a strong signature is decoded by its content, while a weak match counts only
// when the extension names no readable type. Probe passes at most the first 1024 bytes and
// OpenSource the whole file; both get the same type as long as the sniffers need no more than
// that.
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
    // With no name to go by, a Tiff match stays Tiff here, even for a camera raw that Recognise
    // would report as Raw.
    const FileType type = Sniff(data, size, false);
    return type != FileType::Unknown ? type : Sniff(data, size, true);
}

Status OpenSource(const std::string& path, SourceFile& source) {
    source = SourceFile{};
    // NeedForFile grants everything outside a DecodeScope, so this must be in place before the
    // read for the share to bind. What it counted ends with it; Decode counts the file again in
    // its own scope.
    const DecodeScope decoding;
    platform::FileBytes bytes;
    if (Status s = ReadWholeFile(path, bytes); !s) return s;
    const FileType type =
        codecs::Recognise(bytes.data.get(), bytes.size, platform::ExtensionOf(path));
    if (type == FileType::Unknown) return Status::Fail("unrecognised picture type: " + path);
    const CodecEntry* codec = codecs::FindCodec(type);
    if (!codec || !codec->read)
        return Status::Fail("cannot decode " + std::string(TypeName(type)) + ": " + path);
    // Filled in after the last check, so a failed open leaves `source` in its reset state.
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
    // The file's bytes count against the picture's share as the decoders'
    // own allocations do; OpenSource refused a file the share cannot hold.
    const DecodeScope decoding;
    // Sets the file's part of the scope's total, to which the decoders' requests are added. With a
    // share set, a file of 1,000,000 bytes holding 1000 x 1000 pixels asks for 1,000,000 here and,
    // once its reader calls NeedForPixels, for 1,000,000 + 1,000,000 * 8 = 9,000,000 in all.
    if (!NeedForFile(source.size_))
        return Status::Fail("no room in the memory budget for " + source.path_);
    const CodecEntry* codec = codecs::FindCodec(source.type_);
    if (!codec || !codec->read || !source.data_)
        return Status::Fail("nothing to decode: " + source.path_);
    // Spares the decode when the caller's limit is tighter than the general one. An unreadable
    // header is no failure here, since the decoded size is checked below.
    if (options.maxPixels < kMaxPixels) {
        const std::optional<PictureHeader> header = ReadHeader(source);
        // Widened before multiplying: 70000 x 70000 is 4,900,000,000, which would wrap in 32 bits.
        if (header && uint64_t{header->width} * header->height > options.maxPixels)
            return Status::Fail("picture too large: " + source.path_);
    }
    Status s = codec->read(source.data_.get(), source.size_, picture, options);
    // A reader's success is not enough; it must also have left a bitmap.
    if (s && picture.bitmap.empty()) s = Status::Fail("no picture decoded: " + source.path_);
    const uint64_t pixels = static_cast<uint64_t>(picture.bitmap.width()) * picture.bitmap.height();
    // Measured on the bitmap itself, as the header may have been skipped, unreadable or different
    // from what was decoded.
    if (s && (pixels > kMaxPixels || pixels > options.maxPixels))
        s = Status::Fail("picture too large: " + source.path_);
    // Drops whatever a reader left half done, so every failure returns a cleared picture.
    if (!s) {
        picture.Clear();
        return s;
    }
    DefaultLayout(picture.bitmap, picture.params);
    picture.loadedType = source.type_;
    return Status::Ok();
}

Status Load(const std::string& path, Picture& picture, const ReadOptions& options) {
    // Decode clears too, but is not reached when the open fails.
    picture.Clear();
    SourceFile source;
    if (Status s = OpenSource(path, source); !s) return s;
    return Decode(source, options, picture);
}

PendingFile::PendingFile() = default;
PendingFile::PendingFile(PendingFile&& other) noexcept = default;
PendingFile& PendingFile::operator=(PendingFile&& other) noexcept = default;
PendingFile::~PendingFile() = default;

// Discard leaves `file_` set, so a null test alone would not do; the temporary file must be asked
// as well.
bool PendingFile::empty() const { return !file_ || file_->empty(); }

const std::string& PendingFile::path() const {
    // Static because a reference is returned, which must outlive the call.
    static const std::string none;
    return file_ ? file_->path() : none;
}

void PendingFile::Discard() {
    if (file_) file_->Discard();
}

Status EncodeToTemp(const Picture& picture, const std::string& path, PendingFile& pending) {
    // Done before any check, so a failed encode cannot leave an earlier result to be committed by
    // mistake.
    pending.Discard();
    if (picture.bitmap.empty()) return Status::Fail("nothing to save: " + path);
    const std::string_view ext = platform::ExtensionOf(path);
    const CodecEntry* codec = codecs::FindCodecForExtension(ext);
    if (!codec || !codec->write) return Status::Fail("no writer for the extension of " + path);
    auto temp = std::make_unique<platform::TempFile>();
    if (!temp->CreateUnnamed(path))
        return Status::Fail(ErrnoText("cannot create a file beside", path));
    if (Status s = codec->write(picture, temp->stream()); !s) return s;
    // Buffered output may fail as late as the close, on a full disk for instance, so `pending`
    // takes the file over only after this succeeds. On the earlier returns `temp` is destroyed
    // with its file object.
    if (!temp->Close()) return Status::Fail(ErrnoText("cannot write", path));
    pending.file_ = std::move(temp);
    return Status::Ok();
}

void SyncTogether(const std::vector<PendingFile*>& files) {
    std::vector<platform::TempFile*> temps;
    temps.reserve(files.size());
    // Null and empty entries are skipped. The collected pointers are borrowed, so the PendingFiles
    // must keep their files until the call returns.
    for (PendingFile* pending : files)
        if (pending && !pending->empty()) temps.push_back(pending->file_.get());
    if (!temps.empty()) platform::TempFile::SyncTogether(temps.data(), temps.size());
}

Status Commit(PendingFile& pending, const std::string& target, bool holdReplaced) {
    if (pending.empty()) return Status::Fail("nothing encoded for " + target);
    // A folder in the way refuses the rename, which says so.
    if (!pending.file_->ReplaceTarget(target, holdReplaced))
        return Status::Fail(errno == EISDIR ? "a folder is in the way: " + target
                                            : ErrnoText("cannot replace", target));
    return Status::Ok();
}

Status Save(const Picture& picture, const std::string& path) {
    // Checked before encoding too, so that a folder in the way costs no work.
    if (platform::FolderExists(path)) return Status::Fail("a folder is in the way: " + path);
    PendingFile pending;
    if (Status s = EncodeToTemp(picture, path, pending); !s) return s;
    // Catches a folder that appeared at `path` during the encode, after the check above.
    return Commit(pending, path);
}

}  // namespace dorvane::imaging
