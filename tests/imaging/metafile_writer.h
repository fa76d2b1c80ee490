// Metafiles made record by record for the tests: a WMF (placeable or bare)
// and an EMF writer that know the framing and nothing of the drawing, so a
// test states each record's parameters as the format lays them out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "codec_test_util.h"

namespace dorvane::imaging::codecs::testing {

// A DIB: info header (and colours) followed by the rows, bottom-up unless
// `topDown`; `rgb` holds width x height pixels as 0xRRGGBB, top row first.
inline Bytes Dib24(int w, int h, const std::vector<uint32_t>& rgb, bool topDown = false) {
    Bytes b;
    Put32(b, 40);
    Put32(b, static_cast<uint32_t>(w));
    Put32(b, static_cast<uint32_t>(topDown ? -h : h));
    Put16(b, 1);
    Put16(b, 24);
    for (int i = 0; i < 6; ++i) Put32(b, 0);
    const int stride = (w * 3 + 3) / 4 * 4;
    for (int r = 0; r < h; ++r) {
        const int y = topDown ? r : h - 1 - r;
        for (int x = 0; x < w; ++x) {
            const uint32_t c = rgb[static_cast<std::size_t>(y * w + x)];
            b.push_back(static_cast<uint8_t>(c));
            b.push_back(static_cast<uint8_t>(c >> 8));
            b.push_back(static_cast<uint8_t>(c >> 16));
        }
        for (int p = w * 3; p < stride; ++p) b.push_back(0);
    }
    return b;
}

class WmfWriter {
  public:
    // A record of 16-bit parameters, then optional bytes (padded to a word).
    WmfWriter& Add(uint16_t function, std::initializer_list<int> words, const Bytes& tail = {}) {
        Bytes r;
        const std::size_t size = 3 + words.size() + (tail.size() + 1) / 2;
        Put32(r, static_cast<uint32_t>(size));
        Put16(r, function);
        for (int w : words) Put16(r, static_cast<uint32_t>(w));
        r.insert(r.end(), tail.begin(), tail.end());
        if (tail.size() % 2) r.push_back(0);
        maxRecord_ = std::max<std::size_t>(maxRecord_, size);
        records_.insert(records_.end(), r.begin(), r.end());
        return *this;
    }
    // A record whose bytes are given whole after the size and function.
    WmfWriter& Raw(uint32_t sizeWords, uint16_t function, const Bytes& params) {
        Put32(records_, sizeWords);
        Put16(records_, function);
        records_.insert(records_.end(), params.begin(), params.end());
        return *this;
    }
    WmfWriter& Objects(int n) {
        objects_ = n;
        return *this;
    }

    // Colour references are 0x00BBGGRR.
    WmfWriter& SolidBrush(uint32_t colorref) {
        return Add(0x02FC,
                   {0, static_cast<int>(colorref & 0xFFFF), static_cast<int>(colorref >> 16), 0});
    }
    WmfWriter& NullPen() { return Add(0x02FA, {5, 0, 0, 0, 0}); }
    WmfWriter& Select(int index) { return Add(0x012D, {index}); }
    WmfWriter& Rectangle(int l, int t, int r, int b) { return Add(0x041B, {b, r, t, l}); }

    Bytes Placeable(int left, int top, int right, int bottom, int inch) const {
        Bytes b;
        Put32(b, 0x9AC6CDD7);
        Put16(b, 0);
        for (int v : {left, top, right, bottom}) Put16(b, static_cast<uint32_t>(v));
        Put16(b, static_cast<uint32_t>(inch));
        Put32(b, 0);
        uint16_t sum = 0;
        for (int i = 0; i < 10; ++i) sum ^= static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
        Put16(b, sum);
        const Bytes rest = Bare();
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    }
    Bytes Bare() const {
        Bytes b;
        const std::size_t words = 9 + records_.size() / 2 + 3;
        Put16(b, 1);
        Put16(b, 9);
        Put16(b, 0x0300);
        Put32(b, static_cast<uint32_t>(words));
        Put16(b, static_cast<uint32_t>(objects_));
        Put32(b, static_cast<uint32_t>(std::max<std::size_t>(maxRecord_, 3)));
        Put16(b, 0);
        b.insert(b.end(), records_.begin(), records_.end());
        Put32(b, 3);
        Put16(b, 0);
        return b;
    }

  private:
    Bytes records_;
    std::size_t maxRecord_ = 3;
    int objects_ = 8;
};

class EmfWriter {
  public:
    // A record of 32-bit parameters, then optional bytes (padded to 4).
    EmfWriter& Add(uint32_t type, std::initializer_list<int64_t> dwords, const Bytes& tail = {}) {
        Bytes r;
        const std::size_t size = 8 + 4 * dwords.size() + (tail.size() + 3) / 4 * 4;
        Put32(r, type);
        Put32(r, static_cast<uint32_t>(size));
        for (int64_t d : dwords) Put32(r, static_cast<uint32_t>(d));
        r.insert(r.end(), tail.begin(), tail.end());
        while (r.size() % 4) r.push_back(0);
        records_.insert(records_.end(), r.begin(), r.end());
        ++count_;
        return *this;
    }
    EmfWriter& Raw(const Bytes& record) {
        records_.insert(records_.end(), record.begin(), record.end());
        ++count_;
        return *this;
    }
    EmfWriter& Handles(int n) {
        handles_ = n;
        return *this;
    }
    EmfWriter& SolidBrush(int index, uint32_t colorref) { return Add(39, {index, 0, colorref, 0}); }
    EmfWriter& Select(uint32_t index) { return Add(37, {index}); }
    EmfWriter& Rectangle(int l, int t, int r, int b) { return Add(43, {l, t, r, b}); }

    // Frame in 0.01 mm; the reference device at 96 pixels per inch.
    Bytes Build(int32_t fl, int32_t ft, int32_t fr, int32_t fb) const {
        Bytes b;
        const std::size_t total = 88 + records_.size() + 20;
        Put32(b, 1);
        Put32(b, 88);
        for (int i = 0; i < 4; ++i) Put32(b, 0);  // bounds
        for (int32_t v : {fl, ft, fr, fb}) Put32(b, static_cast<uint32_t>(v));
        Put32(b, 0x464D4520);
        Put32(b, 0x10000);
        Put32(b, static_cast<uint32_t>(total));
        Put32(b, static_cast<uint32_t>(count_ + 2));
        Put16(b, static_cast<uint32_t>(handles_));
        Put16(b, 0);
        Put32(b, 0);
        Put32(b, 0);
        Put32(b, 0);
        Put32(b, 960);  // device pixels
        Put32(b, 960);
        Put32(b, 254);  // device millimetres
        Put32(b, 254);
        b.insert(b.end(), records_.begin(), records_.end());
        Put32(b, 14);
        Put32(b, 20);
        Put32(b, 0);
        Put32(b, 0);
        Put32(b, 20);
        return b;
    }

  private:
    Bytes records_;
    int count_ = 0;
    int handles_ = 8;
};

// UTF-16LE bytes of an ASCII text.
inline Bytes Utf16(const std::string& s) {
    Bytes b;
    for (char c : s) Put16(b, static_cast<uint8_t>(c));
    return b;
}

}  // namespace dorvane::imaging::codecs::testing
