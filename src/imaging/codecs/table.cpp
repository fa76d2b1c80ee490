// The codec table: every picture type the service knows, with the magic
// bytes that recognise it and the codec functions that decode and encode it.
// A type without a reader is still recognised, so that its load fails with a
// clean status instead of being mistaken for something else. Giving a type a
// reader or a writer is a change of its one line here.
#include "imaging/codecs/table.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/codecs/bytes.h"
#include "imaging/codecs/modern.h"

namespace dorvane::imaging::codecs {

namespace {

bool StartsWith(const uint8_t* data, std::size_t size, std::size_t at, const char* magic,
                std::size_t n) {
    return size >= at + n && std::memcmp(data + at, magic, n) == 0;
}

using bytes::Le16;
using bytes::Le32;

bool SniffTiff(const uint8_t* d, std::size_t n) {
    // Classic TIFF and BigTIFF in either byte order.
    return StartsWith(d, n, 0, "II*\0", 4) || StartsWith(d, n, 0, "MM\0*", 4) ||
           StartsWith(d, n, 0, "II+\0", 4) || StartsWith(d, n, 0, "MM\0+", 4);
}

bool SniffGif(const uint8_t* d, std::size_t n) {
    return StartsWith(d, n, 0, "GIF87a", 6) || StartsWith(d, n, 0, "GIF89a", 6);
}

bool SniffPcx(const uint8_t* d, std::size_t n) {
    // One byte of magic is little, so the version, the encoding and the bit
    // depth of the 128-byte header must all be plausible too.
    if (n < 128 || d[0] != 0x0A) return false;
    const uint8_t version = d[1], encoding = d[2], bits = d[3];
    const bool versionOk =
        version == 0 || version == 2 || version == 3 || version == 4 || version == 5;
    const bool bitsOk = bits == 1 || bits == 2 || bits == 4 || bits == 8;
    return versionOk && encoding <= 1 && bitsOk;
}

// Icons and cursors share a directory; only the type word tells them apart.
bool SniffIconDirectory(const uint8_t* d, std::size_t n, uint16_t kind) {
    if (n < 6 + 16 || Le16(d) != 0 || Le16(d + 2) != kind) return false;
    return Le16(d + 4) != 0;
}
bool SniffIco(const uint8_t* d, std::size_t n) { return SniffIconDirectory(d, n, 1); }
bool SniffCur(const uint8_t* d, std::size_t n) { return SniffIconDirectory(d, n, 2); }

bool SniffWmf(const uint8_t* d, std::size_t n) {
    if (StartsWith(d, n, 0, "\xD7\xCD\xC6\x9A", 4)) return true;  // placeable header
    // A bare metafile header: in-memory or disk type, nine words long.
    if (n < 18) return false;
    const uint16_t type = Le16(d), headerWords = Le16(d + 2), version = Le16(d + 4);
    return (type == 1 || type == 2) && headerWords == 9 && (version == 0x0100 || version == 0x0300);
}

bool SniffEmf(const uint8_t* d, std::size_t n) {
    // EMR_HEADER record first, with the " EMF" signature inside it.
    return n >= 44 && Le32(d) == 1 && StartsWith(d, n, 40, " EMF", 4);
}

bool SniffPnm(const uint8_t* d, std::size_t n) {
    if (n < 3 || d[0] != 'P' || d[1] < '1' || d[1] > '6') return false;
    const uint8_t c = d[2];
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#';
}

bool SniffJp2(const uint8_t* d, std::size_t n) {
    return StartsWith(d, n, 0, "\0\0\0\x0CjP  \r\n\x87\n", 12);
}

bool SniffJ2k(const uint8_t* d, std::size_t n) {
    return StartsWith(d, n, 0, "\xFF\x4F\xFF\x51", 4);
}

bool SniffDcx(const uint8_t* d, std::size_t n) { return n >= 8 && Le32(d) == 0x3ADE68B1u; }

bool SniffPsd(const uint8_t* d, std::size_t n) {
    if (!StartsWith(d, n, 0, "8BPS", 4) || n < 26) return false;
    const unsigned version = static_cast<unsigned>(d[4] << 8 | d[5]);
    return version == 1 || version == 2;
}

// Camera raws with a signature of their own. Raws built on TIFF (CR2, NEF,
// PEF, DCR, SRF, SR2, ...) sniff as TIFF; the loader then lets their
// extension make them Raw.
bool SniffRaw(const uint8_t* d, std::size_t n) {
    return StartsWith(d, n, 6, "HEAPCCDR", 8) ||                                // Canon CRW
           StartsWith(d, n, 0, "IIRO", 4) || StartsWith(d, n, 0, "IIRS", 4) ||  // Olympus ORF
           StartsWith(d, n, 0, "MMOR", 4) ||                                    // ORF, big-endian
           StartsWith(d, n, 0, "FUJIFILM", 8) ||                                // Fuji RAF
           StartsWith(d, n, 0, "\0MRM", 4) ||                                   // Minolta MRW
           StartsWith(d, n, 0, "FOVb", 4);                                      // Sigma X3F
}

// Targa has no magic at all: a header whose every field is plausible is the
// most one can ask, so this runs only after every other sniffer declined.
bool SniffTga(const uint8_t* d, std::size_t n) {
    if (n < 18) return false;
    const uint8_t mapType = d[1], imageType = d[2], depth = d[16];
    if (mapType > 1) return false;
    const bool typeOk = imageType == 1 || imageType == 2 || imageType == 3 || imageType == 9 ||
                        imageType == 10 || imageType == 11;
    if (!typeOk) return false;
    const bool mapped = imageType == 1 || imageType == 9;
    if (mapped != (mapType == 1)) return false;
    if (mapped) {
        const uint8_t entryBits = d[7];
        if (Le16(d + 5) == 0 ||
            !(entryBits == 15 || entryBits == 16 || entryBits == 24 || entryBits == 32))
            return false;
    }
    if (Le16(d + 12) == 0 || Le16(d + 14) == 0) return false;
    return depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
}

constexpr int kWeak = kWeakSniffPriority;

constexpr uint32_t kExif = FormatInfo::kExif, kIcc = FormatInfo::kIcc, kXmp = FormatInfo::kXmp,
                   kAlpha = FormatInfo::kAlpha, kPalette = FormatInfo::kPalette,
                   kReduced = FormatInfo::kReducedDecode;

// Priorities: signatures of several bytes first; raws before TIFF because
// their signatures are more specific; weak sniffers last. The capabilities
// are what tests/imaging/test_format_table.cpp holds each writable row to.
// Rows leave out the fields a format does not have: their defaults are meant.
// fuzz/CMakeLists.txt reads the rows with a reader from here (".type = "
// before ".read = " within a row), to build one fuzz target for each.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// clang-format off
constexpr CodecEntry kTable[] = {
    {.type = FileType::Tiff, .name = "TIFF Bitmap", .extensions = "TIF;TIFF;FAX;G3N;G3F;XIF",
     .sniff = SniffTiff, .header = TiffHeader, .read = ReadTiffWithOptions, .write = WriteTiff,
     .priority = 20, .capabilities = kIcc | kXmp | kAlpha | kPalette,
     .output = {3, ".tif", "TIFF", "TIFFComp"}},
    {.type = FileType::Gif, .name = "CompuServe Bitmap", .extensions = "GIF",
     .sniff = SniffGif, .header = GifHeader, .read = ReadGif, .write = WriteGif,
     .priority = 10, .capabilities = kAlpha | kPalette, .output = {4, ".gif", "GIF", "GIFColor"}},
    {.type = FileType::Jpeg, .name = "JPEG Bitmap", .extensions = "JPG;JPEG;JPE;JIF",
     .sniff = SniffJpeg, .header = JpegHeader, .read = ReadJpeg, .write = WriteJpeg,
     .priority = 10, .capabilities = kExif | kIcc | kXmp | kReduced,
     .output = {0, ".jpg", "JPEG", "JPEGQuality"}, .mediaType = "image/jpeg"},
    {.type = FileType::Pcx, .name = "PaintBrush", .extensions = "PCX",
     .sniff = SniffPcx, .header = PcxHeader, .read = ReadPcx, .write = WritePcx,
     .priority = 40, .capabilities = kPalette, .output = {5, ".pcx", "PCX", "PCXColor"}},
    {.type = FileType::Bmp, .name = "Windows Bitmap", .extensions = "BMP;DIB;RLE",
     .sniff = SniffBmp, .header = BmpHeader, .read = ReadBmp, .write = WriteBmp,
     .priority = 10, .capabilities = kPalette, .output = {1, ".bmp", "BMP", "BmpColor"}},
    {.type = FileType::Ico, .name = "Windows Icon", .extensions = "ICO",
     .sniff = SniffIco, .header = IconHeader, .read = ReadIco,
     .priority = 30, .capabilities = kAlpha | kPalette},
    {.type = FileType::Cur, .name = "Windows Cursor", .extensions = "CUR",
     .sniff = SniffCur, .header = IconHeader, .read = ReadCur,
     .priority = 30, .capabilities = kAlpha | kPalette},
    {.type = FileType::Png, .name = "Portable Network Graphics", .extensions = "PNG",
     .sniff = SniffPng, .header = PngHeader, .read = ReadPng, .write = WritePng,
     .priority = 10, .capabilities = kExif | kIcc | kXmp | kAlpha | kPalette,
     .output = {2, ".png", "PNG", "PNGComp"}, .mediaType = "image/png"},
    {.type = FileType::Wmf, .name = "Windows Metafile", .extensions = "WMF",
     .sniff = SniffWmf, .header = WmfHeader, .read = ReadWmf, .write = WriteWmf,
     .priority = 30, .output = {7, ".wmf", "WMF"}},
    {.type = FileType::Emf, .name = "Enhanced Windows Metafile", .extensions = "EMF",
     .sniff = SniffEmf, .header = EmfHeader, .read = ReadEmf, .priority = 30},
    {.type = FileType::Tga, .name = "Targa Bitmap", .extensions = "TGA;TARGA;VDA;ICB;VST;PIX",
     .sniff = SniffTga, .header = TgaHeader, .read = ReadTga, .write = WriteTga,
     .priority = kWeak, .capabilities = kAlpha | kPalette, .output = {6, ".tga", "TGA", "TGAColor"}},
    {.type = FileType::Pnm, .name = "Portable Pixmap, GrayMap, BitMap",
     .extensions = "PXM;PPM;PGM;PBM",
     .sniff = SniffPnm, .header = PnmHeader, .read = ReadPnm, .priority = 30},
    {.type = FileType::Wbmp, .name = "Wireless Bitmap", .extensions = "WBMP",
     .header = WbmpHeader, .read = ReadWbmp},
    {.type = FileType::Jp2, .name = "JPEG2000", .extensions = "JP2",
     .sniff = SniffJp2, .header = Jp2Header, .read = ReadJpeg2000,
     .priority = 10, .capabilities = kIcc | kAlpha | kReduced},
    {.type = FileType::J2k, .name = "JPEG2000 Code Stream", .extensions = "J2K;JPC;J2C",
     .sniff = SniffJ2k, .header = J2kHeader, .read = ReadJpeg2000,
     .priority = 10, .capabilities = kAlpha | kReduced},
    {.type = FileType::Dcx, .name = "Multipage PCX", .extensions = "DCX",
     .sniff = SniffDcx, .header = DcxHeader, .read = ReadDcx,
     .priority = 10, .capabilities = kAlpha | kPalette},
    {.type = FileType::Raw, .name = "Camera RAW",
     .extensions = "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2",
     .sniff = SniffRaw, .header = RawHeader, .read = ReadRaw,
     .priority = 15, .capabilities = kReduced},
    {.type = FileType::Psd, .name = "Photoshop PSD", .extensions = "PSD",
     .sniff = SniffPsd, .header = PsdHeader, .read = ReadPsd,
     .priority = 10, .capabilities = kIcc | kAlpha | kPalette},
    {.type = FileType::Heif, .name = "HEIF Image", .extensions = "HEIC;HEIF;HIF",
     .sniff = SniffHeif, .header = HeifHeaderStep, .read = ReadHeif,
     .priority = 10, .capabilities = kExif | kIcc | kXmp | kAlpha},
    {.type = FileType::Avif, .name = "AV1 Image File", .extensions = "AVIF",
     .sniff = SniffAvif, .header = AvifHeaderStep, .read = ReadAvif, .write = WriteAvif,
     .priority = 10, .capabilities = kExif | kIcc | kXmp | kAlpha,
     .output = {9, ".avif", "AVIF", "AVIFQuality"}, .mediaType = "image/avif"},
    {.type = FileType::Webp, .name = "WebP Image", .extensions = "WEBP",
     .sniff = SniffWebp, .header = WebpHeaderStep, .read = ReadWebp, .write = WriteWebp,
     .priority = 10, .capabilities = kExif | kIcc | kXmp | kAlpha | kReduced,
     .output = {8, ".webp", "WebP", "WebPQuality"}, .mediaType = "image/webp"},
    {.type = FileType::Jxl, .name = "JPEG XL Image", .extensions = "JXL",
     .sniff = SniffJxl, .header = JxlHeaderStep, .read = ReadJxl, .write = WriteJxl,
     .priority = 10, .capabilities = kExif | kXmp | kAlpha,
     .output = {10, ".jxl", "JPEG XL", "JXLQuality"}},
    {.type = FileType::Iev, .name = "Vectorial objects", .extensions = "IEV"},
    {.type = FileType::Lyr, .name = "Layers", .extensions = "LYR"},
    {.type = FileType::All, .name = "Layers and objects", .extensions = "ALL"},
    // Known for writing only: never readable, whatever their extension says.
    {.type = FileType::Ps, .name = "PostScript Level 2", .extensions = "PS;EPS"},
    {.type = FileType::Pdf, .name = "Adobe PDF", .extensions = "PDF"},
};
// clang-format on
#pragma GCC diagnostic pop

bool IsWriteOnly(FileType type) { return type == FileType::Ps || type == FileType::Pdf; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

const CodecEntry* CodecTable(std::size_t& count) {
    count = std::size(kTable);
    return kTable;
}

const CodecEntry* FindCodec(FileType type) {
    for (const CodecEntry& e : kTable)
        if (e.type == type) return &e;
    return nullptr;
}

bool HasExtension(const CodecEntry& entry, std::string_view ext) {
    if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    if (ext.empty()) return false;
    std::string_view list = entry.extensions;
    while (!list.empty()) {
        const std::size_t cut = list.find(';');
        const std::string_view one = list.substr(0, cut);
        if (one.size() == ext.size()) {
            bool same = true;
            for (std::size_t i = 0; i < one.size() && same; ++i) same = Upper(ext[i]) == one[i];
            if (same) return true;
        }
        if (cut == std::string_view::npos) break;
        list.remove_prefix(cut + 1);
    }
    return false;
}

const CodecEntry* FindCodecForExtension(std::string_view ext) {
    for (const CodecEntry& e : kTable)
        if (HasExtension(e, ext)) return &e;
    return nullptr;
}

std::size_t ByteSource::ReadAt(uint64_t offset, uint8_t* buffer, std::size_t n) const {
    // libheif may ask for nothing, into no buffer.
    if (offset >= size_ || n == 0 || !buffer) return 0;
    n = static_cast<std::size_t>(std::min<uint64_t>(n, size_ - offset));
    if (memory_) {
        std::memcpy(buffer, memory_ + offset, n);
        return n;
    }
    return read_ ? read_(context_, offset, buffer, n) : 0;
}

bool HeaderFromMemory(HeaderFn header, const uint8_t* data, std::size_t size, PictureHeader& out) {
    out = PictureHeader{};
    if (!header || !data || size == 0) return false;
    return header(ByteSource(data, size), out) && out.width > 0 && out.height > 0;
}

}  // namespace dorvane::imaging::codecs

namespace dorvane::imaging {

std::string_view TypeName(FileType type) {
    const codecs::CodecEntry* e = codecs::FindCodec(type);
    return e ? e->name : std::string_view{};
}

FileType ReadableTypeForExtension(std::string_view ext) {
    const codecs::CodecEntry* e = codecs::FindCodecForExtension(ext);
    if (!e || codecs::IsWriteOnly(e->type)) return FileType::Unknown;
    return e->type;
}

}  // namespace dorvane::imaging

namespace dorvane::imaging {

const std::vector<FormatInfo>& Formats() {
    static const std::vector<FormatInfo> formats = [] {
        std::vector<FormatInfo> rows;
        for (const codecs::CodecEntry& e : codecs::kTable) {
            FormatInfo f;
            f.type = e.type;
            f.name = e.name;
            f.extensions = e.extensions;
            f.readable = static_cast<bool>(e.read);
            f.writable = e.write != nullptr;
            f.capabilities = e.capabilities;
            f.outputFormat = e.output.value;
            f.outputExtension = e.output.extension;
            f.outputLabel = e.output.label;
            f.outputSetting = e.output.setting;
            f.mediaType = e.mediaType;
            rows.push_back(f);
        }
        return rows;
    }();
    return formats;
}

const FormatInfo* FindFormat(FileType type) {
    for (const FormatInfo& f : Formats())
        if (f.type == type) return &f;
    return nullptr;
}

const FormatInfo* FindOutputFormat(int32_t outputFormat) {
    if (outputFormat < 0) return nullptr;
    for (const FormatInfo& f : Formats())
        if (f.outputFormat == outputFormat) return &f;
    return nullptr;
}

}  // namespace dorvane::imaging
