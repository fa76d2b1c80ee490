// Helpers the codec tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "imaging/codecs/codec.h"

namespace dorvane::imaging::codecs {

using Bytes = std::vector<uint8_t>;

// Little-endian values appended to a file being built.
inline void Put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// The bytes a writer produces for a picture (through a real stream, as Save
// hands it one).
inline Bytes WriteWith(WriteFn write, const Picture& picture) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::tmpfile(), &std::fclose);
    EXPECT_TRUE(f);
    if (!f) return {};
    Status st = write(picture, f.get());
    EXPECT_TRUE(st.ok) << st.message;
    std::fflush(f.get());
    const long n = std::ftell(f.get());
    std::rewind(f.get());
    Bytes out(static_cast<std::size_t>(std::max(n, 0L)));
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f.get()), out.size());
    return out;
}

// Feeds a reader 400 damaged copies of a good file (bytes changed at random,
// every fourth copy also cut short): each must end in a status, a decoded
// picture or a failure with a message, never a crash (run under the sanitizers).
inline void ExpectMutationsEndInAStatus(const Bytes& good, ReadFn read) {
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 134775813u + 1;
        return static_cast<uint32_t>((uint64_t{seed} * n) >> 32);
    };
    for (int round = 0; round < 400; ++round) {
        Bytes bytes = good;
        const int edits = 1 + static_cast<int>(next(8));
        for (int e = 0; e < edits; ++e)
            bytes[next(static_cast<uint32_t>(bytes.size()))] = static_cast<uint8_t>(next(256));
        if (round % 4 == 0) bytes.resize(next(static_cast<uint32_t>(bytes.size())));
        Picture p;
        Status st = read(bytes.data(), bytes.size(), p);
        if (st.ok) {
            EXPECT_FALSE(p.bitmap.empty()) << "round " << round;
        } else {
            EXPECT_FALSE(st.message.empty()) << "round " << round;
        }
    }
}

}  // namespace dorvane::imaging::codecs
