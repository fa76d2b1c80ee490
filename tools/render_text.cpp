// render-text: draws one line of text with the effects engine onto a flat
// colour or a PNG picture and writes a PNG, for looking at what the engine
// does with given settings.
//
//   render-text [options] -o out.png "text"
//     --font NAME       face name (Arial)          --size PT     points (28)
//     --style bius      bold, italic, underline, strike-out
//     --angle DEG       -360..360, counter-clockwise
//     --quality Q       0..3 (0)                   --color RRGGBB  text colour
//     --opacity N       0..100 (100)
//     --background F    PNG picture to draw on, else a flat picture of
//     --bg RRGGBB --width W --height H             (ffffff, text size + 20)
//     --at X,Y          top-left of the text block (10,10)
//     --shadow DX,DY    a shadow block this far from the text
//     --shadow-color RRGGBB (000000) --shadow-blur N (0..100, 50)
//     --outline --spray N --hmirror --vmirror --blur N --seed N
//     --mask-pgm F      also write the final text mask as a PGM whose
//                       header names the rasteriser version
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "effects/blend.h"
#include "effects/font_object.h"
#include "effects/fontlayer.h"
#include "effects/mask.h"
#include "effects/random.h"
#include "imaging/bitmap.h"
#include "imaging/canvas.h"

namespace {

using namespace dorvane;

// Decodes UTF-8 one sequence at a time, taking the length from the high bits of the lead byte. A
// byte that can't lead a sequence, such as a lone 0x80, becomes U+FFFD and decoding goes on at the
// next byte.
std::u16string Utf16FromUtf8(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        int len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c >> 3) == 30) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The lead byte promises more bytes than are left, so one U+FFFD stands for the cut-off
        // tail and decoding ends. Without this check the loop below would index past the end of
        // the string.
        if (i + len > s.size()) {
            out.push_back(0xFFFD);
            break;
        }
        // Each following byte adds its low six bits. For C3 A9 the lead leaves 3, and (3 << 6) |
        // 0x29 gives 0xE9.
        for (int k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        // Code points above the 16-bit range need a surrogate pair. U+1F600 leaves 0xF600 after
        // the subtraction, whose top ten bits are 0x3D and low ten 0x200, giving D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// RRGGBB as written by people to the engine's 0x00BBGGRR.
imaging::Color ParseColor(const std::string& hex) {
    // Text that doesn't start with a hex number gives 0, which is black, rather than an error.
    unsigned long v = std::strtoul(hex.c_str(), nullptr, 16);
    // Swaps the outer bytes and keeps green in place: FF8040 becomes 0x004080FF. Bits above the
    // low 24 are dropped.
    return ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
}

// Loads a picture in libpng's two steps: the first reads the header, which gives the size to
// allocate, and the second decodes into that memory. Returns false if either step or the
// allocation fails.
bool ReadPng(const char* path, imaging::Bitmap& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) return false;
    // Asking for BGR makes libpng convert whatever the file holds to the 24-bit layout allocated
    // next.
    image.format = PNG_FORMAT_BGR;
    if (!out.Allocate(static_cast<int>(image.width), static_cast<int>(image.height),
                      imaging::PixelFormat::Bgr24)) {
        // The finishing call normally releases libpng's state; since it is not reached here, the
        // state has to be freed by hand.
        png_image_free(&image);
        return false;
    }
    return png_image_finish_read(&image, nullptr, out.row(0), static_cast<png_int_32>(out.stride()),
                                 nullptr) != 0;
}

bool WriteMaskPgm(const char* path, effects::TIAMask& mask) {
    // The deleter closes the file on every return path, and unique_ptr does not call it when fopen
    // gave null.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "wb"), std::fclose);
    if (!f) return false;
    std::fprintf(f.get(), "P5\n# rasteriser %s\n%d %d\n255\n", effects::RasteriserVersion().c_str(),
                 mask.Width(), mask.Height());
    // Writes exactly Width() bytes per row, one per pixel, because a PGM with maximum 255 has no
    // padding between rows.
    for (int r = 0; r < mask.Height(); ++r)
        if (std::fwrite(mask.ScanLine(r), 1, static_cast<std::size_t>(mask.Width()), f.get()) !=
            static_cast<std::size_t>(mask.Width()))
            return false;
    // Flushing here brings out errors such as a full disk while they can still be reported; the
    // result of the later fclose is lost in the deleter.
    return std::fflush(f.get()) == 0;
}

// Expects a Bgr24 bitmap, since the format given to libpng is fixed at three bytes per pixel in
// that order.
bool WritePng(const char* path, const imaging::Bitmap& bmp) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(bmp.width());
    image.height = static_cast<png_uint_32>(bmp.height());
    image.format = PNG_FORMAT_BGR;
    return png_image_write_to_file(&image, path, 0, bmp.row(0),
                                   static_cast<png_int_32>(bmp.stride()), nullptr) != 0;
}

