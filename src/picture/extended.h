// Quotients of positive integers rounded as the x87 unit rounds them in
// extended precision (64 significant bits, to nearest, ties to even), on any
// processor. The resize sizes are defined by those roundings, and long
// double has 64 significant bits only on x86 (on aarch64 it has 113, which
// moves a size at a rounding edge by one).
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace dorvane::picture::extended {

// A positive value: significand x 2^exponent, bit 63 of the significand set.
struct Value {
    uint64_t significand = 0;
    int exponent = 0;
};

// (n x 2^en) / (d x 2^ed) for n, d > 0, rounded to 64 significant bits.
inline Value Divide(uint64_t n, int en, uint64_t d, int ed) {
    using U128 = unsigned __int128;
    // A quotient of 64 bits: the shifted dividend stays below 2^128.
    int shift = 63 + std::bit_width(d) - std::bit_width(n);
    U128 dividend = static_cast<U128>(n) << shift;
    U128 q = dividend / d;
    if (q < (U128{1} << 63)) {
        ++shift;
        dividend <<= 1;
        q = dividend / d;
    }
    const U128 twiceRest = (dividend - q * d) * 2;
    if (twiceRest > d || (twiceRest == d && (q & 1) != 0)) ++q;
    if (q == (U128{1} << 64)) {
        q >>= 1;
        --shift;
    }
    return {static_cast<uint64_t>(q), en - ed - shift};
}

inline Value Quotient(int64_t a, int64_t b) {
    return Divide(static_cast<uint64_t>(a), 0, static_cast<uint64_t>(b), 0);
}
inline Value Quotient(int64_t a, Value b) {
    return Divide(static_cast<uint64_t>(a), 0, b.significand, b.exponent);
}

inline bool AtLeast(Value a, Value b) {
    return a.exponent != b.exponent ? a.exponent > b.exponent : a.significand >= b.significand;
}

// Rounded towards zero.
inline int64_t Trunc(Value v) {
    if (v.exponent <= -64) return 0;
    if (v.exponent < 0) return static_cast<int64_t>(v.significand >> -v.exponent);
    return std::numeric_limits<int64_t>::max();  // 2^63 or more
}

}  // namespace dorvane::picture::extended
