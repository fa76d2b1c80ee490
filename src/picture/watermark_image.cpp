#include "picture/picture.h"
#include "platform/platform.h"

namespace dorvane::picture {

void PrepareImageWatermark(const settings::Settings& s, std::optional<WatermarkImage>& watermark,
                           std::ostream& out) {
    if (!s.WatermarkChecked || s.WmType != 1) return;
    if (!platform::FileExists(s.WmImage)) {
        out << "Image watermark file: " << s.WmImage << " does not exist!\n";
        return;
    }
    imaging::Picture loaded;
    WatermarkImage prepared;
    if (!imaging::Load(s.WmImage, loaded) || !imaging::ConvertToBgr24(loaded.bitmap) ||
        (!loaded.bitmap.hasAlpha() && !loaded.bitmap.AllocateAlpha(255))) {
        // A file that exists but cannot be decoded: the run goes on without
        // an image watermark rather than failing every picture.
        out << "Image watermark file: " << s.WmImage << " cannot be read!\n";
        return;
    }
    prepared.image = std::move(loaded.bitmap);
    prepared.masterAlpha = static_cast<int>(static_cast<int64_t>(s.WmTrans) * 255 / 100);
    watermark = std::move(prepared);
}

// Blending the watermark image arrives with the image watermark itself;
// until then the step leaves the picture as it is.
bool AddImageWatermark(PictureContext&, const WatermarkImage&, const settings::Settings&) {
    return true;
}

}  // namespace dorvane::picture
