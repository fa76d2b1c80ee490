#include "driver/run.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>

#include "driver/scheduler.h"
#include "effects/fontlayer.h"
#include "platform/platform.h"

namespace dorvane::driver {

namespace {

// A FontCache serves one thread at a time (FreeType faces are not shared), so
// each picture borrows one for its text watermark and gives it back: the
// faces are loaded once per worker rather than once per picture. Should the
// font layer not start, the text watermark tries again itself and fails its
// picture.
class FontCachePool {
  public:
    explicit FontCachePool(bool wanted) : wanted_(wanted) {}

    class Lease {
      public:
        explicit Lease(FontCachePool& pool) : pool_(pool), cache_(pool.Take()) {}
        ~Lease() { pool_.Give(std::move(cache_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        effects::FontCache* get() const { return cache_.get(); }

      private:
        FontCachePool& pool_;
        std::unique_ptr<effects::FontCache> cache_;
    };

  private:
    std::unique_ptr<effects::FontCache> Take() {
        if (!wanted_) return nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<effects::FontCache> cache = std::move(free_.back());
                free_.pop_back();
                return cache;
            }
        }
        try {
            return std::make_unique<effects::FontCache>();
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    void Give(std::unique_ptr<effects::FontCache> cache) {
        if (!cache) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(cache));
    }

    const bool wanted_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<effects::FontCache>> free_;
};

}  // namespace

namespace {

constexpr char kSeparatorLine[] = "----------------------------------------";

void PrintUsage(Run& run) {
    std::ostream& o = run.Out;
    o << "\n"
      << "Usage: " << run.ProgramName << " -s config-file -i source-files -o output-dir\n"
      << "\n"
      << "  -s\tSpecify the name of the configuration for processing\n"
      << "  \te.g. -s demo.set. You can use 'Settings Editor' to create it easily\n"
      << "  -i\tSpecify source folder and files of type\n"
      << "  \te.g. -i '/pics/photo??.jpg' or -i '/pics/*.*'\n"
      << "  -o\tSpecify processed files into destination folder\n"
      << "  \te.g. -o /converted\n";
}

void Load(Run& run, const std::string& name) {
    if (settings::LoadSettings(run.ProgramFolder, name, run.Settings, run.Out))
        picture::PrepareImageWatermark(run.Settings, run.Watermark, run.Out);
}

std::string CurrentFolder() {
    std::string buf(4096, '\0');
    if (::getcwd(buf.data(), buf.size()) == nullptr) return "./";
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    if (buf.empty() || buf.back() != platform::kPathSeparator) buf += platform::kPathSeparator;
    return buf;
}

// -j beyond this is a typing error rather than a machine.
constexpr int kMaxJobs = 1024;

// A whole decimal number with nothing around it.
bool ParseWhole(std::string_view text, int& value) {
    if (text.empty() || text.front() == '+' || text.front() == '-') return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool ParseJobs(const std::string& value, int& jobs) {
    return ParseWhole(value, jobs) && jobs >= 1 && jobs <= kMaxJobs;
}

bool ParseShard(const std::string& value, ShardSpec& shard) {
    const auto slash = value.find('/');
    if (slash == std::string::npos) return false;
    ShardSpec parsed;
    if (!ParseWhole(std::string_view(value).substr(0, slash), parsed.index) ||
        !ParseWhole(std::string_view(value).substr(slash + 1), parsed.count))
        return false;
    if (parsed.index < 1 || parsed.index > parsed.count) return false;
    shard = parsed;
    return true;
}

int OnlineCores() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<int>(std::min<long>(n, kMaxJobs));
}

// A quarter of the physical memory, at most 4 GiB.
uint64_t DefaultMemoryBudget() {
    constexpr uint64_t kCap = 4ull << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return kCap / 4;
    return std::min(kCap, static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4);
}

// A run on one thread frees and asks again for much the same blocks with
// every picture: the allocator keeps them (up to a bound) rather than handing
// them back to the system and faulting their pages in again. With several
// workers each keeps its own arena, so there it would only add memory.
void KeepFreedMemoryForOneThread() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // larger blocks still go back at once
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}

// Bytes a picture is expected to hold while it is worked on: the file read
// whole, and 8 bytes per pixel (the 24-bit picture with an alpha plane, and as
// much again for an operation's result). A type whose size its header does not
// give counts as the largest picture a reader accepts, so that no mix of such
// files can take more than the budget: they run alone.
uint64_t PictureCost(const std::string& path) {
    constexpr uint64_t kBytesPerPixel = 8;
    struct stat st {};
    const uint64_t fileBytes =
        ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t pixels = imaging::kMaxPixels;
    if (const auto size = imaging::Probe(path))
        pixels = std::min<uint64_t>(imaging::kMaxPixels,
                                    static_cast<uint64_t>(size->width) * size->height);
    return fileBytes + pixels * kBytesPerPixel;
}

// The listed pictures one run works on, by their place in the listing.
std::vector<std::size_t> Selection(std::size_t listed, const std::optional<ShardSpec>& shard) {
    std::vector<std::size_t> picks;
    for (std::size_t i = 0; i < listed; ++i)
        if (!shard || i % static_cast<std::size_t>(shard->count) ==
                          static_cast<std::size_t>(shard->index - 1))
            picks.push_back(i);
    return picks;
}

}  // namespace

void SplitSourceValue(const std::string& value, const std::string& currentFolder,
                      std::string& folder, std::string& mask) {
    auto cut = value.rfind(platform::kPathSeparator);
    if (cut == std::string::npos && !value.empty()) {
        // A bare mask names files of the current folder.
        folder = currentFolder;
        mask = value;
        return;
    }
    folder = cut == std::string::npos ? std::string() : value.substr(0, cut + 1);
    if (folder.empty() || folder.back() != platform::kPathSeparator)
        folder += platform::kPathSeparator;
    mask = value.size() > folder.size() ? value.substr(folder.size()) : std::string();
}

int RunBatch(Run& run, const std::vector<std::string>& args) {
    std::ostream& o = run.Out;
    o << "Dorvane Command Line [Version 1.3.3]\n"
      << "Resize, watermark, rename and optimize pictures quickly and easily.\n"
      << "\n";
    if (args.empty()) {
        PrintUsage(run);
        return kExitOk;
    }

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string option = platform::LowerAscii(args[i]);
        const std::string value = i + 1 < args.size() ? args[i + 1] : std::string();
        if (option == "-s") {
            Load(run, value);
        } else if (option == "-i") {
            SplitSourceValue(value, CurrentFolder(), run.SourceFolder, run.SourceMask);
            if (!platform::FolderExists(run.SourceFolder)) {
                o << "Source file: " << value << " does not exist!\n";
                return kExitEarlyEnd;
            }
        } else if (option == "-r") {
            run.Recursive = true;
        } else if (option == "-j") {
            if (!ParseJobs(value, run.Jobs)) {
                o << "Incorrect value for -j: '" << value
                  << "' (expected a number of worker threads from 1 to " << kMaxJobs << ")\n";
                return kExitEarlyEnd;
            }
        } else if (option == "--shard") {
            ShardSpec shard;
            if (!ParseShard(value, shard)) {
                o << "Incorrect value for --shard: '" << value
                  << "' (expected K/N with 1 <= K <= N)\n";
                return kExitEarlyEnd;
            }
            run.Shard = shard;
        } else if (option == "-o") {
            run.DestFolder = value;
            if (run.DestFolder.empty() || run.DestFolder.back() != platform::kPathSeparator)
                run.DestFolder += platform::kPathSeparator;
            if (!platform::FolderExists(run.DestFolder)) {
                o << "Destination folder: " << value << " does not exist!\n";
                return kExitEarlyEnd;
            }
        }
    }

