// The image service: file types, loading with recognition, saving by
// extension, metadata and encoder parameters. The one header the rest of the
// program includes for pictures (with bitmap.h and canvas.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/bitmap.h"

namespace dorvane::platform {
class TempFile;  // platform/files.h
}

namespace dorvane::imaging {

// Picture types of the readable table, plus the write-only ones.
enum class FileType {
    Unknown,
    Tiff,
    Gif,
    Jpeg,
    Pcx,
    Bmp,
    Ico,
    Cur,
    Png,
    Wmf,
    Emf,
    Tga,
    Pnm,
    Wbmp,
    Jp2,
    J2k,
    Dcx,
    Raw,
    Psd,
    Iev,
    Lyr,
    All,
    Ps,
    Pdf,
};

// The service's own name of a type ("JPEG Bitmap", ...).
std::string_view TypeName(FileType type);
// The readable type an extension selects (with or without its dot, any
// letter case); Unknown when it names none.
FileType ReadableTypeForExtension(std::string_view ext);
inline bool IsReadableExtension(std::string_view ext) {
    return ReadableTypeForExtension(ext) != FileType::Unknown;
}

// Metadata read with a picture and written again to outputs that carry it.
struct Metadata {
    std::vector<uint8_t> exif;  // TIFF-structured EXIF block, without "Exif\0\0"
    std::vector<uint8_t> icc;   // ICC profile
    std::string xmp;            // XMP packet
    // Photoshop image resource block as JPEG APP13 carries it after "Photoshop 3.0\0"
    // (all 8BIM resources, IPTC-NAA records in resource 0x0404), kept whole so
    // that it can be written back unchanged (TIFF: the Photoshop tag 34377).
    std::vector<uint8_t> iptc;
    std::vector<std::string> comments;                       // JPEG COM, GIF comments
    std::vector<std::pair<std::string, std::string>> texts;  // PNG tEXt/iTXt/zTXt, TIFF tags
    void Clear() { *this = Metadata{}; }
    bool empty() const {
        return exif.empty() && icc.empty() && xmp.empty() && iptc.empty() && comments.empty() &&
               texts.empty();
    }
};

// Encoder parameters: reset on every load, then taken from the source.
struct EncoderParams {
    int jpegQuality = 80;     // IJG scale 1..100
    int pngLevel = 6;         // zlib level 0..9
    int tiffCompression = 0;  // choice code 0..5 or 8 (PackBits)
    int bitsPerSample = 8;    // 1..8
    int samplesPerPixel = 3;  // 1 or 3
    // Threads a PNG writer may deflate one large picture on; the file is the
    // same whatever the number. For a batch that leaves cores idle.
    int pngThreads = 1;
    void Reset() { *this = EncoderParams{}; }
};

class ColorTransforms;  // photo.h

// Asked by a reader that can decode at a reduced size (JPEG, camera raw,
// JPEG 2000), once it knows the picture's full size as it will deliver it
// and has read the metadata before the pixels: the largest reduction per
// side, 1, 2, 4 or 8, that the caller can use.
using ReductionHint = std::function<int(int width, int height, const Metadata& metadata)>;

// Everything one picture carries through the pipeline.
struct Picture {
    Bitmap bitmap;
    Metadata metadata;
    EncoderParams params;
    FileType loadedType = FileType::Unknown;
    // The run's colour transforms, for readers that convert through a profile
    // (CMYK JPEG). Set by the caller and kept by Clear(); null: such readers
    // make the transform they need for this one picture.
    ColorTransforms* colorTransforms = nullptr;
    // Set by the caller and kept by Clear(); null: always the full size.
    const ReductionHint* reductionHint = nullptr;
    // Set by the caller and kept by Clear(): whether the reader works out the
    // source's own encoder settings where that costs time of its own (the
    // JPEG quality, from the quantisation tables); without it they keep
    // their defaults.
    bool wantsSourceQuality = true;
    // After a reduced decode: one bitmap pixel spans `reduction` full pixels
    // per side, and the full picture (in the bitmap's orientation) is
    // fullWidth x fullHeight. A reduction of 1 is a full decode.
    int reduction = 1;
    int32_t fullWidth = 0;
    int32_t fullHeight = 0;
    void Clear() {
        bitmap.Clear();
        reduction = 1;
        fullWidth = fullHeight = 0;
        metadata.Clear();
        params.Reset();
        loadedType = FileType::Unknown;
    }
};

// Lower layers report a status and a message; the pipeline turns a failure
// into the picture's result text and keeps the message as its reason (shown
// by DorvaneCmd -v and the editor's preview). Never dropped unread.
struct [[nodiscard]] Status {
    bool ok = true;
    std::string message;
    static Status Ok() { return {}; }
    static Status Fail(std::string msg) { return {false, std::move(msg)}; }
    explicit operator bool() const { return ok; }
};

// Loads a file: recognises its type by content, by extension where the
// content tells nothing; resets the encoder parameters and the metadata, then
// takes what the source tells. On failure `picture` is left empty.
Status Load(const std::string& path, Picture& picture);
// Recognises the type of a byte buffer (by content only); Unknown if none.
FileType SniffType(const uint8_t* data, std::size_t size);

// Saves in the type the path's extension selects, with the encoder parameters
// as they stand. Writes a temporary file in the destination folder and renames
// it over the target only when complete: a failed save leaves no partial
// file and keeps an old file of that name.
Status Save(const Picture& picture, const std::string& path);

// Name and version of each image library the program runs with (asked at run
// time where the library can tell), one pair per library, for --version.
std::vector<std::pair<std::string, std::string>> LibraryVersions();

// Save in two steps, for a batch that encodes on worker threads and gives
// outputs their names in list order: EncodeToTemp writes a complete temporary
// file beside `path` (whose extension selects the writer and whose folder
// receives the file); Commit syncs it to the disk and renames it over the
// final target. A PendingFile that is never committed removes its temporary
// file.
class PendingFile {
  public:
    PendingFile();
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    bool empty() const;
    const std::string& path() const;
    // Removes the temporary file now.
    void Discard();

  private:
    friend Status EncodeToTemp(const Picture&, const std::string&, PendingFile&);
    friend Status Commit(PendingFile&, const std::string&, bool);
    friend void SyncTogether(const std::vector<PendingFile*>&);
    std::unique_ptr<platform::TempFile> file_;
};

Status EncodeToTemp(const Picture& picture, const std::string& path, PendingFile& pending);
// The target may be in another folder than the temporary file; across file
// systems the bytes are copied into a new temporary file beside the target
// first, so the final step is always one rename. On failure the target is
// untouched and the temporary file is removed.
// With `holdReplaced` the file the target named before is let go (and its
// space freed) only when `pending` is destroyed or discarded.
Status Commit(PendingFile& pending, const std::string& target, bool holdReplaced = false);
// Syncs the encoded files to the disk together, with one call per file system
// rather than a wait per file, so that their Commits only rename. When that
// fails each Commit syncs and checks its own file.
void SyncTogether(const std::vector<PendingFile*>& files);

// For a batch's worker thread: libraries that start threads of their own for
// one picture (LibRaw through OpenMP, whose idle threads spin) use only the
// calling thread from now on, so that N workers keep to N cores.
void UseOneLibraryThread();

// Width and height from a file's header, without decoding it, for every type
// with a reader but camera raws. Nothing for those or a header that cannot be read.
struct PictureSize {
    uint32_t width = 0;
    uint32_t height = 0;
};
std::optional<PictureSize> Probe(const std::string& path);

}  // namespace dorvane::imaging
