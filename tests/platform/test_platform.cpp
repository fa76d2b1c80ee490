/*
 * Checks the platform layer against the real file system, environment and clock of the machine it
 * runs on: mask matching, folder listings, paths, file dates, locale formats and the search for
 * data files. Tests that need files build them in a TempFolder, whose path ends in a slash so that
 * names can be appended directly. Settings such as the time zone, the locale and the XDG folders
 * are changed through scope guards, which must be in place before the call under test and put the
 * old value back when the test ends. Expected values are written out in tables or as literals.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace dorvane::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with everything in it afterwards.
class TempFolder {
  public:
    TempFolder() {
        // mkdtemp replaces the X's inside the buffer it is given, so the pattern has to be a
        // writable string and not a literal. If it fails, path_ stays empty, and that is how tests
        // and the destructor recognise the failure.
        std::string pattern = (fs::temp_directory_path() / "dorvane-platform-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern + "/";
    }
    ~TempFolder() {
        std::error_code ec;
        // An empty path means no folder was made, so there is nothing to remove. The overload
        // taking an error code is used because an exception leaving a destructor would end the
        // whole test program.
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string Touch(const std::string& name) const {
        // The stream is a temporary that closes at the end of the statement, so the one byte is
        // written before the path is returned. The parent folder must already exist, since opening
        // a stream creates none.
        std::ofstream(path_ + name) << "x";
        return path_ + name;
    }

  private:
    // Ends in a slash, or is empty if the folder could not be made.
    std::string path_;
};

// Sets an environment variable for one scope; the time zone and locale
// tests must not leak into the others.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid afterwards. tzset then makes the C library read TZ again, so a new zone
        // takes effect at once.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
        ::tzset();
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
        ::tzset();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the guard; the callers pass literals.
    const char* name_;
    // Empty when the variable was not set at all, which differs from being set to an empty string:
    // the destructor removes it in the first case and restores it in the second.
    std::optional<std::string> old_;
};

struct MaskCase {
    const char* name;
    const char* mask;
    bool matches;
};

// A mask has to cover the whole name, and an ordinary character matches itself in either ASCII
// case. "*.*" has no special meaning and needs a real dot, so "README" fails it while ".hidden"
// passes with an empty first star. A semicolon is an ordinary character too and does not separate
// masks: "*;*" matches "x.jpg;y" because that name contains one.
TEST(MatchMask, Table) {
    const MaskCase cases[] = {
        {"README", "*.*", false},
        {"README.md", "*.*", true},
        {".hidden", "*.*", true},
        {"README", "*", true},
        {"", "*", true},
        {"", "?", false},
        {"a", "?", true},
        {"ab", "?", false},
        {"ab", "??", true},
        {"photo01.jpg", "photo??.jpg", true},
        {"photo1.jpg", "photo??.jpg", false},
        {"photo123.jpg", "photo??.jpg", false},
        {"PHOTO.JPG", "*.jpg", true},
        {"photo.jpg", "PHOTO.*", true},
        {"ac", "a*c", true},
        {"abbbc", "a*c", true},
        {"abcd", "a*c", false},
        {"a.b.c", "*.c", true},
        {"abab", "*ab", true},
        {"a;b", "a;b", true},
        {"a.jpg", "*.jpg;*.png", false},
        {"x.jpg;y", "*;*", true},
        // "?" takes a whole UTF-8 character, not a byte.
        {"\xC3\xA9.jpg", "?.jpg", true},
        {"\xE6\x97\xA5\xE6\x9C\xAC.png", "??.png", true},
        {"\xE6\x97\xA5\xE6\x9C\xAC.png", "?.png", false},
        {"\xF0\x9F\x98\x80", "?", true},
        {"\xC3\xA9", "??", false},
        // A byte that starts no valid sequence is a character of its own.
        {"\xFF\xFE", "??", true},
        // Letter case is folded for ASCII only.
        {"\xC3\x89.jpg", "\xC3\xA9.jpg", false},
        {"\xC3\xA9.JPG", "\xC3\xA9.jpg", true},
        {"aaaab", "*a*a*a*a*b", true},
        {"aaab", "*a*a*a*a*b", false},
    };
    for (const MaskCase& c : cases)
        EXPECT_EQ(MatchMask(c.name, c.mask), c.matches) << c.name << " vs " << c.mask;
}

TEST(MatchMask, ManyStarsOnALongNameFinish) {
    // Backtracking into every star would take 2^n steps here.
    const std::string name(4000, 'a');
    // The name holds no "b", so the match fails only after the stars have been tried; a matcher
    // that retries every split would not finish in reasonable time. With one "b" appended the same
    // mask succeeds.
    EXPECT_FALSE(MatchMask(name, "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
    EXPECT_TRUE(MatchMask(name + "b", "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
}

TEST(ListFiles, OnlyFilesOfTheFolderSortedByUpperCasedName) {
    TempFolder t;
    ASSERT_FALSE(t.path().empty());
    for (const char* name : {"b.jpg", "A.jpg", "_x.jpg", "a.JPG", "noext", "c.png"}) t.Touch(name);
    // Must come before the next line, as Touch cannot create the folder that inner.jpg goes into.
    // The folder's own name fits "*.jpg", so a listing that took folders for files would show it.
    ASSERT_TRUE(CreateFolder(t.path() + "sub.jpg"));
    t.Touch("sub.jpg/inner.jpg");
    // Three links whose names all fit the mask: one to a file, which is listed, and one to a
    // folder and one to nothing, which are both left out.
    ASSERT_EQ(::symlink((t.path() + "b.jpg").c_str(), (t.path() + "link.jpg").c_str()), 0);
    ASSERT_EQ(::symlink((t.path() + "sub.jpg").c_str(), (t.path() + "dirlink.jpg").c_str()), 0);
    ASSERT_EQ(::symlink((t.path() + "gone").c_str(), (t.path() + "broken.jpg").c_str()), 0);

    // "_" sorts after the letters once they are upper case.
    EXPECT_EQ(ListFiles(t.path(), "*.jpg"),
              (std::vector<std::string>{"A.jpg", "a.JPG", "b.jpg", "link.jpg", "_x.jpg"}));
    EXPECT_EQ(ListFiles(t.path(), "*.*"),
              (std::vector<std::string>{"A.jpg", "a.JPG", "b.jpg", "c.png", "link.jpg", "_x.jpg"}));
    // The seven are the six touched files and link.jpg. "noext" is the one that "*.*" misses, for
    // want of a dot.
    EXPECT_EQ(ListFiles(t.path(), "*").size(), 7u);
    EXPECT_TRUE(ListFiles(t.path() + "missing/", "*").empty());
}

TEST(Paths, ExistenceAndFolders) {
    TempFolder t;
    const std::string file = t.Touch("f.txt");
    EXPECT_TRUE(FileExists(file));
    EXPECT_FALSE(FolderExists(file));
    EXPECT_TRUE(FolderExists(t.path()));
    EXPECT_FALSE(FileExists(t.path()));
    EXPECT_FALSE(FileExists(t.path() + "none"));
    EXPECT_TRUE(CreateFolder(t.path() + "d"));
    // Creating a folder that is already there counts as a failure here, whereas ForceFolders
    // accepts existing levels.
    EXPECT_FALSE(CreateFolder(t.path() + "d"));

    const std::string folder = ProgramFolder();
    ASSERT_FALSE(folder.empty());
    // The closing slash is part of the result, so a file name can be appended as it stands.
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(FolderExists(folder));
    EXPECT_EQ(ProgramName("/usr/local/bin/DorvaneCmd"), "DorvaneCmd");
    EXPECT_EQ(ProgramName("DorvaneCmd"), "DorvaneCmd");
}

TEST(ForceFolders, CreatesEachLevelAndIgnoresATrailingName) {
    TempFolder t;
    // Only parts followed by a slash become folders: "a/b/c/tail" makes a, a/b and a/b/c, and
    // leaves "tail" alone as a possible file name. The later call with "a/b/d/" ends in a slash,
    // so d is made as well, below levels that already exist.
    EXPECT_TRUE(ForceFolders(t.path(), "a/b/c/tail"));
    EXPECT_TRUE(FolderExists(t.path() + "a/b/c/"));
    EXPECT_FALSE(FileExists(t.path() + "a/b/c/tail") || FolderExists(t.path() + "a/b/c/tail"));
    EXPECT_TRUE(ForceFolders(t.path(), "a/b/d/"));
    EXPECT_TRUE(FolderExists(t.path() + "a/b/d/"));
    EXPECT_TRUE(ForceFolders(t.path(), ""));

    t.Touch("file");
    // A regular file stands where a folder is needed, so the level below it cannot be made.
    EXPECT_FALSE(ForceFolders(t.path(), "file/x/"));
    // The base folder itself is not created; it has to exist beforehand.
    EXPECT_FALSE(ForceFolders(t.path() + "missing/", "x/"));
}

// The two bytes of an accented letter come out unchanged in both directions, while the ASCII
// letter right after them is still converted.
TEST(AsciiCase, OtherBytesPassThrough) {
    EXPECT_EQ(UpperAscii("photo.jpg_\xC3\xA9z"), "PHOTO.JPG_\xC3\xA9Z");
    EXPECT_EQ(LowerAscii("PHOTO.JPG_\xC3\x89Z"), "photo.jpg_\xC3\x89z");
}

TEST(FatFloor, SecondsRoundDownToEven) {
    // FAT stores seconds in steps of two, so an odd second drops to the even one below: 59 becomes
    // 58 and never rolls over into the next minute.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 0}, {8, 8}, {9, 8}, {58, 58}, {59, 58}};
    for (auto [in, out] : cases) {
        EXPECT_EQ(FatFloor(DateTime{2011, 12, 25, 14, 5, in}), (DateTime{2011, 12, 25, 14, 5, out}))
            << in;
    }
}

// Reads the time directly from stat, nanoseconds included, so the tests can compare exact stamps
// without going through GetFileDate and its rounding. The structure starts zeroed, so a failed
// stat yields time zero.
struct timespec StatTime(const std::string& path, bool access) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return access ? st.st_atim : st.st_mtim;
}

TEST(FileDate, LastWriteRoundTripsFlooredToTwoSeconds) {
    TempFolder t;
    const std::string file = t.Touch("p.jpg");
    const DateTime when{2011, 12, 25, 14, 5, 9};
    // Taken before the write time is set, to show afterwards that the access time did not move,
    // down to the nanosecond.
    const timespec accessBefore = StatTime(file, true);
    ASSERT_EQ(SetFileDate(file, FileTime::LastWrite, when), 0);
    // Nine seconds were asked for and eight come back, the even second below.
    EXPECT_EQ(GetFileDate(file, FileTime::LastWrite), (DateTime{2011, 12, 25, 14, 5, 8}));
    const timespec accessAfter = StatTime(file, true);
    EXPECT_EQ(accessAfter.tv_sec, accessBefore.tv_sec);
    EXPECT_EQ(accessAfter.tv_nsec, accessBefore.tv_nsec);

    ASSERT_EQ(SetFileDate(file, FileTime::LastAccess, DateTime{2012, 1, 2, 3, 4, 5}), 0);
    EXPECT_EQ(GetFileDate(file, FileTime::LastAccess), (DateTime{2012, 1, 2, 3, 4, 4}));
    // The reverse check: setting the access time left the write time as it was.
    EXPECT_EQ(GetFileDate(file, FileTime::LastWrite), (DateTime{2011, 12, 25, 14, 5, 8}));
}

TEST(FileDate, LocalTimeFollowsTheZoneRulesOfThatDate) {
    // A POSIX rule string, which needs no zone database: one hour ahead of UTC, and two from the
    // last Sunday in March to the last Sunday in October.
    ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    TempFolder t;
    const std::string file = t.Touch("p.jpg");
    // Summer: two hours ahead of UTC; winter: one.
    ASSERT_EQ(SetFileDate(file, FileTime::LastWrite, DateTime{2011, 7, 1, 12, 0, 0}), 0);
    // 1309521600 is noon UTC on 1 July 2011. Local noon in summer comes two hours earlier, at
    // 10:00 UTC.
    EXPECT_EQ(StatTime(file, false).tv_sec, 1309521600 - 2 * 3600);
    ASSERT_EQ(SetFileDate(file, FileTime::LastWrite, DateTime{2011, 12, 1, 12, 0, 0}), 0);
    // 1322740800 is noon UTC on 1 December 2011, and winter noon is 11:00 UTC. The offset must
    // come from the date being converted, not from the day the test runs.
    EXPECT_EQ(StatTime(file, false).tv_sec, 1322740800 - 3600);
    EXPECT_EQ(GetFileDate(file, FileTime::LastWrite), (DateTime{2011, 12, 1, 12, 0, 0}));
}

TEST(FileDate, CreationCannotBeSetAndFallsBackToLastWrite) {
    TempFolder t;
    const std::string file = t.Touch("p.jpg");
    ASSERT_EQ(SetFileDate(file, FileTime::LastWrite, DateTime{2011, 12, 25, 14, 5, 9}), 0);
    const timespec before = StatTime(file, false);
    // Returns success although nothing is changed, so a caller that sets all three times sees no
    // error. The comparison below shows that the write time is not altered in its place.
    EXPECT_EQ(SetFileDate(file, FileTime::Creation, DateTime{2000, 1, 1, 0, 0, 0}), 0);
    const timespec after = StatTime(file, false);
    EXPECT_EQ(after.tv_sec, before.tv_sec);
    EXPECT_EQ(after.tv_nsec, before.tv_nsec);

    struct statx sx {};
    ASSERT_EQ(::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &sx), 0);
    const std::optional<DateTime> created = GetFileDate(file, FileTime::Creation);
    ASSERT_TRUE(created);
    // The mask says whether the file system reported a birth time. If it did, that time must be
    // used, and it cannot be in 2011; if not, the write time set above comes back, floored to
    // eight seconds.
    if (sx.stx_mask & STATX_BTIME)
        EXPECT_NE(created->year, 2011);  // the file was born during this run
    else
        EXPECT_EQ(created, (DateTime{2011, 12, 25, 14, 5, 8}));
}

TEST(FileDate, MissingFilesFoldersAndBadValues) {
    TempFolder t;
    const std::string missing = t.path() + "none.jpg";
    const DateTime when{2011, 12, 25, 14, 5, 9};
    for (FileTime which : {FileTime::Creation, FileTime::LastAccess, FileTime::LastWrite}) {
        EXPECT_FALSE(GetFileDate(missing, which));
        EXPECT_FALSE(GetFileDate(t.path(), which));
        EXPECT_EQ(SetFileDate(missing, which, when), ENOENT);
        // For a folder only some error is required, not a particular one, while a missing file
        // must give ENOENT.
        EXPECT_NE(SetFileDate(t.path(), which, when), 0);
    }

    const std::string file = t.Touch("p.jpg");
    // Each value breaks one limit: the years just outside 1980 to 2107, which are all that FAT can
    // hold, 29 February in a common year, month 13, and hour 24.
    for (const DateTime& bad : {DateTime{1979, 12, 31, 23, 59, 58}, DateTime{2108, 1, 1, 0, 0, 0},
                                DateTime{2011, 2, 29, 0, 0, 0}, DateTime{2011, 13, 1, 0, 0, 0},
                                DateTime{2011, 1, 1, 24, 0, 0}})
        EXPECT_EQ(SetFileDate(file, FileTime::LastWrite, bad), EINVAL)
            << bad.year << "-" << bad.month;

    // A time before the FAT epoch has no FAT date and time.
    const timespec old[2] = {{0, UTIME_OMIT}, {86400 * 365, 0}};
    // Set with utimensat, as SetFileDate refuses such dates. 86400 * 365 seconds after the Unix
    // epoch is 1 January 1971, and UTIME_OMIT leaves the access time alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    EXPECT_FALSE(GetFileDate(file, FileTime::LastWrite));
}

TEST(LocaleFormats, UseTheEnvironmentLocaleWithoutChangingTheProcess) {
    ScopedEnv lc("LC_ALL", "C");
    const DateTime when{2011, 12, 25, 14, 5, 9};
    EXPECT_EQ(FormatLocaleDate(when), "12/25/11");
    EXPECT_EQ(FormatLocaleTime(when), "14:05:09");
    EXPECT_EQ(LocaleDecimalPoint(), ".");
    // A null locale only asks for the current one. It must still be "C": the formats follow the
    // environment without a setlocale call that the rest of the process would notice.
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
}

TEST(LocaleFormats, DecimalPointOfAnotherLocale) {
    ScopedEnv lc("LC_ALL", "de_DE.UTF-8");
    // Opened only to find out whether the locale is installed, and freed at once. Without it the
    // test is skipped, not failed.
    locale_t de = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    if (!de) GTEST_SKIP() << "locale de_DE.UTF-8 not installed (locales)";
    ::freelocale(de);
    EXPECT_EQ(LocaleDecimalPoint(), ",");
}

TEST(PerformanceCounter, NeverGoesBack) {
    const uint64_t a = PerformanceCounter();
    const uint64_t b = PerformanceCounter();
    EXPECT_GE(b, a);
    EXPECT_GT(a, 0u);
}

}  // namespace
}  // namespace dorvane::platform

namespace dorvane::platform {
namespace {

// One environment and the folders expected from it, in search order. A null pointer means the
// variable is unset, which is a different case from an empty string.
struct SearchFoldersCase {
    const char* label;
    const char* home;
    const char* configHome;
    const char* dataDirs;
    std::vector<std::string> expected;
};

// Sets or (for nullptr) removes one variable for the test's lifetime.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class SearchFolders : public ::testing::TestWithParam<SearchFoldersCase> {};

TEST_P(SearchFolders, FollowTheXdgRules) {
    const SearchFoldersCase& c = GetParam();
    // The three guards live to the end of the test, so the call below sees exactly this
    // environment, whatever the machine has set.
    const ScopedVariable home("HOME", c.home), config("XDG_CONFIG_HOME", c.configHome),
        data("XDG_DATA_DIRS", c.dataDirs);
    EXPECT_EQ(DataSearchFolders(), c.expected);
}

// In the case with relative entries, "a::/b:./c" splits into "a", an empty entry, "/b" and "./c";
// only "/b" is absolute and survives, and the relative home and config folders add nothing. The
// label becomes part of the test's name, where only letters, digits and underscores are allowed.
INSTANTIATE_TEST_SUITE_P(
    Environments, SearchFolders,
    ::testing::Values(
        SearchFoldersCase{
            "Defaults",
            "/home/u",
            nullptr,
            nullptr,
            {"/home/u/.config/dorvane", "/usr/local/share/dorvane", "/usr/share/dorvane"}},
        SearchFoldersCase{
            "EmptyMeansDefault",
            "/home/u",
            "",
            "",
            {"/home/u/.config/dorvane", "/usr/local/share/dorvane", "/usr/share/dorvane"}},
        SearchFoldersCase{"GivenFoldersTrailingSlashes",
                          "/home/u",
                          "/cfg/",
                          "/a/:/b",
                          {"/cfg/dorvane", "/a/dorvane", "/b/dorvane"}},
        SearchFoldersCase{
            "RelativeAndEmptyEntriesIgnored", "rel", "cfg", "a::/b:./c", {"/b/dorvane"}},
        SearchFoldersCase{"NoHome", nullptr, nullptr, "/d", {"/d/dorvane"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FindDataFile, DataBesideFirstThenXdgConfinedToItsFolders) {
    TempFolder t;
    ASSERT_FALSE(t.path().empty());
    // "folder.set" is made as a folder beside the program, while a file of the same name goes into
    // the config folder below.
    fs::create_directories(t.path() + "prog/Data/folder.set");
    fs::create_directories(t.path() + "cfg/dorvane/sub");
    for (const char* f : {"prog/Data/both.set", "cfg/dorvane/both.set", "cfg/dorvane/folder.set",
                          "cfg/dorvane/sub/x.set", "cfg/outside.set"})
        t.Touch(f);
    // setenv copies the value, so the temporary strings need not outlive this statement. The data
    // folder named here does not exist, which leaves the config folder as the one XDG place with
    // files.
    const ScopedVariable config("XDG_CONFIG_HOME", (t.path() + "cfg").c_str()),
        data("XDG_DATA_DIRS", (t.path() + "none").c_str());
    const std::string prog = t.path() + "prog/";
    EXPECT_EQ(FindDataFile(prog, "both.set"), prog + "Data/both.set");
    // A folder of that name beside the program holds no file.
    EXPECT_EQ(FindDataFile(prog, "folder.set"), t.path() + "cfg/dorvane/folder.set");
    EXPECT_EQ(FindDataFile(prog, "sub/x.set"), t.path() + "cfg/dorvane/sub/x.set");
    // A file found nowhere still gets a path, the one beside the program, so the caller always has
    // a name to open or report.
    EXPECT_EQ(FindDataFile(prog, "missing.set"), prog + "Data/missing.set");
    // outside.set does exist, one level above cfg/dorvane, and both names with ".." would reach it
    // from there. They must not be looked up in the XDG folders, so the path beside the program
    // comes back instead.
    EXPECT_EQ(FindDataFile(prog, "../outside.set"), prog + "Data/../outside.set");
    EXPECT_EQ(FindDataFile(prog, "sub/../../outside.set"), prog + "Data/sub/../../outside.set");
    EXPECT_EQ(FindDataFile(prog, ""), prog + "Data/");
}

}  // namespace
}  // namespace dorvane::platform
