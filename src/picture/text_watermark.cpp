#include "picture/text_watermark.h"

#include <libexif/exif-data.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include "effects/effects.h"
#include "imaging/canvas.h"
#include "picture/picture.h"
#include "platform/platform.h"
#include "settings/encoding.h"

namespace dorvane::picture {

namespace {

// Code page 437 from 0x80 up; below it the code page is ASCII.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr std::u16string_view kPlaceholders[] = {u"{$DN}", u"{$TN}", u"{$FU}", u"{$FL}",
                                                 u"{$ED}", u"{$EC}", u"{$EX}", u"{$ES}"};
enum Placeholder { kDate, kTime, kUpper, kLower, kExifDate, kExifCopyright, kAperture, kShutter };

struct ExifDataUnref {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};

// The characters of an ASCII entry up to its first NUL.
std::string EntryText(ExifContent* ifd, ExifTag tag) {
    ExifEntry* e = ifd ? exif_content_get_entry(ifd, tag) : nullptr;
    if (!e || !e->data || e->format != EXIF_FORMAT_ASCII) return std::string();
    const char* p = reinterpret_cast<const char*>(e->data);
    return std::string(p, strnlen(p, e->size));
}

// The first rational of an entry as numerator / denominator; 0 where there
// is none or the denominator is 0.
double EntryNumber(ExifContent* ifd, ExifTag tag, ExifByteOrder order) {
    ExifEntry* e = ifd ? exif_content_get_entry(ifd, tag) : nullptr;
    if (!e || !e->data || e->components < 1 || e->size < 8) return 0;
    if (e->format == EXIF_FORMAT_RATIONAL) {
        const ExifRational r = exif_get_rational(e->data, order);
        return r.denominator ? static_cast<double>(r.numerator) / r.denominator : 0;
    }
    if (e->format == EXIF_FORMAT_SRATIONAL) {
        const ExifSRational r = exif_get_srational(e->data, order);
        return r.denominator ? static_cast<double>(r.numerator) / r.denominator : 0;
    }
    return 0;
}

}  // namespace

ExifValues ReadExifValues(const std::vector<uint8_t>& block) {
    ExifValues values;
    static constexpr unsigned char kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (block.empty() || block.size() > std::numeric_limits<unsigned int>::max() - sizeof kHeader)
        return values;
    // libexif finds the block by its APP1 header.
    std::vector<unsigned char> bytes(sizeof kHeader + block.size());
    std::memcpy(bytes.data(), kHeader, sizeof kHeader);
    std::memcpy(bytes.data() + sizeof kHeader, block.data(), block.size());
    std::unique_ptr<ExifData, ExifDataUnref> data(exif_data_new());
    if (!data) return values;
    // Read what is there: libexif's load option 1 << 1, on by default, fixes
    // the block up to the EXIF standard and so invents mandatory entries with
    // default values (today's date among them).
    exif_data_unset_option(data.get(), static_cast<ExifDataOption>(1 << 1));
    exif_data_load_data(data.get(), bytes.data(), static_cast<unsigned int>(bytes.size()));
    const ExifByteOrder order = exif_data_get_byte_order(data.get());
    ExifContent* ifd0 = data->ifd[EXIF_IFD_0];
    ExifContent* exif = data->ifd[EXIF_IFD_EXIF];
    values.dateTime = EntryText(ifd0, EXIF_TAG_DATE_TIME);
    values.copyright = EntryText(ifd0, EXIF_TAG_COPYRIGHT);
    values.shutterSpeed = EntryNumber(exif, EXIF_TAG_SHUTTER_SPEED_VALUE, order);
    values.aperture = EntryNumber(exif, EXIF_TAG_APERTURE_VALUE, order);
    return values;
}

