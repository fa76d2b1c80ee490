#include "driver/output_format.h"

namespace dorvane::driver {

namespace {
struct FormatRow {
    const char* extension;
    imaging::FileType type;
};
constexpr FormatRow kFormats[] = {
    {".jpg", imaging::FileType::Jpeg}, {".bmp", imaging::FileType::Bmp},
    {".png", imaging::FileType::Png},  {".tif", imaging::FileType::Tiff},
    {".gif", imaging::FileType::Gif},  {".pcx", imaging::FileType::Pcx},
    {".tga", imaging::FileType::Tga},  {".wmf", imaging::FileType::Wmf},
};
const FormatRow& Row(int32_t outputFormat) {
    if (outputFormat < 0 || outputFormat >= static_cast<int32_t>(std::size(kFormats)))
        return kFormats[0];
    return kFormats[outputFormat];
}
}  // namespace

std::string OutputExtension(int32_t outputFormat) { return Row(outputFormat).extension; }
imaging::FileType OutputFileType(int32_t outputFormat) { return Row(outputFormat).type; }

// Palette reduction and dithering arrive with the output formats; until then
// every picture keeps its colours.
bool ApplyColorDepth(imaging::Picture&, const settings::Settings&) { return true; }

bool ApplyOutputFormat(imaging::Picture& picture, const settings::Settings& s) {
    if (!ApplyColorDepth(picture, s)) return false;
    switch (OutputFileType(s.OutputFormat)) {
        case imaging::FileType::Tiff:
            if (s.TIFFComp >= 0 && s.TIFFComp <= 5) picture.params.tiffCompression = s.TIFFComp;
            if (s.TIFFComp == 6) picture.params.tiffCompression = 8;
            break;
        case imaging::FileType::Png: picture.params.pngLevel = s.PNGComp; break;
        case imaging::FileType::Jpeg: picture.params.jpegQuality = s.JPEGQuality; break;
        default: break;
    }
    return true;
}

}  // namespace dorvane::driver