    if (!run.Settings.SettingsLoaded) Load(run, "demo.set");
    if (run.SourceFolder.empty() || run.DestFolder.empty() || !run.Settings.SettingsLoaded) {
        o << "Incorrect command-line parameters!\n";
        PrintUsage(run);
        return kExitEarlyEnd;
    }

    o << "Searching and checking source file(s). Please wait...\n";
    const std::string_view mask =
        run.SourceMask.empty() ? std::string_view("*.*") : std::string_view(run.SourceMask);
    std::vector<std::string> names;  // relative to SourceFolder
    if (run.Recursive) {
        platform::TreeListing tree = platform::ListTree(run.SourceFolder, mask, run.DestFolder);
        for (const std::string& folder : tree.unreadable)
            o << "Source folder: " << run.SourceFolder << folder << " cannot be read!\n";
        names = std::move(tree.files);
    } else {
        names = platform::ListFiles(run.SourceFolder, mask);
    }
    o << "\n";
    if (names.empty()) {
        o << "No picture(s) need to process!\n";
        return kExitOk;
    }

    const std::atomic<int> never{0};
    const std::atomic<int>& interrupt = run.Interrupt ? *run.Interrupt : never;
    if (const int signal = interrupt.load(); signal != 0) return kExitSignalBase + signal;

