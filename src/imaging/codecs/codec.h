// Private to the image service: the small interface every codec implements,
// and the table that the loader and the saver walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "imaging/imaging.h"

namespace dorvane::imaging::codecs {

// Where a header step reads: the whole file in memory (a load), or a file
// read at offsets as the step asks (the batch's memory budget, before any
// load). Steps for fixed headers look at head() alone.
class ByteSource {
  public:
    // Up to `n` bytes at `offset` into `buffer`; fewer at the end.
    using ReadAtFn = std::size_t (*)(void* context, uint64_t offset, uint8_t* buffer,
                                     std::size_t n);
    ByteSource(const uint8_t* data, std::size_t size)
        : memory_(data), head_(data), headSize_(size), size_(size) {}
    ByteSource(ReadAtFn read, void* context, uint64_t size, const uint8_t* head,
               std::size_t headSize)
        : read_(read), context_(context), head_(head), headSize_(headSize), size_(size) {}

    uint64_t size() const { return size_; }
    // The first bytes: all of them in memory, the first kilobyte of a file.
    const uint8_t* head() const { return head_; }
    std::size_t headSize() const { return headSize_; }
    // The whole source when it is in memory, else null.
    const uint8_t* memory() const { return memory_; }
    std::size_t ReadAt(uint64_t offset, uint8_t* buffer, std::size_t n) const;

  private:
    const uint8_t* memory_ = nullptr;
    ReadAtFn read_ = nullptr;
    void* context_ = nullptr;
    const uint8_t* head_ = nullptr;
    std::size_t headSize_ = 0;
    uint64_t size_ = 0;
};

// The header step: what the reader will decode, from the header alone,
// reading no more of the source than it must. False when it does not read;
// the reader then fails on the same bytes, or decodes without the caller
// having chosen a reduction.
using HeaderFn = bool (*)(const ByteSource& source, PictureHeader& header);
bool HeaderFromMemory(HeaderFn header, const uint8_t* data, std::size_t size, PictureHeader& out);

// Readers decode a whole file held in memory into `picture.bitmap` and fill
// `picture.metadata` and `picture.params` from what the source tells (the
// caller has reset both). On failure they return a failed status and may
// leave the picture half filled; the caller then clears it.
using SniffFn = bool (*)(const uint8_t* data, std::size_t size);
using ReadPtr = Status (*)(const uint8_t* data, std::size_t size, Picture& picture,
                           const ReadOptions& options);
// Writers encode the picture to an open binary stream with the encoder
// parameters as they stand; the caller owns the stream and the temporary file.
using WriteFn = Status (*)(const Picture& picture, std::FILE* out);

// A reader as rows, tests and tools hold it: one that takes read options, or
// one with no use for them; callable with or without.
struct ReadFn {
    using Plain = Status (*)(const uint8_t* data, std::size_t size, Picture& picture);
    constexpr ReadFn(std::nullptr_t = nullptr) {}
    constexpr ReadFn(ReadPtr f) : withOptions_(f) {}  // rows name the bare function
    constexpr ReadFn(Plain f) : plain_(f) {}
    Status operator()(const uint8_t* data, std::size_t size, Picture& picture,
                      const ReadOptions& options = {}) const {
        return withOptions_ ? withOptions_(data, size, picture, options)
                            : plain_(data, size, picture);
    }
    explicit operator bool() const { return withOptions_ || plain_; }

