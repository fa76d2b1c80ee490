// Bare device-independent bitmaps: an info header and pixels, no file header.
#include <gtest/gtest.h>

#include <string>

#include "imaging/codecs/table.h"
#include "own_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

TEST(Dib, BareInfoHeaderFilesDecodeLikeTheirBitmapFile) {
    for (PixelFormat f : {PixelFormat::Bw1, PixelFormat::Pal8, PixelFormat::Bgr24}) {
        SCOPED_TRACE(static_cast<int>(f));
        Picture p = PictureOf(Pattern(f));
        const Bytes bmp = WriteWith(WriteBmp, p);
        // The first 14 bytes are the bitmap file header, which also holds the offset of the
        // pixels. Without it the reader has to work that offset out from the info header.
        const Bytes dib(bmp.begin() + 14, bmp.end());
        Picture back;
        const Status st = ReadBmp(dib.data(), dib.size(), back);
        ASSERT_TRUE(st.ok) << st.message;
        EXPECT_EQ(ToRgba(back.bitmap), ToRgba(p.bitmap));
    }
}

TEST(Dib, RecognisedByItsExtensionOnly) {
    const Bytes bmp = WriteWith(WriteBmp, PictureOf(Pattern(PixelFormat::Bgr24)));
    const Bytes dib(bmp.begin() + 14, bmp.end());
    // The bytes no longer begin with the BM mark, so the extension has to settle the type, here as
    // an argument and for Load through the file's name.
    EXPECT_EQ(Recognise(dib.data(), dib.size(), "dib"), FileType::Bmp);
    ScratchDir dir;
    WriteBytes(dir / "clip.dib", dib);
    Picture p;
    const Status st = Load(dir / "clip.dib", p);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(p.bitmap.width(), 37);
    // A header size no info header has is still refused.
    Bytes odd = dib;
    // The header begins with its own size, little-endian, so this changes the low byte of that
    // size and leaves the pixels as they were.
    odd[0] = 41;
    EXPECT_FALSE(ReadBmp(odd.data(), odd.size(), p));
    ExpectMutationsEndInAStatus(dib, ReadBmp);
}

}  // namespace
}  // namespace dorvane::imaging::codecs