// Numbers stay plain ints so that main can check their ranges before Run narrows them to uint8_t.
// A width or height of 0 means sized from the text, and an empty background or maskPgm means not
// asked for.
struct Options {
    std::string text = "Your Watermarking", out, background, font = "Arial", style, maskPgm;
    int size = 28, angle = 0, quality = 0, opacity = 100, width = 0, height = 0;
    int atX = 10, atY = 10;
    imaging::Color color = 0, bg = 0x00FFFFFF, shadowColor = 0;
    bool shadow = false, outline = false, hmirror = false, vmirror = false;
    int shadowX = 0, shadowY = 0, shadowBlur = 50, spray = 0, blur = 0;
    uint32_t seed = 0;
};

// Returns 2 so that callers can return its result directly, which keeps bad arguments apart from
// the 1 used when drawing or file access fails.
int Usage() {
    std::fprintf(stderr,
                 "usage: render-text [--font NAME] [--size PT] [--style bius] [--angle DEG]\n"
                 "  [--quality 0..3] [--color RRGGBB] [--opacity 0..100] [--background F.png |\n"
                 "  --bg RRGGBB --width W --height H] [--at X,Y] [--shadow DX,DY]\n"
                 "  [--shadow-color RRGGBB] [--shadow-blur N] [--outline] [--spray N]\n"
                 "  [--hmirror] [--vmirror] [--blur N] [--seed N] -o out.png [text]\n");
    return 2;
}

