#include "imaging/codecs/isolated.h"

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
// The metadata a child may hand back: never more than the file's bytes in
// any reader we isolate, twice over for good measure, and some slack.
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
struct ChildShare {
    explicit ChildShare(uint64_t bytes)
        : granted(bytes),
          share{[this] { return granted; },
                [this](uint64_t need) {
                    if (need <= granted) return true;
                    if (need > wanted) wanted = need;
                    return false;
                }} {}
    ChildShare(const ChildShare&) = delete;
    ChildShare& operator=(const ChildShare&) = delete;
    uint64_t granted;
    uint64_t wanted = 0;
    MemoryShare share;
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
    uint64_t wanted;  // a failed decode that needs a larger share: how much
};
static_assert(std::is_trivially_copyable_v<Header>);

std::size_t RowBytes(PixelFormat format, int width) {
    const auto w = static_cast<std::size_t>(width);
    return format == PixelFormat::Bw1 ? (w + 7) / 8 : format == PixelFormat::Pal8 ? w : 3 * w;
}

// The child's side of the hand-back: everything in one stream, the header
// first.
class Writer {
  public:
    explicit Writer(int fd) : fd_(fd) {}
    bool Put(const void* p, std::size_t n) { return platform::WriteAll(fd_, p, n); }
    bool PutPixels(const void* p, std::size_t n) { return platform::SpliceAll(fd_, p, n); }
    bool PutSize(uint64_t n) { return Put(&n, sizeof n); }
    template <typename Bytes>
    bool PutBytes(const Bytes& b) {
        return PutSize(b.size()) && Put(b.data(), b.size());
    }

  private:
    int fd_;
};

// The parent's side: what the child says is read as if it came from a file,
// the metadata never beyond `room` bytes in all.
class Reader {
  public:
    Reader(platform::ChildOutput& in, uint64_t room) : in_(in), room_(room) {}
    bool Get(void* p, std::size_t n) { return in_.Read(p, n); }
    bool GetSize(uint64_t& n) {
        if (!Get(&n, sizeof n) || n > room_) return false;
        room_ -= n;
        return true;
    }
    template <typename Bytes>
    bool GetBytes(Bytes& b) {
        uint64_t n = 0;
        if (!GetSize(n)) return false;
        try {
            b.resize(static_cast<std::size_t>(n));
        } catch (const std::exception&) {
            return false;
        }
        return Get(b.data(), b.size());
    }

  private:
    platform::ChildOutput& in_;
    uint64_t room_;
};

bool WritePicture(const Picture& picture, Writer& w) {
    const Bitmap& bmp = picture.bitmap;
    for (const PaletteEntry& e : bmp.palette())
        if (!w.Put(&e, sizeof e)) return false;
    // The rows as they lie (stride included) when the parent lays them out
    // the same way, which it does for the same size and format.
    const std::size_t rowBytes = RowBytes(bmp.format(), bmp.width());
    if (!w.PutPixels(bmp.row(0),
                     bmp.stride() * static_cast<std::size_t>(bmp.height() - 1) + rowBytes))
        return false;
    if (bmp.hasAlpha() && !w.PutPixels(bmp.alphaRow(0), static_cast<std::size_t>(bmp.width()) *
                                                            static_cast<std::size_t>(bmp.height())))
        return false;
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

// In the child: decode, then hand the picture back.
bool DecodeInChild(const std::function<Status(Picture&)>& read, Picture& picture, int out,
                   uint64_t granted) {
    // The parent's share must not be asked here: it answers under the
    // scheduler's lock, which another thread may have held at the fork.
    ChildShare child(granted);
    const ScopedMemoryShare use(granted > 0 ? &child.share : nullptr);
    Status s = read(picture);
    const Bitmap& bmp = picture.bitmap;
    if (s && bmp.empty()) s = Status::Fail("no picture decoded");
    Header h{};
    h.magic = kMagic;
    h.ok = s.ok ? 1 : 0;
    std::strncpy(h.message, s.message.c_str(), kMessageBytes - 1);
    h.wanted = s.ok ? 0 : child.wanted;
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
    }
    Writer w(out);
    return w.Put(&h, sizeof h) && (!s || WritePicture(picture, w));
}

bool ValidHeader(const Header& h) {
    return h.magic == kMagic &&
           (!h.ok ||
            (h.width > 0 && h.height > 0 && uint64_t(h.width) * uint64_t(h.height) <= kMaxPixels &&
             h.format >= 0 && h.format <= 2 && h.paletteCount <= 256 && h.reduction >= 1));
}

