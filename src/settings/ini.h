// The INI-style reader of configuration files: lines, sections and entries
// over already decoded UTF-16 text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorvane::settings {

// Names are compared without regard to ASCII letter case; all our key and
// section names are ASCII, and the configuration reader must not depend on
// the locale.
bool SameIniName(std::u16string_view a, std::u16string_view b);

// Blanks and control characters (code units up to U+0020) off both ends.
std::u16string_view TrimIni(std::u16string_view text);

// The entries of one section: only the last block of that name in the file.
class IniSection {
  public:
    struct Entry {
        std::u16string key;    // trimmed
        std::u16string value;  // from right after the first "=" to the trimmed end
    };

    // Reads `text` (lines split on CR LF, CR or LF) and keeps the entries of
    // the last block whose name equals `section`. No such block: empty.
    static IniSection Parse(std::u16string_view text, std::u16string_view section);

    // The value of the last entry with that key, or null when there is none.
    const std::u16string* Find(std::u16string_view key) const;

  private:
    std::vector<Entry> entries_;
};

}  // namespace dorvane::settings
