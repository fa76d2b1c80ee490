// libFuzzer target: every reader of the codec table on arbitrary bytes, and
// a write of whatever decoded. Build with -DDORVANE_FUZZ=ON and clang.
#include <cstdio>
#include <memory>

#include "imaging/codecs/codec.h"

using namespace dorvane::imaging;

constexpr uint64_t kMaxWrittenPixels = 16u << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::size_t count = 0;
    const codecs::CodecEntry* table = codecs::CodecTable(count);
    for (std::size_t i = 0; i < count; ++i) {
        const codecs::CodecEntry& codec = table[i];
        if (!codec.read) continue;
        if (codec.sniff) codec.sniff(data, size);
        Picture picture;
        if (!codec.read(data, size, picture) || picture.bitmap.empty() || !codec.write) continue;
        // Writing is exercised on pictures of ordinary size (see fuzz_reader.cpp).
        if (uint64_t(picture.bitmap.width()) * picture.bitmap.height() > kMaxWrittenPixels)
            continue;
        std::unique_ptr<std::FILE, decltype(&std::fclose)> sink(std::fopen("/dev/null", "wb"),
                                                                &std::fclose);
        // Only that the writer survives counts; its refusals are fine.
        if (sink) static_cast<void>(codec.write(picture, sink.get()));
    }
    SniffType(data, size);
    return 0;
}
