// The GDI device context behind the metafile readers, drawing with Cairo.
// Every shape is built in logical units under a Cairo matrix that is the
// whole mapping (world transform, window to viewport, device to picture),
// then filled and stroked in picture pixels, so that pens keep their width
// in pixels whatever the mapping stretches.
#include "imaging/codecs/gdi.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include "imaging/codecs/bytes.h"
#include "imaging/codecs/codec.h"

namespace dorvane::imaging::codecs::gdi {

using bytes::Le16;
using bytes::Le32;

namespace {

// SaveDC pushes a full copy of the state, clip list included, so this bounds the memory that a run
// of saves can take. The save past the limit returns false and changes nothing.
constexpr std::size_t kMaxSavedStates = 1024;
// SetObjectTableSize cuts larger requests down to this: asking for 100000 slots gives 65536, and
// Put then refuses index 65536 and above.
constexpr std::size_t kMaxObjects = 65536;
// Picture coordinates further out than this are not drawn: Cairo's fixed
// point runs out long before, and nothing that far is visible.
constexpr double kFarAway = 1 << 22;
// Dashes past this many on one stroke are drawn solid.
constexpr double kMaxDashes = 2e6;

// Raster operation codes are compared as whole 32-bit values. PatBlt and DrawDib both test against
// this list, and each gives a code it has no branch for its own default.
constexpr uint32_t kSrcCopy = 0x00CC0020, kSrcPaint = 0x00EE0086, kSrcAnd = 0x008800C6,
                   kSrcInvert = 0x00660046, kPatCopy = 0x00F00021, kPatInvert = 0x005A0049,
                   kBlackness = 0x00000042, kWhiteness = 0x00FF0062, kDstInvert = 0x00550009;

// Components run from 0 to 1, the range Cairo's colour calls take.
struct Rgb {
    double r, g, b;
};

// Zero counts as positive, so multiplying by the result never wipes out a magnitude.
int Sign(double v) { return v < 0 ? -1 : 1; }

}  // namespace

// One slot of the object table, or one selected tool. Only the member that matches `kind` carries
// meaning; the others keep their defaults. Kind Other marks a slot that is taken but holds nothing
// to draw with.
struct Device::Object {
    enum Kind { Pen, Brush, Font, Palette, Other } kind = Other;
    PenSpec pen;
    BrushSpec brush;
    FontSpec font;
    std::vector<uint32_t> palette;
};

// Owns everything Cairo needs. The surface draws straight into `pixels` without a copy of its own,
// so that vector must not be resized or moved while the surface exists.
struct Device::Impl {
    std::vector<uint8_t> pixels;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    // Faces already looked up, keyed by family, weight and slant, and kept until the device goes.
    // A null entry records a failed lookup, which TextOut tries again the next time.
    std::map<std::string, cairo_font_face_t*> faces;
    // The body of the destructor runs before the members are destroyed, so the context and the
    // surface are released while the pixel memory under them is still there. Either may be null if
    // Begin was not reached or stopped early.
    ~Impl() {
        for (auto& f : faces) cairo_font_face_destroy(f.second);
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
    }
};

namespace {

using PathPtr = std::shared_ptr<void>;
// Wraps a copied path so that the last holder frees it. Saved states and clip entries can share
// one path, and the void pointer with its own deleter keeps Cairo's types out of the shared type.
PathPtr KeepPath(cairo_path_t* p) {
    return PathPtr(p, [](void* q) { cairo_path_destroy(static_cast<cairo_path_t*>(q)); });
}
cairo_path_t* AsPath(const PathPtr& p) { return static_cast<cairo_path_t*>(p.get()); }

// A Cairo image surface holding the bitmap's pixels; premultiplied ARGB when
// `alpha` is given (one byte a pixel, or null for opaque).
cairo_surface_t* SurfaceOf(const Bitmap& bm) {
    const int w = bm.width(), h = bm.height();
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return s;
    // Cairo asks for a flush before its pixels are written directly and for mark_dirty afterwards;
    // without the pair it may go on using stale contents.
    cairo_surface_flush(s);
    uint8_t* base = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    const auto& pal = bm.palette();
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = bm.row(y);
        uint32_t* out = reinterpret_cast<uint32_t*>(base + static_cast<std::ptrdiff_t>(stride) * y);
        const uint8_t* a = bm.hasAlpha() ? bm.alphaRow(y) : nullptr;
        for (int x = 0; x < w; ++x) {
            uint32_t r, g, b;
            if (bm.format() == PixelFormat::Bgr24) {
                b = src[3 * x], g = src[3 * x + 1], r = src[3 * x + 2];
            } else {
                // One-bit rows hold the leftmost pixel in the highest bit: pixel 10 is in byte 1,
                // shifted right by 5. An index past the end of the palette takes a default entry
                // and does not read beyond the table.
                const unsigned i =
                    bm.format() == PixelFormat::Bw1 ? (src[x >> 3] >> (7 - (x & 7))) & 1 : src[x];
                const PaletteEntry e = i < pal.size() ? pal[i] : PaletteEntry{};
                r = e.r, g = e.g, b = e.b;
            }
            const uint32_t al = a ? a[x] : 255;
            // ARGB32 wants colours already multiplied by alpha. Adding 127 rounds to the nearest
            // value: 200 at alpha 128 gives (25600 + 127) / 255 = 100.
            if (al != 255) {
                r = (r * al + 127) / 255;
                g = (g * al + 127) / 255;
                b = (b * al + 127) / 255;
            }
            out[x] = al << 24 | r << 16 | g << 8 | b;
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

// Releases the surface when the scope ends, on early returns too. It has no copy protection, so a
// copy would release the same surface twice; keep one holder per surface.
struct SurfaceRef {
    cairo_surface_t* s;
    ~SurfaceRef() {
        if (s) cairo_surface_destroy(s);
    }
};
struct PatternRef {
    cairo_pattern_t* p;
    ~PatternRef() {
        if (p) cairo_pattern_destroy(p);
    }
};

}  // namespace

// Selects a pen, a white brush and a font from the start. The drawing code reads state_.pen,
// state_.brush and state_.font without a null check, so they must stay set: SelectObject replaces
// each one only with an object of its own kind. The palette may be null and is tested wherever it
// is used.
Device::Device(int width, int height, bool emf)
    : width_(width), height_(height), emf_(emf), impl_(std::make_unique<Impl>()) {
    auto pen = std::make_shared<Object>();
    pen->kind = Object::Pen;
    auto brush = std::make_shared<Object>();
    brush->kind = Object::Brush;
    brush->brush.color = 0xFFFFFF;
    auto font = std::make_shared<Object>();
    font->kind = Object::Font;
    state_.pen = pen;
    state_.brush = brush;
    state_.font = font;
    if (!emf_) {
        // A metafile played into the picture: the window is mapped onto it.
        state_.mapMode = kMmAnisotropic;
        state_.windowExt = {static_cast<double>(width), static_cast<double>(height)};
        state_.viewportExt = state_.windowExt;
    }
    Recompute();
}

Device::~Device() = default;

// Must succeed before anything is drawn, since the constructor leaves the context null and the
// shape methods use it unchecked. The mapping setters do not touch Cairo and may be called
// earlier.
Status Device::Begin() {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width_);
    // Cairo answers -1 for a width whose row would not fit its stride type, so this has to come
    // before the stride is turned into an unsigned size.
    if (stride <= 0) return Status::Fail("metafile: picture too large");
    try {
        // Zero bytes are fully transparent pixels. Finish relies on that to tell places where
        // nothing was drawn.
        impl_->pixels.assign(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height_),
                             0);
    } catch (const std::bad_alloc&) {
        return Status::Fail("metafile: out of memory");
    }
    impl_->surface = cairo_image_surface_create_for_data(impl_->pixels.data(), CAIRO_FORMAT_ARGB32,
                                                         width_, height_, stride);
    impl_->cr = cairo_create(impl_->surface);
    if (cairo_status(impl_->cr) != CAIRO_STATUS_SUCCESS)
        return Status::Fail("metafile: cannot draw");
    return Status::Ok();
}

void Device::SetDeviceToPicture(double sx, double sy, double ox, double oy) {
    devScaleX_ = sx, devScaleY_ = sy, devOffX_ = ox, devOffY_ = oy;
    Recompute();
}

// Pixels per millimetre for the metric, English and twips modes. A zero, negative or non-finite
// pair is ignored as a whole and the earlier values stay.
void Device::SetDeviceResolution(double px, double py) {
    if (px > 0 && py > 0 && std::isfinite(px) && std::isfinite(py)) pxPerMmX_ = px, pxPerMmY_ = py;
    Recompute();
}

// ---- mapping -------------------------------------------------------------

void Device::Recompute() {
    const DcState& s = state_;
    double sx = 1, sy = 1;
    switch (s.mapMode) {
        // The fixed modes turn a physical unit into pixels, with y negated because it grows
        // upwards there. A twip is 1/1440 inch: at 4 pixels per millimetre, 1440 units make 4 *
        // 25.4 = 101.6 pixels.
        case kMmLoMetric:
            sx = pxPerMmX_ / 10, sy = -pxPerMmY_ / 10;
            break;
        case kMmHiMetric:
            sx = pxPerMmX_ / 100, sy = -pxPerMmY_ / 100;
            break;
        case kMmLoEnglish:
            sx = pxPerMmX_ * 25.4 / 100, sy = -pxPerMmY_ * 25.4 / 100;
            break;
        case kMmHiEnglish:
            sx = pxPerMmX_ * 25.4 / 1000, sy = -pxPerMmY_ * 25.4 / 1000;
            break;
        case kMmTwips:
            sx = pxPerMmX_ * 25.4 / 1440, sy = -pxPerMmY_ * 25.4 / 1440;
            break;
        case kMmIsotropic:
        case kMmAnisotropic:
        default:
            if (s.mapMode == kMmText && emf_) break;
            // A WMF has no device of its own: in every other mode its window is
            // mapped onto the viewport, which starts as the whole picture.
            sx = s.windowExt.x != 0 ? s.viewportExt.x / s.windowExt.x : 1;
            sy = s.windowExt.y != 0 ? s.viewportExt.y / s.windowExt.y : 1;
            // Both axes take the smaller magnitude and keep their own sign, so shapes are not
            // distorted and a flipped axis stays flipped: 2 and -3 become 2 and -2.
            if (s.mapMode == kMmIsotropic) {
                const double m = std::min(std::fabs(sx), std::fabs(sy));
                sx = Sign(sx) * m, sy = Sign(sy) * m;
            }
            break;
    }
    // page -> picture: X = u * A + B, Y = v * C + D
    const double A = sx * devScaleX_,
                 B = (s.viewportOrg.x - s.windowOrg.x * sx) * devScaleX_ + devOffX_;
    const double C = sy * devScaleY_,
                 D = (s.viewportOrg.y - s.windowOrg.y * sy) * devScaleY_ + devOffY_;
    const double* w = s.world;
    // The world transform is applied first and the page mapping after it. The six numbers are laid
    // out as x' = m0*x + m2*y + m4 and y' = m1*x + m3*y + m5; the inverse in Arc and the
    // determinants elsewhere depend on this order.
    m_[0] = A * w[0];
    m_[2] = A * w[2];
    m_[4] = A * w[4] + B;
    m_[1] = C * w[1];
    m_[3] = C * w[3];
    m_[5] = C * w[5] + D;
}

void Device::Map(Point p, double& x, double& y) const {
    x = m_[0] * p.x + m_[2] * p.y + m_[4];
    y = m_[1] * p.x + m_[3] * p.y + m_[5];
}

// The length in picture pixels of one logical unit along x. Taking the hypotenuse keeps it right
// under rotation, where m_[0] alone could be zero.
double Device::ScaleX() const { return std::hypot(m_[0], m_[1]); }
double Device::ScaleY() const { return std::hypot(m_[2], m_[3]); }

// The guard in front of most Cairo coordinates. The limit is 4194304 pixels either way, and
// infinities and NaN fail as well.
bool Device::Reasonable(double x, double y) const {
    return std::isfinite(x) && std::isfinite(y) && std::fabs(x) < kFarAway &&
           std::fabs(y) < kFarAway;
}

// An unknown mode is ignored and the current one stays, so Recompute's default branch is reached
// with known modes.
void Device::SetMapMode(int mode) {
    if (mode < kMmText || mode > kMmAnisotropic) return;
    state_.mapMode = mode;
    Recompute();
}
void Device::SetWindowOrg(double x, double y) {
    state_.windowOrg = {x, y};
    Recompute();
}
// A zero extent is refused and the previous one kept, since the extent is a divisor in Recompute.
// Negative extents are allowed and mirror the axis.
void Device::SetWindowExt(double cx, double cy) {
    if (cx == 0 || cy == 0) return;
    state_.windowExt = {cx, cy};
    Recompute();
}
void Device::SetViewportOrg(double x, double y) {
    state_.viewportOrg = {x, y};
    Recompute();
}
void Device::SetViewportExt(double cx, double cy) {
    if (cx == 0 || cy == 0) return;
    state_.viewportExt = {cx, cy};
    Recompute();
}
void Device::OffsetWindowOrg(double dx, double dy) {
    SetWindowOrg(state_.windowOrg.x + dx, state_.windowOrg.y + dy);
}
void Device::OffsetViewportOrg(double dx, double dy) {
    SetViewportOrg(state_.viewportOrg.x + dx, state_.viewportOrg.y + dy);
}
// Goes through SetWindowExt, so its zero check also covers the result: an extent of 100 scaled by
// 1/2 becomes 50, while 0/1 would give 0 and leaves the window as it was.
void Device::ScaleWindowExt(double xn, double xd, double yn, double yd) {
    if (xd == 0 || yd == 0) return;
    SetWindowExt(state_.windowExt.x * xn / xd, state_.windowExt.y * yn / yd);
}
void Device::ScaleViewportExt(double xn, double xd, double yn, double yd) {
    if (xd == 0 || yd == 0) return;
    SetViewportExt(state_.viewportExt.x * xn / xd, state_.viewportExt.y * yn / yd);
}

// One non-finite entry rejects the whole matrix, so NaN cannot spread from here into m_ and every
// later point.
void Device::SetWorldTransform(const double m[6]) {
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(m[i])) return;
    std::copy(m, m + 6, state_.world);
    Recompute();
}