std::string FormatGeneral(double value, std::string_view decimalPoint) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    if (value == 0) return "0";
    // 15 significant digits, correctly rounded, as d.dddddddddddddde+XX.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", value);
    std::string s(buf);
    std::string sign;
    if (s[0] == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    const std::size_t e = s.find('e');
    const int exponent = std::atoi(s.c_str() + e + 1);
    std::string digits = s.substr(0, 1) + s.substr(2, e - 2);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = sign;
    if (exponent >= 15 || exponent < -5) {
        out += digits[0];
        if (digits.size() > 1) out += std::string(decimalPoint) + digits.substr(1);
        out += "E" + std::to_string(exponent);
        return out;
    }
    if (exponent < 0)
        return out + "0" + std::string(decimalPoint) +
               std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const std::size_t intDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= intDigits)
        return out + digits + std::string(intDigits - digits.size(), '0');
    return out + digits.substr(0, intDigits) + std::string(decimalPoint) + digits.substr(intDigits);
}

std::u16string ReplacementToWide(std::string_view bytes) {
    if (settings::IsValidUtf8(bytes)) return settings::Utf8ToUtf16(bytes);
    std::u16string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) out += c < 0x80 ? static_cast<char16_t>(c) : kCp437High[c - 0x80];
    return out;
}

std::u16string ExpandPlaceholders(std::u16string text,
                                  const std::function<std::string(int)>& value) {
    for (int i = 0; i < static_cast<int>(std::size(kPlaceholders)); ++i) {
        const std::size_t at = text.find(kPlaceholders[i]);
        if (at == std::u16string::npos) continue;
        text.replace(at, kPlaceholders[i].size(), ReplacementToWide(value(i)));
    }
    return text;
}

namespace {

using imaging::Status;

// The engine draws the whole text, finely supersampled, before the picture
// clips it, so its memory and time follow the text, not the picture. A block
// longer than the largest JPEG side (thousands of characters) is refused
// before drawing rather than costing hundreds of megabytes per worker.
constexpr int kMaxTextSide = 65535;

// Code units measured at a time while a long text is checked against the
// limit: small enough that shaping one piece costs little memory.
constexpr std::size_t kMeasurePiece = 4096;

// Whether the block of `text` is certainly wider or taller than the limit,
// found from its pieces without shaping the whole of it at once (a text of
// megabytes would otherwise cost gigabytes before it could be refused). The
// pieces' advances add up to the line's length within a kerning or a
// ligature at each cut, and each piece's measure carries the shadow's offset,
// the italic overhang and a pixel of rounding the line has only once:
// `slack` per piece allows for all of it. At any angle the turned block's
// longer side is at least the line's length over the square root of two. So
// a text refused here would have been refused after its full measure too.
bool TextCannotFit(effects::TIAFontEx& font, const std::u16string& text, int slack) {
    if (text.size() <= kMeasurePiece) return false;
    const double limit = kMaxTextSide * std::sqrt(2.0);
    const effects::TAngle angle = font.Effect().Angle();
    font.Effect().SetAngle(0);
    double length = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.size(), at + kMeasurePiece);
        // Never between the halves of a surrogate pair.
        if (end < text.size() && text[end] >= 0xDC00 && text[end] <= 0xDFFF) ++end;
        length += font.TextWidth(text.substr(at, end - at)) - slack;
        at = end;
        if (length > limit) break;
    }
    font.Effect().SetAngle(angle);
    return length > limit;
}

