// The keys of a configuration file as the editor shows them: type, default,
// range, group and label, and each key's value as the reader takes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace dorvane::editor {

enum class KeyType { Integer, Boolean, Colour, String, WideString };

struct Choice {
    int value;
    const char* label;
    // The key that configures what this choice picks (an output format's
    // quality or colours); null when none does.
    const char* setting = nullptr;
};

struct KeyInfo {
    const char* name;
    KeyType type;
    const char* defaultText;  // the reader's default as written in a file
    const char* group;        // size, watermark, position, rename, output, file
    const char* label;
    const char* range;            // shown beside the control ("1..100", "")
    std::optional<int> min, max;  // a number outside is refused by the control
    std::vector<Choice> choices;  // a list to pick from, when the key has one
};

// Every key of the Setup section, in the reader's order.
const std::vector<KeyInfo>& Keys();
const KeyInfo* FindKey(std::string_view name);

// The value the reader took for the key, written back as text the reader
// gives the same value for: decimal integers, 0 or 1, colours as $ and hex.
std::string EffectiveText(const settings::Settings& s, std::string_view key);

// Whether the reader takes the text as written for this key: integers,
// Booleans and colours must parse; no value may hold a line break or another
// control character (it would end the line or change what is read).
bool ValidValue(const KeyInfo& key, std::string_view text, std::string& why);

}  // namespace dorvane::editor
