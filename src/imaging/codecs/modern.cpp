// Pieces the HEIF, AVIF, WebP and JPEG XL codecs share: the ftyp brands,
// EXIF payloads as containers store them, and interleaved rows.
#include "imaging/codecs/modern.h"

#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "imaging/codecs/try_alloc.h"

namespace dorvane::imaging::codecs {

namespace {
// Carries what the codecs have in common between container data and the program's own pictures.
// One adapter lets header readers written for random access work on a byte source, behind step
// functions that share a signature. Other helpers test a file's brands, cut EXIF down to its TIFF
// part and build an ICC profile from CICP colour codes. The last two convert between interleaved
// rows, as the codec libraries exchange them, and the bitmap with its blue-first pixels and
// separate alpha plane; they mirror each other, so a change of channel order must be made in both.
bool HeaderThrough(bool (*header)(const RandomAccess&, HeaderInfo&), const ByteSource& source,
                   PictureHeader& out) {
    RandomAccess access;
    access.size = source.size();
    // The context pointer is not const, so const is cast away here and put back in the callback;
    // the source is only read. The lambda captures nothing, as it must to become a plain function
    // pointer.
    access.context = const_cast<ByteSource*>(&source);
    access.readAt = [](void* context, uint64_t offset, uint8_t* buffer, std::size_t n) {
        return static_cast<const ByteSource*>(context)->ReadAt(offset, buffer, n);
    };
    HeaderInfo info;
    // On failure out is left untouched. Of what the reader finds, only size and orientation are
    // passed on.
    if (!header(access, info)) return false;
    out.width = info.width;
    out.height = info.height;
    out.orientation = info.orientation;
    return true;
}
}  // namespace

bool HeifHeaderStep(const ByteSource& s, PictureHeader& h) {
    return HeaderThrough(HeaderHeif, s, h);
}
bool AvifHeaderStep(const ByteSource& s, PictureHeader& h) {
    return HeaderThrough(HeaderAvif, s, h);
}
bool WebpHeaderStep(const ByteSource& s, PictureHeader& h) {
    return HeaderThrough(HeaderWebp, s, h);
}
bool JxlHeaderStep(const ByteSource& s, PictureHeader& h) { return HeaderThrough(HeaderJxl, s, h); }

// Borrows data without copying it, so the memory must outlive the returned object. The callback
// copies offset and n as given: the range has to lie within size.
RandomAccess MemoryAccess(const uint8_t* data, std::size_t size) {
    RandomAccess a;
    a.size = size;
    a.context = const_cast<uint8_t*>(data);
    a.readAt = [](void* context, uint64_t offset, uint8_t* buffer, std::size_t n) {
        std::memcpy(buffer, static_cast<const uint8_t*>(context) + offset, n);
        return n;
    };
    return a;
}

// brands is a run of four-character codes without separators: "heicmif1" lists two. The file
// matches if its major brand or one of its compatible brands is among them.
bool HasBrand(const uint8_t* data, std::size_t size, const char* brands) {
    if (size < 16 || std::memcmp(data + 4, "ftyp", 4) != 0) return false;
    // Big-endian. The top byte is widened first, since shifting it by 24 as an int could reach the
    // sign bit.
    const uint64_t boxSize = uint64_t{data[0]} << 24 | data[1] << 16 | data[2] << 8 | data[3];
    // Also turns away the special sizes 0 (up to the end of the file) and 1 (a 64-bit size
    // follows).
    if (boxSize < 16) return false;
    // The box may claim more than the data at hand, so the scan stops at whichever ends first.
    const std::size_t end = static_cast<std::size_t>(std::min<uint64_t>(boxSize, size));
    const std::size_t count = std::strlen(brands) / 4;
    auto listed = [&](const uint8_t* brand) {
        for (std::size_t i = 0; i < count; ++i)
            if (std::memcmp(brand, brands + 4 * i, 4) == 0) return true;
        return false;
    };
    if (listed(data + 8)) return true;  // the major brand; 12..16 is its version
    // A box of 24 bytes has compatible brands at 16 and 20. The loop condition leaves out an
    // incomplete one at the end.
    for (std::size_t at = 16; at + 4 <= end; at += 4)
        if (listed(data + at)) return true;
    return false;
}

// Returns the EXIF from its TIFF header on, without the container's prefix. Empty means that no
// header was found or that memory ran out.
std::vector<uint8_t> TiffExif(const uint8_t* data, std::size_t size) {
    // HEIF and JPEG XL put a 4-byte offset first, some writers "Exif\0\0":
    // the TIFF header is found within the first few bytes either way.
    constexpr std::size_t kSearch = 16;
    // A TIFF header takes 8 bytes, so shorter remains are not tried. A box with the 4-byte offset
    // matches at 4, one with "Exif\0\0" after it at 10. The offset's own value is not used.
    for (std::size_t at = 0; at + 8 <= size && at <= kSearch; ++at) {
        const uint8_t* p = data + at;
        if ((p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0) ||
            (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42)) {
            std::vector<uint8_t> out;
            if (!TryResize(out, size - at)) return {};
            std::memcpy(out.data(), p, size - at);
            return out;
        }
    }
    return {};
}

// Builds a matrix and curve profile for the given CICP codes. An empty result means sRGB, which
// needs no profile, but also codes not covered here and a failure in building; the caller cannot
// tell them apart.
std::vector<uint8_t> ProfileForCicp(int primaries, int transfer) {
    // Chromaticities of red, green, blue and the white point.
    struct Space {
        int code;
        cmsCIExyY r, g, b, white;
    };
    constexpr cmsCIExyY kD65{0.3127, 0.3290, 1.0};
    static const Space kSpaces[] = {
        {9, {0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}, kD65},   // BT.2020
        {12, {0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}, kD65},  // Display P3
        {5, {0.640, 0.330, 1}, {0.290, 0.600, 1}, {0.150, 0.060, 1}, kD65},   // BT.601 625
        {6, {0.630, 0.340, 1}, {0.310, 0.595, 1}, {0.155, 0.070, 1}, kD65},   // BT.601 525
    };
    const bool srgbCurve = transfer == 13 || transfer == 2;  // unspecified: sRGB
    if ((primaries == 1 || primaries == 2) && srgbCurve) return {};
    const Space* space = nullptr;
    // Kept out of the table because it serves two codes, 1 and the unspecified 2. It is needed
    // only when the transfer is not sRGB; that pair has already returned.
    static const Space kBt709{1, {0.640, 0.330, 1}, {0.300, 0.600, 1}, {0.150, 0.060, 1}, kD65};
    if (primaries == 1 || primaries == 2) space = &kBt709;
    for (const Space& s : kSpaces)
        if (s.code == primaries) space = &s;
    if (!space) return {};

    // Parametric curves of ICC type 4: Y = (aX + b)^g for X >= d, else cX.
    cmsFloat64Number params[5];
    switch (transfer) {
        case 2:
        case 13:
            // Encoded values below 0.04045 are on the straight part: 0.04045 / 12.92 is about
            // 0.0031, where the power part takes over.
            params[0] = 2.4, params[1] = 1 / 1.055, params[2] = 0.055 / 1.055,
            params[3] = 1 / 12.92, params[4] = 0.04045;
            break;
        case 1:
        case 6:
        case 14:
        case 15:
            // The same shape with the BT.709 constants: the parts meet at 0.081, which gives 0.081
            // / 4.5 = 0.018.
            params[0] = 1 / 0.45, params[1] = 1 / 1.099, params[2] = 0.099 / 1.099,
            params[3] = 1 / 4.5, params[4] = 0.081;
            break;
        case 4:
            // With d = 0 the straight part is never reached, which leaves a pure power; the next
            // two cases work the same way, the last with exponent 1.
            params[0] = 2.2, params[1] = 1, params[2] = 0, params[3] = 0, params[4] = 0;
            break;
        case 5:
            params[0] = 2.8, params[1] = 1, params[2] = 0, params[3] = 0, params[4] = 0;
            break;
        case 8:
            params[0] = 1, params[1] = 1, params[2] = 0, params[3] = 0, params[4] = 0;
            break;
        default:
            return {};  // PQ, HLG and the rest: no profile of ours
    }
    struct CurveFree {
        void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
    };
    struct ProfileClose {
        void operator()(void* p) const { cmsCloseProfile(p); }
    };
    std::unique_ptr<cmsToneCurve, CurveFree> curve(cmsBuildParametricToneCurve(nullptr, 4, params));
    if (!curve) return {};
    // One curve serves all three channels; the array only borrows it, and curve remains its owner.
    cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
    const cmsCIExyYTRIPLE rgb{space->r, space->g, space->b};
    std::unique_ptr<void, ProfileClose> profile(cmsCreateRGBProfile(&space->white, &rgb, curves));
    cmsUInt32Number n = 0;
    std::vector<uint8_t> icc;
    // The first save, without a buffer, only asks for the size; the second fills the buffer.
    if (!profile || !cmsSaveProfileToMem(profile.get(), nullptr, &n) || !TryResize(icc, n) ||
        !cmsSaveProfileToMem(profile.get(), icc.data(), &n))
        return {};
    return icc;
}

// Copies rows of 3 or 4 channels into a new Bgr24 bitmap. stride is the distance between source
// rows in bytes and may exceed the pixels' own width. Only the bitmap of picture is changed.
Status StoreInterleaved(const uint8_t* rows, std::size_t stride, int width, int height,
                        int channels, bool bgr, Picture& picture) {
    Bitmap& bmp = picture.bitmap;
    if (!bmp.Allocate(width, height, PixelFormat::Bgr24))
        return Status::Fail("out of memory for the picture");
    const bool alpha = channels == 4;
    if (alpha && !bmp.AllocateAlpha()) return Status::Fail("out of memory for the alpha plane");
    // Where red and blue stand in the source. An RGBA pixel 10, 20, 30, 40 is stored as 30, 20, 10
    // with 40 in the alpha plane.
    const int r = bgr ? 2 : 0, b = bgr ? 0 : 2;
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = rows + stride * static_cast<std::size_t>(y);
        uint8_t* d = bmp.row(y);
        // The source already has the bitmap's byte order. The loop without alpha below therefore
        // only meets RGB and can use fixed positions.
        if (bgr && !alpha) {
            std::memcpy(d, s, static_cast<std::size_t>(width) * 3);
            continue;
        }
        if (alpha) {
            uint8_t* a = bmp.alphaRow(y);
            for (int x = 0; x < width; ++x, s += 4, d += 3) {
                d[0] = s[b];
                d[1] = s[1];
                d[2] = s[r];
                a[x] = s[3];
            }
        } else {
            for (int x = 0; x < width; ++x, s += 3, d += 3) {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
            }
        }
    }
    return Status::Ok();
}

