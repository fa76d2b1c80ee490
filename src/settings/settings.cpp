#include "settings/settings.h"

#include <cerrno>
#include <limits>
#include <memory>

#include "platform/files.h"
#include "platform/platform.h"
#include "settings/encoding.h"
#include "settings/ini.h"

namespace dorvane::settings {
namespace {

// A configuration file is a few kilobytes; anything this large is not one,
// and refusing it keeps a stray device or huge file from exhausting memory.
constexpr size_t kMaxConfigBytes = size_t{16} << 20;

// Reads the whole file first so that a read error cannot leave the record
// half assigned.
ReadResult ReadConfigBytes(const std::string& path, std::string& bytes) {
    platform::FileBytes data;
    const platform::ReadResult read = platform::ReadWholeFile(path, kMaxConfigBytes, data);
    // Only a missing name says for sure that nothing is there; anything else
    // (a folder on the way we may not search, say) is something unreadable.
    if (read.missing()) return ReadResult::Missing;
    if (!read) return ReadResult::Unreadable;
    bytes.assign(reinterpret_cast<const char*>(data.data.get()), data.size);
    return ReadResult::Loaded;
}

// Each read stands alone: a missing or malformed key takes its default and
// affects nothing else.
class SetupReader {
  public:
    explicit SetupReader(std::u16string_view text) : section_(IniSection::Parse(text, u"Setup")) {}

    int32_t Integer(std::u16string_view key, int32_t fallback) const {
        const std::u16string* raw = section_.Find(key);
        int32_t value = 0;
        if (raw != nullptr && ParseInteger(Utf16ToUtf8(*raw), value)) return value;
        return fallback;
    }
    bool Boolean(std::u16string_view key, bool fallback) const {
        return Integer(key, fallback ? 1 : 0) != 0;
    }
    // Colours keep their 32-bit pattern: the top bit names a system colour.
    uint32_t Colour(std::u16string_view key, uint32_t fallback) const {
        return static_cast<uint32_t>(Integer(key, static_cast<int32_t>(fallback)));
    }
    std::u16string WideString(std::u16string_view key, std::u16string_view fallback) const {
        const std::u16string* raw = section_.Find(key);
        return raw != nullptr ? *raw : std::u16string(fallback);
    }
    std::string String(std::u16string_view key, std::string_view fallback) const {
        const std::u16string* raw = section_.Find(key);
        return raw != nullptr ? Utf16ToUtf8(*raw) : std::string(fallback);
    }

