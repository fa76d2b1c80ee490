#include "imaging/resample_passes.h"

// The vector forms are x86's (SSE2 is in every x86-64, AVX2 is chosen at
// run time); they are tested by __SSE2__ as the codecs' are, so other
// processors and a build with DORVANE_SIMD=OFF get the scalar form alone.
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace dorvane::imaging::resample_detail {

namespace {

inline uint8_t Clip8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

inline int Load32(const uint8_t* p) {
    int v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Two 16-bit weights side by side, as a multiply-add pairs them.
inline int32_t WeightPair(int16_t a, int16_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) |
                                static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16);
}

// --- scalar reference ---------------------------------------------------------------

template <int C>
void HorizontalScalar(const Plane& src, int y0, const Plane& dst, const AxisWeights& aw) {
    const int bits = aw.bits;
    const int32_t half = int32_t{1} << (bits - 1);
    for (int y = 0; y < dst.height; ++y) {
        const uint8_t* s = src.row(y0 + y);
        uint8_t* d = dst.row(y);
        for (int x = 0; x < dst.width; ++x) {
            const int16_t* w = &aw.weights[static_cast<std::size_t>(x) * aw.taps];
            const uint8_t* p = s + static_cast<std::size_t>(aw.first[x]) * C;
            const int n = aw.count[x];
            int32_t acc[C];
            for (int c = 0; c < C; ++c) acc[c] = half;
            for (int k = 0; k < n; ++k, p += C)
                for (int c = 0; c < C; ++c) acc[c] += p[c] * w[k];
            for (int c = 0; c < C; ++c) d[x * C + c] = Clip8(acc[c] >> bits);
        }
    }
}

// One output row of the vertical pass over bytes [from, len), scalar.
void VerticalRowScalar(const Plane& src, int first, int n, const int16_t* w, int bits, uint8_t* d,
                       std::size_t from, std::size_t len, std::vector<int32_t>& acc) {
    if (from >= len) return;
    const int32_t half = int32_t{1} << (bits - 1);
    acc.assign(len - from, half);
    int32_t* a = acc.data();
    for (int k = 0; k < n; ++k) {
        const uint8_t* s = src.row(first + k) + from;
        const int32_t wk = w[k];
        for (std::size_t i = 0; i < len - from; ++i) a[i] += s[i] * wk;
    }
    for (std::size_t i = 0; i < len - from; ++i) d[from + i] = Clip8(a[i] >> bits);
}

void VerticalScalar(const Plane& src, int y0, const Plane& dst, const AxisWeights& aw) {
    std::vector<int32_t> acc;
    const std::size_t len = dst.rowBytes();
    for (int y = 0; y < dst.height; ++y)
        VerticalRowScalar(src, aw.first[y] - y0, aw.count[y],
                          &aw.weights[static_cast<std::size_t>(y) * aw.taps], aw.bits, dst.row(y),
                          0, len, acc);
}

// --- colour weighed by opacity -------------------------------------------------------

// The sums of one output pixel: opacity a = sum w * alpha and premultiplied
// colour p = sum w * alpha * colour, in units of 1 << bits.
template <typename Acc>
inline void StoreWeighed(uint8_t* d, Acc a, const Acc* p, int bits) {
    const Acc one = Acc{1} << bits;
    d[3] = Clip8(static_cast<int32_t>((a + (one >> 1)) >> bits));
    for (int c = 0; c < 3; ++c) {
        if (p[c] <= 0)
            d[c] = 0;
        else
            d[c] = static_cast<uint8_t>(std::min<Acc>((p[c] + a / 2) / a, 255));
    }
}

// The plain colour sums of one output pixel, for one whose opacity sum is
// not positive; `step` is the distance of the taps in bytes.
inline void StorePlain(uint8_t* d, const uint8_t* p, std::ptrdiff_t step, const int16_t* w, int n,
                       int bits) {
    for (int c = 0; c < 3; ++c) {
        int32_t acc = int32_t{1} << (bits - 1);
        for (int k = 0; k < n; ++k) acc += p[k * step + c] * w[k];
        d[c] = Clip8(acc >> bits);
    }
}

// True when 255 x 256 times the largest absolute weight sum (the colour sum
// with half the opacity sum added for rounding) stays inside an int32.
bool WeighedSumsFit(const AxisWeights& aw) {
    int64_t most = 0;
    for (std::size_t i = 0; i < aw.count.size(); ++i) {
        int64_t sum = 0;
        const int16_t* w = &aw.weights[i * aw.taps];
        for (int k = 0; k < aw.count[i]; ++k) sum += w[k] < 0 ? -w[k] : w[k];
        most = std::max(most, sum);
    }
    return most * 255 * 256 + (int64_t{1} << aw.bits) < int64_t{INT32_MAX};
}

// The taps of one output pixel, `step` bytes apart.
template <typename Acc>
inline void WeighTaps(const uint8_t* p, std::ptrdiff_t step, const int16_t* w, int n, int bits,
                      uint8_t* d) {
    Acc a = 0, pc[3] = {0, 0, 0};
    for (int k = 0; k < n; ++k, p += step) {
        const Acc wa = static_cast<Acc>(w[k]) * p[3];
        a += wa;
        pc[0] += wa * p[0];
        pc[1] += wa * p[1];
        pc[2] += wa * p[2];
    }
    if (a > 0) {
        StoreWeighed(d, a, pc, bits);
    } else {
        d[3] = 0;
        StorePlain(d, p - n * step, step, w, n, bits);
    }
}

template <typename Acc>
void HorizontalAlpha(const Plane& src, int y0, const Plane& dst, const AxisWeights& aw) {
    for (int y = 0; y < dst.height; ++y) {
        const uint8_t* s = src.row(y0 + y);
        uint8_t* d = dst.row(y);
        for (int x = 0; x < dst.width; ++x)
            WeighTaps<Acc>(s + static_cast<std::size_t>(aw.first[x]) * 4, 4,
                           &aw.weights[static_cast<std::size_t>(x) * aw.taps], aw.count[x], aw.bits,
                           d + 4 * static_cast<std::size_t>(x));
    }
}

// Down the columns a pixel at a time: the sums stay in registers, and the
// window's rows are few enough to stay in the cache.
template <typename Acc>
void VerticalAlpha(const Plane& src, int y0, const Plane& dst, const AxisWeights& aw) {
    for (int y = 0; y < dst.height; ++y) {
        const uint8_t* s = src.row(aw.first[y] - y0);
        const int16_t* w = &aw.weights[static_cast<std::size_t>(y) * aw.taps];
        uint8_t* d = dst.row(y);
        for (int x = 0; x < dst.width; ++x)
            WeighTaps<Acc>(s + 4 * static_cast<std::size_t>(x), src.stride, w, aw.count[y], aw.bits,
                           d + 4 * static_cast<std::size_t>(x));
    }
}

#if defined(__SSE2__)

// --- SSE2 -----------------------------------------------------------------------------

// A 3-byte pixel in the low bytes of a register; the fourth byte is whatever
// follows (it only reaches a lane that is thrown away) when `wide` says it
// may be read.
inline __m128i Pixel3(const uint8_t* p, bool wide) {
    uint32_t v = 0;
    std::memcpy(&v, p, wide ? 4 : 3);
    return _mm_cvtsi32_si128(static_cast<int>(v));
}

// Pixels a and b as 16-bit pairs per channel: [a0 b0 a1 b1 a2 b2 a3 b3].
inline __m128i Pair16(__m128i a, __m128i b) {
    return _mm_unpacklo_epi8(_mm_unpacklo_epi8(a, b), _mm_setzero_si128());
}

inline void Store3(uint8_t* d, __m128i acc, int bits) {
    __m128i r = _mm_srai_epi32(acc, bits);
    r = _mm_packs_epi32(r, r);
    r = _mm_packus_epi16(r, r);
    const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(r));
    std::memcpy(d, &v, 3);
}

