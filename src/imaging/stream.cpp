// A JPEG re-encoded at full size in rows, the decoder a band ahead of the
// encoder on a thread of its own when there is one to spare.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/table.h"
#include "imaging/imaging.h"
#include "imaging/memory_share.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace dorvane::imaging {

namespace {

using codecs::JpegRowReader;
using codecs::JpegRowShape;
using codecs::JpegRowWriter;

// Rows a band holds: one row of 4:2:0 blocks, what the encoder takes at once.
constexpr int kBandRows = 16;
// Bands between the decoder and the encoder: enough that neither waits on
// the other's uneven pace, a few megabytes for the widest pictures.
constexpr int kBands = 4;

StreamResult Failed(StreamResult::Step step, Status status) {
    StreamResult r;
    r.step = step;
    r.status = std::move(status);
    return r;
}

// The bands of rows, filled in order by the decoding thread and emptied in
// order by the encoder; band k sits in slot k % kBands.
class Bands {
  public:
    Bands(std::size_t rowBytes, int height)
        : rowBytes_(rowBytes),
          height_(height),
          count_((height + kBandRows - 1) / kBandRows),
          rows_(rowBytes * kBandRows * kBands) {}

    int count() const { return count_; }
    int RowsOf(int band) const { return std::min(kBandRows, height_ - band * kBandRows); }
    uint8_t* Row(int band, int row) {
        return rows_.data() +
               (static_cast<std::size_t>(band % kBands) * kBandRows + row) * rowBytes_;
    }

    // The decoder: waits for band's slot to be free; false when the encoder
    // gave up.
    bool WaitForRoom(int band) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || band - emptied_ < kBands; });
        return !stopped_;
    }
    void Filled(int band) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            filled_ = band + 1;
        }
        changed_.notify_all();
    }
    void ReadFailed(Status status) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            readStatus_ = std::move(status);
            readFailed_ = true;
        }
        changed_.notify_all();
    }

    // The encoder: waits for band to be filled; false when the decoder
    // failed before it (readStatus() says why).
    bool WaitForRows(int band) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return readFailed_ || filled_ > band; });
        return filled_ > band;
    }
    void Emptied(int band) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            emptied_ = band + 1;
        }
        changed_.notify_all();
    }
    void Stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }
    Status readStatus() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return readStatus_;
    }

  private:
    const std::size_t rowBytes_;
    const int height_;
    const int count_;
    std::vector<uint8_t> rows_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int filled_ = 0;
    int emptied_ = 0;
    bool stopped_ = false;
    bool readFailed_ = false;
    Status readStatus_;
};

void Decode(JpegRowReader& reader, Bands& bands) {
    try {
        for (int band = 0; band < bands.count(); ++band) {
            if (!bands.WaitForRoom(band)) return;
            for (int i = 0; i < bands.RowsOf(band); ++i)
                if (Status s = reader.ReadRow(bands.Row(band, i)); !s)
                    return bands.ReadFailed(std::move(s));
            bands.Filled(band);
        }
        reader.Finish();
    } catch (const std::exception& e) {
        bands.ReadFailed(Status::Fail(e.what()));
    } catch (...) {
        bands.ReadFailed(Status::Fail("a failure no step reported"));
    }
}

// The decoding thread, stopped and joined however the encoder's side ends.
struct DecodingThread {
    Bands& bands;
    std::thread thread;
    ~DecodingThread() {
        bands.Stop();
        if (thread.joinable()) thread.join();
    }
};

// Rows on two threads; the step that failed, or Done. Declined when no
// thread could be started (nothing read yet).
StreamResult TwoThreads(JpegRowReader& reader, JpegRowWriter& writer, Bands& bands) {
    std::thread thread;
    try {
        thread = std::thread(Decode, std::ref(reader), std::ref(bands));
    } catch (const std::system_error&) {
        return {};
    }
    const DecodingThread decoding{bands, std::move(thread)};
    for (int band = 0; band < bands.count(); ++band) {
        if (!bands.WaitForRows(band)) return Failed(StreamResult::Step::Read, bands.readStatus());
        for (int i = 0; i < bands.RowsOf(band); ++i)
            if (Status s = writer.WriteRow(bands.Row(band, i)); !s)
                return Failed(StreamResult::Step::Write, std::move(s));
        bands.Emptied(band);
    }
    return {StreamResult::Step::Done, Status::Ok()};
}

