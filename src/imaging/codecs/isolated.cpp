#include "imaging/codecs/isolated.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "imaging/memory_share.h"
#include "platform/isolate.h"

namespace dorvane::imaging::codecs {
namespace {

constexpr uint32_t kMagic = 0x444f5256;  // "DORV"
constexpr std::size_t kMessageBytes = 240;
// Beyond the pixels: the metadata (never more than the file's bytes in any
// reader we isolate, twice over for good measure) and some slack.
constexpr std::size_t kSlackBytes = 16u << 20;
// A decoder that runs this long is taken to be stuck.
constexpr std::chrono::milliseconds kBaseTime{60000};
constexpr std::chrono::milliseconds kTimePerMiB{2000};
// The child's memory when the picture has no share of a budget of its own,
// and beyond its share when it has: the libraries' small buffers, thread
// stacks and the allocator's reserved arenas.
constexpr uint64_t kDefaultMemory = 4ull << 30;
constexpr uint64_t kMemorySlack = 512ull << 20;

// In the child the share cannot grow (the batch's scheduler is the parent's):
// a decoder that needs more fails and says how much, and the parent asks for
// it and decodes again.
class ChildShare final : public MemoryShare {
  public:
    explicit ChildShare(uint64_t granted) : granted_(granted) {}
    uint64_t Granted() const override { return granted_; }
    bool Need(uint64_t bytes) override {
        if (bytes <= granted_) return true;
        if (bytes > wanted) wanted = bytes;
        return false;
    }
    uint64_t wanted = 0;