    const std::vector<std::size_t> picks = Selection(names.size(), run.Shard);
    if (picks.empty()) {
        o << "No picture(s) need to process!\n";
        return kExitOk;
    }

    run.ProcessedCount = 0;
    o << "Start processing...\n" << kSeparatorLine << "\n" << std::flush;

    SchedulerLimits limits;
    limits.threads = run.Jobs > 0 ? run.Jobs : OnlineCores();
    limits.maxInFlight = static_cast<std::size_t>(limits.threads) + 2;
    // A picture that is encoded but not yet renamed holds a temporary file,
    // not its memory: more of those may wait behind a slow one.
    limits.maxWaiting = 4 * limits.maxInFlight;
    limits.budget = run.MemoryBudget > 0 ? run.MemoryBudget : DefaultMemoryBudget();
    if (limits.threads == 1) KeepFreedMemoryForOneThread();
    if (picks.size() < static_cast<std::size_t>(limits.threads))
        run.PngThreads = std::max(1, limits.threads / static_cast<int>(picks.size()));

    // Every picture that reaches its operations has passed the existence
    // check, after which the serial run has fixed the Filter up: the workers
    // see it fixed from the start, the run's own record when the first
    // picture is finished.
    const settings::Settings workerSettings = FixedFilter(run.Settings);
    std::vector<PreparedPicture> slots(Window(limits));
    auto pathOf = [&](std::size_t item) { return run.SourceFolder + names[picks[item]]; };

    // Loaded faces serve every picture of the run, one worker at a time.
    FontCachePool fonts(run.Settings.WatermarkChecked && run.Settings.WmType == 0);
    SchedulerJobs jobs;
    jobs.cost = [&](std::size_t item) { return PictureCost(pathOf(item)); };
    jobs.work = [&](std::size_t item) {
        if (limits.threads > 1) imaging::UseOneLibraryThread();
        picture::PictureContext context;
        const std::string& listed = names[picks[item]];
        context.currentFileName = listed.substr(listed.rfind(platform::kPathSeparator) + 1);
        const FontCachePool::Lease lease(fonts);
        context.fontCache = lease.get();
        PreparePicture(run, workerSettings, context, pathOf(item), run.DestFolder,
                       slots[item % slots.size()]);
    };
    jobs.finish = [&](std::size_t item) {
        PreparedPicture& prepared = slots[item % slots.size()];
        std::string resultText;
        if (FinishPicture(run, prepared, picks[item], resultText)) ++run.ProcessedCount;
        prepared = PreparedPicture{};
        o << pathOf(item) << "\t\t -> " << resultText << "\n" << std::flush;
    };
    const std::size_t finished = RunInOrder(picks.size(), limits, jobs, interrupt);
    slots.clear();  // removes what was encoded but not finished

    if (finished < picks.size()) {
        // Stopped by a signal: the lines printed so far stand for files that
        // are complete; no total, since the run did not complete.
        o << std::flush;
        const int signal = interrupt.load();
        return kExitSignalBase + (signal > 0 ? signal : 2);
    }
    o << kSeparatorLine << "\n"
      << "Total " << run.ProcessedCount << " picture(s) have been processed!\n";
    return run.ProcessedCount == static_cast<int>(picks.size()) ? kExitOk : kExitPictureFailed;
}

}  // namespace dorvane::driver