// Gives 8-bit rows without padding, with a fourth channel if the bitmap has alpha. Palette and
// one-bit pictures are expanded to full colour. False means that memory ran out.
bool ToInterleaved(const Bitmap& bitmap, bool bgr, Interleaved& out) {
    const int w = bitmap.width(), h = bitmap.height();
    out.channels = bitmap.hasAlpha() ? 4 : 3;
    out.stride = static_cast<std::size_t>(w) * out.channels;
    if (!TryResize(out.pixels, out.stride * static_cast<std::size_t>(h))) return false;
    const int n = out.channels;
    // Here the positions are those in the output; the bitmap itself is blue-first.
    const int r = bgr ? 2 : 0, b = bgr ? 0 : 2;
    const auto lookup = PaletteLookup(bitmap);
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = bitmap.row(y);
        uint8_t* d = out.pixels.data() + out.stride * static_cast<std::size_t>(y);
        switch (bitmap.format()) {
            case PixelFormat::Bgr24:
                for (int x = 0; x < w; ++x, s += 3, d += n) {
                    d[b] = s[0];
                    d[1] = s[1];
                    d[r] = s[2];
                }
                break;
            case PixelFormat::Pal8:
                for (int x = 0; x < w; ++x, d += n) {
                    const PaletteEntry& e = lookup[s[x]];
                    d[0] = bgr ? e.b : e.r;
                    d[1] = e.g;
                    d[2] = bgr ? e.r : e.b;
                }
                break;
            case PixelFormat::Bw1:
                for (int x = 0; x < w; ++x, d += n) {
                    // The leftmost pixel is the highest bit: x = 10 lies in byte 1, shifted right
                    // by 7 - 2 = 5. The bit then picks one of two palette entries.
                    const PaletteEntry& e = lookup[(s[x >> 3] >> (7 - (x & 7))) & 1];
                    d[0] = bgr ? e.b : e.r;
                    d[1] = e.g;
                    d[2] = bgr ? e.r : e.b;
                }
                break;
        }
        if (n == 4) {
            const uint8_t* a = bitmap.alphaRow(y);
            // The colour loops stepped over the fourth byte of each pixel; this pass starts at
            // byte 3 of the row and fills it, whatever the bitmap's format.
            d = out.pixels.data() + out.stride * static_cast<std::size_t>(y) + 3;
            for (int x = 0; x < w; ++x, d += 4) *d = a[x];
        }
    }
    return true;
}

}  // namespace dorvane::imaging::codecs
