/*
 * Describes the settings keys in one table and answers three questions about them: which row a
 * name has, how a loaded setting reads as text, and whether a new text may be stored. The table is
 * built on first use and stays unchanged, so pointers into it remain good. EffectiveText has a
 * second list that ties the same names to the members of Settings; a new key needs an entry in
 * both, or its text comes back empty. ValidValue works from a row's name and type alone and does
 * not apply the ranges and choices listed there.
 */
#include "editor/keys.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "imaging/imaging.h"
#include "settings/encoding.h"

namespace dorvane::editor {
namespace {

using KT = KeyType;

// The output formats as the codec table lists them, by their setting value
// (the table's labels are string literals, so their data() ends in a NUL).
std::vector<Choice> OutputChoices() {
    // A format with a negative outputFormat is left out, as it has no value to choose. An empty
    // setting name becomes a null pointer, so code that shows the choices must test for it.
    std::vector<Choice> choices;
    for (const imaging::FormatInfo& f : imaging::Formats())
        if (f.outputFormat >= 0)
            choices.push_back({f.outputFormat, f.outputLabel.data(),
                               f.outputSetting.empty() ? nullptr : f.outputSetting.data()});
    // Puts the choices in numeric order whatever the order of the codec table; OutputRange relies
    // on the largest value being last.
    std::sort(choices.begin(), choices.end(),
              [](const Choice& a, const Choice& b) { return a.value < b.value; });
    return choices;
}

const char* OutputRange() {
    // Static, so the pointer returned stays valid after the call; the OutputFormat row is filled
    // from it.
    static const std::string range = [] {
        const std::vector<Choice> choices = OutputChoices();
        // Only the largest value is looked up, and the lower end is always written as 0: values 0,
        // 1 and 4 would give "0..4", with the gap not shown. No choices give an empty range.
        return choices.empty() ? std::string() : "0.." + std::to_string(choices.back().value);
    }();
    return range.c_str();
}

// One row a key, in the reader's order.
// clang-format off
std::vector<KeyInfo> MakeKeys() {
    // Columns are matched by position, so empty braces must hold the place of a limit or a list
    // that a key lacks. JPEGQuality gives its range as the text "1..100" and again as the numbers
    // 1 and 100; RsHeight has a lower limit of 0 and no upper one. Keys with named choices leave
    // both numbers empty and list the values instead. The choices are shown in the order written,
    // not sorted: WmPosit puts 0 after 9.
    return {
        {"Filter", KT::Integer, "7", "size", "Resample filter", "0..13", {}, {},
         {{0, "None"}, {1, "Triangle"}, {2, "Hermite"}, {3, "Bell"}, {4, "B-spline"},
          {5, "Lanczos 3"}, {6, "Mitchell"}, {7, "Nearest"}, {8, "Linear"}, {9, "Fast linear"},
          {10, "Bilinear"}, {11, "Bicubic"}, {12, "Project dark on light"},
          {13, "Project light on dark"}}},
        {"KeepDateTime", KT::Boolean, "1", "file", "Keep the source file's time", "", {}, {}, {}},
        {"RemoveExif", KT::Boolean, "0", "file", "Remove metadata (EXIF, XMP, IPTC, profile)", "",
         {}, {}, {}},
        {"KeepQuality", KT::Boolean, "0", "output",
         "Keep the source's encoder settings when the type stays", "", {}, {}, {}},
        {"OutputFormat", KT::Integer, "0", "output", "Output format", OutputRange(), {}, {},
         OutputChoices()},
        {"JPEGQuality", KT::Integer, "80", "output", "JPEG quality", "1..100", 1, 100, {}},
        {"PNGComp", KT::Integer, "9", "output", "PNG compression level", "0..9", 0, 9, {}},
        {"TIFFComp", KT::Integer, "0", "output", "TIFF compression", "0..6", {}, {},
         {{0, "None"}, {1, "CCITT RLE"}, {2, "CCITT G3"}, {3, "CCITT G3 2-D"}, {4, "CCITT G4"},
          {5, "LZW"}, {6, "PackBits"}}},
        {"BmpColor", KT::Integer, "0", "output", "BMP colours", "0..4", {}, {},
         {{0, "As is"}, {1, "Black and white"}, {2, "16 colours"}, {3, "256 colours"},
          {4, "24-bit"}}},
        {"GIFColor", KT::Integer, "0", "output", "GIF colours", "0..8", {}, {},
         {{0, "As is"}, {1, "Black and white"}, {2, "4 colours"}, {3, "8 colours"},
          {4, "16 colours"}, {5, "32 colours"}, {6, "64 colours"}, {7, "128 colours"},
          {8, "256 colours"}}},
        {"PCXColor", KT::Integer, "0", "output", "PCX colours", "0..2", {}, {},
         {{0, "As is"}, {1, "256 colours"}, {2, "24-bit"}}},
        {"TGAColor", KT::Integer, "0", "output", "TGA colours", "0..2", {}, {},
         {{0, "As is"}, {1, "256 colours"}, {2, "24-bit"}}},
        {"ChangeCase", KT::Integer, "2", "output", "Case of the extension", "0..2", {}, {},
         {{0, "Upper case"}, {1, "Lower case"}, {2, "Unchanged"}}},
        {"OverwriteOutput", KT::Boolean, "0", "output",
         "Overwrite outputs (stored only: outputs are always replaced)", "", {}, {}, {}},
        {"RenameChecked", KT::Boolean, "0", "rename", "Rename by the mask", "", {}, {}, {}},
        {"RnMask", KT::String, "newname_####", "rename", "Rename mask", "", {}, {}, {}},
        {"StartNo", KT::Integer, "1", "rename", "Start number", "", {}, {}, {}},
        {"WatermarkChecked", KT::Boolean, "0", "watermark", "Stamp a watermark", "", {}, {}, {}},
        {"WmType", KT::Integer, "0", "watermark", "Watermark type", "0..1", {}, {},
         {{0, "Text"}, {1, "Image"}}},
        {"WmText", KT::WideString, "Your Watermarking", "watermark", "Text", "", {}, {}, {}},
        {"WmImage", KT::String, "", "watermark", "Image file (empty: the bundled dontcopy.png)",
         "", {}, {}, {}},
        {"RemoveBgChecked", KT::Boolean, "0", "watermark", "Make one colour transparent", "", {},
         {}, {}},
        {"WmBgColor", KT::Colour, "$FFFFFF", "watermark", "Transparent colour", "", {}, {}, {}},
        {"WmPosit", KT::Integer, "9", "position", "Position", "1..9, other values random", {}, {},
         {{1, "Top left"}, {2, "Top"}, {3, "Top right"}, {4, "Left"}, {5, "Centre"},
          {6, "Right"}, {7, "Bottom left"}, {8, "Bottom"}, {9, "Bottom right"}, {0, "Random"}}},
        {"WmAngle", KT::Integer, "0", "watermark", "Angle (degrees, counter-clockwise)",
         "", {}, {}, {}},
        {"WmTrans", KT::Integer, "60", "watermark", "Opacity (per cent)", "0..100", 0, 100, {}},
        {"FontName", KT::String, "Arial", "watermark", "Font face", "", {}, {}, {}},
        {"FontColor", KT::Colour, "$FFFFFF", "watermark", "Text colour", "", {}, {}, {}},
        {"FontSize", KT::Integer, "28", "watermark", "Font size (points)", "", {}, {}, {}},
        {"FontCharSet", KT::Integer, "1", "watermark", "Character set", "0..255", 0, 255, {}},
        {"FontStyle", KT::Integer, "1", "watermark",
         "Style (bits: 1 bold, 2 italic, 4 underline, 8 strike-out)", "", {}, {}, {}},
        {"FontPitch", KT::Integer, "1", "watermark", "Pitch", "0..2", {}, {},
         {{0, "Default"}, {1, "Variable"}, {2, "Fixed"}}},
        {"ResizeChecked", KT::Boolean, "1", "size", "Resize or cut", "", {}, {}, {}},
        {"Swap", KT::Boolean, "0", "size", "Turn the box to the picture's orientation (fit)", "",
         {}, {}, {}},
        {"RsAlign", KT::Integer, "0", "size", "Cut: horizontal alignment", "0..2", {}, {},
         {{0, "Left"}, {1, "Centre"}, {2, "Right"}}},
        {"RsMode", KT::Integer, "1", "size", "Mode", "0..1", {}, {}, {{0, "Cut"}, {1, "Resize"}}},
        {"RsType", KT::Integer, "3", "size", "Resize type", "0..3", {}, {},
         {{0, "Exact size"}, {1, "By height"}, {2, "By width"}, {3, "Fit inside"}}},
        {"FillColorChecked", KT::Boolean, "0", "size", "Pad to the full size", "", {}, {}, {}},
        {"FillColor", KT::Colour, "$FFFFFF", "size", "Fill colour", "", {}, {}, {}},
        {"RsValign", KT::Integer, "0", "size", "Cut: vertical alignment", "0..2", {}, {},
         {{0, "Top"}, {1, "Centre"}, {2, "Bottom"}}},
        {"RsHeight", KT::Integer, "480", "size", "Height (pixels)", "0..", 0, {}, {}},
        {"RsWidth", KT::Integer, "640", "size", "Width (pixels)", "0..", 0, {}, {}},
        {"ChangeDPI", KT::Boolean, "0", "file", "Change DPI (stored only)", "", {}, {}, {}},
        {"NewDPI", KT::Integer, "72", "file", "New DPI (stored only)", "", {}, {}, {}},
        {"AutoRotate", KT::Boolean, "1", "file", "Stand photos upright (EXIF orientation)", "", {},
         {}, {}},
        {"WebPQuality", KT::Integer, "80", "output", "WebP quality (lossless: effort)", "1..100",
         1, 100, {}},
        {"WebPLossless", KT::Boolean, "0", "output", "Lossless WebP (exact pixels)", "", {}, {}, {}},
        {"AVIFQuality", KT::Integer, "60", "output", "AVIF quality", "1..100", 1, 100, {}},
        {"AVIFSpeed", KT::Integer, "6", "output", "AVIF encoder speed (0 slowest, smallest)",
         "0..10", 0, 10, {}},
        {"JXLQuality", KT::Integer, "90", "output", "JPEG XL quality (100 lossless)", "1..100", 1,
         100, {}},
        {"JXLEffort", KT::Integer, "7", "output", "JPEG XL effort", "1..9", 1, 9, {}},
        {"JPEGProgressive", KT::Boolean, "0", "output", "Progressive JPEG", "", {}, {}, {}},
    };
}
// clang-format on

std::string Decimal(int32_t v) { return std::to_string(v); }
// Returns the text unchanged; it exists so that string members fit the same pattern as the others
// in DV_FIELD.
std::string Same(const std::string& v) { return v; }
// Settings holds this kind of text as UTF-16, while the other texts here, and the check in
// ValidValue, are UTF-8.
std::string Wide(const std::u16string& v) { return settings::Utf16ToUtf8(v); }
// Gives "1" or "0", the same form the Boolean rows of the table use.
std::string Flag(bool v) { return v ? "1" : "0"; }
// Writes a colour as the table does, with "$" and at least six digits: 255 becomes "$0000FF". A
// value above 0xFFFFFF gets eight, so 0x1FFFFFF becomes "$01FFFFFF". The longest result, with its
// closing NUL, takes 10 of the 16 bytes.
std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, v > 0xFFFFFFu ? "$%08X" : "$%06X", v);
    return buf;
}

}  // namespace