// Mode 1 resets to identity, 4 replaces the matrix, 2 applies `m` before the current transform and
// 3 applies it after. Other modes change nothing.
void Device::ModifyWorldTransform(const double m[6], uint32_t mode) {
    double* w = state_.world;
    if (mode == 1) {
        const double id[6] = {1, 0, 0, 1, 0, 0};
        SetWorldTransform(id);
        return;
    }
    if (mode == 4) {
        SetWorldTransform(m);
        return;
    }
    if (mode != 2 && mode != 3) return;
    // Row-vector matrices as GDI writes them: [x y 1] * M.
    const double* a = mode == 2 ? m : w;  // left multiply: m * world
    const double* b = mode == 2 ? w : m;
    // The product is finished in a local array because one of the operands is state_.world itself,
    // which SetWorldTransform overwrites.
    const double r[6] = {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],
                         a[2] * b[0] + a[3] * b[2],        a[2] * b[1] + a[3] * b[3],
                         a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]};
    SetWorldTransform(r);
}

bool Device::SaveDC() {
    if (saved_.size() >= kMaxSavedStates) return false;
    saved_.push_back(state_);
    return true;
}

// A negative value counts back from the newest save, a positive one is an absolute level. With
// three saves, -1 restores index 2 and 1 restores index 0. The restored entry and everything saved
// after it are dropped, so a level can be restored once.
bool Device::RestoreDC(int relative) {
    long target;  // index into saved_ of the state to restore
    if (relative < 0)
        target = static_cast<long>(saved_.size()) + relative;
    else
        target = relative - 1;  // WMF: an absolute level counted from 1
    if (relative == 0 || target < 0 || target >= static_cast<long>(saved_.size())) return false;
    state_ = saved_[static_cast<std::size_t>(target)];
    saved_.resize(static_cast<std::size_t>(target));
    // The mapping lives in the saved state but m_ does not, so the matrix has to be rebuilt for
    // the restored values.
    Recompute();
    return true;
}

// ---- objects -------------------------------------------------------------

void Device::SetObjectTableSize(std::size_t n) {
    objects_.assign(std::min(n, kMaxObjects), nullptr);
}

// A negative index means the lowest free slot: with slots 0 and 2 taken, the object goes to 1. It
// fails when no slot is free. An explicit index overwrites what was there, and the table never
// grows.
bool Device::Put(long index, std::shared_ptr<Object> object) {
    if (index < 0) {
        for (auto& slot : objects_)
            if (!slot) {
                slot = std::move(object);
                return true;
            }
        return false;
    }
    if (static_cast<std::size_t>(index) >= objects_.size()) return false;
    objects_[static_cast<std::size_t>(index)] = std::move(object);
    return true;
}