  private:
    IniSection section_;
};

// Assigns every field, in the order of the key table, so that a second load
// replaces everything the first one set.
void AssignSettings(std::string_view bytes, const std::string& programFolder, Settings& s) {
    const std::u16string text = DecodeConfigText(bytes);
    const SetupReader r(text);
    s.Filter = r.Integer(u"Filter", 7);
    s.KeepDateTime = r.Boolean(u"KeepDateTime", true);
    s.RemoveExif = r.Boolean(u"RemoveExif", false);
    s.KeepQuality = r.Boolean(u"KeepQuality", false);
    s.OutputFormat = r.Integer(u"OutputFormat", 0);
    s.JPEGQuality = r.Integer(u"JPEGQuality", 80);
    s.PNGComp = r.Integer(u"PNGComp", 9);
    s.TIFFComp = r.Integer(u"TIFFComp", 0);
    s.BmpColor = r.Integer(u"BmpColor", 0);
    s.GIFColor = r.Integer(u"GIFColor", 0);
    s.PCXColor = r.Integer(u"PCXColor", 0);
    s.TGAColor = r.Integer(u"TGAColor", 0);
    s.ChangeCase = r.Integer(u"ChangeCase", 2);
    s.OverwriteOutput = r.Boolean(u"OverwriteOutput", false);
    s.RenameChecked = r.Boolean(u"RenameChecked", false);
    s.RnMask = r.String(u"RnMask", "newname_####");
    s.StartNo = r.Integer(u"StartNo", 1);
    s.WatermarkChecked = r.Boolean(u"WatermarkChecked", false);
    s.WmType = r.Integer(u"WmType", 0);
    s.WmText = r.WideString(u"WmText", u"Your Watermarking");
    s.WmImage = r.String(u"WmImage", platform::FindDataFile(programFolder, "dontcopy.png"));
    s.RemoveBgChecked = r.Boolean(u"RemoveBgChecked", false);
    s.WmBgColor = r.Colour(u"WmBgColor", 16777215);
    s.WmPosit = r.Integer(u"WmPosit", 9);
    s.WmAngle = r.Integer(u"WmAngle", 0);
    s.WmTrans = r.Integer(u"WmTrans", 60);
    s.FontName = r.String(u"FontName", "Arial");
    s.FontColor = r.Colour(u"FontColor", 16777215);
    s.FontSize = r.Integer(u"FontSize", 28);
    s.FontCharSet = r.Integer(u"FontCharSet", 1);
    s.FontStyle = r.Integer(u"FontStyle", 1);
    s.FontPitch = r.Integer(u"FontPitch", 1);
    s.ResizeChecked = r.Boolean(u"ResizeChecked", true);
    s.Swap = r.Boolean(u"Swap", false);
    s.RsAlign = r.Integer(u"RsAlign", 0);
    s.RsMode = r.Integer(u"RsMode", 1);
    s.RsType = r.Integer(u"RsType", 3);
    s.FillColorChecked = r.Boolean(u"FillColorChecked", false);
    s.FillColor = r.Colour(u"FillColor", 16777215);
    s.RsValign = r.Integer(u"RsValign", 0);
    s.RsHeight = r.Integer(u"RsHeight", 480);
    s.RsWidth = r.Integer(u"RsWidth", 640);
    s.ChangeDPI = r.Boolean(u"ChangeDPI", false);
    s.NewDPI = r.Integer(u"NewDPI", 72);
    s.AutoRotate = r.Boolean(u"AutoRotate", true);
    s.WebPQuality = r.Integer(u"WebPQuality", 80);
    s.WebPLossless = r.Boolean(u"WebPLossless", false);
    s.AVIFQuality = r.Integer(u"AVIFQuality", 60);
    s.AVIFSpeed = r.Integer(u"AVIFSpeed", 6);
    s.JXLQuality = r.Integer(u"JXLQuality", 90);
    s.JXLEffort = r.Integer(u"JXLEffort", 7);
    s.JPEGProgressive = r.Boolean(u"JPEGProgressive", false);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseInteger(std::string_view text, int32_t& value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && text[i] == '$') {
        hex = true;
        i += 1;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= text.size()) return false;

    uint64_t magnitude = 0;
    const int base = hex ? 16 : 10;
    // Hexadecimal is a 32-bit pattern ($80000005 names a system colour);
    // decimal must fit the signed range.
    const uint64_t limit = hex ? 0xFFFFFFFFu : (negative ? 0x80000000u : 0x7FFFFFFFu);
    for (; i < text.size(); ++i) {
        const int d = HexDigit(text[i]);
        if (d < 0 || d >= base) return false;
        magnitude = magnitude * base + static_cast<uint64_t>(d);
        if (magnitude > limit) return false;
    }
    auto bits = static_cast<uint32_t>(magnitude);
    // A sign before a hexadecimal number negates its pattern, so "-$10" is
    // -16 and "-$FFFFFFFF" wraps to 1, as Delphi's StrToInt reads them.
    if (negative) bits = 0u - bits;
    value = static_cast<int32_t>(bits);
    return true;
}

void ParseSettings(std::string_view bytes, const std::string& programFolder, Settings& s) {
    AssignSettings(bytes, programFolder, s);
}

ReadResult ReadSettings(const std::string& programFolder, const std::string& name, Settings& s) {
    std::string bytes;
    const ReadResult result = ReadConfigBytes(platform::FindDataFile(programFolder, name), bytes);
    if (result == ReadResult::Loaded) AssignSettings(bytes, programFolder, s);
    return result;
}

bool LoadSettings(const std::string& programFolder, const std::string& name, Settings& s,
                  std::ostream& out) {
    std::string bytes;
    switch (ReadConfigBytes(platform::FindDataFile(programFolder, name), bytes)) {
        case ReadResult::Missing:
            out << "Configuration file: " << name << " does not exist!\n";
            return false;
        case ReadResult::Unreadable:
            out << "Configuration file: " << name << " cannot be read!\n";
            return false;
        case ReadResult::Loaded:
            break;
    }
    out << "Loading settings: " << name << '\n';
    s.SettingsLoaded = true;
    AssignSettings(bytes, programFolder, s);
    return true;
}

}  // namespace dorvane::settings