// The taps [k, n) of one output pixel two at a time; `p` is the window's
// first pixel, `last` the index of the row's last pixel counted from it.
inline __m128i HorizontalTail3(__m128i acc, const uint8_t* p, const int16_t* w, int k, int n,
                               int last) {
    const __m128i zero = _mm_setzero_si128();
    for (; k + 1 < n; k += 2) {
        const __m128i a = Pixel3(p + 3 * k, true);  // pixel k + 1 follows it
        const __m128i b = Pixel3(p + 3 * k + 3, k + 1 < last);
        acc = _mm_add_epi32(
            acc, _mm_madd_epi16(Pair16(a, b), _mm_set1_epi32(WeightPair(w[k], w[k + 1]))));
    }
    if (k < n) {
        const __m128i a = Pixel3(p + 3 * k, k < last);
        acc = _mm_add_epi32(acc,
                            _mm_madd_epi16(Pair16(a, zero), _mm_set1_epi32(WeightPair(w[k], 0))));
    }
    return acc;
}

void Horizontal3Sse2(const Plane& src, int y0, const Plane& dst, const AxisWeights& aw) {
    const int bits = aw.bits;
    const __m128i half = _mm_set1_epi32(int32_t{1} << (bits - 1));
    for (int y = 0; y < dst.height; ++y) {
        const uint8_t* s = src.row(y0 + y);
        uint8_t* d = dst.row(y);
        for (int x = 0; x < dst.width; ++x) {
            const int f = aw.first[x];
            const __m128i acc = HorizontalTail3(half, s + static_cast<std::size_t>(f) * 3,
                                                &aw.weights[static_cast<std::size_t>(x) * aw.taps],
                                                0, aw.count[x], src.width - 1 - f);
            Store3(d + 3 * x, acc, bits);
        }
    }
}