bool Device::CreatePen(long index, const PenSpec& pen) {
    auto o = std::make_shared<Object>();
    o->kind = Object::Pen;
    o->pen = pen;
    return Put(index, std::move(o));
}
bool Device::CreateBrush(long index, BrushSpec brush) {
    auto o = std::make_shared<Object>();
    o->kind = Object::Brush;
    o->brush = std::move(brush);
    return Put(index, std::move(o));
}
bool Device::CreateFont(long index, const FontSpec& font) {
    auto o = std::make_shared<Object>();
    o->kind = Object::Font;
    o->font = font;
    return Put(index, std::move(o));
}
bool Device::CreatePalette(long index, std::vector<uint32_t> entries) {
    auto o = std::make_shared<Object>();
    o->kind = Object::Palette;
    o->palette = std::move(entries);
    return Put(index, std::move(o));
}
// Fills a slot with an object of kind Other, so that later objects placed in the lowest free slot
// still get the numbers the file expects.
bool Device::CreatePlaceholder(long index) { return Put(index, std::make_shared<Object>()); }

bool Device::SelectObject(uint32_t index) {
    // With the top bit set in an EMF index, the low bits name a built-in object, which is made
    // here on each selection and never enters the table. For a WMF the same value is an ordinary
    // index and fails the range check.
    if (emf_ && (index & 0x80000000u)) {
        // Stock objects.
        const uint32_t n = index & 0x7FFFFFFFu;
        auto o = std::make_shared<Object>();
        static const uint32_t kBrushes[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
        if (n <= 4 || n == 18) {
            o->kind = Object::Brush;
            o->brush.color = n == 18 ? 0xFFFFFF : kBrushes[n];
            state_.brush = o;
        } else if (n == 5) {
            o->kind = Object::Brush;
            // Style 1 makes SetBrushSource report that there is nothing to paint, so shapes are
            // left unfilled.
            o->brush.style = 1;
            state_.brush = o;
        } else if (n == 6 || n == 7 || n == 19) {
            o->kind = Object::Pen;
            o->pen.color = n == 6 ? 0xFFFFFF : 0;
            state_.pen = o;
        } else if (n == 8) {
            o->kind = Object::Pen;
            // Pen style 5 makes FillAndStroke skip the stroke.
            o->pen.style = 5;
            state_.pen = o;
        } else if (n >= 10 && n <= 17 && n != 15) {
            o->kind = Object::Font;
            if (n == 10 || n == 11 || n == 16) o->font.face = "monospace";
            state_.font = o;
        } else {
            // Number 15 is accepted but leaves the selection as it is; the remaining numbers are
            // refused.
            return n == 15;
        }
        return true;
    }
    if (index >= objects_.size() || !objects_[index]) return false;
    const auto& o = objects_[index];
    switch (o->kind) {
        case Object::Pen:
            state_.pen = o;
            break;
        case Object::Brush:
            state_.brush = o;
            break;
        case Object::Font:
            state_.font = o;
            break;
        case Object::Palette:
            state_.palette = o;
            break;
        // Selecting a placeholder succeeds without changing any tool.
        default:
            break;
    }
    return true;
}

bool Device::DeleteObject(uint32_t index) {
    if (index >= objects_.size() || !objects_[index]) return false;
    // The DC keeps its own reference, as GDI keeps a selected object alive.
    objects_[index].reset();
    return true;
}

// ---- drawing helpers -------------------------------------------------------

namespace {

// The lowest byte is red, then green, then blue: 0x0000FF is pure red. A top byte of 1 makes the
// low 16 bits a palette index, so 0x01000003 takes entry 3. If there is no palette or the index is
// past its end, the value is read as a plain colour.
Rgb ColorOf(ColorRef c, const std::vector<uint32_t>* palette) {
    if ((c >> 24) == 1 && palette) {
        const uint32_t i = c & 0xFFFF;
        if (i < palette->size()) c = (*palette)[i];
    }
    return {(c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0};
}

}  // namespace

// Replays the clip list, whose entries are all in picture pixels, so a later change of mapping
// does not move them. cairo_clip can only narrow the current clip, so the caller must wrap this in
// cairo_save and cairo_restore, or one shape's clip would carry over to the next. It leaves the
// identity matrix set.
void Device::ApplyClip() {
    cairo_t* cr = impl_->cr;
    cairo_identity_matrix(cr);
    for (const auto& op : state_.clip) {
        if (op.kind == 0) {
            cairo_rectangle(cr, op.rect.left, op.rect.top, op.rect.right - op.rect.left,
                            op.rect.bottom - op.rect.top);
            cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        } else if (op.kind == 1) {
            // Excluding a rectangle is done by clipping to a huge one with a hole: under the
            // even-odd rule the inner area is covered twice and so counts as outside.
            cairo_rectangle(cr, -kFarAway, -kFarAway, 2 * kFarAway, 2 * kFarAway);
            cairo_rectangle(cr, op.rect.left, op.rect.top, op.rect.right - op.rect.left,
                            op.rect.bottom - op.rect.top);
            cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        } else {
            cairo_append_path(cr, AsPath(op.path));
            cairo_set_fill_rule(
                cr, state_.winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
        }
        cairo_clip(cr);
    }
}

// Sets the fill colour or pattern and returns false when there is nothing to fill with: the null
// style, or a pattern that gave no usable surface. Call it under the identity matrix, so that
// tiles start at the picture's corner and neighbouring shapes line up.
bool Device::SetBrushSource() {
    cairo_t* cr = impl_->cr;
    const BrushSpec& b = state_.brush->brush;
    const std::vector<uint32_t>* pal = state_.palette ? &state_.palette->palette : nullptr;
    if (b.style == 1) return false;  // BS_NULL
    // A hatch number above 5 skips the tile and is painted as a plain colour at the end, as is a
    // pattern style with an empty bitmap.
    if (b.style == 2 && b.hatch <= 5) {
        // An 8x8 hatch tile in the brush colour over the background (or nothing).
        SurfaceRef tile{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8)};
        cairo_t* t = cairo_create(tile.s);
        if (state_.bkOpaque) {
            const Rgb bk = ColorOf(state_.bkColor, pal);
            cairo_set_source_rgb(t, bk.r, bk.g, bk.b);
            cairo_paint(t);
        }
        const Rgb c = ColorOf(b.color, pal);
        cairo_set_source_rgb(t, c.r, c.g, c.b);
        // Each pass adds one pixel of each line in use. Hatch 0 is the row at y 4, 1 the column at
        // x 4, 2 and 3 the two diagonals; 4 joins the first pair and 5 the second. The lines run
        // edge to edge, so repeated tiles connect.
        for (int i = 0; i < 8; ++i) {
            const bool h = b.hatch == 0 || b.hatch == 4, v = b.hatch == 1 || b.hatch == 4;
            const bool f = b.hatch == 2 || b.hatch == 5, bd = b.hatch == 3 || b.hatch == 5;
            if (h) cairo_rectangle(t, i, 4, 1, 1);
            if (v) cairo_rectangle(t, 4, i, 1, 1);
            if (f) cairo_rectangle(t, i, i, 1, 1);
            if (bd) cairo_rectangle(t, 7 - i, i, 1, 1);
        }
        cairo_fill(t);
        cairo_destroy(t);
        PatternRef p{cairo_pattern_create_for_surface(tile.s)};
        // Repeating the tile covers any area, and nearest-pixel sampling keeps its pixels
        // unblended. The context holds its own reference to the pattern, so the local holders may
        // release theirs on return.
        cairo_pattern_set_extend(p.p, CAIRO_EXTEND_REPEAT);
        cairo_pattern_set_filter(p.p, CAIRO_FILTER_NEAREST);
        cairo_set_source(cr, p.p);
        return true;
    }
    if ((b.style == 3 || b.style == 5 || b.style == 6) && !b.pattern.empty()) {
        SurfaceRef s{SurfaceOf(b.pattern)};
        if (cairo_surface_status(s.s) != CAIRO_STATUS_SUCCESS) return false;
        PatternRef p{cairo_pattern_create_for_surface(s.s)};
        cairo_pattern_set_extend(p.p, CAIRO_EXTEND_REPEAT);
        cairo_pattern_set_filter(p.p, CAIRO_FILTER_NEAREST);
        cairo_set_source(cr, p.p);
        return true;
    }
    const Rgb c = ColorOf(b.color, pal);
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    return true;
}

// Sets colour, width, caps, joins and dashes for the path now in the context. That path must
// already be complete, because the dash limit is worked out from its length.
void Device::SetPenSource() {
    cairo_t* cr = impl_->cr;
    const PenSpec& p = state_.pen->pen;
    const Rgb c = ColorOf(p.color, state_.palette ? &state_.palette->palette : nullptr);
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    // The square root of the determinant is the average stretch of the mapping: 2 across and 8
    // down give a factor of 4. The width is one number for the whole stroke, and never thinner
    // than one pixel.
    const double scale = std::sqrt(std::fabs(m_[0] * m_[3] - m_[1] * m_[2]));
    const double w = std::max(1.0, p.width * scale);
    cairo_set_line_width(cr, w);
    const bool cosmetic = w <= 1.0;
    const uint32_t cap = p.style & 0xF00, join = p.style & 0xF000;
    // One-pixel lines get butt caps whatever the style says, because round or square ends would
    // lengthen them and fill the gaps between short dashes.
    cairo_set_line_cap(cr, cosmetic || cap == 0x200 ? CAIRO_LINE_CAP_BUTT
                           : cap == 0x100           ? CAIRO_LINE_CAP_SQUARE
                                                    : CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, join == 0x1000   ? CAIRO_LINE_JOIN_BEVEL
                            : join == 0x2000 ? CAIRO_LINE_JOIN_MITER
                                             : CAIRO_LINE_JOIN_ROUND);
    // Dash lengths are multiples of the pen width, but one-pixel pens use a unit of 3 so that the
    // pattern stays visible: style 1 then draws 18 pixels and skips 6.
    const double u = cosmetic ? 3.0 : w;
    double dashes[6];
    int n = 0;
    switch (p.style & 0xF) {
        case 1:
            dashes[0] = 6 * u, dashes[1] = 2 * u, n = 2;
            break;
        case 2:
            dashes[0] = u, dashes[1] = u, n = 2;
            break;
        case 3:
            dashes[0] = 6 * u, dashes[1] = 2 * u, dashes[2] = u, dashes[3] = 2 * u, n = 4;
            break;
        case 4:
            dashes[0] = 6 * u, dashes[1] = 2 * u, dashes[2] = u, dashes[3] = 2 * u, dashes[4] = u,
            dashes[5] = 2 * u, n = 6;
            break;
        default:
            break;
    }
    if (n) {
        // A dash pattern costs per dash: a long path of tiny dashes is drawn solid.
        double period = 0, length = 0;
        for (int i = 0; i < n; ++i) period += dashes[i];
        cairo_path_t* path = cairo_copy_path(cr);
        double lx = 0, ly = 0;
        // Walks Cairo's packed path data, where each header gives the number of entries in its
        // element and the points follow it. Curves are measured along their control points, which
        // is never shorter than the curve. Moves add no length but do set the next starting point.
        for (int i = 0; i < path->num_data; i += path->data[i].header.length) {
            const cairo_path_data_t& d = path->data[i];
            for (int k = 1; k < d.header.length; ++k) {
                const double x = path->data[i + k].point.x, y = path->data[i + k].point.y;
                if (d.header.type != CAIRO_PATH_MOVE_TO) length += std::hypot(x - lx, y - ly);
                lx = x, ly = y;
            }
        }
        cairo_path_destroy(path);
        if (length / period > kMaxDashes) n = 0;
    }
    // A count of 0 turns dashing off, which also clears any pattern left from earlier.
    cairo_set_dash(cr, dashes, n, 0);
}

// Paints the current path, which must be in picture pixels, and then clears it. The identity
// matrix makes the line width a width in pixels. The fill comes first so that the outline lies on
// top, and both calls preserve the path because the stroke and the dash measurement still need it.
void Device::FillAndStroke(bool fill, bool stroke) {
    cairo_t* cr = impl_->cr;
    cairo_identity_matrix(cr);
    cairo_set_fill_rule(cr, state_.winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    if (fill && SetBrushSource()) cairo_fill_preserve(cr);
    if (stroke && (state_.pen->pen.style & 0xF) != 5) {
        SetPenSource();
        cairo_stroke_preserve(cr);
    }
    cairo_new_path(cr);
}

// Adds one figure from mapped points. A point too far out breaks the line: the new sub-path has no
// current point, so the next line_to acts as a move and the pieces on either side are not joined.
void Device::AddPolyPath(const std::vector<Point>& pts, bool close) {
    cairo_t* cr = impl_->cr;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        double x, y;
        Map(pts[i], x, y);
        if (!Reasonable(x, y)) {
            cairo_new_sub_path(cr);
            continue;
        }
        if (i == 0)
            cairo_move_to(cr, x, y);
        else
            cairo_line_to(cr, x, y);
    }
    if (close && !pts.empty()) cairo_close_path(cr);
}

// ---- shapes --------------------------------------------------------------

// Draws one shape: the clip applied, the path built by `build` in picture
// pixels (or added to the path being recorded), then filled and stroked.
template <typename Build>
void Device::Shape(bool fill, bool stroke, Build&& build) {
    cairo_t* cr = impl_->cr;
    // While a path is being recorded, the context's own path is the recording. Nothing may clear
    // it, and the fill and stroke flags have no effect until one of the path-painting methods is
    // called.
    if (inPath_) {
        cairo_identity_matrix(cr);
        build(cr);
        return;
    }
    cairo_save(cr);
    ApplyClip();
    cairo_new_path(cr);
    build(cr);
    FillAndStroke(fill, stroke);
    cairo_restore(cr);
}

// The position is kept in logical units, so a mapping change before the next line moves the
// starting point too. A recording also needs a real move in order to begin a new figure.
void Device::MoveTo(Point p) {
    state_.current = p;
    if (inPath_) {
        double x, y;
        Map(p, x, y);
        if (Reasonable(x, y)) {
            cairo_identity_matrix(impl_->cr);
            cairo_move_to(impl_->cr, x, y);
        }
    }
}

void Device::LineTo(Point p) {
    const Point from = state_.current;
    state_.current = p;
    Shape(false, true, [&](cairo_t* cr) {
        double x0, y0, x1, y1;
        Map(from, x0, y0);
        Map(p, x1, y1);
        if (Reasonable(x0, y0) && Reasonable(x1, y1)) {
            // In a recording the line continues from the point already there, so that successive
            // calls form one figure with proper joins. An extra move would split it, and it could
            // no longer be closed or filled as a whole.
            if (!inPath_ || !cairo_has_current_point(cr)) cairo_move_to(cr, x0, y0);
            cairo_line_to(cr, x1, y1);
        }
    });
}

void Device::Polyline(const std::vector<Point>& pts) {
    if (pts.size() < 2) return;
    Shape(false, true, [&](cairo_t*) { AddPolyPath(pts, false); });
}

void Device::PolylineTo(const std::vector<Point>& pts) {
    if (pts.empty()) return;
    std::vector<Point> all;
    all.reserve(pts.size() + 1);
    all.push_back(state_.current);
    all.insert(all.end(), pts.begin(), pts.end());
    state_.current = pts.back();
    // A recording continues the open figure, so the current position is not added again. Outside
    // one, the list with that position in front is drawn as a separate polyline.
    if (inPath_) {
        cairo_identity_matrix(impl_->cr);
        for (const Point& p : pts) {
            double x, y;
            Map(p, x, y);
            if (!Reasonable(x, y)) continue;
            if (cairo_has_current_point(impl_->cr))
                cairo_line_to(impl_->cr, x, y);
            else
                cairo_move_to(impl_->cr, x, y);
        }
        return;
    }
    Polyline(all);
}

void Device::PolyBezier(const std::vector<Point>& given, bool fromCurrent) {
    std::vector<Point> pts;
    if (fromCurrent) pts.push_back(state_.current);
    pts.insert(pts.end(), given.begin(), given.end());
    if (pts.size() < 4) return;
    // The new position is the end of the last complete curve. With 8 points, counting the start,
    // two curves use indices 0 to 6, so index 6 is taken and the spare point is ignored, just as
    // the drawing loop below ignores it.
    if (fromCurrent) state_.current = pts[1 + 3 * ((pts.size() - 1) / 3) - 1];
    const bool continuing = fromCurrent && inPath_;
    Shape(false, true, [&](cairo_t* cr) {
        std::vector<double> xy(2 * pts.size());
        bool ok = true;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            Map(pts[i], xy[2 * i], xy[2 * i + 1]);
            // One control point out of range drops the whole run, since a curve missing a control
            // point would have a different shape.
            ok = ok && Reasonable(xy[2 * i], xy[2 * i + 1]);
        }
        if (ok) {
            if (!continuing || !cairo_has_current_point(cr)) cairo_move_to(cr, xy[0], xy[1]);
            for (std::size_t i = 1; i + 2 < pts.size(); i += 3)
                cairo_curve_to(cr, xy[2 * i], xy[2 * i + 1], xy[2 * i + 2], xy[2 * i + 3],
                               xy[2 * i + 4], xy[2 * i + 5]);
        }
    });
}

void Device::Polygon(const std::vector<Point>& pts) {
    if (pts.size() < 2) return;
    Shape(true, true, [&](cairo_t*) { AddPolyPath(pts, true); });
}

void Device::PolyPolygon(const std::vector<std::vector<Point>>& polys) {
    Shape(true, true, [&](cairo_t*) {
        for (const auto& p : polys)
            if (p.size() >= 2) AddPolyPath(p, true);
    });
}

void Device::PolyPolyline(const std::vector<std::vector<Point>>& lines) {
    Shape(false, true, [&](cairo_t*) {
        for (const auto& p : lines)
            if (p.size() >= 2) AddPolyPath(p, false);
    });
}

void Device::Rectangle(const Rect& r) {
    Polygon({{r.left, r.top}, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}});
}

