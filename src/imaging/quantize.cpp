// Colour reduction. Palette: Xiaolin Wu's quantiser (Graphics Gems II,
// "Efficient Statistical Computations for Optimal Color Quantization"): colour
// moments over a 33x33x33 table of 5-bit cells, boxes cut where the variance
// falls most. Pixels: Floyd-Steinberg error diffusion in serpentine order,
// with the nearest palette entry found through a lazily filled inverse map.
// Black and white: an 8x8 Bayer ordered dither of luminance.
//
// The source picture is only read until the result is complete, so a failure
// (memory) leaves it as it was.
#include "imaging/quantize.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace dorvane::imaging {

namespace {

// Reads rows of any format as B, G, R bytes, without touching the source.
class RowReader {
  public:
    explicit RowReader(const Bitmap& bitmap) : bitmap_(bitmap), lut_(PaletteLookup(bitmap)) {
        if (bitmap.format() != PixelFormat::Bgr24)
            buffer_.resize(static_cast<std::size_t>(bitmap.width()) * 3);
    }
    const uint8_t* Row(int y) {
        const uint8_t* s = bitmap_.row(y);
        if (bitmap_.format() == PixelFormat::Bgr24) return s;
        uint8_t* d = buffer_.data();
        const int w = bitmap_.width();
        for (int x = 0; x < w; ++x, d += 3) {
            const int index =
                bitmap_.format() == PixelFormat::Bw1 ? (s[x >> 3] >> (7 - (x & 7))) & 1 : s[x];
            const PaletteEntry& e = lut_[index];
            d[0] = e.b;
            d[1] = e.g;
            d[2] = e.r;
        }
        return buffer_.data();
    }

  private:
    const Bitmap& bitmap_;
    std::array<PaletteEntry, 256> lut_;
    std::vector<uint8_t> buffer_;
};

inline uint32_t Key(const uint8_t* bgr) {
    return static_cast<uint32_t>(bgr[2]) << 16 | static_cast<uint32_t>(bgr[1]) << 8 | bgr[0];
}

// Colours of the picture in order of first appearance, as long as there are
// no more than `limit`; a small open-addressed table maps colour -> index.
class ColourSet {
  public:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    ColourSet() { keys_.fill(kEmpty); }
    // Index of the colour, adding it when new; -1 when the set is full.
    int Find(uint32_t key, int limit) {
        uint32_t h = (key * 2654435761u) >> (32 - kBits);
        while (keys_[h] != kEmpty) {
            if (keys_[h] == key) return index_[h];
            h = (h + 1) & (kSize - 1);
        }
        if (static_cast<int>(colours_.size()) >= limit) return -1;
        keys_[h] = key;
        index_[h] = static_cast<uint8_t>(colours_.size());
        colours_.push_back(key);
        return index_[h];
    }
    const std::vector<uint32_t>& colours() const { return colours_; }

