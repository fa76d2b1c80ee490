// Text decoding of configuration files: byte order marks, UTF-8, UTF-16 and
// the Windows-1252 fallback, plus the UTF-16 to UTF-8 step for stored strings.
#pragma once

#include <string>
#include <string_view>

namespace dorvane::settings {

// Decodes a whole file by its first bytes: FF FE UTF-16LE, FE FF UTF-16BE,
// EF BB BF UTF-8 (the mark itself dropped); without a mark UTF-8 when the
// bytes are valid UTF-8, else Windows-1252. Never fails: malformed UTF-8
// under a mark and an odd trailing byte of UTF-16 become U+FFFD; unpaired
// surrogates of UTF-16 input are kept as they are.
std::u16string DecodeConfigText(std::string_view bytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view bytes);

// UTF-8 to UTF-16; each maximal ill-formed subsequence becomes one U+FFFD.
std::u16string Utf8ToUtf16(std::string_view bytes);

// Windows-1252 to UTF-16. The five unassigned bytes (81 8D 8F 90 9D) map to
// the C1 controls of the same value, as the Windows code page conversion does.
std::u16string Windows1252ToUtf16(std::string_view bytes);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace dorvane::settings