namespace {

// An ellipse's arc in its box, from angle a0 to a1 (radians in the box's
// unit circle), under the current Cairo matrix.
void EllipseArc(cairo_t* cr, double cx, double cy, double rx, double ry, double a0, double a1,
                bool negative) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    if (negative)
        cairo_arc_negative(cr, 0, 0, 1, a0, a1);
    else
        cairo_arc(cr, 0, 0, 1, a0, a1);
    cairo_restore(cr);
}

}  // namespace

void Device::Ellipse(const Rect& r) {
    double x0, y0, x1, y1;
    Map({r.left, r.top}, x0, y0);
    Map({r.right, r.bottom}, x1, y1);
    if (!Reasonable(x0, y0) || !Reasonable(x1, y1)) return;
    const double rx = std::fabs(x1 - x0) / 2, ry = std::fabs(y1 - y0) / 2;
    if (rx < 1e-6 || ry < 1e-6) return;
    Shape(true, true, [&](cairo_t* cr) {
        // Without a new sub-path, Cairo would draw a line from the current point of a recording to
        // the start of the arc.
        cairo_new_sub_path(cr);
        EllipseArc(cr, (x0 + x1) / 2, (y0 + y1) / 2, rx, ry, 0, 2 * M_PI, false);
        cairo_close_path(cr);
    });
}

