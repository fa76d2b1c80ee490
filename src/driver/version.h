// What --version prints: the program's version and the libraries it runs with.
#pragma once

#include <ostream>

namespace dorvane::driver {

// "DorvaneCmd <version>", then one "<library> <version>" line per library.
void PrintVersion(std::ostream& out);

}  // namespace dorvane::driver
