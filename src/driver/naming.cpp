#include "driver/naming.h"

#include <cstdio>

namespace dorvane::driver {

namespace {

std::string TwoDigits(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

std::string FourDigits(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", v);
    return buf;
}

// The counter with at least `width` digits; a minus sign goes in front of
// the zeros. Widened first so that the smallest int32 has a magnitude.
std::string PaddedCounter(int32_t counter, size_t width) {
    const int64_t wide = counter;
    const std::string digits = std::to_string(wide < 0 ? -wide : wide);
    std::string out = wide < 0 ? "-" : "";
    if (digits.size() < width) out.append(width - digits.size(), '0');
    return out + digits;
}

struct DatePattern {
    std::string_view placeholder;
    std::string (*format)(const platform::DateTime&);
};

// Table order is the order of replacement.
constexpr DatePattern kDatePatterns[] = {
    {"{DATE:YY_MM_DD}",
     [](const platform::DateTime& t) {
         return TwoDigits(t.day) + "_" + TwoDigits(t.month) + "_" + TwoDigits(t.year % 100);
     }},
    {"{DATE:YYYY_MM_DD}",
     [](const platform::DateTime& t) {
         return FourDigits(t.year) + "_" + TwoDigits(t.month) + "_" + TwoDigits(t.day) + "_";
     }},
    {"{DATE:YYMMDD}",
     [](const platform::DateTime& t) {
         return TwoDigits(t.year % 100) + TwoDigits(t.month) + TwoDigits(t.day);
     }},
    {"{DATE:YYYYMMDD}",
     [](const platform::DateTime& t) {
         return FourDigits(t.year) + TwoDigits(t.month) + TwoDigits(t.day);
     }},
    {"{TIME:hh_mm}",
     [](const platform::DateTime& t) { return TwoDigits(t.hour) + "_" + TwoDigits(t.minute); }},
    {"{TIME:hh_mm_ss}",
     [](const platform::DateTime& t) {
         return TwoDigits(t.hour) + "_" + TwoDigits(t.minute) + "_" + TwoDigits(t.second);
     }},
    {"{TIME:hhmm}",
     [](const platform::DateTime& t) { return TwoDigits(t.hour) + TwoDigits(t.minute); }},
    {"{TIME:hhmmss}",
     [](const platform::DateTime& t) {
         return TwoDigits(t.hour) + TwoDigits(t.minute) + TwoDigits(t.second);
     }},
};

}  // namespace

std::string ReplaceAllText(std::string_view text, std::string_view search,
                           std::string_view replacement) {
    if (search.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (size_t at = text.find(search); at != std::string_view::npos;
         from = at + search.size(), at = text.find(search, from)) {
        out.append(text, from, at - from);
        out.append(replacement);
    }
    out.append(text, from);
    return out;
}

std::string ApplyRenameMask(std::string_view mask, std::string_view fileName, int32_t counter) {
    return ApplyRenameMask(mask, fileName, counter, [] { return platform::Now(); });
}

std::string ApplyRenameMask(std::string_view mask, std::string_view fileName, int32_t counter,
                            const std::function<platform::DateTime()>& clock) {
    const auto cut = fileName.rfind(platform::kPathSeparator);
    const std::string_view name =
        cut == std::string_view::npos ? fileName : fileName.substr(cut + 1);
    if (mask.empty()) return std::string(name);

    const auto dot = name.rfind('.');
    const std::string_view ext =
        dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    // The first occurrence, not the last dot: a.jpg.jpg has the base "a".
    // A name without an extension is all base.
    const std::string_view base = ext.empty() ? name : name.substr(0, name.find(ext));

    std::string result(mask);
    result = ReplaceAllText(result, "{filename}", base);
    result = ReplaceAllText(result, "{ext}", ext.empty() ? ext : ext.substr(1));

    // The counter field is the first run of "#" in the text as it now stands,
    // so a "#" brought in by the base name counts too.
    const auto first = result.find('#');
    if (first != std::string::npos) {
        const auto after = result.find_first_not_of('#', first);
        const size_t width = (after == std::string::npos ? result.size() : after) - first;
        result = ReplaceAllText(result, std::string(width, '#'), PaddedCounter(counter, width));
    }

    for (const DatePattern& pattern : kDatePatterns) {
        if (result.find(pattern.placeholder) == std::string::npos) continue;
        result = ReplaceAllText(result, pattern.placeholder, pattern.format(clock()));
    }

    result.append(ext);
    return result;
}

std::string ReplaceExtension(std::string_view name, std::string_view newExt) {
    // Only a dot in the last part starts an extension; a dot in a folder
    // name that a rename mask brought in does not.
    const auto cut = name.rfind(platform::kPathSeparator);
    const auto dot = name.rfind('.');
    std::string out(name);
    if (dot != std::string_view::npos && (cut == std::string_view::npos || dot > cut))
        out.resize(dot);
    out.append(newExt);
    return out;
}

}  // namespace dorvane::driver
