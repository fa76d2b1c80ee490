// The text of a configuration file, line by line, for changing values in
// place: comments, blank lines, other sections and unknown keys stay as they
// were, byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::editor {

class ConfigDocument {
  public:
    // Decodes the bytes as the reader does (byte order mark, UTF-8 or
    // Windows-1252); the document holds UTF-8.
    static ConfigDocument FromBytes(std::string_view bytes);

    // The value the reader takes for the key: its last entry in the last
    // [Setup] block. Nothing when the key is not there.
    std::optional<std::string> Get(std::string_view key) const;
    // Writes the value over that entry, keeping the line's key as written;
    // a key that is not there is appended to the last [Setup] block (a
    // block is appended when there is none).
    void Set(std::string_view key, std::string_view value);

    // UTF-8 with a byte order mark, so that any text survives.
    std::string ToBytes() const;

  private:
    struct Line {
        std::string text;
        std::string end;  // "\r\n", "\r", "\n" or "" for the last line
    };
    struct Block {
        size_t header = 0;  // index of the [Setup] line
        size_t end = 0;     // one past its last line
    };
    std::optional<Block> SetupBlock() const;
    std::optional<size_t> FindEntry(const Block& block, std::string_view key) const;

    std::vector<Line> lines_;
    std::string newline_ = "\n";
};

}  // namespace dorvane::editor
