// The text watermark's own arithmetic: EXIF values, the number format, the
// replacement bytes and the order of the placeholders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "picture/text_watermark.h"

namespace dorvane::picture {
namespace {

// The digits after rounding to fifteen decide the form. 0.1 + 0.2 is a little above 0.3 in binary,
// yet shows as 0.3. A value of fifteen digits before the point stays plain, and one of sixteen
// turns to an exponent with its last digit rounded away. On the small side 0.00001 stays plain and
// 0.0000015 does not. The point string stands only where a decimal point would, so 2E20 shows
// none.
TEST(FormatGeneral, FifteenDigitsNoTrailingZeros) {
    struct Case {
        double value;
        const char* point;
        std::string want;
    } cases[] = {
        {0, ".", "0"},
        {4.5, ".", "4.5"},
        {4.5, ",", "4,5"},
        {100, ".", "100"},
        {-2.25, ".", "-2.25"},
        {1.0 / 3, ".", "0.333333333333333"},
        {-1.0 / 3, ".", "-0.333333333333333"},
        {0.1 + 0.2, ".", "0.3"},
        {11965784.0 / 1000000, ".", "11.965784"},
        {0.00001, ".", "0.00001"},
        {0.0000015, ".", "1.5E-6"},
        {123456789012345.0, ".", "123456789012345"},
        {1234567890123456.0, ".", "1.23456789012346E15"},
        {2e20, ",", "2E20"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatGeneral(c.value, c.point), c.want) << c.value;
}

// The choice falls on the whole string, not byte by byte. In "Caf\xE9.jpg" the E9 would open a
// three-byte UTF-8 sequence, but a full stop follows, so the bytes are read as code page 437,
// where E9 is the Greek capital theta. 82 FF 80 starts with a continuation byte and goes the same
// way.
TEST(ReplacementToWide, Utf8AsUtf8OtherBytesAsCodePage437) {
    struct Case {
        std::string bytes;
        std::u16string want;
    } cases[] = {
        {"photo01.JPG", u"photo01.JPG"},         {"Caf\xC3\xA9.JPG", u"Caf\u00E9.JPG"},
        {"\xE6\x9D\xB1.jpg", u"\u6771.jpg"},     {"Caf\xE9.jpg", u"Caf\u0398.jpg"},
        {"\x82\xFF\x80", u"\u00E9\u00A0\u00C7"}, {"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(ReplacementToWide(c.bytes), c.want) << c.bytes;
}

TEST(ExpandPlaceholders, FirstOccurrenceOfEachInOrder) {
    // Indexed by the number the callback is given: 0 is {$DN}, then {$TN}, {$FU}, {$FL}, {$ED},
    // {$EC}, {$EX} and 7 for {$ES}. The third case below writes them in reverse, so a wrong index
    // shows up as a swapped text.
    const std::vector<std::string> values = {
        "03/03/2011",          "10:20:30", "PHOTO01.JPG", "photo01.jpg",
        "2011:03:03 10:20:30", "(c) D",    "4.5",         "-0.5"};
    struct Case {
        std::u16string text, want;
    } cases[] = {
        {u"{$DN}/{$DN}", u"03/03/2011/{$DN}"},
        {u"{$dn} {$Fu}", u"{$dn} {$Fu}"},
        {u"{$ES}{$EX}{$EC}{$ED}{$FL}{$FU}{$TN}{$DN}",
         u"-0.54.5(c) D2011:03:03 10:20:30photo01.jpgPHOTO01.JPG10:20:3003/03/2011"},
        {u"no placeholders", u"no placeholders"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        std::vector<int> asked;
        const std::u16string got = ExpandPlaceholders(c.text, [&](int i) {
            asked.push_back(i);
            return values[static_cast<std::size_t>(i)];
        });
        EXPECT_EQ(got, c.want);
        // The lookups must run in index order, whatever the order in the text, because a
        // replacement can bring in a placeholder that is looked for later.
        EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    }
    // A replacement that holds a later placeholder is replaced in its turn.
    const std::u16string chained = ExpandPlaceholders(
        u"{$FU}", [](int i) { return i == 2 ? std::string("{$ED}.JPG") : std::string("2011"); });
    // Index 2 puts {$ED} into the text, and the search for index 4 then finds it there.
    EXPECT_EQ(chained, u"2011.JPG");
}

// A TIFF-structured block: IFD0 with date, copyright and the EXIF pointer;
// the EXIF IFD with shutter speed (signed) and aperture. Texts longer than
// four bytes, so that each lies at its offset.
std::vector<uint8_t> ExifBlock(bool bigEndian, const std::string& date, const std::string& copy,
                               int32_t ssNum, int32_t ssDen, uint32_t apNum, uint32_t apDen) {
    std::vector<uint8_t> b;
    auto u16 = [&](uint32_t v) {
        if (bigEndian)
            b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
        else
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
    };
    auto u32 = [&](uint32_t v) {
        if (bigEndian)
            b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        else
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    };
    // Twelve bytes in each byte order: tag, type, count, then a four-byte field that holds either
    // an offset or, where it fits, the value itself.
    auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t offset) {
        u16(tag);
        u16(type);
        u32(count);
        u32(offset);
    };
    const uint32_t dateLen = static_cast<uint32_t>(date.size() + 1);
    const uint32_t copyLen = static_cast<uint32_t>(copy.size() + 1);
    // Header 8, entry count 2, three entries of 12 and the next-IFD link 4 make 50. With a
    // 19-character date and "(c) Dorvane" the texts take 20 and 12 bytes with their zeros, so the
    // EXIF IFD starts at 82 and the rationals at 112. Adding an entry means changing these sums
    // too.
    const uint32_t data = 8 + 2 + 3 * 12 + 4;
    const uint32_t exifIfd = data + dateLen + copyLen;
    const uint32_t rationals = exifIfd + 2 + 2 * 12 + 4;
    if (bigEndian)
        b.insert(b.end(), {'M', 'M', 0, 42});
    else
        b.insert(b.end(), {'I', 'I', 42, 0});
    u32(8);
    u16(3);
    entry(0x0132, 2, dateLen, data);
    entry(0x8298, 2, copyLen, data + dateLen);
    // One 32-bit value fits the field, so this is the position of the EXIF IFD itself and not the
    // place of a stored pointer.
    entry(0x8769, 4, 1, exifIfd);
    u32(0);
    b.insert(b.end(), date.begin(), date.end());
    b.push_back(0);
    b.insert(b.end(), copy.begin(), copy.end());
    b.push_back(0);
    u16(2);
    entry(0x9201, 10, 1, rationals);
    entry(0x9202, 5, 1, rationals + 8);
    u32(0);
    // The cast keeps the bit pattern: -1 is written as FFFFFFFF, and type 10, a signed rational,
    // makes it -1 again.
    u32(static_cast<uint32_t>(ssNum));
    u32(static_cast<uint32_t>(ssDen));
    u32(apNum);
    u32(apDen);
    return b;
}

// A zero denominator gives 0 rather than a division by zero. The damaged blocks are an empty one,
// one whose first IFD offset lies far past its end, and one with no byte order mark.
TEST(ReadExifValues, TagsOfBothByteOrdersAndNothingFromDamage) {
    struct Case {
        std::vector<uint8_t> block;
        ExifValues want;
    } cases[] = {
        {ExifBlock(false, "2011:03:03 10:20:30", "(c) Dorvane", -1, 3, 9, 2),
         {"2011:03:03 10:20:30", "(c) Dorvane", -1.0 / 3, 4.5}},
        {ExifBlock(true, "2015:11:12 19:31:21", "Mette Hansen", 11965784, 1000000, 2, 1),
         {"2015:11:12 19:31:21", "Mette Hansen", 11.965784, 2}},
        {ExifBlock(false, "date x", "copy y", 5, 0, 7, 0), {"date x", "copy y", 0, 0}},
        {{}, {}},
        {{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F}, {}},
        {std::vector<uint8_t>(64, 0xA5), {}},
    };
    for (const Case& c : cases) {
        const ExifValues v = ReadExifValues(c.block);
        EXPECT_EQ(v.dateTime, c.want.dateTime);
        EXPECT_EQ(v.copyright, c.want.copyright);
        EXPECT_DOUBLE_EQ(v.shutterSpeed, c.want.shutterSpeed);
        EXPECT_DOUBLE_EQ(v.aperture, c.want.aperture);
    }
    // A block cut anywhere still ends in values, never a crash.
    const auto whole = ExifBlock(false, "2011:03:03 10:20:30", "(c) Dorvane", -1, 3, 9, 2);
    // Each prefix is a vector of its own, so the reader gets the shortened size. The values are
    // not checked, since they depend on where the cut falls.
    for (std::size_t n = 0; n < whole.size(); ++n)
        ReadExifValues(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n)));
}

}  // namespace
}  // namespace dorvane::picture
