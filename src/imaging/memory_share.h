// The memory a picture in progress may hold. A batch admits each picture
// with a share of its budget estimated from the file's header; the decoders
// hold what they find to it: before they allocate for the size they found
// they ask for what that size costs, and the share grows (after waiting for
// room) or the picture fails. A header that lies, or a file replaced after
// its admission, so cannot take more than the budget allows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "imaging/imaging.h"

namespace dorvane::imaging {

// Two calls rather than virtual functions: the share is also used in a
// decoder's confined child, where a sanitizer's check of a virtual call
// would need system calls the child may not make.
struct MemoryShare {
    // Bytes the picture was admitted with, or has grown to since.
    std::function<uint64_t()> granted;
    // The picture is to hold `bytes` in all: true when that is within its
    // share or the share could grow to it, false when it cannot.
    std::function<bool(uint64_t bytes)> need;
};

// Makes `share` the share of the pictures this thread works on for the
// scope's life (null: no bound).
class ScopedMemoryShare {
  public:
    explicit ScopedMemoryShare(MemoryShare* share);
    ~ScopedMemoryShare();
    ScopedMemoryShare(const ScopedMemoryShare&) = delete;
    ScopedMemoryShare& operator=(const ScopedMemoryShare&) = delete;

  private:
    MemoryShare* previous_;
};

// The granted bytes of this thread's picture; 0 when it has no share.
uint64_t ShareOfThisPicture();

// Bytes a decoded picture of `pixels` costs on top of its file and the
// decoder's own: the 24-bit picture with its alpha plane, and as much again
// for an operation's result. The batch admits pictures by the same measure.
inline constexpr uint64_t kBytesPerPicturePixel = 8;

// Bytes a picture is expected to hold while it is worked on, from its file
// without decoding it: the file read whole, kBytesPerPicturePixel for each
// pixel its header declares, and the decoder's own planes where a library
// keeps them (OpenJPEG: four 32-bit components). A type whose size its
// header does not give counts as the largest picture a reader accepts, so
// that no mix of such files can take more than a budget: they run alone.
uint64_t EstimateLoadCost(const std::string& path);

// What is to become of a picture, for a closer estimate of its cost.
struct PictureWork {
    // Written at full size with nothing done to its pixels (no resize, no
    // watermark): no operation's result beside it.
    bool fullSizeOnly = false;
    FileType output = FileType::Unknown;
    // A picture the EXIF says to turn is turned into a second picture; one
    // whose metadata goes may have its colours converted first.
    bool autoRotate = false;
    bool removeExif = false;
};

// EstimateLoadCost for that work. A picture only written again at full size
// costs the larger of its decode, its file and its decoded picture (the
// 24-bit pixels and an alpha plane, 4 bytes a pixel) together (for a TIFF,
// whose strips are given back as they are decoded, the larger of the two),
// and its encode, the picture and what the output's writer keeps (JPEG: its
// coefficients, 3 bytes a pixel; PNG: the compressed pieces, about a byte,
// where it deflates on more than one thread; TIFF: the file it makes, about
// 2 bytes). A JPEG written as JPEG streams from decoder to encoder instead
// and costs only its file and the encoder's coefficients (StreamJpegToTemp).
// Any other work, and a picture whose header says it is to be turned, costs
// what EstimateLoadCost says.
uint64_t EstimateLoadCost(const std::string& path, const PictureWork& work);

// While a picture is loaded on this thread, reading its file and the
// decoders' large allocations are held to the picture's share.
class DecodeScope {
  public:
    DecodeScope();
    ~DecodeScope();
    DecodeScope(const DecodeScope&) = delete;
    DecodeScope& operator=(const DecodeScope&) = delete;

  private:
    DecodeScope* previous_;
    friend bool NeedForFile(uint64_t bytes);
    friend bool NeedForPixels(uint64_t pixels);
    friend bool NeedForDecoder(uint64_t bytes);
    uint64_t Total() const;
    uint64_t fileBytes_ = 0;
    uint64_t decoderBytes_ = 0;
    uint64_t pixels_ = 0;
};

// Called before the file of `bytes` is read whole, and by the decoders
// before they allocate a picture of `pixels` (the bitmap) or `bytes` of their
// own (a library's planes): false when the picture's share cannot cover it.
// Outside a DecodeScope or without a share, always true.
bool NeedForFile(uint64_t bytes);
bool NeedForPixels(uint64_t pixels);
bool NeedForDecoder(uint64_t bytes);
// The picture is to hold `bytes` in all (a measure taken elsewhere, as in a
// decoder's child process).
bool NeedInAll(uint64_t bytes);

}  // namespace dorvane::imaging
