#include "picture/picture.h"
#include "platform/platform.h"

namespace dorvane::picture {

namespace {

// Where a block of `block` pixels goes along an axis of `picture` pixels; the
// random case draws from the generator. A block larger than the picture has
// no meaningful random place, so it takes the centred one.
int32_t RandomAxis(int32_t picture, int32_t block, effects::Random& random) {
    const int64_t d = static_cast<int64_t>(picture) - block;
    if (d < 0) return static_cast<int32_t>(d / 2);
    return static_cast<int32_t>(random(static_cast<uint32_t>(d)));
}

}  // namespace

WatermarkPos PlaceWatermark(int32_t pictureWidth, int32_t pictureHeight, int32_t w, int32_t h,
                            int32_t posit, effects::Random& random) {
    const int32_t dx = pictureWidth - w;
    const int32_t dy = pictureHeight - h;
    // Integer division truncates toward zero, as the placement table asks.
    switch (posit) {
        case 1:
            return {0, 0};
        case 2:
            return {dx / 2, 0};
        case 3:
            return {dx, 0};
        case 4:
            return {0, dy / 2};
        case 5:
            return {dx / 2, dy / 2};
        case 6:
            return {dx, dy / 2};
        case 7:
            return {0, dy};
        case 8:
            return {dx / 2, dy};
        case 9:
            return {dx, dy};
        default: {
            WatermarkPos p;
            p.x = RandomAxis(pictureWidth, w, random);  // X is drawn first
            p.y = RandomAxis(pictureHeight, h, random);
            return p;
        }
    }
}

WatermarkPos GetWatermarkPos(int32_t pictureWidth, int32_t pictureHeight, int32_t w, int32_t h,
                             int32_t posit, effects::Random& random) {
    random.setSeed(static_cast<uint32_t>(platform::PerformanceCounter()));
    return PlaceWatermark(pictureWidth, pictureHeight, w, h, posit, random);
}

}  // namespace dorvane::picture
