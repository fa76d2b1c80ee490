/*
 * Collects the versions of the three font libraries as name and version pairs in a fixed order;
 * HarfBuzz and fontconfig answer without setup, while FreeType has to be initialised just to be
 * asked.
 */
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "effects/fontlayer.h"

namespace dorvane::effects {

namespace {

struct FreeTypeDone {
    void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};

std::string FreeTypeVersion() {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) return "unknown";
    // Takes over the handle only once initialisation has succeeded, so FT_Done_FreeType runs on
    // return, after the numbers were read.
    const std::unique_ptr<FT_LibraryRec_, FreeTypeDone> owner(lib);
    FT_Int major = 0, minor = 0, patch = 0;
    FT_Library_Version(lib, &major, &minor, &patch);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string FontconfigVersion() {
    const int v = FcGetVersion();  // 21401 for 2.14.1
    return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." +
           std::to_string(v % 100);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> FontLibraryVersions() {
    return {
        {"FreeType", FreeTypeVersion()},
        {"HarfBuzz", hb_version_string()},
        {"fontconfig", FontconfigVersion()},
    };
}

}  // namespace dorvane::effects
