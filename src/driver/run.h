// The batch run: options, settings loads, the search, the ordered loop over
// the listed pictures and the totals.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "imaging/photo.h"
#include "picture/picture.h"
#include "settings/settings.h"

namespace dorvane::driver {

// Exit status: every picture processed (or nothing to do), some failed, or
// the run ended early on its parameters or folders.
enum ExitStatus { kExitOk = 0, kExitPictureFailed = 1, kExitEarlyEnd = 2 };

// The run's state, passed explicitly: nothing of it is global.
struct Run {
    std::string ProgramFolder;  // ends in the separator
    std::string ProgramName;    // executable name for the usage text
    std::string SourceFolder;   // ends in the separator; empty until -i
    std::string SourceMask;     // empty means "*.*"
    std::string DestFolder;     // ends in the separator; empty until -o
    settings::Settings Settings;
    std::optional<picture::WatermarkImage> Watermark;
    int ProcessedCount = 0;
    // One colour transform per distinct profile, for the whole run.
    std::unique_ptr<imaging::ColorTransforms> Colors = std::make_unique<imaging::ColorTransforms>();
    std::ostream& Out;
    // Decodes a source into the picture in place of imaging::Load when set
    // (the editor's preview keeps decoded sources between its runs).
    std::function<bool(const std::string& path, imaging::Picture& picture)> SourceLoader;

    explicit Run(std::ostream& out) : Out(out) {}
};

// Takes one source file through the whole job. Returns whether the picture
// was processed and leaves the text for its console line in `resultText`.
bool ProcessPicture(Run& run, picture::PictureContext& context, const std::string& sourcePath,
                    const std::string& destFolder, std::string& resultText);

// The whole program after start-up: arguments without the program's own.
int RunBatch(Run& run, const std::vector<std::string>& args);

// Splits a -i value into its folder (ending in the separator) and mask.
void SplitSourceValue(const std::string& value, const std::string& currentFolder,
                      std::string& folder, std::string& mask);

}  // namespace dorvane::driver
