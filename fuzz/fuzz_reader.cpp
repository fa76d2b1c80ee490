// libFuzzer target for one row of the codec table, chosen when it is built
// (DORVANE_FUZZ_TYPE, a FileType name): its sniffer, its header step and its
// reader, then a write of whatever decoded, with the type's own writer where
// it has one, else as PNG. A row with a reduced decode takes the reduction
// it is asked for from the input's last byte, so that the reduced paths are
// fuzzed too.
#include <cstdio>
#include <memory>

#include "imaging/codecs/codec.h"

#ifndef DORVANE_FUZZ_TYPE
#error "DORVANE_FUZZ_TYPE names the FileType whose reader this target runs"
#endif

using namespace dorvane::imaging;

constexpr uint64_t kMaxWrittenPixels = 16u << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const codecs::CodecEntry* const codec = codecs::FindCodec(FileType::DORVANE_FUZZ_TYPE);
    if (!codec || !codec->read) return 0;
    ReadOptions options;
    if (codec->capabilities & FormatInfo::kReducedDecode) {
        if (size == 0) return 0;
        options.reduction = data[--size];  // 0 and past 8 are asked of readers too
    }
    if (codec->sniff) codec->sniff(data, size);
    PictureHeader header;
    const bool known = codecs::HeaderFromMemory(codec->header, data, size, header);
    // A metafile of a few bytes may lawfully ask for a canvas of hundreds of
    // megapixels (the memory budget admits it from the header); the fuzzer
    // looks at the drawing on canvases of ordinary size.
    const bool drawn = codec->type == FileType::Wmf || codec->type == FileType::Emf;
    if (drawn && known && uint64_t(header.width) * header.height > kMaxWrittenPixels) return 0;
    Picture picture;
    if (!codec->read(data, size, picture, options) || picture.bitmap.empty()) return 0;
    // Writing is exercised on pictures of ordinary size; a few bytes may
    // lawfully declare hundreds of megapixels (a run-length stream that ends
    // at once), which the writers then take seconds on under instrumentation.
    if (uint64_t(picture.bitmap.width()) * picture.bitmap.height() > kMaxWrittenPixels) return 0;
    const codecs::CodecEntry* writer = codec->write ? codec : codecs::FindCodec(FileType::Png);
    std::unique_ptr<std::FILE, decltype(&std::fclose)> sink(std::fopen("/dev/null", "wb"),
                                                            &std::fclose);
    // Only that the writer survives counts; its refusals are fine.
    if (sink) static_cast<void>(writer->write(picture, sink.get()));
    return 0;
}
