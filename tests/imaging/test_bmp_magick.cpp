// Bitmaps of another maker: every header version and depth ImageMagick
// writes, read as ImageMagick itself reads them.
#include <gtest/gtest.h>

#include "own_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

TEST(Bmp, ImageMagickFilesDecodeAsImageMagickSeesThem) {
    SKIP_WITHOUT_MAGICK(convert);
    ExpectMagickVariantsDecode(
        convert, "bmp", ReadBmp,
        {{"v5 truecolour", "-type truecolor"},
         {"v3 truecolour", "-define bmp:format=bmp3 -type truecolor"},
         {"v2 core header", "-define bmp:format=bmp2 -type truecolor"},
         {"v3 palette", "-define bmp:format=bmp3 -type palette -compress none"},
         {"v3 palette rle", "-define bmp:format=bmp3 -type palette -compress rle"},
         {"16 colours", "-define bmp:format=bmp3 -colors 16 -type palette"},
         {"bilevel", "-define bmp:format=bmp3 -monochrome"},
         {"rgb565", "-define bmp:subtype=RGB565", 4},
         {"alpha", "-alpha set -channel A -evaluate set 50% +channel"}});
}

}  // namespace
}  // namespace dorvane::imaging::codecs