  private:
    static constexpr int kBits = 10;  // 1024 slots for at most 256 colours
    static constexpr uint32_t kSize = 1u << kBits;
    std::array<uint32_t, kSize> keys_;
    std::array<uint8_t, kSize> index_{};
    std::vector<uint32_t> colours_;
};

void CopyExtras(const Bitmap& from, Bitmap& to) {
    to.dpiX = from.dpiX;
    to.dpiY = from.dpiY;
}

[[nodiscard]] bool CopyAlpha(const Bitmap& from, Bitmap& to) {
    if (!from.hasAlpha()) return true;
    if (!to.AllocateAlpha()) return false;
    for (int y = 0; y < from.height(); ++y)
        std::memcpy(to.alphaRow(y), from.alphaRow(y), static_cast<std::size_t>(from.width()));
    return true;
}

// Maps every pixel onto its own colour when the picture has at most `limit`.
// False (and `out` untouched) when it has more.
[[nodiscard]] bool TryExactPalette(const Bitmap& bitmap, int limit, Bitmap& out, bool& failed) {
    failed = false;
    ColourSet set;
    RowReader reader(bitmap);
    const int w = bitmap.width(), h = bitmap.height();
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = reader.Row(y);
        for (int x = 0; x < w; ++x, s += 3)
            if (set.Find(Key(s), limit) < 0) return false;
    }
    if (!out.Allocate(w, h, PixelFormat::Pal8)) {
        failed = true;
        return false;
    }
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = reader.Row(y);
        uint8_t* d = out.row(y);
        for (int x = 0; x < w; ++x, s += 3) d[x] = static_cast<uint8_t>(set.Find(Key(s), limit));
    }
    auto& pal = out.palette();
    pal.clear();
    for (uint32_t c : set.colours())
        pal.push_back(
            {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
    return true;
}

// ---- Wu's quantiser -------------------------------------------------------

constexpr int kSide = 33;  // 32 cells a channel plus the zero plane of the cumulative sums

struct Moments {
    // Sums stay exact in 64 bits: 500 megapixels x 3 x 255^2 is below 2^47.
    std::vector<int64_t> wt, mr, mg, mb, m2;
    bool Allocate() {
        const std::size_t n = kSide * kSide * kSide;
        try {
            wt.assign(n, 0);
            mr.assign(n, 0);
            mg.assign(n, 0);
            mb.assign(n, 0);
            m2.assign(n, 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
};

inline int At(int r, int g, int b) { return (r * kSide + g) * kSide + b; }

struct Box {
    int r0, r1, g0, g1, b0, b1;  // exclusive lower, inclusive upper bounds
    int volume;
};

[[nodiscard]] bool BuildHistogram(const Bitmap& bitmap, Moments& m) {
    // One cell's sums side by side, so a pixel touches one cache line.
    struct Cell {
        int64_t wt, r, g, b, m2;
    };
    std::vector<Cell> cells;
    try {
        cells.assign(kSide * kSide * kSide, Cell{});
    } catch (const std::bad_alloc&) {
        return false;
    }
    RowReader reader(bitmap);
    const int w = bitmap.width(), h = bitmap.height();
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = reader.Row(y);
        for (int x = 0; x < w; ++x, s += 3) {
            const int b = s[0], g = s[1], r = s[2];
            Cell& c = cells[static_cast<std::size_t>(At((r >> 3) + 1, (g >> 3) + 1, (b >> 3) + 1))];
            ++c.wt;
            c.r += r;
            c.g += g;
            c.b += b;
            c.m2 += r * r + g * g + b * b;
        }
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
        m.wt[i] = cells[i].wt;
        m.mr[i] = cells[i].r;
        m.mg[i] = cells[i].g;
        m.mb[i] = cells[i].b;
        m.m2[i] = cells[i].m2;
    }
    return true;
}

// Turns the cell counts into cumulative moments from the origin, so that any
// box's sums take eight lookups.
void Cumulate(Moments& m) {
    std::array<int64_t, kSide> aw, ar, ag, ab, a2;
    for (int r = 1; r < kSide; ++r) {
        aw.fill(0);
        ar.fill(0);
        ag.fill(0);
        ab.fill(0);
        a2.fill(0);
        for (int g = 1; g < kSide; ++g) {
            int64_t lw = 0, lr = 0, lg = 0, lb = 0, l2 = 0;
            for (int b = 1; b < kSide; ++b) {
                const int i = At(r, g, b);
                lw += m.wt[i];
                lr += m.mr[i];
                lg += m.mg[i];
                lb += m.mb[i];
                l2 += m.m2[i];
                aw[b] += lw;
                ar[b] += lr;
                ag[b] += lg;
                ab[b] += lb;
                a2[b] += l2;
                const int p = At(r - 1, g, b);
                m.wt[i] = m.wt[p] + aw[b];
                m.mr[i] = m.mr[p] + ar[b];
                m.mg[i] = m.mg[p] + ag[b];
                m.mb[i] = m.mb[p] + ab[b];
                m.m2[i] = m.m2[p] + a2[b];
            }
        }
    }
}

template <typename T>
T Volume(const Box& c, const std::vector<T>& m) {
    return m[At(c.r1, c.g1, c.b1)] - m[At(c.r1, c.g1, c.b0)] - m[At(c.r1, c.g0, c.b1)] +
           m[At(c.r1, c.g0, c.b0)] - m[At(c.r0, c.g1, c.b1)] + m[At(c.r0, c.g1, c.b0)] +
           m[At(c.r0, c.g0, c.b1)] - m[At(c.r0, c.g0, c.b0)];
}

enum Axis { kRed, kGreen, kBlue };

// Sum of the box's moments on the low side of its `axis` bound (lower part).
template <typename T>
T Bottom(const Box& c, Axis axis, const std::vector<T>& m) {
    switch (axis) {
        case kRed:
            return -m[At(c.r0, c.g1, c.b1)] + m[At(c.r0, c.g1, c.b0)] + m[At(c.r0, c.g0, c.b1)] -
                   m[At(c.r0, c.g0, c.b0)];
        case kGreen:
            return -m[At(c.r1, c.g0, c.b1)] + m[At(c.r1, c.g0, c.b0)] + m[At(c.r0, c.g0, c.b1)] -
                   m[At(c.r0, c.g0, c.b0)];
        default:
            return -m[At(c.r1, c.g1, c.b0)] + m[At(c.r1, c.g0, c.b0)] + m[At(c.r0, c.g1, c.b0)] -
                   m[At(c.r0, c.g0, c.b0)];
    }
}

template <typename T>
T Top(const Box& c, Axis axis, int pos, const std::vector<T>& m) {
    switch (axis) {
        case kRed:
            return m[At(pos, c.g1, c.b1)] - m[At(pos, c.g1, c.b0)] - m[At(pos, c.g0, c.b1)] +
                   m[At(pos, c.g0, c.b0)];
        case kGreen:
            return m[At(c.r1, pos, c.b1)] - m[At(c.r1, pos, c.b0)] - m[At(c.r0, pos, c.b1)] +
                   m[At(c.r0, pos, c.b0)];
        default:
            return m[At(c.r1, c.g1, pos)] - m[At(c.r1, c.g0, pos)] - m[At(c.r0, c.g1, pos)] +
                   m[At(c.r0, c.g0, pos)];
    }
}

// Weighted variance of a box (sum of squared distances to its mean).
double Variance(const Box& c, const Moments& m) {
    const double dr = static_cast<double>(Volume(c, m.mr));
    const double dg = static_cast<double>(Volume(c, m.mg));
    const double db = static_cast<double>(Volume(c, m.mb));
    const double w = static_cast<double>(Volume(c, m.wt));
    if (w <= 0) return 0;
    return static_cast<double>(Volume(c, m.m2)) - (dr * dr + dg * dg + db * db) / w;
}

// Best cut of the box along one axis: the position that maximises the sum of
// squared mean lengths of the two halves (equivalently, minimises their
// variance). Returns the score, -1 when no cut leaves both halves occupied.
double Maximize(const Box& c, Axis axis, int first, int last, int& cut, int64_t wholeR,
                int64_t wholeG, int64_t wholeB, int64_t wholeW, const Moments& m) {
    const int64_t baseR = Bottom(c, axis, m.mr), baseG = Bottom(c, axis, m.mg),
                  baseB = Bottom(c, axis, m.mb), baseW = Bottom(c, axis, m.wt);
    double best = -1;
    cut = -1;
    for (int i = first; i < last; ++i) {
        const int64_t halfR = baseR + Top(c, axis, i, m.mr), halfG = baseG + Top(c, axis, i, m.mg),
                      halfB = baseB + Top(c, axis, i, m.mb), halfW = baseW + Top(c, axis, i, m.wt);
        if (halfW == 0 || halfW == wholeW) continue;
        double score = (static_cast<double>(halfR) * halfR + static_cast<double>(halfG) * halfG +
                        static_cast<double>(halfB) * halfB) /
                       static_cast<double>(halfW);
        const int64_t restR = wholeR - halfR, restG = wholeG - halfG, restB = wholeB - halfB,
                      restW = wholeW - halfW;
        score += (static_cast<double>(restR) * restR + static_cast<double>(restG) * restG +
                  static_cast<double>(restB) * restB) /
                 static_cast<double>(restW);
        if (score > best) {
            best = score;
            cut = i;
        }
    }
    return best;
}

bool Cut(Box& set1, Box& set2, const Moments& m) {
    const int64_t wholeR = Volume(set1, m.mr), wholeG = Volume(set1, m.mg),
                  wholeB = Volume(set1, m.mb), wholeW = Volume(set1, m.wt);
    int cutR, cutG, cutB;
    const double maxR =
        Maximize(set1, kRed, set1.r0 + 1, set1.r1, cutR, wholeR, wholeG, wholeB, wholeW, m);
    const double maxG =
        Maximize(set1, kGreen, set1.g0 + 1, set1.g1, cutG, wholeR, wholeG, wholeB, wholeW, m);
    const double maxB =
        Maximize(set1, kBlue, set1.b0 + 1, set1.b1, cutB, wholeR, wholeG, wholeB, wholeW, m);
    Axis axis;
    if (maxR >= maxG && maxR >= maxB) {
        if (cutR < 0) return false;
        axis = kRed;
    } else if (maxG >= maxR && maxG >= maxB) {
        axis = kGreen;
    } else {
        axis = kBlue;
    }
    set2 = set1;
    switch (axis) {
        case kRed:
            set2.r0 = set1.r1 = cutR;
            break;
        case kGreen:
            set2.g0 = set1.g1 = cutG;
            break;
        case kBlue:
            set2.b0 = set1.b1 = cutB;
            break;
    }
    set1.volume = (set1.r1 - set1.r0) * (set1.g1 - set1.g0) * (set1.b1 - set1.b0);
    set2.volume = (set2.r1 - set2.r0) * (set2.g1 - set2.g0) * (set2.b1 - set2.b0);
    return true;
}

// The palette: the mean colour of each box Wu's cuts leave.
std::vector<PaletteEntry> WuPalette(const Moments& m, int colors) {
    std::vector<Box> boxes(static_cast<std::size_t>(colors));
    std::vector<double> variance(static_cast<std::size_t>(colors), 0.0);
    boxes[0] = {0, 32, 0, 32, 0, 32, 32 * 32 * 32};
    int count = 1;
    int next = 0;
    while (count < colors) {
        if (Cut(boxes[next], boxes[count], m)) {
            variance[next] = boxes[next].volume > 1 ? Variance(boxes[next], m) : 0.0;
            variance[count] = boxes[count].volume > 1 ? Variance(boxes[count], m) : 0.0;
            ++count;
        } else {
            variance[next] = 0.0;  // this box cannot be split again
        }
        next = 0;
        double best = variance[0];
        for (int k = 1; k < count; ++k)
            if (variance[k] > best) {
                best = variance[k];
                next = k;
            }
        if (best <= 0.0) break;
    }
    std::vector<PaletteEntry> palette;
    palette.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        const int64_t w = Volume(boxes[k], m.wt);
        if (w <= 0) continue;
        auto mean = [w](int64_t sum) {
            return static_cast<uint8_t>(std::clamp<int64_t>((sum + w / 2) / w, 0, 255));
        };
        palette.push_back({mean(Volume(boxes[k], m.mr)), mean(Volume(boxes[k], m.mg)),
                           mean(Volume(boxes[k], m.mb))});
    }
    return palette;
}

// ---- Error diffusion --------------------------------------------------------

// Nearest palette entry for a colour, exact. The colour cube is cut into
// cells of 8x8x8 levels; the first time a cell is met it gets the list of the
// entries that can be nearest to any colour inside it (those whose least
// distance to the cell is no more than the smallest greatest distance of any
// entry), sorted by that least distance, so that a search stops at the first
// candidate that cannot come closer than the best found.
class InverseMap {
  public:
    explicit InverseMap(const std::vector<PaletteEntry>& palette) : palette_(palette) {}
    bool Allocate() {
        try {
            cells_.assign(kCells, Span{});
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    uint8_t Nearest(int r, int g, int b) {
        Span& span = cells_[static_cast<std::size_t>((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3))];
        if (span.count == 0) Fill(span, r & ~7, g & ~7, b & ~7);
        const Candidate* c = pool_.data() + span.offset;
        const Candidate* end = c + span.count;
        int best = std::numeric_limits<int>::max();
        uint8_t index = 0;
        for (; c != end && c->near < best; ++c) {
            const int d = Distance(r - c->r, g - c->g, b - c->b);
            if (d < best) {
                best = d;
                index = c->index;
            }
        }
        return index;
    }

  private:
    static constexpr std::size_t kCells = 32 * 32 * 32;
    struct Span {
        uint32_t offset = 0;
        uint32_t count = 0;
    };
    struct Candidate {
        int near;  // least distance from the cell
        uint8_t r, g, b, index;
    };
    // Plain Euclidean, the measure Wu's boxes minimise.
    static int Distance(int dr, int dg, int db) { return dr * dr + dg * dg + db * db; }
    // Least and greatest distance along one channel from `v` to [lo, lo + 7].
    static void Range(int v, int lo, int& near, int& far) {
        const int hi = lo + 7;
        near = v < lo ? lo - v : v > hi ? v - hi : 0;
        far = std::max(std::abs(v - lo), std::abs(v - hi));
    }
    void Fill(Span& span, int r0, int g0, int b0) {
        int limit = std::numeric_limits<int>::max();
        near_.clear();
        for (std::size_t k = 0; k < palette_.size(); ++k) {
            int nr, fr, ng, fg, nb, fb;
            Range(palette_[k].r, r0, nr, fr);
            Range(palette_[k].g, g0, ng, fg);
            Range(palette_[k].b, b0, nb, fb);
            const PaletteEntry& e = palette_[k];
            near_.push_back({Distance(nr, ng, nb), e.r, e.g, e.b, static_cast<uint8_t>(k)});
            limit = std::min(limit, Distance(fr, fg, fb));
        }
        span.offset = static_cast<uint32_t>(pool_.size());
        for (const Candidate& c : near_)
            if (c.near <= limit) pool_.push_back(c);
        // Ties keep the lower palette index first, so the choice is the same
        // whichever order the cells are met in.
        std::sort(pool_.begin() + span.offset, pool_.end(),
                  [](const Candidate& a, const Candidate& b) {
                      return a.near != b.near ? a.near < b.near : a.index < b.index;
                  });
        span.count = static_cast<uint32_t>(pool_.size() - span.offset);
    }
    const std::vector<PaletteEntry>& palette_;
    std::vector<Span> cells_;
    std::vector<Candidate> pool_;
    std::vector<Candidate> near_;
};

inline int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Floyd-Steinberg in serpentine order: even rows left to right, odd rows right
// to left, so the error does not drift to one side. Errors are kept in
// sixteenths; this row's and the next row's run one pixel wider on each side.
[[nodiscard]] bool Diffuse(const Bitmap& bitmap, const std::vector<PaletteEntry>& palette,
                           Bitmap& out) {
    InverseMap map(palette);
    if (!map.Allocate()) return false;
    const int w = bitmap.width(), h = bitmap.height();
    std::vector<int> errA, errB;
    try {
        errA.assign((static_cast<std::size_t>(w) + 2) * 3, 0);
        errB.assign((static_cast<std::size_t>(w) + 2) * 3, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    int* cur = errA.data();
    int* nxt = errB.data();
    RowReader reader(bitmap);
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = reader.Row(y);
        uint8_t* d = out.row(y);
        std::fill(nxt, nxt + (w + 2) * 3, 0);
        const bool forward = (y & 1) == 0;
        const int step = forward ? 1 : -1;
        for (int i = 0; i < w; ++i) {
            const int x = forward ? i : w - 1 - i;
            const uint8_t* p = s + 3 * x;
            int* e = cur + 3 * (x + 1);
            // Rounding of the carried error need not be symmetric: the error
            // passed on is measured from the value actually used.
            const int b = Clamp255(p[0] + ((e[0] + 8) >> 4));
            const int g = Clamp255(p[1] + ((e[1] + 8) >> 4));
            const int r = Clamp255(p[2] + ((e[2] + 8) >> 4));
            const uint8_t index = map.Nearest(r, g, b);
            d[x] = index;
            const PaletteEntry& q = palette[index];
            const int qe[3] = {b - q.b, g - q.g, r - q.r};
            int* ahead = e + 3 * step;
            int* below = nxt + 3 * (x + 1);
            for (int c = 0; c < 3; ++c) {
                ahead[c] += qe[c] * 7;
                below[c - 3 * step] += qe[c] * 3;
                below[c] += qe[c] * 5;
                below[c + 3 * step] += qe[c];
            }
        }
        std::swap(cur, nxt);
    }
    return true;
}

// 8x8 Bayer matrix, built from the 2x2 one by M(2n) = [4M 4M+2; 4M+3 4M+1].
constexpr std::array<std::array<uint8_t, 8>, 8> BayerMatrix() {
    std::array<std::array<uint8_t, 8>, 8> m{};
    m[0][0] = 0;
    for (int n = 1; n < 8; n *= 2)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const uint8_t v = static_cast<uint8_t>(4 * m[y][x]);
                m[y][x] = v;
                m[y][x + n] = static_cast<uint8_t>(v + 2);
                m[y + n][x] = static_cast<uint8_t>(v + 3);
                m[y + n][x + n] = static_cast<uint8_t>(v + 1);
            }
    return m;
}

}  // namespace

bool ReduceColors(Bitmap& bitmap, int colors) {
    if (bitmap.empty()) return false;
    colors = std::clamp(colors, 2, 256);
    try {
        Bitmap out;
        bool failed = false;
        if (!TryExactPalette(bitmap, colors, out, failed)) {
            if (failed) return false;
            Moments moments;
            if (!moments.Allocate()) return false;
            if (!BuildHistogram(bitmap, moments)) return false;
            Cumulate(moments);
            std::vector<PaletteEntry> palette = WuPalette(moments, colors);
            if (!out.Allocate(bitmap.width(), bitmap.height(), PixelFormat::Pal8)) return false;
            if (!Diffuse(bitmap, palette, out)) return false;
            out.palette() = std::move(palette);
        }
        if (!CopyAlpha(bitmap, out)) return false;
        CopyExtras(bitmap, out);
        bitmap = std::move(out);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool ConvertToBlackWhite(Bitmap& bitmap) {
    if (bitmap.empty()) return false;
    // A bilevel picture of two other colours (a 1-bit palette file) is
    // dithered like any other; black and white stays as it is.
    const std::vector<PaletteEntry> blackWhite = {{0, 0, 0}, {255, 255, 255}};
    if (bitmap.format() == PixelFormat::Bw1 && bitmap.palette() == blackWhite) return true;
    static constexpr auto kBayer = BayerMatrix();
    // A pixel is white where its luminance (in thousandths, Rec. 601) reaches
    // the threshold of its matrix cell; thresholds sit in the middle of 64
    // equal steps, so level 0 stays black, 255 white, 128 half of each.
    std::array<std::array<int, 8>, 8> threshold{};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) threshold[y][x] = (4 * kBayer[y][x] + 2) * 1000;
    try {
        Bitmap out;
        if (!out.Allocate(bitmap.width(), bitmap.height(), PixelFormat::Bw1)) return false;
        out.palette() = blackWhite;
        RowReader reader(bitmap);
        for (int y = 0; y < bitmap.height(); ++y) {
            const uint8_t* s = reader.Row(y);
            uint8_t* d = out.row(y);
            std::memset(d, 0, out.stride());
            const auto& t = threshold[y & 7];
            for (int x = 0; x < bitmap.width(); ++x, s += 3)
                if (s[0] * 114 + s[1] * 587 + s[2] * 299 >= t[x & 7])
                    d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
        if (!CopyAlpha(bitmap, out)) return false;
        CopyExtras(bitmap, out);
        bitmap = std::move(out);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace dorvane::imaging
