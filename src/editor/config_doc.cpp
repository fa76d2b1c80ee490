/*
 * Splits configuration text into lines that each keep their own ending, so that joining them again
 * gives back each line that was not edited. Lookups run in two steps: the last [Setup] block is
 * found first, then the key's last entry within it. Both are searched anew on each call, because
 * an inserted line shifts the indexes after it.
 */
#include "editor/config_doc.h"

#include "settings/encoding.h"

namespace dorvane::editor {
namespace {

// The reader trims code units up to U+0020; in UTF-8 those are single bytes
// and no byte of a longer sequence is that small.
std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

// Folds only A-Z, so "SETUP" equals "Setup", while bytes of non-ASCII letters must match exactly.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool IsHeader(std::string_view trimmed) {
    return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

}  // namespace

ConfigDocument ConfigDocument::FromBytes(std::string_view bytes) {
    ConfigDocument doc;
    const std::string text = settings::Utf16ToUtf8(settings::DecodeConfigText(bytes));
    bool sawEnd = false;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t stop = text.find_first_of("\r\n", pos);
        if (stop == std::string::npos) {
            doc.lines_.push_back({text.substr(pos), ""});
            break;
        }
        // "\r\n" counts as one ending; taken as two, it would add an empty line after each line.
        const size_t endLen =
            (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n') ? 2 : 1;
        doc.lines_.push_back({text.substr(pos, stop - pos), text.substr(stop, endLen)});
        // The first ending found becomes the one for added lines; a text without any keeps the
        // default "\n".
        if (!sawEnd) {
            doc.newline_ = text.substr(stop, endLen);
            sawEnd = true;
        }
        pos = stop + endLen;
    }
    return doc;
}

std::optional<ConfigDocument::Block> ConfigDocument::SetupBlock() const {
    std::optional<Block> found;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string_view t = Trim(lines_[i].text);
        if (t.empty() || t.front() == ';' || !IsHeader(t)) continue;
        if (found && found->end == lines_.size()) found->end = i;
        if (SameName(Trim(t.substr(1, t.size() - 2)), "Setup")) found = Block{i, lines_.size()};
    }
    return found;
}

std::optional<size_t> ConfigDocument::FindEntry(const Block& block, std::string_view key) const {
    std::optional<size_t> hit;
    for (size_t i = block.header + 1; i < block.end; ++i) {
        const std::string_view t = Trim(lines_[i].text);
        if (t.empty() || t.front() == ';') continue;
        const size_t eq = t.find('=');
        if (eq != std::string_view::npos && SameName(Trim(t.substr(0, eq)), key)) hit = i;
    }
    return hit;
}

std::optional<std::string> ConfigDocument::Get(std::string_view key) const {
    const auto block = SetupBlock();
    if (!block) return std::nullopt;
    const auto i = FindEntry(*block, key);
    if (!i) return std::nullopt;
    const std::string_view t = Trim(lines_[*i].text);
    // Blanks after "=" are kept while those at the line's end are gone: "Size = 10 " gives " 10".
    return std::string(t.substr(t.find('=') + 1));
}

void ConfigDocument::Set(std::string_view key, std::string_view value) {
    auto block = SetupBlock();
    if (block) {
        if (const auto i = FindEntry(*block, key)) {
            std::string& text = lines_[*i].text;
            // Leading blanks never hold "=", so this is the entry's first one.
            text = text.substr(0, text.find('=') + 1) + std::string(value);
            return;
        }
    } else {
        if (!lines_.empty() && lines_.back().end.empty()) lines_.back().end = newline_;
        lines_.push_back({"[Setup]", newline_});
        block = Block{lines_.size() - 1, lines_.size()};
    }
    // After the block's last entry or comment, so that blank lines before
    // the next section stay where they are.
    size_t at = block->header + 1;
    // For [Setup], "A=1", a blank line and [Other], `at` ends as 2, so the new entry goes before
    // the blank line. In an empty block it stays right after the header.
    for (size_t i = block->header + 1; i < block->end; ++i) {
        if (!Trim(lines_[i].text).empty()) at = i + 1;
    }
    if (lines_[at - 1].end.empty()) lines_[at - 1].end = newline_;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                  Line{std::string(key) + "=" + std::string(value), newline_});
}

std::string ConfigDocument::ToBytes() const {
    std::string out = "\xEF\xBB\xBF";
    for (const Line& line : lines_) {
        out += line.text;
        out += line.end;
    }
    return out;
}

}  // namespace dorvane::editor