// Sixteen bytes of rows r0 and r1 weighted by the pair wv into four sums.
inline void Accumulate16(__m128i& a0, __m128i& a1, __m128i& a2, __m128i& a3, __m128i r0, __m128i r1,
                         __m128i wv) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(r0, r1);
    const __m128i hi = _mm_unpackhi_epi8(r0, r1);
    a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wv));
    a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wv));
    a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wv));
    a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wv));
}

void VerticalSse2(const Plane& src, int y0, const Plane& dst, const AxisWeights& aw) {
    std::vector<int32_t> acc;
    const std::size_t len = dst.rowBytes();
    const int bits = aw.bits;
    const __m128i half = _mm_set1_epi32(int32_t{1} << (bits - 1));
    for (int y = 0; y < dst.height; ++y) {
        const int16_t* w = &aw.weights[static_cast<std::size_t>(y) * aw.taps];
        const int first = aw.first[y] - y0;
        const int n = aw.count[y];
        uint8_t* d = dst.row(y);
        std::size_t i = 0;
        for (; i + 16 <= len; i += 16) {
            __m128i a0 = half, a1 = half, a2 = half, a3 = half;
            int k = 0;
            for (; k + 1 < n; k += 2) {
                const __m128i r0 =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(src.row(first + k) + i));
                const __m128i r1 =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(src.row(first + k + 1) + i));
                Accumulate16(a0, a1, a2, a3, r0, r1, _mm_set1_epi32(WeightPair(w[k], w[k + 1])));
            }
            if (k < n) {
                const __m128i r0 =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(src.row(first + k) + i));
                Accumulate16(a0, a1, a2, a3, r0, _mm_setzero_si128(),
                             _mm_set1_epi32(WeightPair(w[k], 0)));
            }
            const __m128i lo = _mm_packs_epi32(_mm_srai_epi32(a0, bits), _mm_srai_epi32(a1, bits));
            const __m128i hi = _mm_packs_epi32(_mm_srai_epi32(a2, bits), _mm_srai_epi32(a3, bits));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(lo, hi));
        }
        VerticalRowScalar(src, first, n, w, bits, d, i, len, acc);
    }
}

// Colour weighed by opacity, the same sums as WeighTaps. Two pixels' four
// bytes become 16-bit lanes; alpha x colour (and alpha itself in the alpha
// lane) is at most 65025, exact in 16 bits without sign, so it is moved
// down by 32768 to be a signed lane for the multiply-add, and 32768 x the
// weights' sum is added back at the end: integer sums, so every order of
// adding gives the scalar result.
inline __m128i Premultiplied(__m128i pixels16) {
    const __m128i alphas = _mm_shufflehi_epi16(_mm_shufflelo_epi16(pixels16, 0xFF), 0xFF);
    const __m128i colour = _mm_and_si128(pixels16, _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0));
    const __m128i one = _mm_setr_epi16(0, 0, 0, 1, 0, 0, 0, 1);
    return _mm_xor_si128(_mm_mullo_epi16(_mm_or_si128(colour, one), alphas),
                         _mm_set1_epi16(static_cast<int16_t>(0x8000)));
}