StreamResult OneThread(JpegRowReader& reader, JpegRowWriter& writer, uint8_t* row, int height) {
    for (int y = 0; y < height; ++y) {
        if (Status s = reader.ReadRow(row); !s)
            return Failed(StreamResult::Step::Read, std::move(s));
        if (Status s = writer.WriteRow(row); !s)
            return Failed(StreamResult::Step::Write, std::move(s));
    }
    reader.Finish();
    return {StreamResult::Step::Done, Status::Ok()};
}

}  // namespace

StreamResult StreamJpegToTemp(const SourceFile& source, Picture& picture, const StreamSetup& setup,
                              PendingFile& pending) {
    pending.Discard();
    const codecs::CodecEntry* codec =
        codecs::FindCodecForExtension(platform::ExtensionOf(setup.path));
    if (source.type_ != FileType::Jpeg || !source.data_ || !codec || codec->type != FileType::Jpeg)
        return {};

    picture.Clear();
    const DecodeScope decoding;
    if (!NeedForFile(source.size_))
        return Failed(StreamResult::Step::Read,
                      Status::Fail("no room in the memory budget for " + source.path_));
    ReadOptions options = setup.options;
    options.reduction = 1;
    JpegRowReader reader;
    if (Status s = reader.Start(source.data_.get(), source.size_, picture, options); !s) {
        picture.Clear();
        return Failed(StreamResult::Step::Read, std::move(s));
    }
    picture.loadedType = FileType::Jpeg;
    if (!setup.prepare || !setup.prepare(picture)) {
        picture.Clear();
        return {};
    }

    const JpegRowShape shape = reader.shape();
    const std::size_t rowBytes = static_cast<std::size_t>(shape.width) * (shape.grey ? 1 : 3);
    const bool twoThreads = setup.threads > 1 && shape.height > kBandRows;
    const uint64_t rowsHeld = rowBytes * (twoThreads ? kBandRows * kBands : 1);
    if (!NeedForDecoder(reader.wholeBuffer() + codecs::JpegEncoderBytes(shape) + rowsHeld))
        return Failed(StreamResult::Step::Read, Status::Fail("out of memory for the picture"));

    std::unique_ptr<Bands> bands;
    std::vector<uint8_t> row;
    try {
        if (twoThreads) bands = std::make_unique<Bands>(rowBytes, shape.height);
    } catch (const std::bad_alloc&) {
        return Failed(StreamResult::Step::Read, Status::Fail("out of memory for the picture"));
    }

    auto temp = std::make_unique<platform::TempFile>();
    const std::string& beside = setup.tempBeside.empty() ? setup.path : setup.tempBeside;
    if (!temp->CreateUnnamed(beside))
        return Failed(
            StreamResult::Step::Write,
            Status::Fail("cannot create a file beside " + beside + ": " + std::strerror(errno)));
    JpegRowWriter writer;
    if (Status s = writer.Start(shape, picture.metadata, picture.params, temp->stream()); !s)
        return Failed(StreamResult::Step::Write, std::move(s));

    StreamResult result;
    if (bands) result = TwoThreads(reader, writer, *bands);
    if (!bands || result.step == StreamResult::Step::Declined) {
        // One thread, or no second one to be had.
        bands.reset();
        try {
            row.resize(rowBytes);
        } catch (const std::bad_alloc&) {
            return Failed(StreamResult::Step::Read, Status::Fail("out of memory for the picture"));
        }
        result = OneThread(reader, writer, row.data(), shape.height);
    }
    if (result.step != StreamResult::Step::Done) return result;
    if (Status s = writer.Finish(); !s) return Failed(StreamResult::Step::Write, std::move(s));
    if (!temp->Close())
        return Failed(StreamResult::Step::Write,
                      Status::Fail("cannot write " + setup.path + ": " + std::strerror(errno)));
    pending.file_ = std::move(temp);
    result.width = shape.width;
    result.height = shape.height;
    return result;
}

}  // namespace dorvane::imaging
