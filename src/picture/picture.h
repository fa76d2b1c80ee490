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

namespace dorvane::effects {
class FontCache;
}

namespace dorvane::picture {

// What one picture carries while it is processed.
struct PictureContext {
    imaging::Picture picture;     // working picture, metadata, encoder parameters
    std::string currentFileName;  // source name without folder (watermark placeholders)
    effects::Random random;       // seeded anew at every watermark placement
    // Faces loaded for the run, not owned; null: the text watermark loads
    // its own for this picture.
    effects::FontCache* fontCache = nullptr;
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

// Top-left corner of a watermark block in picture coordinates; it may lie
// outside the picture (drawing clips).
struct WatermarkPos {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const WatermarkPos&) const = default;
};

// Places a w x h block on a picture by the position code (1..9 fixed places,
// anything else random). Reseeds `random` from the high-resolution counter
// first, at every call, fixed places included.
WatermarkPos GetWatermarkPos(int32_t pictureWidth, int32_t pictureHeight, int32_t w, int32_t h,
                             int32_t posit, effects::Random& random);
// The same placement with the generator as it stands (no reseeding).
WatermarkPos PlaceWatermark(int32_t pictureWidth, int32_t pictureHeight, int32_t w, int32_t h,
                            int32_t posit, effects::Random& random);

bool ResizePicture(imaging::Bitmap& picture, int32_t width, int32_t height, int32_t type,
                   int32_t filter, uint32_t fillColor, const settings::Settings& s);
bool CutPicture(imaging::Bitmap& picture, int32_t width, int32_t height, int32_t align,
                int32_t valign);
bool AddTextWatermark(PictureContext& context, const settings::Settings& s);
bool AddImageWatermark(PictureContext& context, const WatermarkImage& watermark,
                       const settings::Settings& s);

}  // namespace dorvane::picture
