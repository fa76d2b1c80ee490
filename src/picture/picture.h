// Picture operations on the working picture: resize, cut, the watermarks and
// their placement. Each takes the few values it needs as a small options
// record (the pipeline fills them from the settings), works in place and
// returns a Status whose message says which check refused; it never lets an
// error escape.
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
// or unreadable file on `out` (and for an unreadable one leaving the reader's
// reason in `reason` when given). Any other combination leaves `watermark` as
// it is.
void PrepareImageWatermark(const settings::Settings& s, std::optional<WatermarkImage>& watermark,
                           std::ostream& out, std::string* reason = nullptr);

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

// The sizes a resize works with: the resample target (a side below 1 keeps
// the picture's own length) and the requested box after the fit's swap.
struct ResizePlan {
    int64_t newWidth = 0;
    int64_t newHeight = 0;
    int32_t boxWidth = 0;
    int32_t boxHeight = 0;
};
// Type 0 exact, 1 by height, 2 by width, 3 (and -4..-1) fit into the box,
// swapped to the picture's orientation when `swap`; other types keep the size.
ResizePlan PlanResize(int32_t srcWidth, int32_t srcHeight, int32_t width, int32_t height,
                      int32_t type, bool swap);

// What a resize needs of the settings: the box (RsWidth x RsHeight), the
// type (RsType), the filter, the swap of the box to the picture's
// orientation (Swap) and the fill (FillColorChecked, FillColor).
struct ResizeOptions {
    int32_t width = 0;
    int32_t height = 0;
    int32_t type = 0;
    int32_t filter = 0;
    bool swap = false;
    bool fill = false;
    uint32_t fillColor = 0;  // 24-bit, no alpha
};
ResizeOptions ResizeOptionsOf(const settings::Settings& s);

// Resamples the picture to the planned size with the filter the options
// name, then, with `fill` and a result smaller than the box, centres it on a
// box of `fillColor`. Fails, with the picture untouched, for a side below 2
// or a size that cannot be had.
//
// A picture decoded at a reduced size (imaging::Picture's reduction) is
// resized as its full size would be: the plan is made from `full`, and the
// smaller bitmap is resampled straight to the planned size.
struct DecodedSize {
    int32_t fullWidth = 0;  // 0: the bitmap is the full picture
    int32_t fullHeight = 0;
    int reduction = 1;
};
imaging::Status ResizePicture(imaging::Bitmap& picture, const ResizeOptions& options,
                              const DecodedSize& full = {});
// The reduction (1, 2, 4 or 8) a reader may decode a width x height picture
// at for these settings: only before a resize with a smooth filter (not
// None, Nearest or the projections), and only while the resample left after
// it still shrinks each side by 2 or more. `turned`: the picture will be
// turned a quarter before the resize.
int ResizeReduction(const settings::Settings& s, int32_t width, int32_t height, bool turned);
// Whether these settings let any picture be decoded reduced: when not,
// ResizeReduction is 1 whatever the size, and no header need be asked.
bool MayDecodeReduced(const settings::Settings& s);
// A cut: the new canvas (RsWidth x RsHeight) and the alignment per
// direction (RsAlign, RsValign: 0 left/top, 1 centre, 2 right/bottom).
struct CutOptions {
    int32_t width = 0;
    int32_t height = 0;
    int32_t align = 0;
    int32_t valign = 0;
};
CutOptions CutOptionsOf(const settings::Settings& s);
// Gives the picture a width x height canvas without scaling: cut or extended
// per direction by the alignment, new area black and opaque. Fails, with the
// picture untouched, for a side below 2 or a size that cannot be had.
imaging::Status CutPicture(imaging::Bitmap& picture, const CutOptions& options);

// The text watermark: the text (WmText, placeholders not yet replaced), the
// canvas font it is drawn in, and its placement (WmPosit), angle (WmAngle)
// and opacity (WmTrans).
struct TextWatermarkOptions {
    std::u16string text;
    std::string fontName;
    uint32_t fontColor = 0;
    int32_t fontSize = 0;
    int32_t fontCharSet = 0;
    int32_t fontStyle = 0;
    int32_t fontPitch = 0;
    int32_t position = 0;
    int32_t angle = 0;
    int32_t opacity = 0;
};
TextWatermarkOptions TextWatermarkOptionsOf(const settings::Settings& s);
imaging::Status AddTextWatermark(PictureContext& context, const TextWatermarkOptions& options);
// Makes every pixel of a watermark image (24-bit with alpha) whose colour is
// the low 24 bits of `argb` (0xAARRGGBB) fully transparent; exact match only.
void MakeColorTransparent(imaging::Bitmap& image, uint32_t argb);
// Where the image watermark goes (WmPosit).
struct ImageWatermarkOptions {
    int32_t position = 0;
};
// Blends the watermark at its place with each pixel's alpha times the master
// alpha, clipped at the picture's edges. The picture is 24-bit without alpha
// afterwards, also when nothing was drawn.
imaging::Status AddImageWatermark(PictureContext& context, const WatermarkImage& watermark,
                                  const ImageWatermarkOptions& options);

}  // namespace dorvane::picture