Status Stamp(PictureContext& context, const TextWatermarkOptions& s) {
    imaging::Picture& picture = context.picture;
    std::optional<ExifValues> exif;
    std::optional<platform::DateTime> now;
    const auto exifValues = [&]() -> const ExifValues& {
        if (!exif) exif = ReadExifValues(picture.metadata.exif);
        return *exif;
    };
    const auto clock = [&]() -> const platform::DateTime& {
        if (!now) now = platform::Now();
        return *now;
    };
    const std::u16string text = ExpandPlaceholders(s.text, [&](int which) -> std::string {
        switch (which) {
            case kDate:
                return platform::FormatLocaleDate(clock());
            case kTime:
                return platform::FormatLocaleTime(clock());
            case kUpper:
                return platform::UpperAscii(context.currentFileName);
            case kLower:
                return platform::LowerAscii(context.currentFileName);
            case kExifDate:
                return exifValues().dateTime;
            case kExifCopyright:
                return exifValues().copyright;
            case kAperture:
                return FormatGeneral(exifValues().aperture, platform::LocaleDecimalPoint());
            case kShutter:
                return FormatGeneral(exifValues().shutterSpeed, platform::LocaleDecimalPoint());
        }
        return std::string();
    });
    // Nothing to draw: the picture keeps its pixels and its format.
    if (text.empty()) return Status::Ok();

    imaging::Bitmap& bitmap = picture.bitmap;
    if (bitmap.empty()) return Status::Fail("there is no picture to draw the text on");
    if (bitmap.format() != imaging::PixelFormat::Bgr24 && !imaging::ConvertToBgr24(bitmap))
        return Status::Fail("no memory for a 24-bit copy of the picture");

    std::unique_ptr<effects::FontCache> ownFonts;
    effects::FontCache* fonts = context.fontCache;
    if (!fonts) {
        ownFonts = std::make_unique<effects::FontCache>();
        fonts = ownFonts.get();
    }

    imaging::Canvas canvas(bitmap.view());
    effects::TIAFontEx font(&canvas, fonts, &context.random);
    canvas.font.name = s.fontName;
    canvas.font.color = s.fontColor;
    canvas.font.size = s.fontSize;
    canvas.font.charset = s.fontCharSet & 0xFF;
    canvas.font.style = s.fontStyle & 0x0F;
    canvas.font.pitch = s.fontPitch;
    font.SetQuality(0);
    canvas.brushStyle = imaging::BrushStyle::Clear;

    effects::TIAShadow& shadow = font.Effect().Shadow();
    shadow.SetEnabled(true);
    shadow.SetBlur(0);
    shadow.SetColor(0);
    shadow.SetOffsetX(2);
    shadow.SetOffsetY(2);
    shadow.SetAlpha(50);
    font.Effect().SetAngle(static_cast<effects::TAngle>(static_cast<uint16_t>(s.angle & 0xFFFF)));
    font.Effect().SetAlpha(static_cast<effects::TAlpha>(s.opacity & 0xFF));

    const auto tooLarge = [&text] {
        return Status::Fail("the text block of " + std::to_string(text.size()) +
                            " characters is larger than " + std::to_string(kMaxTextSide) +
                            " pixels");
    };
    // One em (the font size in pixels) covers a kerning pair and an italic
    // overhang; the shadow's offset and the rounding come on top.
    const int64_t em = std::abs(int64_t{canvas.font.size}) * 96 / 72 + 1;
    const int slack =
        static_cast<int>(std::min<int64_t>(em, kMaxTextSide)) + std::abs(int{shadow.OffsetX()}) + 2;
    if (TextCannotFit(font, text, slack)) return tooLarge();
    const int w = font.TextWidth(text);
    const int h = font.TextHeight(text);
    if (w > kMaxTextSide || h > kMaxTextSide) return tooLarge();
    const WatermarkPos pos =
        GetWatermarkPos(bitmap.width(), bitmap.height(), w, h, s.position, context.random);
    font.TextOut(pos.x, pos.y, text);
    return Status::Ok();
}

}  // namespace

TextWatermarkOptions TextWatermarkOptionsOf(const settings::Settings& s) {
    return {s.WmText,    s.FontName,  s.FontColor, s.FontSize, s.FontCharSet,
            s.FontStyle, s.FontPitch, s.WmPosit,   s.WmAngle,  s.WmTrans};
}

Status AddTextWatermark(PictureContext& context, const TextWatermarkOptions& options) {
    try {
        return Stamp(context, options);
    } catch (const std::exception& e) {
        return Status::Fail(std::string("the text watermark failed: ") + e.what());
    } catch (...) {
        return Status::Fail("the text watermark failed");
    }
}

}  // namespace dorvane::picture
