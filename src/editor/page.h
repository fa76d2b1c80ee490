// The page's files, embedded in the executable at build time.
#pragma once

#include <string_view>

namespace dorvane::editor {

// The file's bytes ("index.html", "app.js", "style.css"); empty when the
// page has no file of that name.
std::string_view PageFile(std::string_view name);

}  // namespace dorvane::editor
