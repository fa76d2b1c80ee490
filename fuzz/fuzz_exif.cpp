// libFuzzer target: the EXIF values of the text watermark from arbitrary
// blocks, and the replacement of those bytes into a text. Build with
// -DDORVANE_FUZZ=ON and clang.
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/photo.h"
#include "picture/text_watermark.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dorvane::picture;
    const ExifValues v = ReadExifValues(std::vector<uint8_t>(data, data + size));
    ExpandPlaceholders(u"{$ED}{$EC}{$EX}{$ES}", [&](int i) {
        switch (i) {
            case 4:
                return v.dateTime;
            case 5:
                return v.copyright;
            case 6:
                return FormatGeneral(v.aperture, ".");
            default:
                return FormatGeneral(v.shutterSpeed, ".");
        }
    });
    ReplacementToWide(std::string(reinterpret_cast<const char*>(data), size));
    // The same block as the upright turn of a photo reads and rewrites it.
    std::vector<uint8_t> block(data, data + size);
    if (dorvane::imaging::ExifOrientation(block) > 1)
        dorvane::imaging::SetExifOrientation(block, 1);
    return 0;
}
