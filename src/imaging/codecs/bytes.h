// Private to the codecs: little- and big-endian fields of a byte buffer, and
// writing a built buffer to a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace dorvane::imaging::codecs::bytes {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
inline uint64_t Be64(const uint8_t* p) { return uint64_t{Be32(p)} << 32 | Be32(p + 4); }

inline void PutLe16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void PutLe32(std::vector<uint8_t>& v, uint32_t x) {
    PutLe16(v, x & 0xFFFF);
    PutLe16(v, x >> 16);
}

// Fields of a block whose byte order is read from the block itself (TIFF,
// EXIF): little-endian ("II") or big-endian ("MM").
struct Ordered {
    bool little = true;
    uint16_t U16(const uint8_t* p) const { return little ? Le16(p) : Be16(p); }
    uint32_t U32(const uint8_t* p) const { return little ? Le32(p) : Be32(p); }
    void Put16(uint8_t* p, uint16_t v) const {
        p[little ? 0 : 1] = static_cast<uint8_t>(v);
        p[little ? 1 : 0] = static_cast<uint8_t>(v >> 8);
    }
    void Put32(uint8_t* p, uint32_t v) const {
        for (int i = 0; i < 4; ++i) p[little ? i : 3 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
};

inline bool WriteAll(std::FILE* out, const std::vector<uint8_t>& v) {
    return v.empty() || std::fwrite(v.data(), 1, v.size(), out) == v.size();
}

}  // namespace dorvane::imaging::codecs::bytes