void Device::RoundRect(const Rect& r, double cw, double ch) {
    double x0, y0, x1, y1;
    Map({r.left, r.top}, x0, y0);
    Map({r.right, r.bottom}, x1, y1);
    if (!Reasonable(x0, y0) || !Reasonable(x1, y1)) return;
    // A mirrored mapping can swap the corners. Sorting them lets the four arcs below go round in
    // one fixed order.
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    // The corner sizes are full ellipse widths and heights, so half is the radius, limited to half
    // the box: a corner width of 20 at scale 1 gives 10, but 6 in a box 12 pixels wide.
    const double rx = std::min(std::fabs(cw * m_[0]) / 2, (x1 - x0) / 2);
    const double ry = std::min(std::fabs(ch * m_[3]) / 2, (y1 - y0) / 2);
    if (rx < 1e-6 || ry < 1e-6) {
        Rectangle(r);
        return;
    }
    Shape(true, true, [&](cairo_t* cr) {
        cairo_new_sub_path(cr);
        EllipseArc(cr, x1 - rx, y0 + ry, rx, ry, -M_PI / 2, 0, false);
        EllipseArc(cr, x1 - rx, y1 - ry, rx, ry, 0, M_PI / 2, false);
        EllipseArc(cr, x0 + rx, y1 - ry, rx, ry, M_PI / 2, M_PI, false);
        EllipseArc(cr, x0 + rx, y0 + ry, rx, ry, M_PI, 3 * M_PI / 2, false);
        cairo_close_path(cr);
    });
}

// The start and end points only give directions from the centre and need not lie on the ellipse.
// Pie and the closed kinds are filled, while Arc and ArcTo are only stroked; ArcTo also moves the
// current position.
void Device::Arc(ArcKind kind, const Rect& box, Point start, Point end) {
    double x0, y0, x1, y1, sx, sy, ex, ey;
    Map({box.left, box.top}, x0, y0);
    Map({box.right, box.bottom}, x1, y1);
    Map(start, sx, sy);
    Map(end, ex, ey);
    if (!Reasonable(x0, y0) || !Reasonable(x1, y1) || !Reasonable(sx, sy) || !Reasonable(ex, ey))
        return;
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    const double rx = std::fabs(x1 - x0) / 2, ry = std::fabs(y1 - y0) / 2;
    if (rx < 1e-6 || ry < 1e-6) return;
    // Dividing by the radii turns each direction into an angle on the unit circle, which is what
    // EllipseArc expects, and not the angle seen in a stretched box.
    const double a0 = std::atan2((sy - cy) / ry, (sx - cx) / rx);
    double a1 = std::atan2((ey - cy) / ry, (ex - cx) / rx);
    // Counter-clockwise as seen on the picture (y down): decreasing angles.
    // A mapping that turns y up turns the direction with it.
    const bool flipped = (m_[0] * m_[3] - m_[1] * m_[2]) < 0;
    // With y down, growing angles turn clockwise on the picture. An unflipped mapping with the
    // counter-clockwise setting makes both sides false, so the result is true and the angles
    // decrease; changing either one reverses the direction.
    const bool negative = state_.clockwise == flipped;
    // Equal directions mean the whole ellipse. Cairo would draw an empty arc for equal angles, so
    // a full turn is added in the drawing direction.
    if (a1 == a0) a1 += negative ? -2 * M_PI : 2 * M_PI;
    if (kind == ArcKind::ArcTo) {
        // The line from the current position to the arc's start, then the arc.
        const double ax = cx + rx * std::cos(a0), ay = cy + ry * std::sin(a0);
        const Point from = state_.current;
        Shape(false, true, [&](cairo_t* cr) {
            double fx, fy;
            Map(from, fx, fy);
            if (!inPath_ || !cairo_has_current_point(cr)) cairo_move_to(cr, fx, fy);
            cairo_line_to(cr, ax, ay);
            EllipseArc(cr, cx, cy, rx, ry, a0, a1, negative);
        });
        // The current position becomes the arc's end, back in logical units.
        const double det = m_[0] * m_[3] - m_[1] * m_[2];
        // Solves the 2x2 mapping for the logical point by its inverse. A mapping with no inverse
        // leaves the current position where it was.
        if (det != 0) {
            const double px = cx + rx * std::cos(a1) - m_[4], py = cy + ry * std::sin(a1) - m_[5];
            state_.current = {(m_[3] * px - m_[2] * py) / det, (-m_[1] * px + m_[0] * py) / det};
        }
        return;
    }
    const bool fill = kind != ArcKind::Arc;
    Shape(fill, true, [&](cairo_t* cr) {
        cairo_new_sub_path(cr);
        if (kind == ArcKind::Pie) cairo_move_to(cr, cx, cy);
        EllipseArc(cr, cx, cy, rx, ry, a0, a1, negative);
        if (kind != ArcKind::Arc) cairo_close_path(cr);
    });
}

// Fills the one picture pixel that contains the mapped point, whatever the scale. Rounding down to
// whole pixels keeps the square from being blended over its neighbours.
void Device::SetPixel(Point p, ColorRef c) {
    double x, y;
    Map(p, x, y);
    if (!Reasonable(x, y) || inPath_) return;
    cairo_t* cr = impl_->cr;
    cairo_save(cr);
    ApplyClip();
    const Rgb rgb = ColorOf(c, state_.palette ? &state_.palette->palette : nullptr);
    cairo_set_source_rgb(cr, rgb.r, rgb.g, rgb.b);
    cairo_rectangle(cr, std::floor(x), std::floor(y), 1, 1);
    cairo_fill(cr);
    cairo_restore(cr);
}

