// One input of the configuration document fuzz target, shared with the test
// that replays its findings: one byte choosing a key, one byte giving the
// length of a value, the value's bytes (mapped onto letters and digits), and
// the document's bytes. Returns false where the document breaks a promise:
// writing it out and reading it back changes it, or a value set is not the
// value read, before or after the round trip, or setting one key changes
// another's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "editor/config_doc.h"

namespace dorvane::fuzzing {

inline bool ConfigDocumentCaseHolds(const uint8_t* data, std::size_t size) {
    static constexpr const char* kKeys[] = {"Filter",   "RsWidth",      "WmText", "rswidth",
                                            "FontName", "OutputFormat", "RnMask", "Setup"};
    static constexpr std::string_view kValueChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-{}$#";
    if (size < 2) return true;
    const std::string key = kKeys[data[0] % std::size(kKeys)];
    const std::string other = kKeys[(data[0] / std::size(kKeys) + 1) % std::size(kKeys)];
    const std::size_t n = std::min<std::size_t>(data[1] % 33, size - 2);
    std::string value;
    for (std::size_t i = 0; i < n; ++i) value += kValueChars[data[2 + i] % kValueChars.size()];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2 + n, size - 2 - n);

    editor::ConfigDocument doc = editor::ConfigDocument::FromBytes(bytes);
    const std::string once = doc.ToBytes();
    if (editor::ConfigDocument::FromBytes(once).ToBytes() != once) return false;

    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
        return true;
    };
    const auto otherBefore = doc.Get(other);
    doc.Set(key, value);
    if (doc.Get(key) != value) return false;
    if (!same(key, other) && doc.Get(other) != otherBefore) return false;
    const editor::ConfigDocument back = editor::ConfigDocument::FromBytes(doc.ToBytes());
    return back.Get(key) == value && back.ToBytes() == doc.ToBytes();
}

}  // namespace dorvane::fuzzing
