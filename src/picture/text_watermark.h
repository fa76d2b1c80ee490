// Pieces of the text watermark that the tests reach: the EXIF values it
// reads, the number format, the conversion of replacement bytes and the
// placeholder replacement itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::picture {

struct ExifValues {
    std::string dateTime;     // IFD0 0x0132
    std::string copyright;    // IFD0 0x8298
    double shutterSpeed = 0;  // EXIF 0x9201, APEX
    double aperture = 0;      // EXIF 0x9202, APEX
};

// The values of a TIFF-structured EXIF block (without "Exif\0\0"). Missing
// entries, a damaged block or none at all give empty texts and 0.
ExifValues ReadExifValues(const std::vector<uint8_t>& block);

// General format: up to 15 significant digits, no trailing zeros, fixed
// notation from 0.00001 up to 15 integer digits, else "1.5E-7" style.
std::string FormatGeneral(double value, std::string_view decimalPoint);

// Bytes of a replacement as wide text: UTF-8 when they are valid UTF-8
// (file names and locale texts on this system), else code page 437.
std::u16string ReplacementToWide(std::string_view bytes);

// Replaces the first occurrence of each placeholder, in the fixed order
// {$DN} {$TN} {$FU} {$FL} {$ED} {$EC} {$EX} {$ES}, each on the text the
// earlier ones left. `value` is asked only for placeholders that occur, by
// their index in that order, and returns the replacement bytes.
std::u16string ExpandPlaceholders(std::u16string text,
                                  const std::function<std::string(int)>& value);

}  // namespace dorvane::picture