void Device::PatBlt(const Rect& r, uint32_t rop) {
    if (inPath_) return;
    double x0, y0, x1, y1;
    Map({r.left, r.top}, x0, y0);
    Map({r.right, r.bottom}, x1, y1);
    if (!Reasonable(x0, y0) || !Reasonable(x1, y1)) return;
    cairo_t* cr = impl_->cr;
    cairo_save(cr);
    ApplyClip();
    cairo_rectangle(cr, std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0), std::fabs(y1 - y0));
    bool draw = true;
    if (rop == kBlackness)
        cairo_set_source_rgb(cr, 0, 0, 0);
    else if (rop == kWhiteness)
        cairo_set_source_rgb(cr, 1, 1, 1);
    else if (rop == kPatCopy || rop == kPatInvert) {
        // Difference stands in for XOR. The two agree wherever one side is 0 or 255: against 255 a
        // value v becomes 255 - v either way. The same holds for the inversion below, which uses
        // white.
        if (rop == kPatInvert) cairo_set_operator(cr, CAIRO_OPERATOR_DIFFERENCE);
        draw = SetBrushSource();
    } else if (rop == kDstInvert) {
        cairo_set_operator(cr, CAIRO_OPERATOR_DIFFERENCE);
        cairo_set_source_rgb(cr, 1, 1, 1);
    } else {
        draw = false;  // raster operations that keep the destination
    }
    if (draw) cairo_fill(cr);
    cairo_new_path(cr);
    cairo_restore(cr);
}

// ---- paths ---------------------------------------------------------------

void Device::BeginPath() {
    inPath_ = true;
    cairo_new_path(impl_->cr);
}

// Ends the recording and keeps its path in path_. The identity matrix is needed because Cairo
// returns a copied path in the current user space, and path_ has to be in picture pixels. Later
// mapping changes therefore do not move it.
void Device::EndPath() {
    if (!inPath_) return;
    inPath_ = false;
    cairo_identity_matrix(impl_->cr);
    path_ = KeepPath(cairo_copy_path(impl_->cr));
    cairo_new_path(impl_->cr);
}

// Drops both the recording in progress and a finished path that has not been used yet.
void Device::AbortPath() {
    inPath_ = false;
    path_.reset();
    cairo_new_path(impl_->cr);
}

void Device::CloseFigure() {
    if (inPath_ && cairo_has_current_point(impl_->cr)) cairo_close_path(impl_->cr);
}

// Uses up the finished path: a second call, or a call while recording, does nothing. Clip, pen,
// brush and fill rule are those in force now, not those at the time of recording.
void Device::FillPath() {
    if (inPath_ || !path_) return;
    cairo_t* cr = impl_->cr;
    cairo_save(cr);
    ApplyClip();
    cairo_append_path(cr, AsPath(path_));
    FillAndStroke(true, false);
    cairo_restore(cr);
    path_.reset();
}

void Device::StrokePath() {
    if (inPath_ || !path_) return;
    cairo_t* cr = impl_->cr;
    cairo_save(cr);
    ApplyClip();
    cairo_append_path(cr, AsPath(path_));
    FillAndStroke(false, true);
    cairo_restore(cr);
    path_.reset();
}

void Device::StrokeAndFillPath() {
    if (inPath_ || !path_) return;
    cairo_t* cr = impl_->cr;
    cairo_save(cr);
    ApplyClip();
    cairo_append_path(cr, AsPath(path_));
    FillAndStroke(true, true);
    cairo_restore(cr);
    path_.reset();
}

// Mode 5 replaces the clip and mode 1 narrows it. Any other mode leaves the clip alone, but the
// path is used up all the same.
void Device::SelectClipPath(int mode) {
    if (inPath_ || !path_) return;
    if (mode == 5) state_.clip.clear();  // RGN_COPY
    if (mode == 1 || mode == 5) state_.clip.push_back({2, {}, path_});
    path_.reset();
}

// ---- clipping --------------------------------------------------------------

void Device::IntersectClipRect(const Rect& r) {
    double x0, y0, x1, y1;
    Map({r.left, r.top}, x0, y0);
    Map({r.right, r.bottom}, x1, y1);
    // One test covers all four numbers, since an infinity or NaN in any of them makes the sum
    // non-finite.
    if (!std::isfinite(x0 + y0 + x1 + y1)) return;
    // The corners are mapped now and sorted, so the entry has a positive size even under a
    // mirrored mapping and stays put when the mapping changes.
    state_.clip.push_back(
        {0, {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)}, nullptr});
}

void Device::ExcludeClipRect(const Rect& r) {
    double x0, y0, x1, y1;
    Map({r.left, r.top}, x0, y0);
    Map({r.right, r.bottom}, x1, y1);
    if (!std::isfinite(x0 + y0 + x1 + y1)) return;
    state_.clip.push_back(
        {1, {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)}, nullptr});
}

void Device::SelectClipRects(const std::vector<Rect>& rects, int mode) {
    // Copying an empty list removes the clip. Intersecting with an empty list instead goes on and
    // adds an empty path, which clips everything away.
    if (mode == 5 && rects.empty()) {
        state_.clip.clear();
        return;
    }
    if (mode != 1 && mode != 5) return;  // only copies and intersections are kept
    // Device rectangles land on the picture through the device mapping only.
    cairo_t* cr = impl_->cr;
    cairo_identity_matrix(cr);
    cairo_new_path(cr);
    for (const Rect& r : rects) {
        const double x0 = r.left * devScaleX_ + devOffX_, y0 = r.top * devScaleY_ + devOffY_;
        const double x1 = r.right * devScaleX_ + devOffX_, y1 = r.bottom * devScaleY_ + devOffY_;
        if (!Reasonable(x0, y0) || !Reasonable(x1, y1)) continue;
        cairo_rectangle(cr, std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0),
                        std::fabs(y1 - y0));
    }
    PathPtr region = KeepPath(cairo_copy_path(cr));
    cairo_new_path(cr);
    if (mode == 5) state_.clip.clear();
    // Rectangles of a region do not overlap: winding keeps their union.
    const bool winding = state_.winding;
    state_.winding = true;
    state_.clip.push_back({2, {}, region});
    state_.winding = winding;
}

void Device::ResetClip() { state_.clip.clear(); }

// ---- text ----------------------------------------------------------------