// The picture after a valid header whose decode succeeded. False when the
// child's output breaks off or does not hold together; `status` tells a
// bitmap that could not be had.
bool ReadPicture(const Header& h, Reader& r, Picture& picture, Status& status,
                 std::string_view what) {
    const auto format = static_cast<PixelFormat>(h.format);
    Bitmap& bmp = picture.bitmap;
    if (!bmp.Allocate(h.width, h.height, format)) {
        status = Status::Fail("out of memory for the picture from the " + std::string(what));
        return false;
    }
    bmp.palette().resize(h.paletteCount);
    for (PaletteEntry& e : bmp.palette())
        if (!r.Get(&e, sizeof e)) return false;
    const std::size_t rowBytes = RowBytes(format, h.width);
    if (!r.Get(bmp.row(0), bmp.stride() * static_cast<std::size_t>(h.height - 1) + rowBytes))
        return false;
    if (h.hasAlpha) {
        if (!bmp.AllocateAlpha()) {
            status = Status::Fail("out of memory for the picture from the " + std::string(what));
            return false;
        }
        if (!r.Get(bmp.alphaRow(0),
                   static_cast<std::size_t>(h.width) * static_cast<std::size_t>(h.height)))
            return false;
    }
    bmp.dpiX = h.dpiX;
    bmp.dpiY = h.dpiY;
    Metadata& m = picture.metadata;
    if (!r.GetBytes(m.exif) || !r.GetBytes(m.icc) || !r.GetBytes(m.xmp) || !r.GetBytes(m.iptc))
        return false;
    uint64_t count = 0;
    if (!r.GetSize(count)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        std::string c;
        if (!r.GetBytes(c)) return false;
        m.comments.push_back(std::move(c));
    }
    if (!r.GetSize(count)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        std::string key, value;
        if (!r.GetBytes(key) || !r.GetBytes(value)) return false;
        m.texts.emplace_back(std::move(key), std::move(value));
    }
    picture.params = h.params;
    picture.reduction = h.reduction;
    picture.fullWidth = h.fullWidth;
    picture.fullHeight = h.fullHeight;
    return true;
}

}  // namespace

// clang 14's AddressSanitizer takes no lock of its allocator around fork: a
// child forked while another thread holds it waits until its time bound. In
// sanitizer builds a process of several threads therefore decodes in
// process, as the readers did before they were isolated; one of a single
// thread (the unit tests, the fuzz targets) still isolates, and every other
// build always does.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kForkIsSafe = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kForkIsSafe = false;
#else
constexpr bool kForkIsSafe = true;
#endif
#else
constexpr bool kForkIsSafe = true;
#endif

bool CanIsolate() { return kForkIsSafe || platform::ThreadsOfThisProcess() == 1; }

Status ReadIsolated(std::string_view what, std::size_t inputBytes,
                    const std::function<Status(Picture&)>& read, Picture& picture) {
    if (!CanIsolate()) return read(picture);
    const std::string name(what);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint64_t granted = ShareOfThisPicture();
        platform::IsolationLimits limits;
        limits.memoryBytes = granted > 0 ? granted + kMemorySlack : kDefaultMemory;
        limits.time = kBaseTime + kTimePerMiB * static_cast<long>(inputBytes >> 20);
        Header h{};
        bool headed = false;
        Status status = Status::Fail(name + " handed back a broken picture");
        // The child's picture is a copy of ours: the colour transforms it
        // points to are the caller's, in the child's copy of this process's
        // memory.
        const platform::IsolatedEnd end = platform::RunIsolated(
            limits, [&](int out) { return DecodeInChild(read, picture, out, granted); },
            [&](platform::ChildOutput& in) {
                if (!in.Read(&h, sizeof h) || !ValidHeader(h)) return false;
                headed = true;
                if (!h.ok) return true;
                Reader r(in, 2 * uint64_t{inputBytes} + kSlackBytes);
                if (!ReadPicture(h, r, picture, status, what)) return false;
                status = Status::Ok();
                return true;
            });
        if (end != platform::IsolatedEnd::Done) picture.bitmap.Clear();
        switch (end) {
            case platform::IsolatedEnd::Done:
                break;
            case platform::IsolatedEnd::Crashed:
                return Status::Fail(name + " crashed");
            case platform::IsolatedEnd::TimedOut:
                return Status::Fail(name + " ran out of time");
            case platform::IsolatedEnd::Failed:
                return headed ? status : Status::Fail(name + " could not be confined");
            case platform::IsolatedEnd::Unavailable:
                return Status::Fail(name + " could not be started");
        }
        if (h.ok) return status;
        // A decoder that needs a larger share than the picture has: once
        // more with the share grown, if it can grow. A second child that
        // wants more than the first is not believed.
        if (h.wanted <= granted || attempt > 0)
            return Status::Fail(std::string(h.message, strnlen(h.message, kMessageBytes)));
        if (!NeedInAll(h.wanted)) return Status::Fail(name + ": no room in the memory budget");
    }
    return Status::Fail(name + " failed");
}

}  // namespace dorvane::imaging::codecs
