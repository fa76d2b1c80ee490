/*
 * Checks the renaming helpers against tables of inputs and exact expected names: mask expansion
 * with its counter, date and time placeholders, plain text replacement and extension replacement.
 * ApplyRenameMask takes its clock as a callable, so the tests pass fixed or counting clocks and
 * the results do not depend on when they run. The table loops use EXPECT_EQ, so one failing row
 * does not hide the others.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "driver/naming.h"

namespace dorvane::driver {
namespace {

// Day, month and two-digit year all differ, so swapped parts show up; the minute and second have
// one digit and so test zero padding.
const platform::DateTime kChristmas{2011, 12, 25, 14, 5, 9};

std::string Rename(const char* mask, const char* file, int32_t counter) {
    return ApplyRenameMask(mask, file, counter, [] { return kChristmas; });
}

struct RenameCase {
    const char* mask;
    const char* file;
    int32_t counter;
    const char* expected;
};

TEST(ApplyRenameMask, Table) {
    // The width counts digits only, as a minimum: "##" keeps all of 12345, and -5 under "###"
    // becomes -005 with the sign extra.
    const RenameCase cases[] = {
        {"newname_####", "IMG_0001.jpg", 1, "newname_0001.jpg"},
        {"##", "a.jpg", 12345, "12345.jpg"},
        {"{filename}_{ext}", "photo.jpeg", 1, "photo_jpeg.jpeg"},
        {"{ext}", "photo.JPG", 1, "JPG.JPG"},
        {"fixed", "a.jpg", 1, "fixed.jpg"},
        {"", "photo.JPG", 1, "photo.JPG"},
        {"", "/pics/2011/photo.JPG", 1, "photo.JPG"},
        {"{filename}_#", "/pics/2011/x.png", 2, "x_2.png"},
        // The base ends at the first occurrence of the extension.
        {"{filename}", "a.jpg.jpg", 1, "a.jpg"},
        // A name without a dot is all base and has no extension.
        {"{filename}_#", "README", 1, "README_1"},
        // Placeholders are case-sensitive.
        {"x_{date:yymmdd}", "a.jpg", 1, "x_{date:yymmdd}.jpg"},
        {"x_{Filename}", "a.jpg", 1, "x_{Filename}.jpg"},
        // The first run of "#" sets the width; longer runs take the number
        // more than once, shorter ones stay.
        {"x_#_##", "a.jpg", 3, "x_3_33.jpg"},
        {"##_####", "a.jpg", 3, "03_0303.jpg"},
        {"##_#", "a.jpg", 3, "03_#.jpg"},
        {"###", "a.jpg", -5, "-005.jpg"},
        {"#", "a.jpg", INT32_MIN, "-2147483648.jpg"},
        {"############", "a.jpg", INT32_MIN, "-002147483648.jpg"},
        {"#", "a.jpg", INT32_MAX, "2147483647.jpg"},
        {"#", "a.jpg", 0, "0.jpg"},
        // What the base name brings in is replaced by the later steps.
        {"{filename}", "a#b.jpg", 7, "a7b.jpg"},
        {"{filename}##", "#.jpg", 4, "004.jpg"},
        {"{filename}", "{ext}.jpg", 1, "jpg.jpg"},
        {"{filename}", "{DATE:YYMMDD}.jpg", 1, "111225.jpg"},
        // Dates and times in their fixed patterns.
        {"{DATE:YY_MM_DD}", "a.jpg", 1, "25_12_11.jpg"},
        {"{DATE:YYYY_MM_DD}", "a.jpg", 1, "2011_12_25_.jpg"},
        {"{DATE:YYMMDD}", "a.jpg", 1, "111225.jpg"},
        {"{DATE:YYYYMMDD}", "a.jpg", 1, "20111225.jpg"},
        {"{TIME:hh_mm}", "a.jpg", 1, "14_05.jpg"},
        {"{TIME:hh_mm_ss}", "a.jpg", 1, "14_05_09.jpg"},
        {"{TIME:hhmm}", "a.jpg", 1, "1405.jpg"},
        {"{TIME:hhmmss}", "a.jpg", 1, "140509.jpg"},
        {"{TIME:hhmm}-{TIME:hhmm}", "a.jpg", 1, "1405-1405.jpg"},
        {"{filename}_{DATE:YYYYMMDD}_###", "IMG.JPG", 42, "IMG_20111225_042.JPG"},
    };
    for (const RenameCase& c : cases)
        EXPECT_EQ(Rename(c.mask, c.file, c.counter), c.expected) << c.mask << " / " << c.file;
}

TEST(ApplyRenameMask, SmallDatesArePaddedToTwoDigits) {
    const auto early = [] { return platform::DateTime{2005, 3, 4, 7, 8, 6}; };
    // Day 4, month 3 and year 2005 must come out as 04_03_05, so the day leads in this pattern.
    EXPECT_EQ(ApplyRenameMask("{DATE:YY_MM_DD}", "a.jpg", 1, early), "04_03_05.jpg");
    EXPECT_EQ(ApplyRenameMask("{TIME:hh_mm_ss}", "a.jpg", 1, early), "07_08_06.jpg");
}

TEST(ApplyRenameMask, ReadsTheClockOncePerPlaceholderPresent) {
    int calls = 0;
    const auto ticking = [&calls] {
        platform::DateTime t = kChristmas;
        // The first reading has second 9 and the next 10, so the output shows which placeholder
        // was filled first.
        t.second += calls++;
        return t;
    };
    // Replaced in table order, whatever their order in the mask.
    EXPECT_EQ(ApplyRenameMask("{TIME:hhmmss}_{TIME:hhmmss}_{TIME:hh_mm_ss}", "a.jpg", 1, ticking),
              "140510_140510_14_05_09.jpg");
    // Three placeholders but two distinct kinds: both {TIME:hhmmss} share one reading, 14:05:10,
    // after {TIME:hh_mm_ss} took 14:05:09.
    EXPECT_EQ(calls, 2);
    calls = 0;
    EXPECT_EQ(ApplyRenameMask("plain_#", "a.jpg", 1, ticking), "plain_1.jpg");
    // Without a date or time placeholder the clock must not be read at all.
    EXPECT_EQ(calls, 0);
}

TEST(ReplaceAllText, Table) {
    struct Case {
        const char *text, *search, *replacement, *expected;
    };
    // Matches do not overlap and inserted text is not searched again: "aaa" gives b plus the
    // leftover a, and replacing "ab" by "abab" must end. An empty search leaves the text alone.
    const Case cases[] = {
        {"aaa", "aa", "b", "ba"},
        {"abc", "", "x", "abc"},
        {"abab", "ab", "abab", "abababab"},
        {"Abc", "a", "x", "Abc"},
        {"xx", "x", "", ""},
        {"", "x", "y", ""},
        {"a.b.c", ".", "..", "a..b..c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplaceAllText(c.text, c.search, c.replacement), c.expected) << c.text;
}

TEST(ReplaceExtension, Table) {
    struct Case {
        const char *name, *ext, *expected;
    };
    // Only the part from the last dot of the file name is replaced; a dot in a folder name does
    // not count, so "sub.d/name" gains an extension instead. The new extension's case is kept.
    const Case cases[] = {
        {"photo.final.JPG", ".png", "photo.final.png"},
        {"photo.jpg", ".JPG", "photo.JPG"},
        {"photo.", ".png", "photo.png"},
        {"README", ".png", "README.png"},
        {"sub.d/name", ".png", "sub.d/name.png"},
        {"sub.d/name.jpg", ".PNG", "sub.d/name.PNG"},
    };
    for (const Case& c : cases) EXPECT_EQ(ReplaceExtension(c.name, c.ext), c.expected) << c.name;
}

}  // namespace
}  // namespace dorvane::driver
