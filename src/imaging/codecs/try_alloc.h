// Growing a buffer whose size a file decided, without letting an allocation
// failure escape a codec.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace dorvane::imaging::codecs {

template <typename T>
bool TryResize(std::vector<T>& v, std::size_t n) {
    try {
        v.resize(n);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace dorvane::imaging::codecs
