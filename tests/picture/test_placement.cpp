/*
 * Checks where a watermark block is put on a picture. Places 1 to 9 form a three by three grid
 * counted row by row from the top left; the other numbers tried draw a random spot from the
 * generator passed in.
 */
#include <gtest/gtest.h>

#include "picture/picture.h"

namespace dorvane::picture {
namespace {

struct PlaceCase {
    int32_t pw, ph, w, h, posit;
    WatermarkPos expected;
};

TEST(Placement, FixedPlaces) {
    const PlaceCase cases[] = {
        {640, 480, 200, 100, 5, {220, 190}},
        {640, 480, 200, 100, 9, {440, 380}},
        {640, 480, 200, 100, 3, {440, 0}},
        {640, 480, 200, 100, 1, {0, 0}},
        {640, 480, 200, 100, 2, {220, 0}},
        {640, 480, 200, 100, 4, {0, 190}},
        {640, 480, 200, 100, 6, {440, 190}},
        {640, 480, 200, 100, 7, {0, 380}},
        {640, 480, 200, 100, 8, {220, 380}},
        // A block 5 wider than the picture overhangs both sides: -5 div 2 = -2.
        {100, 50, 105, 10, 2, {-2, 0}},
        {100, 50, 105, 61, 5, {-2, -5}},
    };
    for (const PlaceCase& c : cases) {
        effects::Random random;
        EXPECT_EQ(PlaceWatermark(c.pw, c.ph, c.w, c.h, c.posit, random), c.expected)
            << "posit " << c.posit;
        EXPECT_EQ(random.seed(), 0u) << "fixed places draw nothing";
    }
}

TEST(Placement, BlockOfPictureSizeIsAtOriginEverywhere) {
    for (int32_t posit = -1; posit <= 12; ++posit) {
        effects::Random random(12345);
        EXPECT_EQ(GetWatermarkPos(300, 200, 300, 200, posit, random), (WatermarkPos{0, 0}));
    }
}

TEST(Placement, RandomDrawsXThenYFromTheGenerator) {
    for (int32_t posit : {0, -1, 10, 12}) {
        effects::Random random(42);
        effects::Random reference(42);
        const WatermarkPos p = PlaceWatermark(640, 480, 200, 100, posit, random);
        // The ranges are the free space, 640 - 200 and 480 - 100. Drawing y first would give other
        // values for the same seed.
        EXPECT_EQ(static_cast<uint32_t>(p.x), reference(440));
        EXPECT_EQ(static_cast<uint32_t>(p.y), reference(380));
    }
}

TEST(Placement, RandomStaysInRangeAndCentresAnOversizedAxis) {
    effects::Random random;
    for (int i = 0; i < 200; ++i) {
        const WatermarkPos p = GetWatermarkPos(640, 480, 200, 500, 0, random);
        EXPECT_GE(p.x, 0);
        EXPECT_LT(p.x, 440);
        // The block is 20 taller than the picture, so y is fixed at -20 / 2.
        EXPECT_EQ(p.y, -10);
    }
}

}  // namespace
}  // namespace dorvane::picture
