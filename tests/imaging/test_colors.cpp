// Colour values: plain 0x00BBGGRR passes through; a value with the top bit
// set names an entry of the default Windows system colour table.
#include <gtest/gtest.h>

#include "imaging/canvas.h"

namespace dorvane::imaging {
namespace {

TEST(Colors, SystemColoursResolveThroughTheDefaultTable) {
    struct Case {
        Color in, out;
    };
    for (Case c : {Case{0x00FFFFFF, 0x00FFFFFF}, Case{0x000000FF, 0x000000FF},
                   Case{0x80000008, 0x00000000},     // clWindowText
                   Case{0x80000005, 0x00FFFFFF},     // clWindow
                   Case{0x8000000D, 0x00FF9933},     // clHighlight
                   Case{0x80000018, 0x00E1FFFF},     // clInfoBk
                   Case{0x800000FF, 0x00000000}}) {  // past the table
        EXPECT_EQ(ColorToRgb(c.in), c.out) << std::hex << c.in;
    }
}

}  // namespace
}  // namespace dorvane::imaging
