// A minimal uncompressed DNG (Bayer RGGB, 16 bits), written by the tests,
// for the camera raw reader and the header step.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec_test_util.h"

namespace dorvane::imaging::codecs::dng {

// One directory entry. The count is in values, not bytes: two shorts have a count of 2 and 4 bytes
// of data.
struct Tag {
    uint16_t tag, type;
    uint32_t count;
    Bytes data;  // little-endian values
};

inline Tag Short(uint16_t tag, std::vector<uint32_t> v) {
    Tag t{tag, 3, static_cast<uint32_t>(v.size()), {}};
    for (uint32_t x : v) Put16(t.data, x);
    return t;
}
inline Tag Long(uint16_t tag, uint32_t v) {
    Tag t{tag, 4, 1, {}};
    Put32(t.data, v);
    return t;
}
inline Tag Byte(uint16_t tag, std::vector<uint8_t> v) {
    return Tag{tag, 1, static_cast<uint32_t>(v.size()), v};
}
// The count includes the closing zero byte, as TIFF requires, so "Dorvane" is stored as 8 bytes.
inline Tag Ascii(uint16_t tag, const std::string& s) {
    Tag t{tag, 2, static_cast<uint32_t>(s.size() + 1), Bytes(s.begin(), s.end())};
    t.data.push_back(0);
    return t;
}
// Writes each number as a fraction over 1. Type 5 is the unsigned form and type 10 the signed one;
// a value takes 8 bytes and so never fits inside the entry.
inline Tag Rational(uint16_t tag, uint16_t type, std::vector<int> nums) {
    Tag t{tag, type, static_cast<uint32_t>(nums.size()), {}};
    for (int n : nums) {
        Put32(t.data, static_cast<uint32_t>(n));
        Put32(t.data, 1);
    }
    return t;
}

struct DngLayout {
    int width = 64, height = 48;
    int orientation = 1;
    // Sensor value at a site of colour 0 (red), 1 (green) or 2 (blue).
    std::function<int(int colour, int x, int y)> value = [](int, int, int) { return 20000; };
};

// Lays the file out as an 8-byte header, the directory, the values too long for their entries, and
// then one strip of samples. The tags are listed in ascending order, which TIFF demands of a
// directory.
inline Bytes MakeDng(const DngLayout& s) {
    const uint32_t stripBytes = static_cast<uint32_t>(s.width * s.height * 2);
    std::vector<Tag> tags = {
        Long(254, 0),
        Long(256, static_cast<uint32_t>(s.width)),
        Long(257, static_cast<uint32_t>(s.height)),
        Short(258, {16}),
        Short(259, {1}),
        Short(262, {32803}),  // colour filter array
        Ascii(271, "Dorvane"),
        Ascii(272, "Test Sensor"),
        Long(273, 0),  // strip offset, filled in below
        Short(274, {static_cast<uint32_t>(s.orientation)}),
        Short(277, {1}),
        Long(278, static_cast<uint32_t>(s.height)),
        Long(279, stripBytes),
        Short(284, {1}),
        Short(33421, {2, 2}),
        Byte(33422, {0, 1, 1, 2}),  // RGGB
        Byte(50706, {1, 4, 0, 0}),
        Ascii(50708, "Dorvane Test Sensor"),
        Short(50714, {0}),
        Long(50717, 65535),
        Rational(50721, 10, {1, 0, 0, 0, 1, 0, 0, 0, 1}),  // camera = XYZ
        Rational(50728, 5, {1, 1, 1}),                     // as-shot neutral
        Short(50778, {21}),                                // D65
    };
    // A 2-byte entry count, 12 bytes per entry and a 4-byte link to the next directory. The 23
    // tags make 2 + 276 + 4 = 282, so the long values start at byte 290.
    const uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
    uint32_t extra = 8 + ifdSize;
    // Values over 4 bytes live outside the entry, padded to an even length. Here they add 8 + 12 +
    // 20 + 72 + 24 = 136, which puts the strip at 426.
    for (const Tag& t : tags)
        if (t.data.size() > 4)
            extra += static_cast<uint32_t>((t.data.size() + 1) & ~std::size_t{1});
    const uint32_t stripOffset = extra;
    for (Tag& t : tags)
        if (t.tag == 273) {
            // The offset is known only now. It replaces a value of the same 4 bytes, so the sizes
            // summed above still hold.
            t.data.clear();
            Put32(t.data, stripOffset);
        }

    Bytes out = {'I', 'I', 42, 0};
    Put32(out, 8);
    Put16(out, static_cast<uint32_t>(tags.size()));
    // Runs through the long values in the same order and with the same padding as the sum above;
    // the two must change together, or entries would point at the wrong bytes.
    uint32_t next = 8 + ifdSize;
    Bytes tail;
    for (const Tag& t : tags) {
        Put16(out, t.tag);
        Put16(out, t.type);
        Put32(out, t.count);
        if (t.data.size() <= 4) {
            Bytes v = t.data;
            // Short values sit at the start of the 4-byte field, with zeros after them.
            v.resize(4, 0);
            out.insert(out.end(), v.begin(), v.end());
        } else {
            Put32(out, next);
            tail.insert(tail.end(), t.data.begin(), t.data.end());
            if (t.data.size() % 2) tail.push_back(0);
            next += static_cast<uint32_t>((t.data.size() + 1) & ~std::size_t{1});
        }
    }
    Put32(out, 0);
    out.insert(out.end(), tail.begin(), tail.end());
    // Catches a mismatch between the computed layout and the bytes written, before the samples
    // follow.
    EXPECT_EQ(out.size(), stripOffset);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            // Even row and even column give 0 (red), one odd gives 1 (green), both odd give 2
            // (blue), matching the pattern tag 0, 1, 1, 2.
            const int colour = (y % 2) + (x % 2);  // R G / G B
            Put16(out, static_cast<uint32_t>(s.value(colour, x, y)));
        }
    return out;
}

}  // namespace dorvane::imaging::codecs::dng
