// The settings record and the load of a configuration file from the Data
// folder beside the program (or, failing that, the XDG folders of
// platform::FindDataFile).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace dorvane::settings {

// One field per key of the Setup section, under the key's name. Before the
// first successful load every field is zero, false or empty; the defaults
// come only from a load. Strings are UTF-8; WmText is UTF-16.
struct Settings {
    int32_t Filter = 0;
    bool KeepDateTime = false;
    bool RemoveExif = false;
    bool KeepQuality = false;
    int32_t OutputFormat = 0;
    int32_t JPEGQuality = 0;
    int32_t PNGComp = 0;
    int32_t TIFFComp = 0;
    int32_t BmpColor = 0;
    int32_t GIFColor = 0;
    int32_t PCXColor = 0;
    int32_t TGAColor = 0;
    int32_t ChangeCase = 0;
    bool OverwriteOutput = false;
    bool RenameChecked = false;
    std::string RnMask;
    int32_t StartNo = 0;
    bool WatermarkChecked = false;
    int32_t WmType = 0;
    std::u16string WmText;
    std::string WmImage;
    bool RemoveBgChecked = false;
    uint32_t WmBgColor = 0;
    int32_t WmPosit = 0;
    int32_t WmAngle = 0;
    int32_t WmTrans = 0;
    std::string FontName;
    uint32_t FontColor = 0;
    int32_t FontSize = 0;
    int32_t FontCharSet = 0;
    int32_t FontStyle = 0;
    int32_t FontPitch = 0;
    bool ResizeChecked = false;
    bool Swap = false;
    int32_t RsAlign = 0;
    int32_t RsMode = 0;
    int32_t RsType = 0;
    bool FillColorChecked = false;
    uint32_t FillColor = 0;
    int32_t RsValign = 0;
    int32_t RsHeight = 0;
    int32_t RsWidth = 0;
    bool ChangeDPI = false;
    int32_t NewDPI = 0;
    bool AutoRotate = false;
    int32_t WebPQuality = 0;
    bool WebPLossless = false;
    int32_t AVIFQuality = 0;
    int32_t AVIFSpeed = 0;
    int32_t JXLQuality = 0;
    int32_t JXLEffort = 0;
    bool JPEGProgressive = false;

    bool SettingsLoaded = false;

    bool operator==(const Settings&) const = default;
};

enum class ReadResult { Loaded, Missing, Unreadable };

// Reads the file that platform::FindDataFile finds for the name (first
// programFolder + "Data/" + name) into `s`, assigning every key in the
// order of the table (a missing or unparsable key takes its default).
// Missing: no file at that path. Unreadable: something exists but cannot be
// read (no permission, a folder of that name); `s` is then unchanged.
ReadResult ReadSettings(const std::string& programFolder, const std::string& name, Settings& s);

// Prints "Loading settings: NAME" and reads the file, or prints the line for a
// missing or unreadable file and leaves the record as it was. Sets
// SettingsLoaded on success. Returns whether the file was loaded; the caller
// then prepares the watermark image when the settings ask for one.
bool LoadSettings(const std::string& programFolder, const std::string& name, Settings& s,
                  std::ostream& out);

// Assigns every key from the bytes of a configuration file, exactly as a
// load does (for callers that hold the text rather than a file name).
void ParseSettings(std::string_view bytes, const std::string& programFolder, Settings& s);

// Parse rules of the configuration file, exposed for the tests.
// Integer: decimal, or hexadecimal after "$" or "0x"/"0X"; leading blanks and
// one sign (before the "$" or "0x") allowed, nothing after the digits. Decimal
// must fit the signed 32-bit range; hexadecimal goes up to FFFFFFFF and is
// taken as its 32-bit pattern, a sign negating that pattern ("-$10" is -16).
// `value` is only written on success.
bool ParseInteger(std::string_view text, int32_t& value);

}  // namespace dorvane::settings