  private:
    ReadPtr withOptions_ = nullptr;
    Plain plain_ = nullptr;
};

// What OutputFormat value writes a type, with the output's extension, the
// choice's name in the settings editor and the setting that configures the
// output (FormatInfo::outputSetting).
struct OutputChoice {
    int32_t value = -1;  // -1: no value writes it
    std::string_view extension;
    std::string_view label;
    std::string_view setting;
};

// One row per type: everything the program knows of a format lives in its
// codec file and here. Rows are written with designated initialisers, so a
// field a format does not have is left out.
struct CodecEntry {
    FileType type = FileType::Unknown;
    std::string_view name;        // TypeName
    std::string_view extensions;  // "JPG;JPEG;JPE;JIF"
    SniffFn sniff = nullptr;      // null: recognised by extension only
    HeaderFn header = nullptr;    // null: nothing known before decoding
    ReadFn read;                  // null: the type cannot be decoded ("Error reading")
    WriteFn write = nullptr;      // null: not writable
    int priority = 0;             // lower sniffs first; weak sniffers (TGA) last
    uint32_t capabilities = 0;    // FormatInfo::Capability bits
    OutputChoice output;
    std::string_view mediaType;  // FormatInfo::mediaType
};

// One entry per type of the readable table plus the write-only ones.
const CodecEntry* CodecTable(std::size_t& count);
const CodecEntry* FindCodec(FileType type);

// Codec functions, one file pair per codec under codecs/. Readers with a use
// for the read options take them last, so that they can be called without.
bool SniffJpeg(const uint8_t* data, std::size_t size);
bool JpegHeader(const ByteSource& source, PictureHeader& header);
Status ReadJpeg(const uint8_t* data, std::size_t size, Picture& picture,
                const ReadOptions& options = {});
Status WriteJpeg(const Picture& picture, std::FILE* out);

// What a JPEG decode delivers and an encode takes, a row at a time: 24-bit
// BGR rows, or 8-bit grey ones (a grey palette's indexes).
struct JpegRowShape {
    int width = 0;
    int height = 0;
    bool grey = false;
    double dpiX = 0;
    double dpiY = 0;
};

// ReadJpeg in rows, for a caller that does not hold the whole picture.
// Start reads the header and the metadata and settings into `picture` as
// ReadJpeg does (its bitmap untouched); each ReadRow then decodes the next
// row into `row` (width x 3 or x 1 bytes). One thread at a time.
class JpegRowReader {
  public:
    JpegRowReader();
    ~JpegRowReader();
    JpegRowReader(const JpegRowReader&) = delete;
    JpegRowReader& operator=(const JpegRowReader&) = delete;
    Status Start(const uint8_t* data, std::size_t size, Picture& picture,
                 const ReadOptions& options);
    const JpegRowShape& shape() const { return shape_; }
    // Bytes libjpeg holds for the whole picture while decoding (the
    // coefficients of a progressive file); 0 for a sequential one.
    uint64_t wholeBuffer() const { return wholeBuffer_; }
    Status ReadRow(uint8_t* row);
    void Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
    JpegRowShape shape_;
    uint64_t wholeBuffer_ = 0;
};

// WriteJpeg in rows: the same bytes for the same rows, metadata and settings.
class JpegRowWriter {
  public:
    JpegRowWriter();
    ~JpegRowWriter();
    JpegRowWriter(const JpegRowWriter&) = delete;
    JpegRowWriter& operator=(const JpegRowWriter&) = delete;
    Status Start(const JpegRowShape& shape, const Metadata& metadata, const EncoderParams& params,
                 std::FILE* out);
    Status WriteRow(const uint8_t* row);
    Status Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Bytes the JPEG writer's own buffers take for a picture of this shape: its
// whole-picture coefficients, kept for the Huffman tables made for the
// picture.
uint64_t JpegEncoderBytes(const JpegRowShape& shape);
// IJG quality (1..100) that best explains a luminance quantisation table in
// natural order; used when reading JPEG sources.
int EstimateJpegQuality(const uint16_t* lumaTable64, const uint16_t* chromaTable64OrNull);

bool SniffPng(const uint8_t* data, std::size_t size);
bool PngHeader(const ByteSource& source, PictureHeader& header);
Status ReadPng(const uint8_t* data, std::size_t size, Picture& picture);
Status WritePng(const Picture& picture, std::FILE* out);

bool SniffBmp(const uint8_t* data, std::size_t size);
bool BmpHeader(const ByteSource& source, PictureHeader& header);  // and a bare DIB
Status ReadBmp(const uint8_t* data, std::size_t size, Picture& picture);
Status WriteBmp(const Picture& picture, std::FILE* out);

// GIF: the first frame on its logical screen; writes one frame, reducing
// Bgr24 pictures to a palette first.
bool GifHeader(const ByteSource& source, PictureHeader& header);
Status ReadGif(const uint8_t* data, std::size_t size, Picture& picture);
Status WriteGif(const Picture& picture, std::FILE* out);

// JPEG 2000: JP2 box files and bare codestreams alike, told apart by content.
bool Jp2Header(const ByteSource& source, PictureHeader& header);
bool J2kHeader(const ByteSource& source, PictureHeader& header);
Status ReadJpeg2000(const uint8_t* data, std::size_t size, Picture& picture,
                    const ReadOptions& options = {});
// Decodes at 1/2^reduce of the full size (0: full size); a reduction past
// the file's resolution levels fails.
Status ReadJpeg2000Reduced(const uint8_t* data, std::size_t size, int reduce, Picture& picture);

// Camera raws, developed from the sensor data. The header step needs the
// file in memory: LibRaw parses it from a buffer.
struct RawOptions {
    bool halfSize = false;  // one pixel per 2x2 sensor block: half the size, much faster
};
bool RawHeader(const ByteSource& source, PictureHeader& header);
Status ReadRaw(const uint8_t* data, std::size_t size, Picture& picture,
               const ReadOptions& options = {});
Status ReadRawWith(const uint8_t* data, std::size_t size, const RawOptions& options,
                   Picture& picture);
// TIFF through libtiff; bytes without a TIFF header are read as a raw
// Group 3 fax (the FAX, G3N, G3F extensions), which has no header to ask.
bool TiffHeader(const ByteSource& source, PictureHeader& header);
Status ReadTiff(const uint8_t* data, std::size_t size, Picture& picture);
// ReadTiff with the read options (ReadOptions::releaseFile), as the batch reads.
Status ReadTiffWithOptions(const uint8_t* data, std::size_t size, Picture& picture,
                           const ReadOptions& options);
Status WriteTiff(const Picture& picture, std::FILE* out);
// Our own small formats.
bool PcxHeader(const ByteSource& source, PictureHeader& header);
bool DcxHeader(const ByteSource& source, PictureHeader& header);
Status ReadPcx(const uint8_t* data, std::size_t size, Picture& picture);
Status ReadDcx(const uint8_t* data, std::size_t size, Picture& picture);  // first page
Status WritePcx(const Picture& picture, std::FILE* out);
bool TgaHeader(const ByteSource& source, PictureHeader& header);
Status ReadTga(const uint8_t* data, std::size_t size, Picture& picture);
Status WriteTga(const Picture& picture, std::FILE* out);
bool PnmHeader(const ByteSource& source, PictureHeader& header);
Status ReadPnm(const uint8_t* data, std::size_t size, Picture& picture);
bool WbmpHeader(const ByteSource& source, PictureHeader& header);
Status ReadWbmp(const uint8_t* data, std::size_t size, Picture& picture);
// The WBMP header: type 0, a zero fix-up byte, then width and height as
// multi-byte integers. Null when it reads, else why not; `pos` ends past it.
const char* ReadWbmpHeader(const uint8_t* data, std::size_t size, std::size_t& pos, uint32_t& width,
                           uint32_t& height);
// Icons and cursors: the entry the reader picks.
bool IconHeader(const ByteSource& source, PictureHeader& header);
Status ReadIco(const uint8_t* data, std::size_t size, Picture& picture);
Status ReadCur(const uint8_t* data, std::size_t size, Picture& picture);
bool PsdHeader(const ByteSource& source, PictureHeader& header);
Status ReadPsd(const uint8_t* data, std::size_t size, Picture& picture);  // composite only
Status WriteWmf(const Picture& picture, std::FILE* out);
// Metafiles drawn by our own record player (gdi.h). A placeable WMF is sized
// from its bounding box at 96 pixels per inch, a bare one by its window
// extent (a logical unit a pixel), an EMF by its frame at 96 pixels per inch.
Status ReadWmf(const uint8_t* data, std::size_t size, Picture& picture);
Status ReadEmf(const uint8_t* data, std::size_t size, Picture& picture);
// The picture size of a metafile from its header, without drawing: null when
// it reads, else why not.
const char* ReadWmfHeader(const uint8_t* data, std::size_t size, uint32_t& width, uint32_t& height);
const char* ReadEmfHeader(const uint8_t* data, std::size_t size, uint32_t& width, uint32_t& height);
bool WmfHeader(const ByteSource& source, PictureHeader& header);
bool EmfHeader(const ByteSource& source, PictureHeader& header);

}  // namespace dorvane::imaging::codecs