// Built by the first call, even when several threads make it at once. The vector is constant
// afterwards, so a caller may keep a reference or a row's address.
const std::vector<KeyInfo>& Keys() {
    static const std::vector<KeyInfo> keys = MakeKeys();
    return keys;
}

// Compares the whole name, upper and lower case being different, and returns null for an unknown
// key, so test the result before passing the row to ValidValue. The pointer stays valid until the
// program ends.
const KeyInfo* FindKey(std::string_view name) {
    for (const KeyInfo& k : Keys()) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

// Turns the value held in the Settings object into text, not the text of any file: a JPEGQuality
// of 80 gives "80", and a FillColor of 0xFFFFFF gives "$FFFFFF".
std::string EffectiveText(const settings::Settings& s, std::string_view key) {
    using Text = std::string (*)(const settings::Settings&);
    // Each entry pairs a name with a plain function pointer. The lambdas capture nothing and take
    // the settings as an argument, which lets one static table serve every call.
    struct Field {
        std::string_view name;
        Text text;
    };
// Makes the name and the member access from the same word, so the two cannot drift apart, and a
// key that is no member of Settings does not compile. F must suit the member's type and meaning: a
// colour passed to Decimal would compile but print 16777215 instead of "$FFFFFF".
#define DV_FIELD(K, F)                                         \
    {                                                          \
#K, [](const settings::Settings& v) { return F(v.K); } \
    }
    // clang-format off
    static const Field fields[] = {
        DV_FIELD(Filter, Decimal), DV_FIELD(KeepDateTime, Flag), DV_FIELD(RemoveExif, Flag),
        DV_FIELD(KeepQuality, Flag), DV_FIELD(OutputFormat, Decimal),
        DV_FIELD(JPEGQuality, Decimal), DV_FIELD(PNGComp, Decimal), DV_FIELD(TIFFComp, Decimal),
        DV_FIELD(BmpColor, Decimal), DV_FIELD(GIFColor, Decimal), DV_FIELD(PCXColor, Decimal),
        DV_FIELD(TGAColor, Decimal), DV_FIELD(ChangeCase, Decimal),
        DV_FIELD(OverwriteOutput, Flag), DV_FIELD(RenameChecked, Flag), DV_FIELD(RnMask, Same),
        DV_FIELD(StartNo, Decimal), DV_FIELD(WatermarkChecked, Flag), DV_FIELD(WmType, Decimal),
        DV_FIELD(WmText, Wide), DV_FIELD(WmImage, Same), DV_FIELD(RemoveBgChecked, Flag),
        DV_FIELD(WmBgColor, Hex), DV_FIELD(WmPosit, Decimal), DV_FIELD(WmAngle, Decimal),
        DV_FIELD(WmTrans, Decimal), DV_FIELD(FontName, Same), DV_FIELD(FontColor, Hex),
        DV_FIELD(FontSize, Decimal), DV_FIELD(FontCharSet, Decimal),
        DV_FIELD(FontStyle, Decimal), DV_FIELD(FontPitch, Decimal),
        DV_FIELD(ResizeChecked, Flag), DV_FIELD(Swap, Flag), DV_FIELD(RsAlign, Decimal),
        DV_FIELD(RsMode, Decimal), DV_FIELD(RsType, Decimal), DV_FIELD(FillColorChecked, Flag),
        DV_FIELD(FillColor, Hex), DV_FIELD(RsValign, Decimal), DV_FIELD(RsHeight, Decimal),
        DV_FIELD(RsWidth, Decimal), DV_FIELD(ChangeDPI, Flag), DV_FIELD(NewDPI, Decimal),
        DV_FIELD(AutoRotate, Flag), DV_FIELD(WebPQuality, Decimal), DV_FIELD(WebPLossless, Flag),
        DV_FIELD(AVIFQuality, Decimal), DV_FIELD(AVIFSpeed, Decimal),
        DV_FIELD(JXLQuality, Decimal), DV_FIELD(JXLEffort, Decimal),
        DV_FIELD(JPEGProgressive, Flag),
    };
    // clang-format on
#undef DV_FIELD
    for (const Field& f : fields) {
        if (f.name == key) return f.text(s);
    }
    // An unknown key gives the same "" as a known key whose text is empty; use FindKey where the
    // difference matters.
    return {};
}

// Stops at the first rule broken and puts a message that begins with the key's name into why; on
// success why is left as it was.
bool ValidValue(const KeyInfo& key, std::string_view text, std::string& why) {
    // Counts bytes, not characters, and lets exactly 4096 through. Being first, it also bounds the
    // work of the later checks and the length of the text quoted in the last message.
    if (text.size() > 4096) {
        why = std::string(key.name) + ": the value is too long";
        return false;
    }
    // Comes before the number check, so that the message there never quotes broken UTF-8.
    if (!settings::IsValidUtf8(text)) {
        why = std::string(key.name) + ": the value is not valid UTF-8";
        return false;
    }
    // Read as unsigned, because the bytes of non-ASCII characters lie above 0x7F: as a signed
    // char, 0xC3 would be -61 and be refused as a control character. Tabs are refused along with
    // line breaks.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            why = std::string(key.name) + ": line breaks and control characters cannot be stored";
            return false;
        }
    }
    if (key.type == KeyType::Integer || key.type == KeyType::Boolean ||
        key.type == KeyType::Colour) {
        // The parsed number is used for nothing else, so one outside the key's range or choices
        // passes, as does a Boolean other than 0 or 1. Text keys skip this step and have met all
        // their rules by now.
        int32_t value = 0;
        if (!settings::ParseInteger(text, value)) {
            why = std::string(key.name) + ": \"" + std::string(text) + "\" is not a whole number";
            return false;
        }
    }
    return true;
}

}  // namespace dorvane::editor
