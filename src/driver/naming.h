// Output file names: the rename mask with its placeholders and counter, and
// the output extension put onto a name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace dorvane::driver {

// Every occurrence of `search` replaced, scanning left to right; occurrences
// do not overlap and the replacement is not scanned again. Case-sensitive.
// An empty `search` finds nothing.
std::string ReplaceAllText(std::string_view text, std::string_view search,
                           std::string_view replacement);

// The output name built from `mask` for the file `fileName` (its folder part
// dropped) with the counter value, ending in the file's own extension.
// Placeholders: {filename}, {ext}, a run of "#" (the counter), {DATE:...} and
// {TIME:...}; the clock is read once for each date or time placeholder the
// mask holds. An empty mask gives the file name unchanged.
std::string ApplyRenameMask(std::string_view mask, std::string_view fileName, int32_t counter);
std::string ApplyRenameMask(std::string_view mask, std::string_view fileName, int32_t counter,
                            const std::function<platform::DateTime()>& clock);

// `name` with the extension after its last dot replaced by `newExt`, which
// brings its own dot. A name without a dot in its last part gets `newExt`
// appended.
std::string ReplaceExtension(std::string_view name, std::string_view newExt);

}  // namespace dorvane::driver
