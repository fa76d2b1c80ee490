/*
 * Checks that a settings document can be edited without disturbing what was not edited, and that
 * it reads text as the settings reader does. The first group of cases parses bytes, applies a list
 * of edits and compares the whole written text, then parses that text again to find the edited
 * values. The second group feeds the same kind of document in several encodings and expects UTF-8
 * with a byte order mark. There the original and the written bytes also go through ParseSettings,
 * and both must give equal settings.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "editor/config_doc.h"
#include "settings/settings.h"

namespace dorvane::editor {
namespace {

const std::string kBom = "\xEF\xBB\xBF";

struct EditCase {
    const char* name;
    std::string before;
    std::vector<std::pair<std::string, std::string>> edits;
    std::string after;  // without the byte order mark
};

class EditTest : public testing::TestWithParam<EditCase> {};

TEST_P(EditTest, ChangesOnlyWhatIsEdited) {
    const EditCase& c = GetParam();
    ConfigDocument doc = ConfigDocument::FromBytes(c.before);
    // The edits are applied in the order of the list, which is also the order in which keys new to
    // the file appear: WmText before StartNo in the case without a block.
    for (const auto& [key, value] : c.edits) doc.Set(key, value);
    const std::string bytes = doc.ToBytes();
    EXPECT_EQ(bytes, kBom + c.after);
    // The reader takes every edited value from the written text.
    const ConfigDocument again = ConfigDocument::FromBytes(bytes);
    // The value is read back as it was set, blanks included: " a = b" keeps its leading blank and
    // its equals sign.
    for (const auto& [key, value] : c.edits) EXPECT_EQ(again.Get(key), value) << key;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditTest,
    testing::Values(
        EditCase{"InPlaceKeepsKeyAndNeighbours",
                 "; web preset\r\n[setup]\r\nrswidth= 640\r\nMyKey=1\r\n",
                 {{"RsWidth", "320"}},
                 "; web preset\r\n[setup]\r\nrswidth=320\r\nMyKey=1\r\n"},
        EditCase{"LastOfTwoEntries",
                 "[Setup]\nRsWidth=1\nRsWidth=2\n",
                 {{"RsWidth", "3"}},
                 "[Setup]\nRsWidth=1\nRsWidth=3\n"},
        EditCase{"OnlyTheLastSetupBlock",
                 "[Setup]\nRsWidth=1\n[Other]\nB=2\n[SETUP]\nC=3\n\n[Tail]\nD=4\n",
                 {{"RsWidth", "5"}},
                 "[Setup]\nRsWidth=1\n[Other]\nB=2\n[SETUP]\nC=3\nRsWidth=5\n\n[Tail]\nD=4\n"},
        EditCase{"CommentedKeyIsNoEntry",
                 "[Setup]\n;RsWidth=1\n",
                 {{"RsWidth", "5"}},
                 "[Setup]\n;RsWidth=1\nRsWidth=5\n"},
        EditCase{"NoSetupBlock",
                 "; nothing yet",
                 {{"WmText", "x"}, {"StartNo", "7"}},
                 "; nothing yet\n[Setup]\nWmText=x\nStartNo=7\n"},
        EditCase{"EmptyFile", "", {{"RsWidth", "5"}}, "[Setup]\nRsWidth=5\n"},
        EditCase{"NoLineEndAtTheEnd",
                 "[Setup]\r\nA=1",
                 {{"RsWidth", "5"}},
                 "[Setup]\r\nA=1\r\nRsWidth=5\r\n"},
        EditCase{"ValueWithEqualsAndBlanks",
                 "[Setup]\nWmText==old\n",
                 {{"WmText", " a = b"}},
                 "[Setup]\nWmText= a = b\n"}),
    [](const testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

struct EncodingCase {
    const char* name;
    std::string bytes;
    std::string wmText;  // UTF-8
};

class EncodingTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, ReadAsTheReaderDoesAndWrittenAsUtf8) {
    const EncodingCase& c = GetParam();
    const ConfigDocument doc = ConfigDocument::FromBytes(c.bytes);
    EXPECT_EQ(doc.Get("WmText"), c.wmText);
    const std::string out = doc.ToBytes();
    EXPECT_EQ(out, kBom + "[Setup]\r\nWmText=" + c.wmText + "\r\n");
    settings::Settings fromOriginal, fromWritten;
    settings::ParseSettings(c.bytes, "/nowhere/", fromOriginal);
    settings::ParseSettings(out, "/nowhere/", fromWritten);
    // Comparing whole settings, not just WmText, shows that the change of encoding altered no
    // other value for the reader.
    EXPECT_EQ(fromOriginal, fromWritten);
}

std::string Utf16(const std::u16string& text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    // The loop goes over 16-bit units, so a character above U+FFFF passes as its two surrogates.
    // U+0416 becomes the bytes 16 04 in little-endian order and 04 16 in big-endian order.
    for (char16_t c : text) {
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

// The Windows1252 bytes E9, 80 and 93 do not form valid UTF-8 here; they are expected as é, the
// euro sign and a left double quotation mark.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodingTest,
    testing::Values(EncodingCase{"Utf16LittleEndian",
                                 Utf16(u"[Setup]\r\nWmText=\u0416\u4e2d \U0001F600\r\n", false),
                                 "\u0416\u4e2d \U0001F600"},
                    EncodingCase{"Utf16BigEndian",
                                 Utf16(u"[Setup]\r\nWmText=\u00a9 Fotograf\r\n", true),
                                 "\u00a9 Fotograf"},
                    EncodingCase{"Windows1252", "[Setup]\r\nWmText=Caf\xE9 \x80 \x93\r\n",
                                 "Caf\u00e9 \u20ac \u201c"},
                    EncodingCase{"Utf8WithMark",
                                 "\xEF\xBB\xBF[Setup]\r\nWmText=\xC3\xA9t\xC3\xA9\r\n",
                                 "\u00e9t\u00e9"}),
    [](const testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorvane::editor