inline void StoreWeighedSums(uint8_t* d, __m128i acc, int32_t weightSum, const uint8_t* p,
                             std::ptrdiff_t step, const int16_t* w, int n, int bits) {
    alignas(16) int32_t sums[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(sums),
                    _mm_add_epi32(acc, _mm_set1_epi32(weightSum * 32768)));
    if (sums[3] > 0) {
        StoreWeighed<int32_t>(d, sums[3], sums, bits);
    } else {
        d[3] = 0;
        StorePlain(d, p, step, w, n, bits);
    }
}

// One output pixel, its taps `step` bytes apart, two at a time.
inline void WeighTapsSse2(const uint8_t* p, std::ptrdiff_t step, const int16_t* w, int n, int bits,
                          uint8_t* d) {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    int32_t weightSum = 0;
    const uint8_t* q = p;
    int k = 0;
    for (; k + 1 < n; k += 2, q += 2 * step) {
        const __m128i two =
            _mm_unpacklo_epi32(_mm_cvtsi32_si128(Load32(q)), _mm_cvtsi32_si128(Load32(q + step)));
        const __m128i m = Premultiplied(_mm_unpacklo_epi8(two, zero));
        const __m128i pairs = _mm_unpacklo_epi16(m, _mm_srli_si128(m, 8));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(pairs, _mm_set1_epi32(WeightPair(w[k], w[k + 1]))));
        weightSum += w[k] + w[k + 1];
    }
    if (k < n) {
        const __m128i m = Premultiplied(_mm_unpacklo_epi8(_mm_cvtsi32_si128(Load32(q)), zero));
        acc = _mm_add_epi32(
            acc, _mm_madd_epi16(_mm_unpacklo_epi16(m, zero), _mm_set1_epi32(WeightPair(w[k], 0))));
        weightSum += w[k];
    }
    StoreWeighedSums(d, acc, weightSum, p, step, w, n, bits);
}

void HorizontalAlphaSse2(const Plane& src, int y0, const Plane& dst, const AxisWeights& aw) {
    for (int y = 0; y < dst.height; ++y) {
        const uint8_t* s = src.row(y0 + y);
        uint8_t* d = dst.row(y);
        for (int x = 0; x < dst.width; ++x)
            WeighTapsSse2(s + static_cast<std::size_t>(aw.first[x]) * 4, 4,
                          &aw.weights[static_cast<std::size_t>(x) * aw.taps], aw.count[x], aw.bits,
                          d + 4 * static_cast<std::size_t>(x));
    }
}

// Two output pixels side by side share their weights: one 8-byte load of
// each source row serves both.
void VerticalAlphaSse2(const Plane& src, int y0, const Plane& dst, const AxisWeights& aw) {
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < dst.height; ++y) {
        const uint8_t* s = src.row(aw.first[y] - y0);
        const int16_t* w = &aw.weights[static_cast<std::size_t>(y) * aw.taps];
        const int n = aw.count[y];
        int32_t weightSum = 0;
        for (int k = 0; k < n; ++k) weightSum += w[k];
        uint8_t* d = dst.row(y);
        int x = 0;
        for (; x + 1 < dst.width; x += 2) {
            const uint8_t* p = s + 4 * static_cast<std::size_t>(x);
            __m128i acc0 = zero, acc1 = zero;
            int k = 0;
            for (; k + 1 < n; k += 2) {
                const __m128i r0 = Premultiplied(_mm_unpacklo_epi8(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * src.stride)), zero));
                const __m128i r1 = Premultiplied(_mm_unpacklo_epi8(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + (k + 1) * src.stride)),
                    zero));
                const __m128i wv = _mm_set1_epi32(WeightPair(w[k], w[k + 1]));
                acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi16(r0, r1), wv));
                acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi16(r0, r1), wv));
            }
            if (k < n) {
                const __m128i r0 = Premultiplied(_mm_unpacklo_epi8(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * src.stride)), zero));
                const __m128i wv = _mm_set1_epi32(WeightPair(w[k], 0));
                acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi16(r0, zero), wv));
                acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi16(r0, zero), wv));
            }
            StoreWeighedSums(d + 4 * x, acc0, weightSum, p, src.stride, w, n, aw.bits);
            StoreWeighedSums(d + 4 * x + 4, acc1, weightSum, p + 4, src.stride, w, n, aw.bits);
        }
        for (; x < dst.width; ++x)
            WeighTapsSse2(s + 4 * static_cast<std::size_t>(x), src.stride, w, n, aw.bits,
                          d + 4 * static_cast<std::size_t>(x));
    }
}