  private:
    uint64_t granted_;
};

struct Header {
    uint32_t magic;
    int32_t ok;
    char message[kMessageBytes];
    int32_t width, height, format, hasAlpha;
    double dpiX, dpiY;
    uint32_t paletteCount;
    int32_t reduction, fullWidth, fullHeight;
    EncoderParams params;
    uint64_t payloadBytes;
    uint64_t wanted;  // a failed decode that needs a larger share: how much
    int32_t hintAsked, hintWidth, hintHeight;  // the last question to the reduction hint
};
static_assert(std::is_trivially_copyable_v<Header>);

std::size_t RowBytes(PixelFormat format, int width) {
    const auto w = static_cast<std::size_t>(width);
    return format == PixelFormat::Bw1 ? (w + 7) / 8 : format == PixelFormat::Pal8 ? w : 3 * w;
}

// Appends to the shared area; false once it is full.
class Writer {
  public:
    Writer(uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Put(const void* p, std::size_t n) {
        if (n > size_ - pos_) return false;
        if (n) std::memcpy(data_ + pos_, p, n);
        pos_ += n;
        return true;
    }
    bool PutSize(uint64_t n) { return Put(&n, sizeof n); }
    template <typename Bytes>
    bool PutBytes(const Bytes& b) {
        return PutSize(b.size()) && Put(b.data(), b.size());
    }
    std::size_t pos() const { return pos_; }

  private:
    uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Reads back what the child wrote, never past what it said it wrote.
class Reader {
  public:
    Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Get(void* p, std::size_t n) {
        if (n > size_ - pos_) return false;
        if (n) std::memcpy(p, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    const uint8_t* Take(std::size_t n) {
        if (n > size_ - pos_) return nullptr;
        const uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    bool GetSize(uint64_t& n) { return Get(&n, sizeof n) && n <= size_ - pos_; }
    template <typename Bytes>
    bool GetBytes(Bytes& b) {
        uint64_t n = 0;
        if (!GetSize(n)) return false;
        const uint8_t* p = Take(static_cast<std::size_t>(n));
        b.assign(reinterpret_cast<const typename Bytes::value_type*>(p),
                 reinterpret_cast<const typename Bytes::value_type*>(p) + n);
        return true;
    }

  private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

bool WritePicture(const Picture& picture, Writer& w) {
    const Bitmap& bmp = picture.bitmap;
    for (const PaletteEntry& e : bmp.palette())
        if (!w.Put(&e, sizeof e)) return false;
    const std::size_t rowBytes = RowBytes(bmp.format(), bmp.width());
    for (int y = 0; y < bmp.height(); ++y)
        if (!w.Put(bmp.row(y), rowBytes)) return false;
    if (bmp.hasAlpha())
        for (int y = 0; y < bmp.height(); ++y)
            if (!w.Put(bmp.alphaRow(y), static_cast<std::size_t>(bmp.width()))) return false;
    const Metadata& m = picture.metadata;
    if (!w.PutBytes(m.exif) || !w.PutBytes(m.icc) || !w.PutBytes(m.xmp) || !w.PutBytes(m.iptc))
        return false;
    if (!w.PutSize(m.comments.size())) return false;
    for (const std::string& c : m.comments)
        if (!w.PutBytes(c)) return false;
    if (!w.PutSize(m.texts.size())) return false;
    for (const auto& [key, value] : m.texts)
        if (!w.PutBytes(key) || !w.PutBytes(value)) return false;
    return true;
}

// In the child: decode, then lay the picture out after the header.
bool DecodeInChild(const std::function<Status(Picture&)>& read, Picture& picture,
                   platform::SharedArea& area) {
    auto* header = reinterpret_cast<Header*>(area.data());
    const uint64_t granted = ShareOfThisPicture();
    ChildShare child(granted);
    const ScopedMemoryShare use(granted > 0 ? &child : nullptr);
    // The caller's hint may note what it was asked (a preview's cache does):
    // the question is asked again in the parent.
    int32_t asked = 0, askedWidth = 0, askedHeight = 0;
    const ReductionHint* hint = picture.reductionHint;
    const ReductionHint recording = [&](int w, int h, const Metadata& m) {
        asked = 1;
        askedWidth = w;
        askedHeight = h;
        return (*hint)(w, h, m);
    };
    if (hint) picture.reductionHint = &recording;
    Status s = read(picture);
    picture.reductionHint = hint;
    const Bitmap& bmp = picture.bitmap;
    Writer w(area.data() + sizeof(Header), area.size() - sizeof(Header));
    if (s && (bmp.empty() || !WritePicture(picture, w)))
        s = Status::Fail("decoded picture could not be handed back");
    Header h{};
    h.magic = kMagic;
    h.ok = s.ok ? 1 : 0;
    h.wanted = s.ok ? 0 : child.wanted;
    h.hintAsked = asked;
    h.hintWidth = askedWidth;
    h.hintHeight = askedHeight;
    std::strncpy(h.message, s.message.c_str(), kMessageBytes - 1);
    if (s) {
        h.width = bmp.width();
        h.height = bmp.height();
        h.format = static_cast<int32_t>(bmp.format());
        h.hasAlpha = bmp.hasAlpha() ? 1 : 0;
        h.dpiX = bmp.dpiX;
        h.dpiY = bmp.dpiY;
        h.paletteCount = static_cast<uint32_t>(bmp.palette().size());
        h.reduction = picture.reduction;
        h.fullWidth = picture.fullWidth;
        h.fullHeight = picture.fullHeight;
        h.params = picture.params;
        h.payloadBytes = w.pos();
    }
    std::memcpy(header, &h, sizeof h);
    return true;
}

Status ReadBack(std::string_view what, const Header& h, const uint8_t* payload, std::size_t room,
                Picture& picture) {
    const Status broken = Status::Fail(std::string(what) + " handed back a broken picture");
    if (h.magic != kMagic) return broken;
    if (!h.ok) {
        const std::size_t n = strnlen(h.message, kMessageBytes);
        return Status::Fail(std::string(h.message, n));
    }
    if (h.payloadBytes > room || h.width <= 0 || h.height <= 0 ||
        uint64_t(h.width) * uint64_t(h.height) > kMaxPixels || h.format < 0 || h.format > 2 ||
        h.paletteCount > 256 || h.reduction < 1)
        return broken;
    Reader r(payload, static_cast<std::size_t>(h.payloadBytes));
    const auto format = static_cast<PixelFormat>(h.format);
    Bitmap& bmp = picture.bitmap;
    if (!bmp.Allocate(h.width, h.height, format))
        return Status::Fail("out of memory for the picture from the " + std::string(what));
    bmp.palette().resize(h.paletteCount);
    for (PaletteEntry& e : bmp.palette())
        if (!r.Get(&e, sizeof e)) return broken;
    const std::size_t rowBytes = RowBytes(format, h.width);
    for (int y = 0; y < h.height; ++y)
        if (!r.Get(bmp.row(y), rowBytes)) return broken;
    if (h.hasAlpha) {
        if (!bmp.AllocateAlpha())
            return Status::Fail("out of memory for the picture from the " + std::string(what));
        for (int y = 0; y < h.height; ++y)
            if (!r.Get(bmp.alphaRow(y), static_cast<std::size_t>(h.width))) return broken;
    }
    bmp.dpiX = h.dpiX;
    bmp.dpiY = h.dpiY;
    Metadata& m = picture.metadata;
    if (!r.GetBytes(m.exif) || !r.GetBytes(m.icc) || !r.GetBytes(m.xmp) || !r.GetBytes(m.iptc))
        return broken;
    uint64_t count = 0;
    if (!r.GetSize(count)) return broken;
    for (uint64_t i = 0; i < count; ++i) {
        std::string c;
        if (!r.GetBytes(c)) return broken;
        m.comments.push_back(std::move(c));
    }
    if (!r.GetSize(count)) return broken;
    for (uint64_t i = 0; i < count; ++i) {
        std::string key, value;
        if (!r.GetBytes(key) || !r.GetBytes(value)) return broken;
        m.texts.emplace_back(std::move(key), std::move(value));
    }
    picture.params = h.params;
    picture.reduction = h.reduction;
    picture.fullWidth = h.fullWidth;
    picture.fullHeight = h.fullHeight;
    return Status::Ok();
}

}  // namespace

Status ReadIsolated(std::string_view what, std::size_t inputBytes,
                    const std::function<Status(Picture&)>& read, Picture& picture) {
    const std::size_t room = sizeof(Header) + kMaxPixels * 4 + 1024 + 2 * inputBytes + kSlackBytes;
    platform::SharedArea area(room);
    if (!area.ok()) return Status::Fail(std::string(what) + " could not be started");
    Header h{};
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint64_t granted = ShareOfThisPicture();
        platform::IsolationLimits limits;
        limits.memoryBytes = granted > 0 ? granted + kMemorySlack : kDefaultMemory;
        limits.time = kBaseTime + kTimePerMiB * static_cast<long>(inputBytes >> 20);
        // The child's picture is a copy of ours: the reduction hint and the
        // colour transforms it points to are the caller's, in the child's copy
        // of this process's memory.
        const platform::IsolatedEnd end =
            platform::RunIsolated(limits, [&] { return DecodeInChild(read, picture, area); });
        switch (end) {
            case platform::IsolatedEnd::Done:
                break;
            case platform::IsolatedEnd::Crashed:
                return Status::Fail(std::string(what) + " crashed");
            case platform::IsolatedEnd::TimedOut:
                return Status::Fail(std::string(what) + " ran out of time");
            case platform::IsolatedEnd::Failed:
                return Status::Fail(std::string(what) + " could not be confined");
            case platform::IsolatedEnd::Unavailable:
                return Status::Fail(std::string(what) + " could not be started");
        }
        std::memcpy(&h, area.data(), sizeof h);
        // Once only: a second child that wants more than the first is lying.
        if (h.magic != kMagic || h.ok || h.wanted <= granted || attempt > 0) break;
        if (!NeedInAll(h.wanted))
            return Status::Fail(std::string(what) + ": no room in the memory budget");
    }
    Status s =
        ReadBack(what, h, area.data() + sizeof(Header), area.size() - sizeof(Header), picture);
    if (h.magic == kMagic && h.hintAsked && picture.reductionHint)
        (*picture.reductionHint)(h.hintWidth, h.hintHeight, picture.metadata);
    if (!s) picture.bitmap.Clear();
    return s;
}

}  // namespace dorvane::imaging::codecs
