/*
 * Streams the program's version, then the name and version pairs reported by the imaging side,
 * then those of the font side.
 */
#include "driver/version.h"

#include "effects/fontlayer.h"
#include "imaging/imaging.h"

namespace dorvane::driver {

void PrintVersion(std::ostream& out) {
    out << "DorvaneCmd " << DORVANE_VERSION << '\n';
    for (const auto& [name, version] : imaging::LibraryVersions())
        out << name << ' ' << version << '\n';
    for (const auto& [name, version] : effects::FontLibraryVersions())
        out << name << ' ' << version << '\n';
}

}  // namespace dorvane::driver
