// libFuzzer target: the header step of every row of the codec table on
// arbitrary bytes, once with the bytes in memory (a load) and once read at
// offsets from a first kilobyte (the batch's memory budget asks a file so).
#include <algorithm>
#include <cstring>

#include "imaging/codecs/codec.h"

using namespace dorvane::imaging;

namespace {

struct Buffer {
    const uint8_t* data;
    std::size_t size;
};

std::size_t ReadAt(void* context, uint64_t offset, uint8_t* out, std::size_t n) {
    const auto* b = static_cast<const Buffer*>(context);
    if (offset >= b->size) return 0;
    n = std::min<std::size_t>(n, b->size - offset);
    std::memcpy(out, b->data + offset, n);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::size_t count = 0;
    const codecs::CodecEntry* table = codecs::CodecTable(count);
    Buffer buffer{data, size};
    // The head in a buffer of its own, so that a step reading past it is seen.
    uint8_t head[1024];
    const std::size_t headSize = std::min(size, sizeof head);
    std::memcpy(head, data, headSize);
    const codecs::ByteSource file(ReadAt, &buffer, size, head, headSize);
    for (std::size_t i = 0; i < count; ++i) {
        // LibRaw's header parse runs in a child of its own, a fork for each
        // input; fuzz_read_raw reaches the same parse.
        if (!table[i].header || table[i].type == FileType::Raw) continue;
        PictureHeader header;
        codecs::HeaderFromMemory(table[i].header, data, size, header);
        table[i].header(file, header);
    }
    return 0;
}
