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

}  // namespace dorvane::imaging::codecs