// --- AVX2 -----------------------------------------------------------------------------

#define DORVANE_AVX2 __attribute__((target("avx2")))

// Pixels k .. k + 3 of a 16-byte load as 16-bit pairs: (k, k + 1) per
// channel in the low lane, (k + 2, k + 3) in the high one; -1 zeroes a byte.
DORVANE_AVX2 inline __m256i QuadShuffle() {
    return _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1,  //
                            6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
}

DORVANE_AVX2 void Horizontal3Avx2(const Plane& src, int y0, const Plane& dst,
                                  const AxisWeights& aw) {
    const int bits = aw.bits;
    const __m128i half = _mm_set1_epi32(int32_t{1} << (bits - 1));
    const __m256i shuffle = QuadShuffle();
    const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    const std::size_t rowBytes = static_cast<std::size_t>(src.width) * 3;
    for (int y = 0; y < dst.height; ++y) {
        const uint8_t* s = src.row(y0 + y);
        uint8_t* d = dst.row(y);
        for (int x = 0; x < dst.width; ++x) {
            const int f = aw.first[x];
            const int n = aw.count[x];
            const int16_t* w = &aw.weights[static_cast<std::size_t>(x) * aw.taps];
            const uint8_t* p = s + static_cast<std::size_t>(f) * 3;
            __m256i acc4 = _mm256_setzero_si256();
            int k = 0;
            // Four taps a step while the 16-byte load stays inside the row.
            for (; k + 3 < n && static_cast<std::size_t>(f + k) * 3 + 16 <= rowBytes; k += 4) {
                const __m256i px = _mm256_shuffle_epi8(
                    _mm256_broadcastsi128_si256(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * k))),
                    shuffle);
                int64_t quad;
                std::memcpy(&quad, w + k, sizeof quad);
                const __m256i wv = _mm256_permutevar8x32_epi32(
                    _mm256_castsi128_si256(_mm_cvtsi64_si128(quad)), spread);
                acc4 = _mm256_add_epi32(acc4, _mm256_madd_epi16(px, wv));
            }
            __m128i acc = _mm_add_epi32(half, _mm_add_epi32(_mm256_castsi256_si128(acc4),
                                                            _mm256_extracti128_si256(acc4, 1)));
            acc = HorizontalTail3(acc, p, w, k, n, src.width - 1 - f);
            Store3(d + 3 * x, acc, bits);
        }
    }
}

DORVANE_AVX2 inline void Accumulate32(__m256i& a0, __m256i& a1, __m256i& a2, __m256i& a3,
                                      __m256i r0, __m256i r1, __m256i wv) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_unpacklo_epi8(r0, r1);
    const __m256i hi = _mm256_unpackhi_epi8(r0, r1);
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), wv));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), wv));
    a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), wv));
    a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), wv));
}

