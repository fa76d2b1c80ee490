#include <algorithm>
#include <exception>
#include <string>

#include "imaging/canvas.h"
#include "picture/picture.h"
#include "platform/platform.h"

namespace dorvane::picture {

namespace {

// trunc(WmTrans x 2.55) for 0..100; an opacity outside that range blends as
// its nearer end, so no weight overshoots or wraps.
int MasterAlpha(int32_t wmTrans) { return std::clamp(wmTrans, 0, 100) * 255 / 100; }

// The colour key in the watermark's pixel format: 0x00BBGGRR (system colours
// resolved) becomes 0xFFRRGGBB.
uint32_t KeyColor(uint32_t color) {
    const uint32_t c = imaging::ColorToRgb(color);
    return 0xFF000000u | (c & 0xFFu) << 16 | (c & 0xFF00u) | (c >> 16 & 0xFFu);
}

}  // namespace

void MakeColorTransparent(imaging::Bitmap& image, uint32_t argb) {
    if (image.empty() || image.format() != imaging::PixelFormat::Bgr24 || !image.hasAlpha()) return;
    const uint8_t r = argb >> 16 & 0xFF, g = argb >> 8 & 0xFF, b = argb & 0xFF;
    for (int y = 0; y < image.height(); ++y) {
        const uint8_t* p = image.row(y);
        uint8_t* a = image.alphaRow(y);
        for (int x = 0; x < image.width(); ++x, p += 3)
            if (p[0] == b && p[1] == g && p[2] == r) a[x] = 0;
    }
}

void PrepareImageWatermark(const settings::Settings& s, std::optional<WatermarkImage>& watermark,
                           std::ostream& out, std::string* reason) {
    if (!s.WatermarkChecked || s.WmType != 1) return;
    if (!platform::FileExists(s.WmImage)) {
        out << "Image watermark file: " << s.WmImage << " does not exist!\n";
        return;
    }
    imaging::Picture loaded;
    WatermarkImage prepared;
    imaging::Status status = imaging::Load(s.WmImage, loaded);
    if (status && (!imaging::ConvertToBgr24(loaded.bitmap) ||
                   (!loaded.bitmap.hasAlpha() && !loaded.bitmap.AllocateAlpha(255))))
        status = imaging::Status::Fail("no memory for the watermark image with its alpha");
    if (!status) {
        // A file that exists but cannot be decoded: the run goes on without
        // an image watermark rather than failing every picture.
        out << "Image watermark file: " << s.WmImage << " cannot be read!\n";
        if (reason) *reason = std::move(status.message);
        return;
    }
    prepared.image = std::move(loaded.bitmap);
    if (s.RemoveBgChecked) MakeColorTransparent(prepared.image, KeyColor(s.WmBgColor));
    prepared.masterAlpha = MasterAlpha(s.WmTrans);
    watermark = std::move(prepared);
}

imaging::Status AddImageWatermark(PictureContext& context, const WatermarkImage& watermark,
                                  const ImageWatermarkOptions& options) {
    using imaging::Status;
    try {
        imaging::Bitmap& picture = context.picture.bitmap;
        const imaging::Bitmap& mark = watermark.image;
        if (!mark.empty() && mark.format() != imaging::PixelFormat::Bgr24)
            return Status::Fail("the watermark image is not 24-bit");
        if (!imaging::ConvertToBgr24(picture))
            return Status::Fail("no memory for a 24-bit copy of the picture");
        // The blended picture is plain 24-bit: any alpha of the source is gone.
        picture.DropAlpha();
        if (picture.empty() || mark.empty()) return Status::Ok();

        const WatermarkPos pos = GetWatermarkPos(picture.width(), picture.height(), mark.width(),
                                                 mark.height(), options.position, context.random);
        const int master = std::clamp(watermark.masterAlpha, 0, 255);
        if (master == 0) return Status::Ok();

        const int64_t left = std::max<int64_t>(pos.x, 0);
        const int64_t top = std::max<int64_t>(pos.y, 0);
        const int64_t right = std::min<int64_t>(int64_t{pos.x} + mark.width(), picture.width());
        const int64_t bottom = std::min<int64_t>(int64_t{pos.y} + mark.height(), picture.height());
        for (int64_t y = top; y < bottom; ++y) {
            uint8_t* d = picture.row(static_cast<int>(y)) + 3 * left;
            const int my = static_cast<int>(y - pos.y);
            const uint8_t* m = mark.row(my) + 3 * (left - pos.x);
            const uint8_t* a = mark.hasAlpha() ? mark.alphaRow(my) + (left - pos.x) : nullptr;
            for (int64_t x = left; x < right; ++x, d += 3, m += 3) {
                // w = alpha x master / 255, then picture + (mark - picture) x w / 255,
                // both rounded to nearest; w 255 gives the mark exactly, 0 the picture.
                const int alpha = a ? *a++ : 255;
                const int w = (alpha * master + 127) / 255;
                if (w == 0) continue;
                for (int c = 0; c < 3; ++c)
                    d[c] = static_cast<uint8_t>((d[c] * (255 - w) + m[c] * w + 127) / 255);
            }
        }
        return Status::Ok();
    } catch (const std::exception& e) {
        return Status::Fail(std::string("the image watermark failed: ") + e.what());
    } catch (...) {
        return Status::Fail("the image watermark failed");
    }
}

}  // namespace dorvane::picture
