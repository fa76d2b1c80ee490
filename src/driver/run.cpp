#include "driver/run.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "driver/scheduler.h"
#include "effects/fontlayer.h"
#include "imaging/memory_share.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/system.h"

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

// Committed files holding the files they replaced, whose space is freed when
// they go. Freeing may wait for the disk (a mount that discards freed blocks
// waits for each file), so it runs on threads of its own: neither the thread
// that names the outputs in order nor the workers wait for it, and a few
// files are freed at once.
class Releaser {
  public:
    explicit Releaser(int threads) {
        for (int i = 0; i < threads; ++i) {
            try {
                threads_.emplace_back([this] { Loop(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    ~Releaser() {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            quit_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;

    void Add(imaging::PendingFile file) {
        // Without a thread of its own the file goes here and now.
        if (threads_.empty()) return;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            files_.push_back(std::move(file));
        }
        cv_.notify_one();
    }

  private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return quit_ || !files_.empty(); });
            if (files_.empty()) return;
            imaging::PendingFile going = std::move(files_.front());
            files_.pop_front();
            lock.unlock();
            going = imaging::PendingFile{};
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<imaging::PendingFile> files_;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

namespace {

constexpr char kSeparatorLine[] = "----------------------------------------";

// Threads that free the files the outputs replaced.
constexpr int kReleaseThreads = 4;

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

int OnlineCores() { return std::min(platform::OnlineCores(), kMaxJobs); }

// A quarter of the physical memory, at most 4 GiB.
uint64_t DefaultMemoryBudget() {
    constexpr uint64_t kCap = 4ull << 30;
    const uint64_t memory = platform::PhysicalMemoryBytes();
    if (memory == 0) return kCap / 4;
    return std::min(kCap, memory / 4);
}

// A run on one thread frees and asks again for much the same blocks with
// every picture: the allocator keeps them (up to a bound) rather than handing
// them back to the system and faulting their pages in again. With several
// workers each keeps its own arena, so there it would only add memory.
void KeepFreedMemoryForOneThread() { platform::KeepFreedMemory(); }

// With several workers each keeps an arena of its own, and a large block
// freed in one stays there for that worker alone: once the allocator has
// raised its threshold to the size of a freed picture, every worker may keep
// a picture's worth of memory the budget no longer counts.
void ReturnLargeBlocksAtOnce() { platform::ReturnLargeBlocksAtOnce(); }

// The listed pictures one run works on, by their place in the listing.
std::vector<std::size_t> Selection(std::size_t listed, const std::optional<ShardSpec>& shard) {
    std::vector<std::size_t> picks;
    for (std::size_t i = 0; i < listed; ++i)
        if (!shard || i % static_cast<std::size_t>(shard->count) ==
                          static_cast<std::size_t>(shard->index - 1))
            picks.push_back(i);
    return picks;
}

// The console line of one picture, the one place it is made: the source
// path, two tabs, " -> " and the result text.
std::string ConsoleLine(const PictureResult& result, bool terminal) {
    return (terminal ? TerminalSafe(result.sourcePath) : result.sourcePath) + "\t\t -> " +
           ResultText(result, terminal) + "\n";
}

// A -v line: what failed and why (a reason may quote bytes of the file, so it
// is shown as safely as the name).
std::string ReasonLine(const std::string& name, const std::string& reason, bool terminal) {
    return (terminal ? TerminalSafe(name) + ": " + TerminalSafe(reason) : name + ": " + reason) +
           "\n";
}

// The -v line of a failed picture: its name without the folder.
std::string FailureLine(const PictureResult& result, bool terminal) {
    const auto cut = result.sourcePath.rfind(platform::kPathSeparator);
    const std::string name =
        cut == std::string::npos ? result.sourcePath : result.sourcePath.substr(cut + 1);
    return ReasonLine(name, result.reason.empty() ? ResultText(result) : result.reason, terminal);
}

// What the run takes of every settings load, from a file or from bytes.
void SettingsTaken(Run& run) {
    run.NextNumber = run.Settings.StartNo;
    std::string reason;
    picture::PrepareImageWatermark(run.Settings, run.Watermark, run.Out, &reason);
    if (run.Verbose && run.Err && !reason.empty())
        *run.Err << ReasonLine(run.Settings.WmImage, reason, run.ErrTerminal) << std::flush;
}

int RunLines(Run& run, const std::vector<std::string>& args);

}  // namespace

bool LoadSettings(Run& run, const std::string& name) {
    if (!settings::LoadSettings(run.ProgramFolder, name, run.Settings, run.Out)) return false;
    SettingsTaken(run);
    return true;
}

void UseSettings(Run& run, std::string_view bytes) {
    settings::ParseSettings(bytes, run.ProgramFolder, run.Settings);
    run.Settings.SettingsLoaded = true;
    SettingsTaken(run);
}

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
    return ConsoleStatus(run.Out, run.Err, run.ProgramName, RunLines(run, args));
}

int ConsoleStatus(std::ostream& out, std::ostream* err, const std::string& programName,
                  int status) {
    // A console line that did not reach its file leaves the caller without
    // the report; said once, whatever else went wrong.
    if (out.flush()) return status;
    if (err) *err << programName << ": the console output could not be written\n" << std::flush;
    return status >= kExitSignalBase ? status : kExitConsoleLost;
}

namespace {

int RunLines(Run& run, const std::vector<std::string>& args) {
    std::ostream& o = run.Out;
    // -v anywhere covers the settings loads before it too.
    run.Verbose = run.Verbose || std::any_of(args.begin(), args.end(), [](const std::string& a) {
                      return platform::LowerAscii(a) == "-v";
                  });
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
            LoadSettings(run, value);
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

    if (!run.Settings.SettingsLoaded) LoadSettings(run, "demo.set");
    if (run.SourceFolder.empty() || run.DestFolder.empty() || !run.Settings.SettingsLoaded) {
        o << "Incorrect command-line parameters!\n";
        PrintUsage(run);
        return kExitEarlyEnd;
    }

    o << "Searching and checking source file(s). Please wait...\n";
    // What a killed run left behind; a concurrent run's files are locked.
    platform::RemoveStaleTemporaryFiles(run.DestFolder);
    const std::string_view mask =
        run.SourceMask.empty() ? std::string_view("*.*") : std::string_view(run.SourceMask);
    std::vector<std::string> names;  // relative to SourceFolder
    if (run.Recursive) {
        platform::TreeListing tree = platform::ListTree(run.SourceFolder, mask, run.DestFolder);
        for (const std::string& folder : tree.unreadable) {
            const std::string path = run.SourceFolder + folder;
            o << "Source folder: " << (run.Terminal ? TerminalSafe(path) : path)
              << " cannot be read!\n";
        }
        names = std::move(tree.files);
        // The mirrored folders may hold what a killed run left behind too.
        std::set<std::string> folders;
        for (const std::string& name : names)
            if (const auto cut = name.rfind(platform::kPathSeparator); cut != std::string::npos)
                folders.insert(name.substr(0, cut + 1));
        for (const std::string& folder : folders)
            platform::RemoveStaleTemporaryFiles(run.DestFolder + folder);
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
    // not its memory: more of those may wait behind a slow one. The window
    // is also how far ahead the end of the list is seen, whose largest
    // pictures start first: a few seconds of work on every worker, so that
    // a large one found there still starts early enough.
    limits.maxWaiting = std::max<std::size_t>(4 * limits.maxInFlight,
                                              std::min<std::size_t>(8 * limits.maxInFlight, 256));
    limits.budget = run.MemoryBudget > 0 ? run.MemoryBudget : DefaultMemoryBudget();
    if (limits.threads == 1)
        KeepFreedMemoryForOneThread();
    else
        ReturnLargeBlocksAtOnce();
    if (picks.size() < static_cast<std::size_t>(limits.threads))
        run.PngThreads = std::max(1, limits.threads / static_cast<int>(picks.size()));
    run.EncoderThreads = limits.threads == 1 ? OnlineCores() : run.PngThreads;

    // Every picture that reaches its operations has passed the existence
    // check, after which the serial run has fixed the Filter up: the workers
    // see it fixed from the start, the run's own record when the first
    // picture is finished.
    const settings::Settings workerSettings = FixedFilter(run.Settings);
    std::vector<PreparedPicture> slots(Window(limits));
    auto pathOf = [&](std::size_t item) { return run.SourceFolder + names[picks[item]]; };

    // Loaded faces serve every picture of the run, one worker at a time.
    FontCachePool fonts(run.Settings.WatermarkChecked && run.Settings.WmType == 0);
    Releaser releaser(kReleaseThreads);
    SchedulerJobs jobs;
    jobs.cost = [&](std::size_t item) { return PictureCost(run, pathOf(item)); };
    // The bytes to decode weigh more than the pixels: a picture shrunk while
    // it is decoded costs its entropy decoding, which the file's size measures.
    jobs.weight = [&](std::size_t item) { return platform::FileSize(pathOf(item)); };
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
    // The outputs reach the disk a group at a time, before their renames: a
    // sync waits for the disk once for every picture encoded meanwhile.
    jobs.settle = [&](std::size_t first, std::size_t end) {
        std::vector<imaging::PendingFile*> files;
        for (std::size_t item = first; item < end; ++item)
            if (PreparedPicture& prepared = slots[item % slots.size()]; prepared.encoded)
                files.push_back(&prepared.pending);
        imaging::SyncTogether(files);
    };
    // Where the renames went, for the sync that makes them last too.
    std::vector<std::string> outputFolders{run.DestFolder};
    jobs.finish = [&](std::size_t item) {
        PreparedPicture& prepared = slots[item % slots.size()];
        const PictureResult result = FinishPicture(run, prepared, picks[item]);
        if (result.processed() && prepared.outputFolder != outputFolders.back())
            outputFolders.push_back(prepared.outputFolder);
        if (result.processed()) ++run.ProcessedCount;
        if (result.processed()) releaser.Add(std::move(prepared.pending));
        prepared = PreparedPicture{};
        o << ConsoleLine(result, run.Terminal) << std::flush;
        if (!result.processed() && run.Verbose && run.Err)
            *run.Err << FailureLine(result, run.ErrTerminal) << std::flush;
    };
    const std::size_t finished = RunInOrder(picks.size(), limits, jobs, interrupt);
    slots.clear();  // removes what was encoded but not finished
    // Every output's bytes were on the disk before its rename; the renames
    // of the last seconds are made to last before the run reports its end.
    platform::SyncFileSystemsOf(outputFolders);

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

}  // namespace

}  // namespace dorvane::driver