DORVANE_AVX2 void VerticalAvx2(const Plane& src, int y0, const Plane& dst, const AxisWeights& aw) {
    std::vector<int32_t> acc;
    const std::size_t len = dst.rowBytes();
    const int bits = aw.bits;
    const __m256i half = _mm256_set1_epi32(int32_t{1} << (bits - 1));
    for (int y = 0; y < dst.height; ++y) {
        const int16_t* w = &aw.weights[static_cast<std::size_t>(y) * aw.taps];
        const int first = aw.first[y] - y0;
        const int n = aw.count[y];
        uint8_t* d = dst.row(y);
        std::size_t i = 0;
        // The unpacks work inside each 128-bit lane and the packs undo them
        // the same way, so the bytes come out in order.
        for (; i + 32 <= len; i += 32) {
            __m256i a0 = half, a1 = half, a2 = half, a3 = half;
            int k = 0;
            for (; k + 1 < n; k += 2) {
                const __m256i r0 =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src.row(first + k) + i));
                const __m256i r1 = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(src.row(first + k + 1) + i));
                Accumulate32(a0, a1, a2, a3, r0, r1, _mm256_set1_epi32(WeightPair(w[k], w[k + 1])));
            }
            if (k < n) {
                const __m256i r0 =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src.row(first + k) + i));
                Accumulate32(a0, a1, a2, a3, r0, _mm256_setzero_si256(),
                             _mm256_set1_epi32(WeightPair(w[k], 0)));
            }
            const __m256i lo =
                _mm256_packs_epi32(_mm256_srai_epi32(a0, bits), _mm256_srai_epi32(a1, bits));
            const __m256i hi =
                _mm256_packs_epi32(_mm256_srai_epi32(a2, bits), _mm256_srai_epi32(a3, bits));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_packus_epi16(lo, hi));
        }
        VerticalRowScalar(src, first, n, w, bits, d, i, len, acc);
    }
}

#endif  // __SSE2__

}  // namespace

bool IsaSupported(Isa isa) {
    switch (isa) {
        case Isa::Scalar:
            return true;
#if defined(__SSE2__)
        case Isa::Sse2:
            return true;  // every x86-64 has it
        case Isa::Avx2:
            return __builtin_cpu_supports("avx2");
#else
        case Isa::Sse2:
        case Isa::Avx2:
            return false;
#endif
    }
    return false;
}

Isa BestIsa() {
#if defined(__SSE2__)
    static const Isa best = IsaSupported(Isa::Avx2) ? Isa::Avx2 : Isa::Sse2;
    return best;
#else
    return Isa::Scalar;
#endif
}

void HorizontalPass(Isa isa, const Plane& src, int y0, const Plane& dst, const AxisWeights& aw) {
    if (src.channels != 3) {
        HorizontalScalar<1>(src, y0, dst, aw);  // alpha planes: rare and small
        return;
    }
    switch (isa) {
#if defined(__SSE2__)
        case Isa::Avx2:
            Horizontal3Avx2(src, y0, dst, aw);
            return;
        case Isa::Sse2:
            Horizontal3Sse2(src, y0, dst, aw);
            return;
#endif
        default:
            HorizontalScalar<3>(src, y0, dst, aw);
            return;
    }
}

void HorizontalPassAlpha(Isa isa, const Plane& src, int y0, const Plane& dst,
                         const AxisWeights& aw) {
    if (!WeighedSumsFit(aw)) {
        HorizontalAlpha<int64_t>(src, y0, dst, aw);
        return;
    }
#if defined(__SSE2__)
    if (isa != Isa::Scalar) {
        HorizontalAlphaSse2(src, y0, dst, aw);
        return;
    }
#endif
    (void)isa;
    HorizontalAlpha<int32_t>(src, y0, dst, aw);
}

void VerticalPassAlpha(Isa isa, const Plane& src, int y0, const Plane& dst, const AxisWeights& aw) {
    if (!WeighedSumsFit(aw)) {
        VerticalAlpha<int64_t>(src, y0, dst, aw);
        return;
    }
#if defined(__SSE2__)
    if (isa != Isa::Scalar) {
        VerticalAlphaSse2(src, y0, dst, aw);
        return;
    }
#endif
    (void)isa;
    VerticalAlpha<int32_t>(src, y0, dst, aw);
}

void VerticalPass(Isa isa, const Plane& src, int y0, const Plane& dst, const AxisWeights& aw) {
    switch (isa) {
#if defined(__SSE2__)
        case Isa::Avx2:
            VerticalAvx2(src, y0, dst, aw);
            return;
        case Isa::Sse2:
            VerticalSse2(src, y0, dst, aw);
            return;
#endif
        default:
            VerticalScalar(src, y0, dst, aw);
            return;
    }
}

}  // namespace dorvane::imaging::resample_detail
