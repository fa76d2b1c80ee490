# Writes a C++ file holding the bytes of the page's files:
#   cmake -DOUTPUT=page_data.cpp -DFILES="a;b" -P embed_page.cmake
set(body "")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char kFile${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(kFile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from src/editor/page by embed_page.cmake: do not edit.
#include \"editor/page.h\"

#include <utility>

namespace dorvane::editor {
namespace {
${body}
const std::pair<std::string_view, std::string_view> kFiles[] = {
${table}};
}  // namespace

std::string_view PageFile(std::string_view name) {
    for (const auto& [fileName, bytes] : kFiles) {
        if (fileName == name) return bytes;
    }
    return {};
}

}  // namespace dorvane::editor
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
