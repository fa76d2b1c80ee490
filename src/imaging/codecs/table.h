// Private to the image service: look-ups over the codec table that the loader
// and the saver share.
#pragma once

#include <string_view>

#include "imaging/codecs/codec.h"

namespace dorvane::imaging::codecs {

// Entries at or above this priority have a weak sniffer (a plausible header
// rather than a signature): the loader asks them only after the extension.
inline constexpr int kWeakSniffPriority = 1000;

// Whether `ext` (with or without its dot, any letter case) is one of the
// entry's extensions.
bool HasExtension(const CodecEntry& entry, std::string_view ext);
// The entry that lists `ext`, write-only types included; null when none.
const CodecEntry* FindCodecForExtension(std::string_view ext);

// The type a file's bytes and extension (without its dot) make it: strong
// signatures first, then the extension, then weak headers. A TIFF signature
// with a camera raw extension is Raw.
FileType Recognise(const uint8_t* data, std::size_t size, std::string_view ext);

}  // namespace dorvane::imaging::codecs
