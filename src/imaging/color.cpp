// Colour profiles through Little CMS: recognising sRGB, and converting a
// picture from the profile it carries to sRGB.
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "imaging/photo.h"

namespace dorvane::imaging {

namespace {

// Converts a picture's colours from its embedded ICC profile to sRGB through Little CMS.
// ConvertToSrgb turns away pictures it has no conversion for or whose profile already matches
// sRGB, then gets a transform from ToSrgb and runs it over the pixel rows or, for a palette
// picture, over the palette alone. ToSrgb keeps the transforms in a cache shared under a mutex and
// keyed by profile bytes and pixel layout. The cache owns them, so callers hold plain pointers
// that must not outlive it.
struct ProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using ProfilePtr = std::unique_ptr<void, ProfileCloser>;

// Little CMS reports refused profiles through a process-wide handler; the
// caller sees the null result, so the messages only need silencing.
void QuietLittleCms() {
    static std::once_flag once;
    std::call_once(once,
                   [] { cmsSetLogErrorHandler([](cmsContext, cmsUInt32Number, const char*) {}); });
}

// Buffers under 132 bytes never reach the library and come back null, just like a profile it
// refuses.
ProfilePtr OpenProfile(const std::vector<uint8_t>& bytes) {
    QuietLittleCms();
    if (bytes.size() < 132) return nullptr;
    return ProfilePtr(
        cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
}

// An absolute tolerance: 0.500 and 0.502 match, 0.500 and 0.504 do not.
bool Near(double a, double b) { return std::fabs(a - b) < 0.003; }

// The tag pointers belong to their profiles and must not be freed here. A tag missing from either
// profile counts as a difference.
bool SameColorant(cmsHPROFILE a, cmsHPROFILE b, cmsTagSignature tag) {
    const auto* x = static_cast<const cmsCIEXYZ*>(cmsReadTag(a, tag));
    const auto* y = static_cast<const cmsCIEXYZ*>(cmsReadTag(b, tag));
    return x && y && Near(x->X, y->X) && Near(x->Y, y->Y) && Near(x->Z, y->Z);
}

bool SameCurve(cmsHPROFILE a, cmsHPROFILE b, cmsTagSignature tag) {
    const auto* x = static_cast<const cmsToneCurve*>(cmsReadTag(a, tag));
    const auto* y = static_cast<const cmsToneCurve*>(cmsReadTag(b, tag));
    if (!x || !y) return false;
    // Comparing sampled values rather than stored data lets a curve kept as a table match one kept
    // as a formula.
    for (float v : {0.02f, 0.1f, 0.25f, 0.5f, 0.75f, 0.9f})
        if (!Near(cmsEvalToneCurveFloat(x, v), cmsEvalToneCurveFloat(y, v))) return false;
    return true;
}

bool MatchesSrgb(cmsHPROFILE p) {
    if (cmsGetColorSpace(p) != cmsSigRgbData) return false;
    const ProfilePtr srgb(cmsCreate_sRGBProfile());
    if (!srgb) return false;
    for (cmsTagSignature t : {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag})
        if (!SameColorant(p, srgb.get(), t)) return false;
    for (cmsTagSignature t : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag})
        if (!SameCurve(p, srgb.get(), t)) return false;
    return true;
}

}  // namespace

struct ColorTransforms::Transform {
    cmsHTRANSFORM handle = nullptr;
    ~Transform() {
        if (handle) cmsDeleteTransform(handle);
    }
};

ColorTransforms::ColorTransforms() = default;
ColorTransforms::~ColorTransforms() = default;

const ColorTransforms::Transform* ColorTransforms::ToSrgb(const std::vector<uint8_t>& profile,
                                                          Layout layout) {
    // The whole profile is the key, zero bytes included, so two profiles cannot be confused. The
    // layout is part of it because one CMYK profile needs different transforms for plain and
    // inverted inks.
    std::pair<std::string, Layout> key{std::string(profile.begin(), profile.end()), layout};
    // Held while the transform is built too, so threads asking for the same profile at once do not
    // build it twice.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second.get();

    // A refused profile is remembered as refused, so it costs one attempt a run.
    auto made = std::make_unique<Transform>();
    const ProfilePtr source = OpenProfile(profile);
    const ProfilePtr srgb(cmsCreate_sRGBProfile());
    if (source && srgb) {
        cmsUInt32Number in = 0;
        cmsColorSpaceSignature wanted = cmsSigRgbData;
        switch (layout) {
            case Layout::Bgr:
                in = TYPE_BGR_8;
                break;
            case Layout::Grey:
                in = TYPE_GRAY_8, wanted = cmsSigGrayData;
                break;
            case Layout::Cmyk:
                in = TYPE_CMYK_8, wanted = cmsSigCmykData;
                break;
            // Inverted samples count down: 255 is no ink and 0 is full ink.
            case Layout::CmykInverted:
                in = TYPE_CMYK_8_REV, wanted = cmsSigCmykData;
                break;
        }
        // The pixel layout must agree with the profile's own colour space; a grey profile asked
        // for with Bgr gets no transform. Both profiles may close on return, since a finished
        // transform no longer needs them.
        if (cmsGetColorSpace(source.get()) == wanted)
            made->handle = cmsCreateTransform(source.get(), in, srgb.get(), TYPE_BGR_8,
                                              INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    }
    // Taken before the move below empties `made`; the object itself stays at the same address.
    Transform* result = made->handle ? made.get() : nullptr;
    cache_.emplace(std::move(key), std::move(made));
    return result;
}

// `width` counts pixels, not bytes. `out` needs three bytes for each, whatever the input layout.
void ColorTransforms::Apply(const Transform& t, const uint8_t* in, uint8_t* out, int width) {
    cmsDoTransform(t.handle, in, out, static_cast<cmsUInt32Number>(width));
}

bool IsSrgbProfile(const std::vector<uint8_t>& profile) {
    const ProfilePtr p = OpenProfile(profile);
    return p && MatchesSrgb(p.get());
}

// True means the colours were converted and the profile dropped; on false the picture is
// unchanged.
bool ConvertToSrgb(Picture& picture, ColorTransforms& transforms) {
    const std::vector<uint8_t>& icc = picture.metadata.icc;
    Bitmap& bmp = picture.bitmap;
    // The size check guards the four-byte colour space field read at offset 16 below.
    if (icc.size() < 20 || bmp.empty() || bmp.format() == PixelFormat::Bw1) return false;
    const bool rgb = std::equal(icc.begin() + 16, icc.begin() + 20, "RGB ");
    const bool grey = std::equal(icc.begin() + 16, icc.begin() + 20, "GRAY");
    if (!rgb && !grey) return false;
    if (rgb && IsSrgbProfile(icc)) return false;

    if (bmp.format() == PixelFormat::Bgr24) {
        if (!rgb) return false;
        const ColorTransforms::Transform* t = transforms.ToSrgb(icc, ColorTransforms::Layout::Bgr);
        if (!t) return false;
        for (int y = 0; y < bmp.height(); ++y)
            ColorTransforms::Apply(*t, bmp.row(y), bmp.row(y), bmp.width());
    } else {
        // A palette picture: converting its colours converts every pixel.
        std::vector<PaletteEntry>& pal = bmp.palette();
        if (pal.empty()) return false;
        std::vector<uint8_t> in, out(pal.size() * 3);
        const ColorTransforms::Transform* t = nullptr;
        if (rgb) {
            t = transforms.ToSrgb(icc, ColorTransforms::Layout::Bgr);
            for (const PaletteEntry& e : pal) in.insert(in.end(), {e.b, e.g, e.r});
        } else {
            // The grey transform takes one value per entry, so a single coloured entry, say 10,
            // 10, 12, calls off the conversion before anything is written.
            for (const PaletteEntry& e : pal)
                if (e.r != e.g || e.g != e.b) return false;
            t = transforms.ToSrgb(icc, ColorTransforms::Layout::Grey);
            for (const PaletteEntry& e : pal) in.push_back(e.r);
        }
        if (!t) return false;
        // The palette is passed as one row with a pixel per entry.
        ColorTransforms::Apply(*t, in.data(), out.data(), static_cast<int>(pal.size()));
        // The output is in blue, green, red order: entry 2 takes its red from out[8], green from
        // out[7] and blue from out[6].
        for (std::size_t i = 0; i < pal.size(); ++i)
            pal[i] = {out[i * 3 + 2], out[i * 3 + 1], out[i * 3]};
    }
    // Left in place, the profile would be applied again to values that are already sRGB. `icc`
    // refers to this same vector, so clearing comes last.
    picture.metadata.icc.clear();
    return true;
}

}  // namespace dorvane::imaging
