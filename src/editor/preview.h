// The live preview: one picture through the batch's own ProcessPicture, into
// a private folder, with the decoded source kept between runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/run.h"
#include "imaging/imaging.h"

namespace dorvane::effects {
class FontCache;
}

namespace dorvane::editor {

struct PreviewResult {
    enum class Outcome { Done, Failed, Superseded } outcome = Outcome::Failed;
    std::string resultText;  // the picture's result text (the console line's end)
    std::string reason;      // why it failed, for a person; empty when it did not
    std::string messages;    // what the settings load printed (watermark image)
    std::string warning;     // what a real run with these settings would do amiss
    std::string outputName;  // file name the batch would write
    int width = 0, height = 0;
    uint64_t fileSize = 0;  // of the file the batch would write
    std::string mime;       // image/jpeg or image/png
    std::string image;      // bytes the browser shows: the output itself, or a PNG of it
};

// The most pixels a preview decodes or makes: a source that declares more is
// decoded reduced where its reader can (JPEG, JPEG 2000, camera raw) and
// refused where it cannot; an output that would be larger is refused.
inline constexpr uint64_t kPreviewPixels = 64ull * 1000 * 1000;

// Whether an output name (as the rename mask builds it, folders and all)
// climbs out of the folder it is written into.
bool OutputNameLeaves(const std::string& name);

// Where the preview takes a watermark picture from: the preset folders and
// the uploads in the private folder.
std::vector<std::string> WatermarkFolders(const std::string& programFolder,
                                          const std::string& workFolder);

class Previewer {
  public:
    // `workFolder` is private to this process (removed by its owner).
    Previewer(std::string programFolder, std::string workFolder);
    ~Previewer();

    // Runs the settings (the bytes of a configuration file) on the source.
    // A run that a later call started after it gives up, between its steps
    // and inside the long ones (decoding, resampling, encoding), and reports
    // Superseded.
    PreviewResult Run(const std::string& settingsBytes, const std::string& sourcePath);
    // How many runs have been started, and whether one is under way.
    uint64_t Started() const { return generation_.load(); }
    bool Running() {
        std::unique_lock lock(runMutex_, std::try_to_lock);
        return !lock.owns_lock();
    }

  private:
    bool LoadSource(const std::string& path, const driver::ReductionChoice& reductionFor,
                    imaging::Picture& picture, uint64_t generation);

    std::string programFolder_;
    std::string workFolder_;
    std::atomic<uint64_t> generation_{0};
    std::mutex runMutex_;                        // one run at a time; the CPU goes to the newest
    std::unique_ptr<effects::FontCache> fonts_;  // used under runMutex_ only
    std::string budgetRefusal_;                  // under runMutex_: why the run was not made
    std::string budgetNote_;                     // under runMutex_: how it was made smaller

    // The last decoded source, by path, size and modification time, with the
    // header its reduction was chosen from (a decode at a reduced size serves
    // only settings that choose the same).
    struct Chosen {
        std::optional<imaging::PictureHeader> header;  // none: decoded in full
        int reduction = 1;
        bool raised = false;  // the reduction is the budget's, more than the batch's
    };
    std::mutex cacheMutex_;
    std::string cacheKey_;
    imaging::Picture cached_;
    Chosen cachedChoice_;
};

}  // namespace dorvane::editor