void Device::TextOut(Point ref, const std::string& utf8, const std::vector<double>& dx,
                     uint32_t options, const Rect* rect) {
    if (inPath_) return;
    cairo_t* cr = impl_->cr;
    const FontSpec& f = state_.font->font;
    const std::vector<uint32_t>* pal = state_.palette ? &state_.palette->palette : nullptr;

    const bool updateCp = state_.textAlign & 1;
    if (updateCp) ref = state_.current;
    double rx, ry;
    Map(ref, rx, ry);
    if (!Reasonable(rx, ry)) return;

    cairo_save(cr);
    ApplyClip();
    double r0x = 0, r0y = 0, r1x = 0, r1y = 0;
    const bool haveRect = rect != nullptr;
    if (haveRect) {
        Map({rect->left, rect->top}, r0x, r0y);
        Map({rect->right, rect->bottom}, r1x, r1y);
        if (!Reasonable(r0x, r0y) || !Reasonable(r1x, r1y)) {
            cairo_restore(cr);
            return;
        }
        cairo_rectangle(cr, std::min(r0x, r1x), std::min(r0y, r1y), std::fabs(r1x - r0x),
                        std::fabs(r1y - r0y));
        if (options & kEtoOpaque) {
            const Rgb bk = ColorOf(state_.bkColor, pal);
            cairo_set_source_rgb(cr, bk.r, bk.g, bk.b);
            cairo_fill_preserve(cr);
        }
        if (options & kEtoClipped)
            cairo_clip(cr);
        else
            cairo_new_path(cr);
    }
    // This test comes after the rectangle because a call with no text may still be there to paint
    // the opaque background.
    if (utf8.empty()) {
        cairo_restore(cr);
        return;
    }

    // The face: the description's family through fontconfig's substitutions,
    // as the watermark's text finds its faces.
    const std::string face =
        f.face.empty() || f.face == "System" ? std::string("sans-serif") : f.face;
    const std::string key = face + '\n' + std::to_string(f.weight) + (f.italic ? "i" : "r");
    // The reference points into the map, so assigning to it below also stores the face for later
    // calls.
    cairo_font_face_t*& ff = impl_->faces[key];
    if (!ff) {
        FcPattern* pat = FcPatternCreate();
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str()));
        FcPatternAddInteger(pat, FC_WEIGHT, FcWeightFromOpenType(std::clamp(f.weight, 1, 1000)));
        FcPatternAddInteger(pat, FC_SLANT, f.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult result;
        FcPattern* match = FcFontMatch(nullptr, pat, &result);
        FcPatternDestroy(pat);
        if (match) {
            ff = cairo_ft_font_face_create_for_pattern(match);
            FcPatternDestroy(match);
        }
    }
    if (!ff || cairo_font_face_status(ff) != CAIRO_STATUS_SUCCESS) {
        cairo_restore(cr);
        return;
    }
    cairo_set_font_face(cr, ff);
    const double scale = ScaleY() > 0 ? ScaleY() : 1;
    double em = f.height == 0 ? 16 : std::fabs(f.height) * scale;
    // Written as a negated comparison so that NaN is refused too. The upper limit works out to
    // 16384 pixels.
    if (!(em > 0.5) || em > 4 * kFarAway / 1024) {
        cairo_restore(cr);
        return;
    }
    cairo_font_extents_t fe;
    if (f.height > 0) {
        // A positive height is the character cell: ascent plus descent.
        cairo_set_font_size(cr, em);
        cairo_font_extents(cr, &fe);
        // Scales the size so that the cell gets the asked height. For 20 pixels in a font whose
        // ascent plus descent is 1.25 em, the trial gives 25, and 20 * 20 / 25 = 16, whose cell is
        // 20 again.
        if (fe.ascent + fe.descent > 0) em = em * em / (fe.ascent + fe.descent);
    }
    cairo_set_font_size(cr, em);
    cairo_font_extents(cr, &fe);

    cairo_glyph_t* glyphs = nullptr;
    int count = 0;
    cairo_scaled_font_t* sf = cairo_get_scaled_font(cr);
    if (cairo_scaled_font_text_to_glyphs(sf, 0, 0, utf8.data(), static_cast<int>(utf8.size()),
                                         &glyphs, &count, nullptr, nullptr,
                                         nullptr) != CAIRO_STATUS_SUCCESS) {
        cairo_restore(cr);
        return;
    }
    double advance;
    // The given spacings are used only when there is one per glyph; otherwise the font's own
    // advances apply. They are in logical units, hence the scale.
    if (!dx.empty() && dx.size() == static_cast<std::size_t>(count)) {
        const double hs = ScaleX();
        double at = 0;
        for (int i = 0; i < count; ++i) {
            glyphs[i].x = at;
            at += dx[static_cast<std::size_t>(i)] * hs;
        }
        advance = at;
    } else {
        cairo_text_extents_t te;
        cairo_glyph_extents(cr, glyphs, count, &te);
        advance = te.x_advance;
    }
    const uint32_t h = state_.textAlign & 6, v = state_.textAlign & 24;
    const double hOff = h == 6 ? -advance / 2 : h == 2 ? -advance : 0;
    // The offset from the reference point to the baseline. With an ascent of 12 and a descent of
    // 4, top alignment puts the baseline 12 below the point, bottom alignment 4 above it and
    // baseline alignment on it. Horizontally, an advance of 100 shifts centred text by -50 and
    // right-aligned text by -100.
    const double vOff = v == 24 ? 0 : v == 8 ? -fe.descent : fe.ascent;
    for (int i = 0; i < count; ++i) glyphs[i].x += hOff, glyphs[i].y = vOff;

    cairo_translate(cr, rx, ry);
    // Escapement is in tenths of a degree counter-clockwise, while Cairo turns clockwise when y
    // points down, hence the minus: 900 makes the text run upwards. Moving before rotating makes
    // the reference point the pivot.
    cairo_rotate(cr, -f.escapement / 10.0 * M_PI / 180);
    if (state_.bkOpaque) {
        const Rgb bk = ColorOf(state_.bkColor, pal);
        cairo_set_source_rgb(cr, bk.r, bk.g, bk.b);
        cairo_rectangle(cr, hOff, vOff - fe.ascent, advance, fe.ascent + fe.descent);
        cairo_fill(cr);
    }
    const Rgb tc = ColorOf(state_.textColor, pal);
    cairo_set_source_rgb(cr, tc.r, tc.g, tc.b);
    cairo_show_glyphs(cr, glyphs, count);
    const double thick = std::max(1.0, em / 14);
    if (f.underline) {
        cairo_rectangle(cr, hOff, vOff + em / 10, advance, thick);
        cairo_fill(cr);
    }
    if (f.strikeOut) {
        cairo_rectangle(cr, hOff, vOff - fe.ascent * 0.3, advance, thick);
        cairo_fill(cr);
    }
    cairo_glyph_free(glyphs);
    cairo_restore(cr);
    // The advance goes back to logical units: 50 pixels at scale 2 move the position by 25. The
    // sign makes a mirrored x axis move it the other way.
    if (updateCp && ScaleX() > 0) state_.current.x += advance / ScaleX() * Sign(m_[0]);
}

// ---- bitmaps ---------------------------------------------------------------

