// What OutputFormat means: the extension an output gets, the picture type it
// is compared with, and the format settings applied before saving.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/imaging.h"
#include "settings/settings.h"

namespace dorvane::driver {

// From the codec table's output choices (".jpg" for 0, ".bmp" for 1, ...);
// any value no row answers to counts as JPEG.
std::string OutputExtension(int32_t outputFormat);
imaging::FileType OutputFileType(int32_t outputFormat);

// The colour depth of BMP, GIF, PCX and TGA output. True when done.
bool ApplyColorDepth(imaging::Picture& picture, const settings::Settings& s);
// The colour depth, then the TIFF compression, PNG level or JPEG quality of
// the output type. True when done.
bool ApplyOutputFormat(imaging::Picture& picture, const settings::Settings& s);

}  // namespace dorvane::driver
