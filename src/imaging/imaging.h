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
    Heif,
    Avif,
    Webp,
    Jxl,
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
    // The same for the WebP, AVIF and JPEG XL encoders (same bytes too).
    int encoderThreads = 1;
    int webpQuality = 80;       // 1..100; with webpLossless the effort
    bool webpLossless = false;  // exact pixels
    int avifQuality = 60;       // 1..100
    int avifSpeed = 6;          // 0 (slowest, smallest) .. 10
    int jxlQuality = 90;        // 1..100, 100 lossless
    int jxlEffort = 7;          // 1..9
    // JPEG: the scans of libjpeg's simple progression instead of one.
    bool jpegProgressive = false;
    void Reset() { *this = EncoderParams{}; }
};

class ColorTransforms;  // photo.h

// What a reader is told besides the bytes.
struct ReadOptions {
    // The largest reduction per side the caller can use: 1 is the full size.
    // A reader with a reduced decode (FormatInfo::kReducedDecode) takes the
    // largest of its own steps (1/2, 1/4, 1/8) that is not above it; the
    // others decode in full whatever it says.
    int reduction = 1;
    // A picture whose header declares more pixels is refused before any of
    // them is decoded. Readers refuse more than kMaxPixels on their own.
    uint64_t maxPixels = kMaxPixels;
    // Whether the reader works out the source's own encoder settings where
    // that costs time of its own (the JPEG quality, from its quantisation
    // tables): only an output that keeps them needs them. Without it they
    // keep their defaults.
    bool sourceSettings = true;
    // The caller reads the file's bytes no more once this decode ends: a
    // reader may give back the memory of the parts it has decoded as it goes
    // (the TIFF reader does, for strips that share no byte with any other
    // part of the file), so that the file and the picture are not held
    // whole together.
    bool releaseFile = false;
};

// What a file's header tells without decoding a pixel: enough to budget its
// memory and to choose a reduced decode.
struct PictureHeader {
    uint32_t width = 0;  // as a full decode delivers the bitmap
    uint32_t height = 0;
    // The EXIF orientation tag the metadata will carry (1..8), where the
    // header step reads it (those of the types with a reduced decode do, for
    // the choice of the reduction); 0 when none.
    int orientation = 0;
};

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

class PendingFile;
struct StreamSetup;
struct StreamResult;

// A source file read whole and recognised, between the two steps of a load:
// its header is asked first, and the caller decides from the answer how it
// is to be decoded (at what reduction).
class SourceFile {
  public:
    FileType type() const { return type_; }
    const std::string& path() const { return path_; }

  private:
    friend Status OpenSource(const std::string&, SourceFile&);
    friend std::optional<PictureHeader> ReadHeader(const SourceFile&);
    friend Status Decode(const SourceFile&, const ReadOptions&, Picture&);
    friend StreamResult StreamJpegToTemp(const SourceFile&, Picture&, const StreamSetup&,
                                         PendingFile&);
    std::unique_ptr<uint8_t[]> data_;
    std::size_t size_ = 0;
    FileType type_ = FileType::Unknown;
    std::string path_;
};

// Reads a file and recognises its type by content, by extension where the
// content tells nothing. Fails for a type that cannot be decoded.
Status OpenSource(const std::string& path, SourceFile& source);
// The header step of the source's type; nothing when the header does not read.
std::optional<PictureHeader> ReadHeader(const SourceFile& source);
// Resets the encoder parameters and the metadata, then decodes and takes what
// the source tells. On failure `picture` is left empty.
Status Decode(const SourceFile& source, const ReadOptions& options, Picture& picture);
// Both steps in one.
Status Load(const std::string& path, Picture& picture, const ReadOptions& options = {});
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
    friend StreamResult StreamJpegToTemp(const SourceFile&, Picture&, const StreamSetup&,
                                         PendingFile&);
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
// A JPEG source written as a JPEG of its full size without its whole
// picture: rows go from the decoder to the encoder as they come, so that
// only the file, the encoder's coefficients and a few bands of rows are
// held. With two threads or more the decoder runs on a thread of its own,
// a band of rows ahead of the encoder. The bytes are those EncodeToTemp
// writes for the decoded picture with the same metadata and settings,
// whatever the number of threads.
struct StreamSetup {
    ReadOptions options;  // its reduction is not used: the size is the full one
    int threads = 1;
    // Called once the header is read, with the metadata and settings the
    // decode gives in `picture` (its bitmap empty): sets what the output is
    // written with, or declines (false), leaving the picture to the usual
    // decode.
    std::function<bool(Picture&)> prepare;
    std::string path;  // as for EncodeToTemp: the extension selects JPEG
    // Where the temporary file goes when it is not beside `path` (a folder
    // that does not exist yet); empty: beside `path`.
    std::string tempBeside;
};
struct StreamResult {
    enum class Step { Declined, Read, Write, Done };
    Step step = Step::Declined;
    Status status;  // the failure's, for Read and Write
    int width = 0;
    int height = 0;
};
StreamResult StreamJpegToTemp(const SourceFile& source, Picture& picture, const StreamSetup& setup,
                              PendingFile& pending);

// Syncs the encoded files to the disk together, with one call per file system
// rather than a wait per file, so that their Commits only rename. When that
// fails each Commit syncs and checks its own file.
void SyncTogether(const std::vector<PendingFile*>& files);

// For a batch's worker thread: libraries that start threads of their own for
// one picture (LibRaw through OpenMP, whose idle threads spin) use only the
// calling thread from now on, so that N workers keep to N cores.
void UseOneLibraryThread();

// The header step on a file, read a few bytes at a time: for every type with
// a reader but camera raws (whose header step needs the whole file). Nothing
// for those or a header that cannot be read.
std::optional<PictureHeader> Probe(const std::string& path);

// What a type's row of the codec table says about it.
struct FormatInfo {
    // What the type keeps: a picture written in it and read back keeps it;
    // for a type without a writer, its reader reads it.
    enum Capability : uint32_t {
        kExif = 1u << 0,
        kIcc = 1u << 1,
        kXmp = 1u << 2,
        kAlpha = 1u << 3,
        kPalette = 1u << 4,
        // The reader decodes at 1/2 (and more) of the size, for ReadOptions::reduction.
        kReducedDecode = 1u << 5,
    };
    FileType type = FileType::Unknown;
    std::string_view name;        // "JPEG Bitmap"
    std::string_view extensions;  // "JPG;JPEG;JPE;JIF"
    bool readable = false;
    bool writable = false;
    uint32_t capabilities = 0;
    // The value of the OutputFormat setting that writes this type, with the
    // extension outputs get and the name a settings editor shows; -1 when
    // no value does.
    int32_t outputFormat = -1;
    std::string_view outputExtension;  // ".jpg"
    std::string_view outputLabel;      // "JPEG"
    // The key of the one setting that configures this output ("JPEGQuality");
    // empty when none does.
    std::string_view outputSetting;
    // The media type, for the types every web browser shows as they are (a
    // preview sends those unconverted); empty for the rest.
    std::string_view mediaType;
    bool Has(uint32_t capability) const { return (capabilities & capability) != 0; }
};
// Every row, in the table's order.
const std::vector<FormatInfo>& Formats();
const FormatInfo* FindFormat(FileType type);
// The row an OutputFormat value names; null for a value no row answers to.
const FormatInfo* FindOutputFormat(int32_t outputFormat);

}  // namespace dorvane::imaging
