// The configuration document fuzz target's cases (fuzz/config_doc_case.h):
// inputs it once failed on (kept by scripts/fuzz-ci in crashers/) and a few
// written here; the document keeps its promises on each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config_doc_case.h"

namespace dorvane::editor {
namespace {

std::vector<uint8_t> Case(uint8_t key, const std::string& value, const std::string& document) {
    std::vector<uint8_t> c = {key, static_cast<uint8_t>(value.size())};
    c.insert(c.end(), value.begin(), value.end());
    c.insert(c.end(), document.begin(), document.end());
    return c;
}

TEST(ConfigDocFuzzCases, EveryCaseKeepsTheDocumentsPromises) {
    std::vector<std::vector<uint8_t>> cases = {
        Case(0, "abc", "[Setup]\nFilter=5\n"),
        Case(1, "12", "; no block at all\r\nRsWidth=3\r\n"),
        Case(3, "", "[Setup]\nRSWIDTH=1\n[Other]\nRsWidth=2\n[setup]\n"),
        Case(2, "x", std::string("\xEF\xBB\xBF[Setup]\rWmText=caf\xC3\xA9\r", 24)),
        Case(7, "9", std::string("\xFF\xFE[\0S\0e\0t\0u\0p\0]\0", 16)),
        Case(4, "zz", "[Setup"),
    };
    if (std::filesystem::is_directory(DORVANE_CONFIG_DOC_CRASHERS))
        for (const auto& entry : std::filesystem::directory_iterator(DORVANE_CONFIG_DOC_CRASHERS)) {
            std::ifstream in(entry.path(), std::ios::binary);
            cases.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        }
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(fuzzing::ConfigDocumentCaseHolds(cases[i].data(), cases[i].size()))
            << "case " << i;
}

}  // namespace
}  // namespace dorvane::editor
