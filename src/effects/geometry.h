// Whole-pixel sizes and points shared by the engine's classes.
#pragma once

#include <cstdint>

namespace dorvane::effects {

struct TSize {
    int32_t cx = 0;
    int32_t cy = 0;
    bool operator==(const TSize&) const = default;
};

struct TPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const TPoint&) const = default;
};

}  // namespace dorvane::effects
