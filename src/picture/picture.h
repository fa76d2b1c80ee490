// Picture operations on the working picture: resize, cut, the watermarks and
// their placement. Each works in place and returns whether it was done; it
// never lets an error escape.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "effects/random.h"
#include "imaging/bitmap.h"
#include "imaging/imaging.h"
#include "settings/settings.h"

namespace dorvane::picture {

// What one picture carries while it is processed.
struct PictureContext {
    imaging::Picture picture;     // working picture, metadata, encoder parameters
    std::string currentFileName;  // source name without folder (watermark placeholders)
    effects::Random random;       // seeded anew at every watermark placement
};

// The run's one watermark image: 24-bit colour with an alpha plane, and the
// opacity applied on top of each pixel's own alpha.
struct WatermarkImage {
    imaging::Bitmap image;
    int masterAlpha = 255;
};

// Runs after a settings load: prepares `watermark` when a watermark image is
// asked for (WatermarkChecked and WmType 1), printing the line for a missing
// or unreadable file. Any other combination leaves `watermark` as it is.
void PrepareImageWatermark(const settings::Settings& s, std::optional<WatermarkImage>& watermark,
                           std::ostream& out);

bool ResizePicture(imaging::Bitmap& picture, int32_t width, int32_t height, int32_t type,
                   int32_t filter, uint32_t fillColor, const settings::Settings& s);
bool CutPicture(imaging::Bitmap& picture, int32_t width, int32_t height, int32_t align,
                int32_t valign);
bool AddTextWatermark(PictureContext& context, const settings::Settings& s);
bool AddImageWatermark(PictureContext& context, const WatermarkImage& watermark,
                       const settings::Settings& s);

}  // namespace dorvane::picture
