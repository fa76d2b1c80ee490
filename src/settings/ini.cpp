/*
 * Splits decoded text into lines and collects the key and value pairs of one wanted section. Parse
 * makes a single pass, switching collection on or off at each header line, and Find then searches
 * what was collected. Both compare names through SameIniName, so headers and keys follow the same
 * case rule.
 */
#include "settings/ini.h"

namespace dorvane::settings {
namespace {

char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c; }

}  // namespace

bool SameIniName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

std::u16string_view TrimIni(std::u16string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && text[begin] <= u' ') ++begin;
    while (end > begin && text[end - 1] <= u' ') --end;
    return text.substr(begin, end - begin);
}

IniSection IniSection::Parse(std::u16string_view text, std::u16string_view section) {
    IniSection result;
    bool inWanted = false;
    size_t pos = 0;
    // The last line sets pos to size + 1, which ends the loop; pos equal to size is still a legal
    // substr start and gives an empty line.
    while (pos <= text.size()) {
        size_t stop = text.find_first_of(u"\r\n", pos);
        if (stop == std::u16string_view::npos) stop = text.size();
        const std::u16string_view line = TrimIni(text.substr(pos, stop - pos));
        pos = stop + 1;
        if (stop < text.size() && text[stop] == u'\r' && pos < text.size() && text[pos] == u'\n') {
            ++pos;
        }

        if (line.empty() || line.front() == u';') continue;
        if (line.size() >= 2 && line.front() == u'[' && line.back() == u']') {
            inWanted = SameIniName(TrimIni(line.substr(1, line.size() - 2)), section);
            // A repeated block replaces what an earlier one of that name said.
            if (inWanted) result.entries_.clear();
            continue;
        }
        if (!inWanted) continue;
        const size_t eq = line.find(u'=');
        // A line without "=" belongs to the block but can match no key.
        if (eq == std::u16string_view::npos) continue;
        // "Key = a=b" is stored as key "Key" and value " a=b": only the first "=" splits, and the
        // blank after it stays.
        result.entries_.push_back(Entry{std::u16string(TrimIni(line.substr(0, eq))),
                                        std::u16string(line.substr(eq + 1))});
    }
    return result;
}

const std::u16string* IniSection::Find(std::u16string_view key) const {
    // Searched backwards, so the last of several equal keys wins. The returned pointer is good
    // only while this section's entries live.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (SameIniName(it->key, key)) return &it->value;
    }
    return nullptr;
}

}  // namespace dorvane::settings