int Run(const Options& o) {
    imaging::Bitmap picture;
    // Shared by all the font objects below and declared before them, so it is destroyed after
    // them.
    effects::FontCache cache;
    imaging::CanvasFont canvasFont;
    canvasFont.name = o.font;
    canvasFont.size = o.size;
    canvasFont.color = o.color;
    // Letters add up as bits, so "bi" gives 3; unknown letters add nothing.
    for (char c : o.style)
        canvasFont.style |= c == 'b' ? 1 : c == 'i' ? 2 : c == 'u' ? 4 : c == 's' ? 8 : 0;
    // The field counts in tenths of a degree: 45 becomes 450.
    canvasFont.escapement = o.angle * 10;
    const std::u16string text = Utf16FromUtf8(o.text);

    // Measure on a canvas without pixels to size a flat picture.
    effects::TSize extent;
    {
        imaging::Canvas probe{imaging::BitmapView{}};
        probe.font = canvasFont;
        effects::TIAFont measurer(&probe, &cache);
        // The same quality is set on the drawing font below, so the text is measured under the
        // setting it is drawn with.
        measurer.SetQuality(static_cast<uint8_t>(o.quality));
        measurer.TextExtent(text, extent);
    }
    if (!o.background.empty()) {
        if (!ReadPng(o.background.c_str(), picture)) {
            std::fprintf(stderr, "cannot read %s\n", o.background.c_str());
            return 1;
        }
    } else {
        // For a text 200 wide at x 10 with a shadow offset of -5, the width is 200 + 10 + 10 + 5 =
        // 225. The absolute value is needed because a shadow to the left pushes the text right by
        // as much.
        int w = o.width > 0 ? o.width : extent.cx + o.atX + 10 + std::abs(o.shadowX);
        int h = o.height > 0 ? o.height : extent.cy + o.atY + 10 + std::abs(o.shadowY);
        if (!picture.Allocate(w, h, imaging::PixelFormat::Bgr24)) {
            std::fprintf(stderr, "picture too large\n");
            return 1;
        }
        imaging::Canvas fill(picture.view());
        fill.brushColor = o.bg;
        fill.FillRect({0, 0, w, h});
    }

    // Created only after the picture has its pixels, because the view has to refer to the
    // allocated memory.
    imaging::Canvas canvas(picture.view());
    canvas.font = canvasFont;
    canvas.brushStyle = imaging::BrushStyle::Clear;
    effects::TIAFont font(&canvas, &cache);
    font.SetQuality(static_cast<uint8_t>(o.quality));
    // This is a reference to the font's own mask, so the effects below change it in place and each
    // works on the result of the one before.
    effects::TIAMask& mask = font.Mask();
    mask.RenderText(text);
    effects::Random random(o.seed);
    if (o.outline) mask.ApplyOutline();
    if (o.spray > 0) mask.ApplySpray(static_cast<uint8_t>(o.spray), random);
    if (o.hmirror) mask.ApplyHorzMirror();
    if (o.vmirror) mask.ApplyVertMirror();
    int textX = o.atX, textY = o.atY;
    if (o.shadow) {
        // A negative offset moves the text instead of the shadow, so the block's top-left stays at
        // --at. With --at 10,10 and --shadow -5,3 the text goes to 15,10 and the shadow to 10,13.
        textX += std::max(-o.shadowX, 0);
        textY += std::max(-o.shadowY, 0);
        // A second font object supplies a separate mask, so blurring the shadow leaves the text
        // mask alone.
        effects::TIAFont shadowOwner(&canvas, &cache);
        effects::TIAMask& shadow = shadowOwner.Mask();
        // Copied after outline, spray and mirroring, so the shadow shows them too.
        shadow.Assign(mask);
        if (o.shadowBlur > 0) shadow.ApplyBlur(static_cast<uint8_t>(o.shadowBlur));
        // The shadow is blended before the text so that the text lies on top where they overlap.
        font.Blend().BlendColor(o.atX + std::max(o.shadowX, 0), o.atY + std::max(o.shadowY, 0),
                                o.shadowColor, static_cast<uint8_t>(o.opacity), shadow);
    }
    // Comes after the shadow took its copy, so --blur touches only the text and --shadow-blur only
    // the shadow.
    if (o.blur > 0) mask.ApplyBlur(static_cast<uint8_t>(o.blur));
    font.Blend().BlendColor(textX, textY, o.color, static_cast<uint8_t>(o.opacity), mask);

    // Writes the mask as blended, blur included. If this fails, Run returns before the PNG is
    // written.
    if (!o.maskPgm.empty() && !WriteMaskPgm(o.maskPgm.c_str(), mask)) {
        std::fprintf(stderr, "cannot write %s\n", o.maskPgm.c_str());
        return 1;
    }
    if (!WritePng(o.out.c_str(), picture)) {
        std::fprintf(stderr, "cannot write %s\n", o.out.c_str());
        return 1;
    }
    std::printf("%s: mask %dx%d, picture %dx%d\n", o.out.c_str(), mask.Width(), mask.Height(),
                picture.width(), picture.height());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool textGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Captures i by reference and moves it on, so the main loop skips the value. The value is
        // taken even if it starts with a dash, which lets --shadow -5,3 work.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        auto pair = [&](int& x, int& y) {
            std::string v = next();
            // Both numbers must be read: "10" alone yields one and throws.
            if (std::sscanf(v.c_str(), "%d,%d", &x, &y) != 2)
                throw std::invalid_argument(a + " wants X,Y");
        };
        try {
            if (a == "-o")
                o.out = next();
            else if (a == "--font")
                o.font = next();
            else if (a == "--size")
                o.size = std::stoi(next());
            else if (a == "--style")
                o.style = next();
            else if (a == "--angle")
                o.angle = std::stoi(next());
            else if (a == "--quality")
                o.quality = std::stoi(next());
            else if (a == "--color")
                o.color = ParseColor(next());
            else if (a == "--opacity")
                o.opacity = std::stoi(next());
            else if (a == "--background")
                o.background = next();
            else if (a == "--bg")
                o.bg = ParseColor(next());
            else if (a == "--width")
                o.width = std::stoi(next());
            else if (a == "--height")
                o.height = std::stoi(next());
            else if (a == "--at")
                pair(o.atX, o.atY);
            else if (a == "--shadow") {
                pair(o.shadowX, o.shadowY);
                // A flag of its own, rather than a test for non-zero offsets, lets --shadow 0,0
                // still draw a shadow.
                o.shadow = true;
            } else if (a == "--shadow-color")
                o.shadowColor = ParseColor(next());
            else if (a == "--shadow-blur")
                o.shadowBlur = std::stoi(next());
            else if (a == "--outline")
                o.outline = true;
            else if (a == "--spray")
                o.spray = std::stoi(next());
            else if (a == "--hmirror")
                o.hmirror = true;
            else if (a == "--vmirror")
                o.vmirror = true;
            else if (a == "--blur")
                o.blur = std::stoi(next());
            else if (a == "--mask-pgm")
                o.maskPgm = next();
            else if (a == "--seed")
                o.seed = static_cast<uint32_t>(std::stoul(next()));
            else if (a == "-h" || a == "--help")
                return Usage();
            else if (!a.empty() && a[0] == '-' && a.size() > 1)
                return Usage();
            else if (!textGiven) {
                // An empty argument or a lone "-" also lands here as text. The flag is needed
                // because o.text already holds a default, and a second text is refused.
                o.text = a;
                textGiven = true;
            } else
                return Usage();
        } catch (const std::exception& e) {
            // Reached for missing values, malformed pairs and numbers that std::stoi or std::stoul
            // reject.
            std::fprintf(stderr, "%s\n", e.what());
            return Usage();
        }
    }
    // These limits must hold before Run, whose casts to uint8_t would turn an opacity of 300 into
    // 44.
    if (o.out.empty() || o.quality < 0 || o.quality > 3 || o.opacity < 0 || o.opacity > 100 ||
        o.spray < 0 || o.spray > 100 || o.blur < 0 || o.blur > 100 || o.shadowBlur < 0 ||
        o.shadowBlur > 100 || o.angle < -360 || o.angle > 360 || o.size <= 0 || o.size > 2000)
        return Usage();
    // The arguments are already accepted here, so an exception gives its message and 1 without the
    // usage text.
    try {
        return Run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "render-text: %s\n", e.what());
        return 1;
    }
}
