// libFuzzer target for one reader of the codec table, chosen when it is
// built (DORVANE_FUZZ_TYPE, a FileType name), then a write of whatever
// decoded: with the type's own writer where it has one, else as PNG.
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
    if (codec->sniff) codec->sniff(data, size);
    // A metafile of a few bytes may lawfully ask for a canvas of hundreds of
    // megapixels (the memory budget admits it from the header); the fuzzer
    // looks at the drawing on canvases of ordinary size.
    uint32_t canvasW = 0, canvasH = 0;
    const char* (*header)(const uint8_t*, std::size_t, uint32_t&, uint32_t&) =
        codec->type == FileType::Wmf   ? codecs::ReadWmfHeader
        : codec->type == FileType::Emf ? codecs::ReadEmfHeader
                                       : nullptr;
    if (header && !header(data, size, canvasW, canvasH) &&
        uint64_t(canvasW) * canvasH > kMaxWrittenPixels)
        return 0;
    Picture picture;
    if (!codec->read(data, size, picture) || picture.bitmap.empty()) return 0;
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
