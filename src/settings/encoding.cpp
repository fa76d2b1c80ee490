/*
 * Turns the raw bytes of a configuration file into UTF-16 and converts UTF-16 back to UTF-8.
 * DecodeConfigText looks for a byte order mark first, then lets IsValidUtf8 choose between the
 * UTF-8 and Windows-1252 decoders. Validation and conversion share DecodeUtf8At, so they cannot
 * disagree on what is well formed. The functions keep no state between calls.
 */
#include "settings/encoding.h"

#include <array>
#include <cstdint>

namespace dorvane::settings {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at bytes[i], or 0 when it is
// ill-formed; `consumed` gets the length of the maximal ill-formed subpart
// (at least 1) in that case, and `cp` the code point otherwise. The second
// byte's range is what rules out overlong forms, surrogates and values above
// U+10FFFF.
size_t DecodeUtf8At(std::string_view bytes, size_t i, char32_t& cp, size_t& consumed) {
    // Callers keep i below bytes.size(). Where char is signed, a lead byte left uncast would be
    // negative and pass as ASCII.
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const size_t left = bytes.size() - i;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        // E0 80..9F would encode values below U+0800, which fit in two bytes.
        if (b0 == 0xE0) lo = 0xA0;
        // ED A0..BF would encode the surrogates D800..DFFF.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        consumed = 1;
        return 0;
    }
    for (size_t k = 1; k < need; ++k) {
        if (k >= left) {
            // The input ends inside the sequence: E2 82 at the end gives consumed 2, hence a
            // single replacement for both bytes.
            consumed = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        const bool ok = (k == 1) ? (b >= lo && b <= hi) : IsContinuation(b);
        if (!ok) {
            // The offending byte is left for the next call, so E2 41 yields one replacement and
            // then the letter A.
            consumed = k;
            return 0;
        }
        // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return need;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and lower ten 0x200 give
        // DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

std::u16string DecodeUtf16(std::string_view bytes, bool bigEndian) {
    std::u16string out;
    out.reserve(bytes.size() / 2 + 1);
    size_t i = 0;
    // Written as i + 1 < size because size - 1 would wrap round on empty input.
    for (; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        out.push_back(static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a));
    }
    if (i < bytes.size()) out.push_back(kReplacement);
    return out;
}

// 0x80..0x9F of Windows-1252; the rest of the code page equals Latin-1.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        size_t consumed = 0;
        const size_t n = DecodeUtf8At(bytes, i, cp, consumed);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::u16string Utf8ToUtf16(std::string_view bytes) {
    std::u16string out;
    // Enough for the worst case: no sequence yields more code units than it has bytes.
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        size_t consumed = 0;
        const size_t n = DecodeUtf8At(bytes, i, cp, consumed);
        if (n == 0) {
            out.push_back(kReplacement);
            i += consumed;
        } else {
            AppendUtf16(out, cp);
            i += n;
        }
    }
    return out;
}

std::u16string Windows1252ToUtf16(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // The range check keeps the index within 0..31; byte 80 gives U+20AC, while E9 passes
        // through as U+00E9.
        out.push_back(c >= 0x80 && c <= 0x9F ? kCp1252High[c - 0x80] : static_cast<char16_t>(c));
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // The bound is tested before text[i + 1] is read, so a high surrogate at the very end
        // falls to the next branch. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string DecodeConfigText(std::string_view bytes) {
    // substr clamps to the input's length, so a file shorter than the mark compares unequal.
    const auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    if (starts("\xFF\xFE")) return DecodeUtf16(bytes.substr(2), false);
    if (starts("\xFE\xFF")) return DecodeUtf16(bytes.substr(2), true);
    if (starts("\xEF\xBB\xBF")) return Utf8ToUtf16(bytes.substr(3));
    // A single ill-formed sequence sends the whole file to Windows-1252. Empty and pure ASCII
    // input count as UTF-8.
    if (IsValidUtf8(bytes)) return Utf8ToUtf16(bytes);
    return Windows1252ToUtf16(bytes);
}

}  // namespace dorvane::settings
