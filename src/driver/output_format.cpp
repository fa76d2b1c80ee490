/*
 * Turns the OutputFormat number and the per-format settings into changes to the picture in memory
 * and to its save parameters; nothing is encoded here. Both lookups go through Row, so an unknown
 * number behaves as JPEG in every step. ApplyOutputFormat runs ApplyColorDepth first, which takes
 * a plan from ChooseDepth and converts the bitmap, and then copies the encoder settings of that
 * one type into picture.params.
 */
#include "driver/output_format.h"

#include "imaging/quantize.h"

namespace dorvane::driver {

namespace {
// The codec table's row for a value; any value no row answers to is JPEG.
const imaging::FormatInfo& Row(int32_t outputFormat) {
    const imaging::FormatInfo* row = imaging::FindOutputFormat(outputFormat);
    // The fallback is dereferenced unchecked, so the codec table must keep a row for 0.
    return row ? *row : *imaging::FindOutputFormat(0);
}
}  // namespace

std::string OutputExtension(int32_t outputFormat) {
    return std::string(Row(outputFormat).outputExtension);
}
imaging::FileType OutputFileType(int32_t outputFormat) { return Row(outputFormat).type; }

namespace {
// None leaves bitmap and parameters as they came, while Full forces 24-bit colour.
enum class Depth { None, BlackWhite, Reduce, Full };

// colors is read only for Reduce; bits and samples reach picture.params for every change except
// None.
struct DepthChoice {
    Depth change = Depth::None;
    int colors = 0;
    int bits = 8, samples = 3;
};

// What one format's colour setting asks for; Depth::None for every value the
// format does not list.
DepthChoice ChooseDepth(imaging::FileType type, const settings::Settings& s) {
    switch (type) {
        case imaging::FileType::Bmp:
            switch (s.BmpColor) {
                case 1:
                    return {Depth::BlackWhite, 2, 1, 1};
                case 2:
                    return {Depth::Reduce, 16, 4, 1};
                case 3:
                    return {Depth::Reduce, 256, 8, 1};
                case 4:
                    return {Depth::Full, 0, 8, 3};
                default:
                    return {};
            }
        case imaging::FileType::Gif:
            if (s.GIFColor == 1) return {Depth::BlackWhite, 2, 1, 1};
            // The setting is the bit depth itself: 4 gives 1 << 4 = 16 colours at 4 bits, 8 gives
            // 256 at 8. 1 is taken above because it has its own converter.
            if (s.GIFColor >= 2 && s.GIFColor <= 8)
                return {Depth::Reduce, 1 << s.GIFColor, s.GIFColor, 1};
            return {};
        case imaging::FileType::Pcx:
        case imaging::FileType::Tga: {
            const int32_t setting = type == imaging::FileType::Pcx ? s.PCXColor : s.TGAColor;
            if (setting == 1) return {Depth::Reduce, 256, 8, 1};
            if (setting == 2) return {Depth::Full, 0, 8, 3};
            return {};
        }
        default:
            return {};
    }
}
}  // namespace

bool ApplyColorDepth(imaging::Picture& picture, const settings::Settings& s) {
    const DepthChoice choice = ChooseDepth(OutputFileType(s.OutputFormat), s);
    imaging::Bitmap& bitmap = picture.bitmap;
    switch (choice.change) {
        case Depth::None:
            return true;
        case Depth::BlackWhite:
            if (!imaging::ConvertToBlackWhite(bitmap)) return false;
            break;
        case Depth::Reduce:
            if (!imaging::ReduceColors(bitmap, choice.colors)) return false;
            break;
        case Depth::Full:
            // A palette picture (a grey JPEG, a palette PNG) is written as the
            // 24-bit colour the setting asks for too; its colours stay the same.
            if (bitmap.format() != imaging::PixelFormat::Bgr24 && !imaging::ConvertToBgr24(bitmap))
                return false;
            break;
    }
    // Reached only after a conversion succeeded or was not needed, so a failed one leaves the old
    // depth in the parameters.
    picture.params.bitsPerSample = choice.bits;
    picture.params.samplesPerPixel = choice.samples;
    return true;
}

// The pipeline skips this call when the output type equals the loaded one and KeepQuality is set;
// the parameters then stay as loaded.
bool ApplyOutputFormat(imaging::Picture& picture, const settings::Settings& s) {
    if (!ApplyColorDepth(picture, s)) return false;
    switch (OutputFileType(s.OutputFormat)) {
        case imaging::FileType::Tiff:
            // 0 to 5 pass through unchanged and 6 becomes 8; any other value keeps the compression
            // the picture already carries.
            if (s.TIFFComp >= 0 && s.TIFFComp <= 5) picture.params.tiffCompression = s.TIFFComp;
            if (s.TIFFComp == 6) picture.params.tiffCompression = 8;
            break;
        case imaging::FileType::Png:
            picture.params.pngLevel = s.PNGComp;
            break;
        case imaging::FileType::Jpeg:
            picture.params.jpegQuality = s.JPEGQuality;
            picture.params.jpegProgressive = s.JPEGProgressive;
            break;
        case imaging::FileType::Webp:
            picture.params.webpQuality = s.WebPQuality;
            picture.params.webpLossless = s.WebPLossless;
            break;
        case imaging::FileType::Avif:
            picture.params.avifQuality = s.AVIFQuality;
            picture.params.avifSpeed = s.AVIFSpeed;
            break;
        case imaging::FileType::Jxl:
            picture.params.jxlQuality = s.JXLQuality;
            picture.params.jxlEffort = s.JXLEffort;
            break;
        // BMP, GIF, PCX and TGA end here, their only setting being the depth applied above.
        default:
            break;
    }
    return true;
}

}  // namespace dorvane::driver