bool Device::DecodeDib(const uint8_t* info, std::size_t infoSize, const uint8_t* bits,
                       std::size_t bitsSize, Bitmap& out, bool& bottomUp, bool& withAlpha) {
    if (infoSize < 12) return false;
    const uint32_t headerSize = Le32(info);
    if (headerSize > infoSize) return false;
    if (headerSize == 12)
        bottomUp = true;
    else if (headerSize >= 40)
        bottomUp = static_cast<int32_t>(Le32(info + 8)) > 0;
    else
        return false;
    std::vector<uint8_t> dib;
    try {
        dib.reserve(infoSize + bitsSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    dib.insert(dib.end(), info, info + infoSize);
    dib.insert(dib.end(), bits, bits + bitsSize);
    Picture p;
    if (!ReadBmp(dib.data(), dib.size(), p)) return false;
    out = std::move(p.bitmap);
    withAlpha = out.hasAlpha();
    return true;
}

// Turns the bitmap into a Cairo surface, by direct copy or through DecodeDib, and paints the
// chosen part of it into the mapped destination. Bad bitmap data gives a failed status, while a
// destination that cannot be drawn is skipped and counts as success.
Status Device::DrawDib(const Blit& blit, const uint8_t* info, std::size_t infoSize,
                       const uint8_t* bits, std::size_t bitsSize, bool paletteIndices) {
    if (inPath_) return Status::Ok();
    // These operations take nothing from the source, so they are handled before the bitmap is
    // looked at and work even when it is empty.
    if (blit.rop == kBlackness || blit.rop == kWhiteness || blit.rop == kPatCopy) {
        PatBlt({blit.destX, blit.destY, blit.destX + blit.destW, blit.destY + blit.destH},
               blit.rop);
        return Status::Ok();
    }
    // Colour tables of palette indices take their colours from the selected palette.
    std::vector<uint8_t> rebuilt;
    // Here the colour table holds 16-bit indices into the palette. The header is copied and
    // followed by real four-byte colours, so that the decoder sees an ordinary bitmap.
    if (paletteIndices && infoSize >= 40) {
        const uint32_t hs = Le32(info);
        const unsigned bitCount = Le16(info + 14);
        if (bitCount <= 8 && hs >= 40 && hs <= infoSize) {
            uint32_t n = Le32(info + 32);
            // A count of 0 means a full table, and one too large for the depth is cut to it: 4
            // bits give 16 entries. The size check below is done in 64 bits so that a large header
            // size cannot wrap around.
            if (n == 0 || n > (1u << bitCount)) n = 1u << bitCount;
            if (hs + 2ull * n > infoSize) return Status::Fail("metafile: colour table cut short");
            rebuilt.assign(info, info + hs);
            const std::vector<uint32_t>* pal = state_.palette ? &state_.palette->palette : nullptr;
            for (uint32_t i = 0; i < n; ++i) {
                const uint16_t k = Le16(info + hs + 2 * i);
                const uint32_t c = pal && k < pal->size() ? (*pal)[k] : 0;
                // Bitmap colours are stored blue first, while palette values have red in the
                // lowest byte, so the order is reversed. An index with no palette entry becomes
                // black.
                const uint8_t quad[4] = {static_cast<uint8_t>(c >> 16),
                                         static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c), 0};
                rebuilt.insert(rebuilt.end(), quad, quad + 4);
            }
            // The colour count now matches the table.
            for (int i = 0; i < 4; ++i) rebuilt[32 + i] = static_cast<uint8_t>(n >> (8 * i));
            info = rebuilt.data();
            infoSize = rebuilt.size();
        }
    }

    cairo_surface_t* surface = nullptr;
    int w = 0, h = 0;
    bool bottomUp = true;
    const bool raw32 = infoSize >= 40 && Le32(info) >= 40 && Le16(info + 14) == 32 &&
                       Le32(info + 16) == 0 && blit.sourceAlpha;
    if (raw32) {
        // AlphaBlend's 32-bit source: premultiplied BGRA, Cairo's own layout.
        const int32_t iw = static_cast<int32_t>(Le32(info + 4));
        const int32_t ih = static_cast<int32_t>(Le32(info + 8));
        // INT32_MIN has no positive counterpart, so it is refused before std::abs sees it.
        if (iw <= 0 || ih == 0 || ih == INT32_MIN || iw > 32767 || std::abs(ih) > 32767)
            return Status::Fail("metafile: bad bitmap size");
        w = iw, h = std::abs(ih), bottomUp = ih > 0;
        // Dividing instead of multiplying avoids overflow. A 10 by 10 image needs 400 bytes; with
        // 399 the result is 99 / 10 = 9 rows, and it is refused.
        if (bitsSize / 4 / static_cast<std::size_t>(w) < static_cast<std::size_t>(h))
            return Status::Fail("metafile: bitmap cut short");
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return Status::Fail("metafile: out of memory");
        }
        cairo_surface_flush(surface);
        uint8_t* base = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < h; ++y) {
            const uint8_t* src = bits + static_cast<std::size_t>(bottomUp ? h - 1 - y : y) * w * 4;
            uint8_t* dst = base + static_cast<std::ptrdiff_t>(stride) * y;
            for (int x = 0; x < w; ++x) {
                const uint8_t a = src[4 * x + 3];
                // In a premultiplied pixel no colour may exceed its alpha. Larger values are cut
                // down, since Cairo's blending is only defined for pixels that keep this rule.
                for (int c = 0; c < 3; ++c) dst[4 * x + c] = std::min(src[4 * x + c], a);
                dst[4 * x + 3] = a;
            }
        }
        cairo_surface_mark_dirty(surface);
    } else {
        Bitmap bm;
        bool alpha = false;
        if (!DecodeDib(info, infoSize, bits, bitsSize, bm, bottomUp, alpha))
            return Status::Fail("metafile: bitmap does not read");
        w = bm.width(), h = bm.height();
        surface = SurfaceOf(bm);
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return Status::Fail("metafile: out of memory");
        }
    }
    // From here on the surface is released on every way out. The failure branches above come
    // before this holder and so destroy it themselves.
    SurfaceRef keep{surface};

    double dx0, dy0, dx1, dy1;
    Map({blit.destX, blit.destY}, dx0, dy0);
    Map({blit.destX + blit.destW, blit.destY + blit.destH}, dx1, dy1);
    if (!Reasonable(dx0, dy0) || !Reasonable(dx1, dy1) || blit.srcW == 0 || blit.srcH == 0 ||
        dx0 == dx1 || dy0 == dy1)
        return Status::Ok();
    // The source rectangle in the surface's top-down rows.
    const double srcTop =
        bottomUp && !blit.srcFromTop ? static_cast<double>(h) - blit.srcY - blit.srcH : blit.srcY;
    cairo_t* cr = impl_->cr;
    cairo_save(cr);
    ApplyClip();
    cairo_rectangle(cr, std::min(dx0, dx1), std::min(dy0, dy1), std::fabs(dx1 - dx0),
                    std::fabs(dy1 - dy0));
    cairo_clip(cr);
    PatternRef pat{cairo_pattern_create_for_surface(surface)};
    // A pattern matrix goes from picture to source. For a destination from 100 to 300 and a source
    // from 0 to 50, kx is 0.25 and the offset -25, so pixel 200 reads source 25. Negative widths
    // make the factor negative and mirror the image. The equality tests above keep the divisors
    // from being zero.
    const double kx = blit.srcW / (dx1 - dx0), ky = blit.srcH / (dy1 - dy0);
    cairo_matrix_t pm;
    cairo_matrix_init(&pm, kx, 0, 0, ky, blit.srcX - dx0 * kx, srcTop - dy0 * ky);
    cairo_pattern_set_matrix(pat.p, &pm);
    // GDI stretches by dropping or repeating pixels, and a one-to-one copy
    // stays exact.
    cairo_pattern_set_filter(pat.p, CAIRO_FILTER_NEAREST);
    // Repeating the edge pixels keeps rounding at the border from reading transparent pixels
    // outside the bitmap.
    cairo_pattern_set_extend(pat.p, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, pat.p);
    // Multiply, lighten and difference stand in for AND, OR and XOR. They match exactly where one
    // side is black or white, as in the usual mask and image pairs. A plain copy needs no branch,
    // because Cairo's default operator draws it and respects the source's alpha.
    if (blit.rop == kSrcAnd)
        cairo_set_operator(cr, CAIRO_OPERATOR_MULTIPLY);
    else if (blit.rop == kSrcPaint)
        cairo_set_operator(cr, CAIRO_OPERATOR_LIGHTEN);
    else if (blit.rop == kSrcInvert)
        cairo_set_operator(cr, CAIRO_OPERATOR_DIFFERENCE);
    if (blit.alphaBlend && blit.constantAlpha != 255)
        cairo_paint_with_alpha(cr, blit.constantAlpha / 255.0);
    else
        cairo_paint(cr);
    cairo_restore(cr);
    (void)kSrcCopy;
    return Status::Ok();
}

// ---- the result --------------------------------------------------------------

Status Device::Finish(Picture& picture) {
    cairo_t* cr = impl_->cr;
    if (inPath_) EndPath();
    // Cairo remembers the first error on a context and ignores later calls, so this one check
    // covers the drawing done since Begin.
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
        return Status::Fail(std::string("metafile: drawing failed: ") +
                            cairo_status_to_string(cairo_status(cr)));
    cairo_surface_flush(impl_->surface);
    const uint8_t* base = impl_->pixels.data();
    const int stride = cairo_image_surface_get_stride(impl_->surface);
    Bitmap& bm = picture.bitmap;
    if (!bm.Allocate(width_, height_, PixelFormat::Bgr24))
        return Status::Fail("metafile: out of memory");
    bool opaque = true;
    for (int y = 0; y < height_ && opaque; ++y) {
        const uint32_t* src =
            reinterpret_cast<const uint32_t*>(base + static_cast<std::ptrdiff_t>(stride) * y);
        for (int x = 0; x < width_; ++x)
            if ((src[x] >> 24) != 255) {
                opaque = false;
                break;
            }
    }
    if (!opaque && !bm.AllocateAlpha()) return Status::Fail("metafile: out of memory");
    for (int y = 0; y < height_; ++y) {
        const uint32_t* src =
            reinterpret_cast<const uint32_t*>(base + static_cast<std::ptrdiff_t>(stride) * y);
        uint8_t* dst = bm.row(y);
        uint8_t* a = opaque ? nullptr : bm.alphaRow(y);
        for (int x = 0; x < width_; ++x) {
            const uint32_t p = src[x], al = p >> 24;
            uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            if (al == 0) {
                // Nothing drawn: white under the transparency, for outputs without alpha.
                r = g = b = 255;
            } else if (al != 255) {
                // Undoes the multiplication by alpha, rounded to nearest: 64 at alpha 128 gives
                // (16320 + 64) / 128 = 128. The limit of 255 guards against a colour that rounded
                // up above its alpha.
                r = std::min(255u, (r * 255 + al / 2) / al);
                g = std::min(255u, (g * 255 + al / 2) / al);
                b = std::min(255u, (b * 255 + al / 2) / al);
            }
            dst[3 * x] = static_cast<uint8_t>(b);
            dst[3 * x + 1] = static_cast<uint8_t>(g);
            dst[3 * x + 2] = static_cast<uint8_t>(r);
            if (a) a[x] = static_cast<uint8_t>(al);
        }
    }
    bm.dpiX = bm.dpiY = 96;
    picture.params.bitsPerSample = 8;
    picture.params.samplesPerPixel = 3;
    return Status::Ok();
}

// ---- text encodings ----------------------------------------------------------

namespace {

// Writes one code point as one to four bytes: 0x20AC becomes E2 82 AC. It does not check for
// surrogates or values above 0x10FFFF, so callers must replace those beforehand.
void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Bytes 0x80 to 0x9F go through the table, where 0xFFFD fills the slots without a character. All
// others are their own code point: 0xE9 becomes C3 A9. Zero bytes are kept, as the length comes
// from `n`.
std::string AnsiToUtf8(const uint8_t* s, std::size_t n) {
    static const uint16_t k80[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t c = s[i];
        PutUtf8(out, c >= 0x80 && c < 0xA0 ? k80[c - 0x80] : c);
    }
    return out;
}

// `units` counts 16-bit units, not bytes, so `s` must hold twice that many bytes.
std::string Utf16LeToUtf8(const uint8_t* s, std::size_t units) {
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        uint32_t u = Le16(s + 2 * i);
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
            const uint32_t lo = Le16(s + 2 * i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
                // extra step of `i` skips the second half.
                PutUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate that reaches this point has no partner, including one in the last unit. It
        // becomes the replacement character, so the output stays valid UTF-8.
        if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
        PutUtf8(out, u);
    }
    return out;
}

}  // namespace dorvane::imaging::codecs::gdi
