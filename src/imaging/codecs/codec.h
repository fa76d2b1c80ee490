// Private to the image service: the small interface every codec implements,
// and the table that the loader and the saver walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "imaging/imaging.h"

namespace dorvane::imaging::codecs {

// Readers decode a whole file held in memory into `picture.bitmap` and fill
// `picture.metadata` and `picture.params` from what the source tells (the
// caller has reset both). On failure they return a failed status and may
// leave the picture half filled; the caller then clears it.
using SniffFn = bool (*)(const uint8_t* data, std::size_t size);
using ReadFn = Status (*)(const uint8_t* data, std::size_t size, Picture& picture);
// Writers encode the picture to an open binary stream with the encoder
// parameters as they stand; the caller owns the stream and the temporary file.
using WriteFn = Status (*)(const Picture& picture, std::FILE* out);

struct CodecEntry {
    FileType type;
    std::string_view name;        // TypeName
    std::string_view extensions;  // "JPG;JPEG;JPE;JIF"
    SniffFn sniff;                // null: recognised by extension only
    ReadFn read;                  // null: the type cannot be decoded ("Error reading")
    WriteFn write;                // null: not writable
    int priority;                 // lower sniffs first; weak sniffers (TGA) last
};

// One entry per type of the readable table plus the write-only ones.
const CodecEntry* CodecTable(std::size_t& count);
const CodecEntry* FindCodec(FileType type);

// Codec functions, one file pair per codec under codecs/.
bool SniffJpeg(const uint8_t* data, std::size_t size);
Status ReadJpeg(const uint8_t* data, std::size_t size, Picture& picture);
Status WriteJpeg(const Picture& picture, std::FILE* out);
// IJG quality (1..100) that best explains a luminance quantisation table in
// natural order; used when reading JPEG sources.
int EstimateJpegQuality(const uint16_t* lumaTable64, const uint16_t* chromaTable64OrNull);

bool SniffPng(const uint8_t* data, std::size_t size);
Status ReadPng(const uint8_t* data, std::size_t size, Picture& picture);
Status WritePng(const Picture& picture, std::FILE* out);

bool SniffBmp(const uint8_t* data, std::size_t size);
Status ReadBmp(const uint8_t* data, std::size_t size, Picture& picture);
Status WriteBmp(const Picture& picture, std::FILE* out);

// GIF: the first frame on its logical screen; writes one frame, reducing
// Bgr24 pictures to a palette first.
Status ReadGif(const uint8_t* data, std::size_t size, Picture& picture);
Status WriteGif(const Picture& picture, std::FILE* out);

// JPEG 2000: JP2 box files and bare codestreams alike, told apart by content.
Status ReadJpeg2000(const uint8_t* data, std::size_t size, Picture& picture);
// Decodes at 1/2^reduce of the full size (0: full size); a reduction past
// the file's resolution levels fails.
Status ReadJpeg2000Reduced(const uint8_t* data, std::size_t size, int reduce, Picture& picture);

// Camera raws, developed from the sensor data.
struct RawOptions {
    bool halfSize = false;  // one pixel per 2x2 sensor block: half the size, much faster
};
Status ReadRaw(const uint8_t* data, std::size_t size, Picture& picture);
Status ReadRawWith(const uint8_t* data, std::size_t size, const RawOptions& options,
                   Picture& picture);
// TIFF through libtiff; bytes without a TIFF header are read as a raw
// Group 3 fax (the FAX, G3N, G3F extensions).
Status ReadTiff(const uint8_t* data, std::size_t size, Picture& picture);
Status WriteTiff(const Picture& picture, std::FILE* out);
// Our own small formats.
Status ReadPcx(const uint8_t* data, std::size_t size, Picture& picture);
Status ReadDcx(const uint8_t* data, std::size_t size, Picture& picture);  // first page
Status WritePcx(const Picture& picture, std::FILE* out);
Status ReadTga(const uint8_t* data, std::size_t size, Picture& picture);
Status WriteTga(const Picture& picture, std::FILE* out);
Status ReadPnm(const uint8_t* data, std::size_t size, Picture& picture);
Status ReadWbmp(const uint8_t* data, std::size_t size, Picture& picture);
// The WBMP header: type 0, a zero fix-up byte, then width and height as
// multi-byte integers. Null when it reads, else why not; `pos` ends past it.
const char* ReadWbmpHeader(const uint8_t* data, std::size_t size, std::size_t& pos, uint32_t& width,
                           uint32_t& height);
Status ReadIco(const uint8_t* data, std::size_t size, Picture& picture);
Status ReadCur(const uint8_t* data, std::size_t size, Picture& picture);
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

// Width and height of a TIFF file's first directory, from the file itself,
// without decoding it.
bool ProbeTiff(const char* path, uint32_t& width, uint32_t& height);

}  // namespace dorvane::imaging::codecs
