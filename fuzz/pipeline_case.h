// One input of the pipeline fuzz target, shared with the test that replays
// its findings. Layout, as libvips' thumbnail fuzzer and libspng take their
// options from the input: one byte choosing the source's file name
// extension, two bytes (little end first) giving the length of a settings
// text, that text, and the picture's bytes. The text is read after a base
// that resizes, watermarks and reduces colours, so its keys change those.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>

#include "driver/run.h"
#include "effects/fontlayer.h"
#include "imaging/imaging.h"
#include "picture/picture.h"
#include "settings/settings.h"

namespace dorvane::fuzzing {

inline constexpr const char* kPipelineBaseSettings =
    "[Setup]\nFilter=5\nResizeChecked=1\nRsMode=1\nRsType=3\nRsWidth=64\nRsHeight=48\n"
    "WatermarkChecked=1\nWmType=0\nWmText=fuzz {$FL}\nFontName=DejaVu Sans\nFontSize=12\n"
    "OutputFormat=4\nGIFColor=4\nOverwriteOutput=1\nRenameChecked=0\n";

// Runs the case in `folder` (ending in a separator, with in/ and out/
// below it, both existing) and says whether the picture was processed.
// The most pixels a case's picture may declare.
inline constexpr uint64_t kPipelinePixels = 4'000'000;

// Leaves both folders empty again.
inline bool RunPipelineCase(const uint8_t* data, std::size_t size, const std::string& folder,
                            effects::FontCache& fonts) {
    static constexpr const char* kExtensions[] = {".jpg", ".png", ".bmp", ".gif", ".tif", ".pcx",
                                                  ".tga", ".pnm", ".psd", ".ico", ".jp2", ".wbmp",
                                                  ".dcx", ".cur", ".cr2", ".pgm"};
    if (size < 3) return false;
    const char* ext = kExtensions[data[0] % std::size(kExtensions)];
    const std::size_t textSize = std::min<std::size_t>(data[1] | data[2] << 8, size - 3);
    const std::string text = std::string(kPipelineBaseSettings) + "\n" +
                             std::string(reinterpret_cast<const char*>(data) + 3, textSize);
    const uint8_t* picture = data + 3 + textSize;
    const std::size_t pictureSize = size - 3 - textSize;

    const std::string source = folder + "in/fuzz" + ext;
    if (std::FILE* f = std::fopen(source.c_str(), "wb")) {
        std::fwrite(picture, 1, pictureSize, f);
        std::fclose(f);
    } else {
        return false;
    }
    // A large picture goes the same road as a small one, only slower (a
    // 150-byte RLE bitmap can declare 370 megapixels): its time is better
    // spent on more cases.
    if (const auto header = imaging::Probe(source);
        header && uint64_t{header->width} * header->height > kPipelinePixels) {
        std::error_code ec;
        std::filesystem::remove(source, ec);
        return false;
    }
    std::ostringstream console;
    driver::Run run(console);
    run.ProgramFolder = folder;
    run.SourceFolder = folder + "in/";
    run.DestFolder = folder + "out/";
    settings::ParseSettings(text, folder, run.Settings);
    settings::Settings& s = run.Settings;
    // Small targets keep a run fast; the road is the same at any size.
    s.RsWidth = std::clamp(s.RsWidth, -300, 300);
    s.RsHeight = std::clamp(s.RsHeight, -300, 300);
    s.FontSize = std::clamp(s.FontSize, -100, 100);
    // Only the files of the case are read or written.
    s.WmImage.clear();
    s.RenameChecked = false;
    s.OverwriteOutput = true;
    s.SettingsLoaded = true;
    picture::PictureContext context;
    context.fontCache = &fonts;
    const bool processed = driver::ProcessPicture(run, context, source, run.DestFolder).processed();
    std::error_code ec;
    std::filesystem::remove(source, ec);
    for (const auto& entry : std::filesystem::directory_iterator(run.DestFolder, ec))
        std::filesystem::remove_all(entry.path(), ec);
    return processed;
}

}  // namespace dorvane::fuzzing
