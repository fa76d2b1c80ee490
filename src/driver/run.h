// The batch run: options, settings loads, the search, the ordered loop over
// the listed pictures and the totals.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/photo.h"
#include "picture/picture.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace dorvane::driver {

// Exit status: every picture processed (or nothing to do), some failed, or
// the run ended early on its parameters or folders.
// A console line that could not be written (stdout closed, a full disk) loses
// the report, which outranks the pictures' own outcome.
enum ExitStatus { kExitOk = 0, kExitPictureFailed = 1, kExitEarlyEnd = 2, kExitConsoleLost = 3 };
// A run stopped by a signal ends with 128 + the signal's number (130 for SIGINT).
inline constexpr int kExitSignalBase = 128;

// --shard K/N: the pictures whose place in the listing (from 0) is K-1 modulo N.
struct ShardSpec {
    int index = 1;  // K
    int count = 1;  // N
};

// The largest reduction per side a picture can be decoded at, from its header.
using ReductionChoice = std::function<int(const imaging::PictureHeader& header)>;

// The run's state, passed explicitly: nothing of it is global.
struct Run {
    std::string ProgramFolder;  // ends in the separator
    std::string ProgramName;    // executable name for the usage text
    std::string SourceFolder;   // ends in the separator; empty until -i
    std::string SourceMask;     // empty means "*.*"
    std::string DestFolder;     // ends in the separator; empty until -o
    settings::Settings Settings;
    std::optional<picture::WatermarkImage> Watermark;
    // The run's counters: pictures processed, and the rename mask's number
    // for the next picture that loads (StartNo of the last settings load).
    int ProcessedCount = 0;
    int32_t NextNumber = 0;
    // One colour transform per distinct profile, for the whole run.
    std::unique_ptr<imaging::ColorTransforms> Colors = std::make_unique<imaging::ColorTransforms>();
    int Jobs = 0;                    // -j; 0: one worker per online core
    std::optional<ShardSpec> Shard;  // --shard
    bool Recursive = false;          // -r: the folders below SourceFolder too
    uint64_t MemoryBudget = 0;       // bytes for decoded pictures at once; 0: the default
    // Threads one PNG encode may use: more than one only when the batch has
    // fewer pictures than workers, so cores would otherwise stay idle.
    int PngThreads = 1;
    // Threads one WebP, AVIF or JPEG XL encode may use: as for PNG, and every
    // core when the batch runs on one worker (-j 1). Same bytes either way.
    int EncoderThreads = 1;
    // Set (to the signal's number) by a SIGINT or SIGTERM handler; null: never.
    const std::atomic<int>* Interrupt = nullptr;
    std::ostream& Out;
    // Where -v tells why each failed picture failed, and where a lost console
    // is reported; null: nowhere.
    std::ostream* Err = nullptr;
    bool Verbose = false;  // -v
    // Standard output, or Err, is a terminal: control characters of names
    // print there as '?'.
    bool Terminal = false;
    bool ErrTerminal = false;
    // Decodes a source into the picture in place of the pipeline's own load
    // when set (the editor's preview keeps decoded sources between its runs):
    // at the reduction `reductionFor` gives for the source's header, where
    // the type has a reduced decode.
    std::function<imaging::Status(const std::string& path, const ReductionChoice& reductionFor,
                                  imaging::Picture& picture)>
        SourceLoader;

    explicit Run(std::ostream& out) : Out(out) {}
};

// The step of the road where a picture stopped.
enum class FailedStep {
    None,            // processed
    Missing,         // no file at the source path
    Type,            // the extension names no readable type
    Read,            // the load failed
    Cut,             // CutPicture
    Resize,          // ResizePicture
    TextWatermark,   // AddTextWatermark
    ImageWatermark,  // AddImageWatermark
    Write,           // format settings, encoding, the rename, or a failure no step named
};

// What became of one picture: everything its console line, the -v detail and
// the editor's preview are made from.
struct PictureResult {
    FailedStep failed = FailedStep::None;
    std::string reason;      // for a person: which check refused; empty when processed
    std::string sourcePath;  // as the listing gave it
    std::string outputPath;  // of the written file, when processed
    int32_t width = 0;       // of the written picture, when processed
    int32_t height = 0;
    uint64_t fileSize = 0;  // of the written file, when processed
    bool processed() const { return failed == FailedStep::None; }
};

// The result text of the picture's console line: the output path, a tab and
// "OK!", or the failed step's text. `terminal`: control characters of names
// are shown as '?' (the fixed texts keep theirs).
std::string ResultText(const PictureResult& result, bool terminal = false);
// A name as a terminal shows it: control characters (and bytes that are no
// UTF-8) as '?', as ls does, so that a name cannot move the cursor or rewrite
// the screen.
std::string TerminalSafe(std::string_view name);

// Takes one source file through the whole job.
PictureResult ProcessPicture(Run& run, picture::PictureContext& context,
                             const std::string& sourcePath, const std::string& destFolder);

// What the parallel part of a picture's road leaves for its ordered part.
struct PreparedPicture {
    bool sourceFound = false;  // the source existed: the Filter fix-up follows
    bool loaded = false;       // decoded: the naming counter advances
    bool encoded = false;      // the output waits in `pending`
    PictureResult result;      // the failure when not encoded; the size when encoded
    std::string sourceName;    // without folder
    std::string outputFolder;  // DestFolder + the relative folder
    std::string outputExt;     // with its dot, letter case applied
    std::optional<platform::DateTime> sourceTime;
    imaging::PendingFile pending;
};

// The steps of ProcessPicture that touch nothing of the run's and may run on
// any thread: checks, load, operations, format, encoding into a temporary
// file in the output folder. `s` is the settings as every picture that gets
// this far sees them (the Filter fix-up applied, see FixedFilter).
void PreparePicture(const Run& run, const settings::Settings& s, picture::PictureContext& context,
                    const std::string& sourcePath, const std::string& destFolder,
                    PreparedPicture& out);
// The steps in list order: the Filter fix-up, the naming counter, the output
// name, the rename of the encoded file over its target, the file times.
// `listIndex` is the source's place in the full listing (a sharded run's
// counter).
PictureResult FinishPicture(Run& run, PreparedPicture& prepared, std::size_t listIndex);
// The settings with a Filter of -12..-1 replaced by 0.
settings::Settings FixedFilter(const settings::Settings& s);

// The memory a picture of the run is admitted with: EstimateLoadCost for
// what the settings do to it.
uint64_t PictureCost(const Run& run, const std::string& path);

// Loads a configuration file from the Data folder (printing its lines) and
// prepares what the run needs of it: the watermark image, the counter.
bool LoadSettings(Run& run, const std::string& name);
// The same for the bytes of a configuration file (the editor holds those).
void UseSettings(Run& run, std::string_view bytes);

// The whole program after start-up: arguments without the program's own.
int RunBatch(Run& run, const std::vector<std::string>& args);

// The exit status once the console lines are flushed: `status`, unless a
// line could not be written, which is then said once on `err` (when there is
// one) and ends with kExitConsoleLost (a signal's status stays).
int ConsoleStatus(std::ostream& out, std::ostream* err, const std::string& programName, int status);

// Splits a -i value into its folder (ending in the separator) and mask.
void SplitSourceValue(const std::string& value, const std::string& currentFolder,
                      std::string& folder, std::string& mask);

}  // namespace dorvane::driver
