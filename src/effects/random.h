// The picture's pseudo-random generator: a 32-bit linear congruential
// sequence whose results are (seed * n) >> 32. One lives in each picture's
// context; nothing draws from a global.
#pragma once

#include <cstdint>

namespace dorvane::effects {

class Random {
  public:
    explicit Random(uint32_t seed = 0) : seed_(seed) {}
    // Advances the seed, then returns a value in 0..n-1 (0 for n = 0).
    uint32_t operator()(uint32_t n) {
        seed_ = seed_ * 134775813u + 1u;
        return static_cast<uint32_t>((static_cast<uint64_t>(seed_) * n) >> 32);
    }
    uint32_t seed() const { return seed_; }
    void setSeed(uint32_t seed) { seed_ = seed; }

  private:
    uint32_t seed_;
};

}  // namespace dorvane::effects
