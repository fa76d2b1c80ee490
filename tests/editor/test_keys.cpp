#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "editor/keys.h"
#include "settings/settings.h"

namespace dorvane::editor {
namespace {

// The editor's defaults are the reader's: a file without the key gives the
// value the page shows as the default.
TEST(Keys, DefaultsAreThoseOfTheReader) {
    settings::Settings s;
    settings::ParseSettings("[Setup]\n", "/nowhere/", s);
    std::set<std::string> names;
    for (const KeyInfo& k : Keys()) {
        EXPECT_TRUE(names.insert(k.name).second) << k.name;
        if (std::string(k.name) == "WmImage") {
            EXPECT_EQ(EffectiveText(s, k.name), "/nowhere/Data/dontcopy.png");
            continue;
        }
        EXPECT_EQ(EffectiveText(s, k.name), k.defaultText) << k.name;
    }
    EXPECT_EQ(names.size(), 52u);
}

// What the page writes for a key reads back as the same value.
TEST(Keys, EffectiveTextReadsBackAsTheSameValue) {
    settings::Settings s;
    settings::ParseSettings(
        "[Setup]\nRsWidth=$140\nKeepDateTime=7\nFontColor=-1\nWmBgColor=$80000005\n"
        "WmText=\xE2\x9C\x93 ok\n",
        "/nowhere/", s);
    std::string text = "[Setup]\n";
    for (const KeyInfo& k : Keys())
        text += std::string(k.name) + "=" + EffectiveText(s, k.name) + "\n";
    settings::Settings again;
    settings::ParseSettings(text, "/nowhere/", again);
    EXPECT_EQ(again, s);
    EXPECT_EQ(EffectiveText(s, "RsWidth"), "320");
    EXPECT_EQ(EffectiveText(s, "KeepDateTime"), "1");
    EXPECT_EQ(EffectiveText(s, "FontColor"), "$FFFFFFFF");
    EXPECT_EQ(EffectiveText(s, "WmBgColor"), "$80000005");
}

TEST(Keys, ValuesTheReaderRefusesAreInvalid) {
    const KeyInfo& width = *FindKey("RsWidth");
    const KeyInfo& text = *FindKey("WmText");
    std::string why;
    for (const char* bad : {"", "12px", "1.5", "true", "99999999999", "$1FFFFFFFF"})
        EXPECT_FALSE(ValidValue(width, bad, why)) << bad;
    for (const char* good : {"320", " 320", "-5", "$140", "0x140"})
        EXPECT_TRUE(ValidValue(width, good, why)) << good;
    for (const char* bad : {"a\nb", "a\rb", "tab\there", "\xC3("})
        EXPECT_FALSE(ValidValue(text, bad, why));
    EXPECT_TRUE(ValidValue(text, " blanks = kept ", why));
}

// The output formats offered are the codec table's, in the order of their
// values, and each names as its setting a key of the output group.
TEST(Keys, OutputChoicesAreTheTablesWithTheirSettings) {
    const KeyInfo* key = FindKey("OutputFormat");
    ASSERT_TRUE(key);
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "JPEG"}, {1, "BMP"}, {2, "PNG"},  {3, "TIFF"}, {4, "GIF"},     {5, "PCX"},
        {6, "TGA"},  {7, "WMF"}, {8, "WebP"}, {9, "AVIF"}, {10, "JPEG XL"}};
    ASSERT_EQ(key->choices.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(key->choices[i].value, expected[i].first);
        EXPECT_EQ(key->choices[i].label, expected[i].second);
        if (const char* setting = key->choices[i].setting) {
            const KeyInfo* own = FindKey(setting);
            ASSERT_TRUE(own) << setting;
            EXPECT_STREQ(own->group, "output");
        }
    }
    EXPECT_STREQ(key->choices[0].setting, "JPEGQuality");
    EXPECT_EQ(key->choices[7].setting, nullptr);  // WMF has no setting of its own
    EXPECT_STREQ(key->range, "0..10");
}

}  // namespace
}  // namespace dorvane::editor
