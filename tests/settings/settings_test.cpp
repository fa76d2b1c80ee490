/*
 * Writes settings files byte by byte into a temporary program folder, loads them and compares the
 * complete record with what should come out. Defaults gives the record a file without entries must
 * yield, and each case in a table changes only the fields its file sets, so an unexpected change
 * elsewhere fails too. Sentinel gives a record that a failed load must leave untouched. The
 * remaining tests cover missing and unreadable files, repeated loads, and the difference between
 * LoadSettings, which prints a message and sets SettingsLoaded, and ReadSettings, which returns a
 * result and leaves that flag alone.
 */
#include "settings/settings.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace dorvane::settings {
namespace {

namespace fs = std::filesystem;

// A program folder of its own, with a Data folder, removed afterwards.
class ProgramFolder {
  public:
    ProgramFolder() {
        std::string pattern = (fs::temp_directory_path() / "dorvane-settingsXXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(root_ / "Data");
        // Only this folder takes part: no file in the machine's own XDG
        // folders (an installed package, say) can answer for a missing one.
        ::setenv("XDG_CONFIG_HOME", (root_ / "xdg-config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root_ / "xdg-data").c_str(), 1);
    }
    ~ProgramFolder() {
        std::error_code ec;
        // Gives the owner full access to Data again, since without it the files inside could not
        // be removed. Errors are collected in ec, as a destructor must not throw.
        fs::permissions(Data(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    // Ends in a slash, the form in which the tests hand the program folder to the loader.
    std::string Path() const { return root_.string() + "/"; }
    fs::path Data() const { return root_ / "Data"; }
    void Write(const std::string& name, const std::string& bytes) const {
        // The name may contain folders, as in "sub/second.set", so its parent is created first.
        // Binary mode keeps line ends and encoding marks exactly as the case spells them.
        fs::create_directories((Data() / name).parent_path());
        std::ofstream(Data() / name, std::ios::binary) << bytes;
    }

  private:
    fs::path root_;
};

// The record after loading a file that sets nothing. Fields not named here keep the value a new
// Settings has, so a changed default in the loader must be changed here as well. WmImage depends
// on the program folder, which is why that is passed in, and SettingsLoaded is true because
// LoadSettings has succeeded.
Settings Defaults(const std::string& programFolder) {
    Settings d;
    d.Filter = 7;
    d.KeepDateTime = true;
    d.JPEGQuality = 80;
    d.PNGComp = 9;
    d.ChangeCase = 2;
    d.RnMask = "newname_####";
    d.StartNo = 1;
    d.WmText = u"Your Watermarking";
    d.WmImage = programFolder + "Data/dontcopy.png";
    d.WmBgColor = 16777215;
    d.WmPosit = 9;
    d.WmTrans = 60;
    d.FontName = "Arial";
    d.FontColor = 16777215;
    d.FontSize = 28;
    d.FontCharSet = 1;
    d.FontStyle = 1;
    d.FontPitch = 1;
    d.ResizeChecked = true;
    d.RsMode = 1;
    d.RsType = 3;
    d.FillColor = 16777215;
    d.RsHeight = 480;
    d.RsWidth = 640;
    d.NewDPI = 72;
    d.AutoRotate = true;
    d.WebPQuality = 80;
    d.AVIFQuality = 60;
    d.AVIFSpeed = 6;
    d.JXLQuality = 90;
    d.JXLEffort = 7;
    d.SettingsLoaded = true;
    return d;
}

// A record full of values no load would produce, to see that nothing moved.
Settings Sentinel() {
    // SettingsLoaded is not set here, and the test for a missing file relies on it being false.
    Settings s;
    s.Filter = -99;
    s.RnMask = "untouched";
    s.WmText = u"untouched";
    s.RsWidth = 12345;
    s.FontColor = 0xDEADBEEF;
    return s;
}

struct IntegerCase {
    const char* text;
    bool ok;
    int32_t value;
};

// After optional leading blanks and one sign, "$" or "0x" starts a hexadecimal number, and nothing
// may follow the digits. Hexadecimal values are 32-bit patterns, so "$FFFFFFFF" is -1 and
// "-$FFFFFFFF" is its negation, 1. Size is judged by value and not by digit count: "$000000010"
// has nine digits and is 16, while "$100000000" needs a 33rd bit and fails. Decimal values must
// fit the signed range.
TEST(ParseInteger, Table) {
    const IntegerCase cases[] = {
        {"0", true, 0},
        {"75", true, 75},
        {"007", true, 7},
        {"+5", true, 5},
        {"-5", true, -5},
        {"-0", true, 0},
        {"   42", true, 42},
        {"\t42", true, 42},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"$50", true, 80},
        {"$ff", true, 255},
        {"0x0", true, 0},
        {"0X1A", true, 26},
        {"0xffffff", true, 16777215},
        {"$FFFFFF", true, 16777215},
        {"$80000005", true, static_cast<int32_t>(0x80000005u)},
        {"$FFFFFFFF", true, -1},
        {"$000000010", true, 16},
        {"$100000000", false, 0},
        {"-$10", true, -16},
        {" -0x10", true, -16},
        {"+$10", true, 16},
        {"-$FFFFFFFF", true, 1},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"$", false, 0},
        {"0x", false, 0},
        {"$g", false, 0},
        {"0x1g", false, 0},
        {"75 %", false, 0},
        {"75 ", false, 0},
        {"7 5", false, 0},
        {"--5", false, 0},
        {"- 5", false, 0},
        {"$-10", false, 0},
        {"1e3", false, 0},
        {"12abc", false, 0},
        {"yes", false, 0},
        {"true", false, 0},
    };
    for (const IntegerCase& c : cases) {
        // A number that no row expects, so a write to the output shows up even when parsing fails.
        int32_t value = 7777;
        EXPECT_EQ(ParseInteger(c.text, value), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        } else {
            EXPECT_EQ(value, 7777) << "a failed parse must leave the value: \"" << c.text << '"';
        }
    }
}

// A null expect means the file must leave all defaults in place.
struct FileCase {
    const char* label;
    std::string bytes;
    std::function<void(Settings&)> expect;  // changes the defaults to what the file says
};

// Loads each file and compares the whole record, so that a case also shows
// that nothing besides its own key changed.
void RunFileCases(const std::vector<FileCase>& cases) {
    // One folder serves all cases: each writes over the same case.set and loads it into a new
    // Settings, so nothing carries over from the case before.
    const ProgramFolder folder;
    for (const FileCase& c : cases) {
        folder.Write("case.set", c.bytes);
        Settings s;
        std::ostringstream out;
        // A failed assertion returns from this helper, so the cases after it are not run; the
        // checks below only record a failure and go on.
        ASSERT_TRUE(LoadSettings(folder.Path(), "case.set", s, out)) << c.label;
        EXPECT_EQ(out.str(), "Loading settings: case.set\n") << c.label;
        Settings expected = Defaults(folder.Path());
        if (c.expect) c.expect(expected);
        EXPECT_TRUE(s == expected) << c.label;
        // Compared again one by one because the check of the whole record can only print false,
        // while these print both texts.
        EXPECT_EQ(s.WmText, expected.WmText) << c.label;
        EXPECT_EQ(s.RnMask, expected.RnMask) << c.label;
        EXPECT_EQ(s.FontName, expected.FontName) << c.label;
    }
}

// A value that does not parse gives the default, not zero and not an error. "$50" is 80, which is
// also the default quality, so "$4B" as 75 is the case that tells reading hexadecimal from falling
// back. Text keeps its leading blanks, but blanks at the end of a line are dropped before the
// value is taken. For colours the bits count, so -1 becomes 0xFFFFFFFF.
TEST(ReadSettings, ValueRules) {
    RunFileCases({
        {"empty file", "", nullptr},
        {"no Setup section", "[Other]\nRsWidth=100\nKeepDateTime=0\n", nullptr},
        {"empty Setup section", "[Setup]\n", nullptr},
        {"0x0 is false", "[Setup]\nKeepDateTime=0x0\n",
         [](Settings& e) { e.KeepDateTime = false; }},
        {"yes gives the default", "[Setup]\nKeepDateTime=yes\n", nullptr},
        {"any other integer is true", "[Setup]\nRemoveExif=-3\n",
         [](Settings& e) { e.RemoveExif = true; }},
        {"$50 is 80", "[Setup]\nJPEGQuality=$50\n", nullptr},
        {"$4B is 75", "[Setup]\nJPEGQuality=$4B\n", [](Settings& e) { e.JPEGQuality = 75; }},
        {"blank after =", "[Setup]\nJPEGQuality= 75\n", [](Settings& e) { e.JPEGQuality = 75; }},
        {"per cent sign", "[Setup]\nJPEGQuality=75 %\n", nullptr},
        {"empty integer", "[Setup]\nJPEGQuality=\n", nullptr},
        {"out of range", "[Setup]\nStartNo=2147483648\n", nullptr},
        {"lowest integer", "[Setup]\nStartNo=-2147483648\n",
         [](Settings& e) { e.StartNo = INT32_MIN; }},
        {"leading blank of a mask", "[Setup]\nRnMask= pic_##\n",
         [](Settings& e) { e.RnMask = " pic_##"; }},
        {"empty mask", "[Setup]\nRnMask=\n", [](Settings& e) { e.RnMask = ""; }},
        {"trailing blanks go with the line", "[Setup]\nFontName=Sans  \t\n",
         [](Settings& e) { e.FontName = "Sans"; }},
        {"value keeps later =", "[Setup]\nWmText=a=b\n", [](Settings& e) { e.WmText = u"a=b"; }},
        {"key in lower case", "[Setup]\nrswidth=800\n", [](Settings& e) { e.RsWidth = 800; }},
        {"key trimmed", "[Setup]\n  RsWidth \t=801\n", [](Settings& e) { e.RsWidth = 801; }},
        {"later entry wins", "[Setup]\nRsWidth=1\nRSWIDTH=2\n", [](Settings& e) { e.RsWidth = 2; }},
        {"system colour", "[Setup]\nFontColor=$80000005\n",
         [](Settings& e) { e.FontColor = 0x80000005u; }},
        {"negative colour is its pattern", "[Setup]\nWmBgColor=-1\n",
         [](Settings& e) { e.WmBgColor = 0xFFFFFFFFu; }},
        {"hex colour", "[Setup]\nFillColor=$0000FF\n", [](Settings& e) { e.FillColor = 255; }},
        {"WmImage as written", "[Setup]\nWmImage=/pics/logo.png\n",
         [](Settings& e) { e.WmImage = "/pics/logo.png"; }},
        {"every key once",
         "[Setup]\nFilter=-5\nKeepDateTime=0\nRemoveExif=1\nKeepQuality=1\nOutputFormat=2\n"
         "JPEGQuality=90\nPNGComp=3\nTIFFComp=4\nBmpColor=1\nGIFColor=2\nPCXColor=1\nTGAColor=2\n"
         "ChangeCase=0\nOverwriteOutput=1\nRenameChecked=1\nRnMask=img_#\nStartNo=10\n"
         "WatermarkChecked=1\nWmType=1\nWmText=Hi\nWmImage=w.png\nRemoveBgChecked=1\n"
         "WmBgColor=0\nWmPosit=3\nWmAngle=45\nWmTrans=100\nFontName=Serif\nFontColor=255\n"
         "FontSize=12\nFontCharSet=0\nFontStyle=3\nFontPitch=2\nResizeChecked=0\nSwap=1\n"
         "RsAlign=2\nRsMode=0\nRsType=1\nFillColorChecked=1\nFillColor=0\nRsValign=1\n"
         "RsHeight=100\nRsWidth=200\nChangeDPI=1\nNewDPI=300\nAutoRotate=0\n"
         "WebPQuality=55\nWebPLossless=1\nAVIFQuality=44\nAVIFSpeed=2\nJXLQuality=100\n"
         "JXLEffort=9\nJPEGProgressive=1\n",
         [](Settings& e) {
             // Every field that Defaults sets gets a different value here, so a key that was not
             // read could not pass by matching its default. A new key belongs in the file text
             // above and in this list.
             e.Filter = -5, e.KeepDateTime = false, e.RemoveExif = true, e.KeepQuality = true;
             e.OutputFormat = 2, e.JPEGQuality = 90, e.PNGComp = 3, e.TIFFComp = 4;
             e.BmpColor = 1, e.GIFColor = 2, e.PCXColor = 1, e.TGAColor = 2, e.ChangeCase = 0;
             e.OverwriteOutput = true, e.RenameChecked = true, e.RnMask = "img_#";
             e.StartNo = 10, e.WatermarkChecked = true, e.WmType = 1, e.WmText = u"Hi";
             e.WmImage = "w.png", e.RemoveBgChecked = true, e.WmBgColor = 0, e.WmPosit = 3;
             e.WmAngle = 45, e.WmTrans = 100, e.FontName = "Serif", e.FontColor = 255;
             e.FontSize = 12, e.FontCharSet = 0, e.FontStyle = 3, e.FontPitch = 2;
             e.ResizeChecked = false, e.Swap = true, e.RsAlign = 2, e.RsMode = 0, e.RsType = 1;
             e.FillColorChecked = true, e.FillColor = 0, e.RsValign = 1, e.RsHeight = 100;
             e.RsWidth = 200, e.ChangeDPI = true, e.NewDPI = 300, e.AutoRotate = false;
             e.WebPQuality = 55, e.WebPLossless = true, e.AVIFQuality = 44, e.AVIFSpeed = 2;
             e.JXLQuality = 100, e.JXLEffort = 9, e.JPEGProgressive = true;
         }},
    });
}

// A carriage return alone ends a line, as does a line feed or the pair. Each new Setup heading
// discards what an earlier one gave: in the case with two blocks, RsWidth=5 and RsHeight=6 are
// lost and only RsHeight=7 counts. Lines that make no sense are passed over without ending the
// section.
TEST(ReadSettings, LinesAndSections) {
    RunFileCases({
        {"CR, LF and CR LF", "[Setup]\rRsWidth=1\r\nRsHeight=2\nStartNo=3\r\n",
         [](Settings& e) { e.RsWidth = 1, e.RsHeight = 2, e.StartNo = 3; }},
        {"blank and control characters trimmed", "  \t[Setup] \x01\n\x02 RsWidth=5\x1F \n",
         [](Settings& e) { e.RsWidth = 5; }},
        {"comment lines", "[Setup]\n;RsWidth=5\n  ; RsHeight=6\n", nullptr},
        {"lines before the first section", "RsWidth=5\n[Setup]\nRsHeight=6\n",
         [](Settings& e) { e.RsHeight = 6; }},
        {"section name trimmed, any case", "[  sETUP ]\nRsWidth=5\n",
         [](Settings& e) { e.RsWidth = 5; }},
        {"other sections ignored", "[Setup]\nRsWidth=5\n[Other]\nRsHeight=6\n",
         [](Settings& e) { e.RsWidth = 5; }},
        {"last Setup block counts alone",
         "[Setup]\nRsWidth=5\nRsHeight=6\n[Other]\nStartNo=9\n[setup]\nRsHeight=7\n",
         [](Settings& e) { e.RsHeight = 7; }},
        {"line without =", "[Setup]\nRsWidth\nRsHeight=6\n", [](Settings& e) { e.RsHeight = 6; }},
        {"no key before =", "[Setup]\n=5\nRsHeight=6\n", [](Settings& e) { e.RsHeight = 6; }},
        {"a lone bracket is no section", "[Setup]\n[\nRsWidth=5\n",
         [](Settings& e) { e.RsWidth = 5; }},
        {"no newline at the end", "[Setup]\nRsWidth=5", [](Settings& e) { e.RsWidth = 5; }},
    });
}

// Encodes text as a UTF-16 file: the byte order mark, then two bytes for each unit. Surrogates are
// written as they come, unchecked, which lets a test produce unpaired ones.
std::string Utf16Bytes(std::u16string_view text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t c : text) {
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        // The Greek capital omega, U+03A9, gives 03 A9 in big-endian order and A9 03 in
        // little-endian. The braces build a string of exactly two characters, so the zero byte in
        // every ASCII letter is kept.
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// A mark at the start decides the encoding. Without one the file is read as UTF-8 if all of it is
// valid, and otherwise as Windows-1252. Under a UTF-8 mark there is no such way back, so bad bytes
// are replaced: in "a\xFF\xE4\xB8z" the FF gives one U+FFFD and the cut-off pair E4 B8 gives
// another.
TEST(ReadSettings, Encodings) {
    // Cyrillic, CJK and an emoji outside the BMP.
    const std::u16string wide = u"Привет 世界 \U0001F600";
    const std::u16string body = u"[Setup]\r\nWmText=" + wide + u"\r\nFontName=Ω Sans\r\n";
    // The same result is expected from four encodings of one text. WmText is held as UTF-16 and
    // FontName as UTF-8, so both conversions are tested; the emoji takes two units, D83D and DE00,
    // in the first.
    const auto wideText = [&](Settings& e) {
        e.WmText = wide;
        e.FontName = "Ω Sans";
    };
    RunFileCases({
        {"UTF-16LE", Utf16Bytes(body, false), wideText},
        {"UTF-16BE", Utf16Bytes(body, true), wideText},
        {"UTF-8 with its mark",
         "\xEF\xBB\xBF[Setup]\nWmText=Привет 世界 \U0001F600\nFontName=Ω Sans\n", wideText},
        {"UTF-8 without a mark", "[Setup]\nWmText=Привет 世界 \U0001F600\nFontName=Ω Sans\n",
         wideText},
        {"Windows-1252", "[Setup]\nWmText=caf\xE9 \x80\x81\x9F\nFontName=\xE9\x80\n",
         [](Settings& e) {
             // The byte 81 has no character in Windows-1252 and comes through as the control
             // character U+0081, while 80 and 9F become the euro sign and a Y with two dots.
             e.WmText = u"café €\u0081Ÿ";
             e.FontName = "é€";
         }},
        {"overlong UTF-8 is Windows-1252", "[Setup]\nWmText=\xC0\xAF\n",
         [](Settings& e) { e.WmText = u"À¯"; }},
        {"encoded surrogate is Windows-1252", "[Setup]\nWmText=\xED\xA0\x80\n",
         [](Settings& e) { e.WmText = u"í\u00A0€"; }},
        {"broken UTF-8 under its mark", "\xEF\xBB\xBF[Setup]\nWmText=a\xFF\xE4\xB8z\n",
         [](Settings& e) { e.WmText = u"a\uFFFD\uFFFDz"; }},
        {"unpaired surrogates", Utf16Bytes(u"[Setup]\nWmText=a\xD800z\nFontName=\xDC00x\n", false),
         [](Settings& e) {
             // UTF-16 text can hold a lone surrogate, so WmText keeps it. FontName is UTF-8, which
             // has no form for one, so there it turns into U+FFFD.
             e.WmText = u"a\xD800z";
             e.FontName = "\uFFFDx";
         }},
        {"odd trailing byte", Utf16Bytes(u"[Setup]\nRsWidth=5\nWmText=a", false) + "b",
         [](Settings& e) {
             // The last line has no line end, so the single byte left over belongs to WmText,
             // where half a unit becomes U+FFFD. The entries before it are not affected.
             e.RsWidth = 5;
             e.WmText = u"a\uFFFD";
         }},
        {"UTF-16 mark only", "\xFF\xFE", nullptr},
    });
}

TEST(LoadSettings, MissingFileLeavesEverything) {
    const ProgramFolder folder;
    Settings s = Sentinel();
    std::ostringstream out;
    EXPECT_FALSE(LoadSettings(folder.Path(), "nothing.set", s, out));
    EXPECT_EQ(out.str(), "Configuration file: nothing.set does not exist!\n");
    EXPECT_TRUE(s == Sentinel());
    EXPECT_FALSE(s.SettingsLoaded);

    // Below a file, not a folder: still nothing there.
    folder.Write("plain.set", "[Setup]\n");
    // Empties the stream, so that the next comparison sees only the message of the second attempt.
    out.str("");
    // The system reports this differently from a plain missing name, because a part of the path is
    // not a folder, but the user gets the same message.
    EXPECT_FALSE(LoadSettings(folder.Path(), "plain.set/x.set", s, out));
    EXPECT_EQ(out.str(), "Configuration file: plain.set/x.set does not exist!\n");
    EXPECT_EQ(ReadSettings(folder.Path(), "nothing.set", s), ReadResult::Missing);
    EXPECT_TRUE(s == Sentinel());
}

TEST(LoadSettings, FolderOfThatNameCannotBeRead) {
    const ProgramFolder folder;
    // A folder with the name of a settings file exists, so it is reported as unreadable and not as
    // missing.
    fs::create_directories(folder.Data() / "folder.set");
    Settings s = Sentinel();
    std::ostringstream out;
    EXPECT_FALSE(LoadSettings(folder.Path(), "folder.set", s, out));
    EXPECT_EQ(out.str(), "Configuration file: folder.set cannot be read!\n");
    EXPECT_TRUE(s == Sentinel());
    EXPECT_EQ(ReadSettings(folder.Path(), "folder.set", s), ReadResult::Unreadable);
    EXPECT_TRUE(s == Sentinel());
}

TEST(LoadSettings, FileWithoutReadPermission) {
    const ProgramFolder folder;
    folder.Write("locked.set", "[Setup]\nRsWidth=5\n");
    // Done after Write, which could not have put the text into a file it may not open.
    fs::permissions(folder.Data() / "locked.set", fs::perms::none);
    // Kept as a lambda because it runs either directly in this process or in the child below,
    // depending on the user.
    const auto check = [&folder] {
        Settings s = Sentinel();
        std::ostringstream out;
        EXPECT_FALSE(LoadSettings(folder.Path(), "locked.set", s, out));
        EXPECT_EQ(out.str(), "Configuration file: locked.set cannot be read!\n");
        EXPECT_TRUE(s == Sentinel());
    };
    if (::geteuid() != 0) return check();
    // Permissions do not bind root: the check runs as nobody, in a child,
    // which may walk the folders but not read the file.
    for (const fs::path& dir : {fs::path(folder.Path()), folder.Data()})
        fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
    // The change of user happens in a child because it cannot be undone: the parent must stay root
    // to clean up and to run the other tests. Failures recorded in the child stay in its copy of
    // memory, so they reach the parent only through the exit status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        // The groups go first and the user last, since after setuid the process no longer has the
        // right to change its groups. Status 2 means the switch itself failed, as opposed to 1 for
        // a failed check.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            std::_Exit(2);
        check();
        std::fflush(stdout);  // the child's failures, printed above
        // Ends the child here. If it returned from the test, it would delete the folder the parent
        // is still using and go on to run the remaining tests a second time. _Exit does not flush
        // buffered output, hence the explicit flush before it.
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only if the child ended by itself, so that is tested first;
    // a child killed by a signal fails the check.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as nobody: status " << status;
}

TEST(LoadSettings, SecondLoadReplacesEverything) {
    const ProgramFolder folder;
    folder.Write("first.set", "[Setup]\nRsWidth=100\nWmText=first\n");
    folder.Write("sub/second.set", "[Setup]\nRsHeight=200\n");
    // The same record and the same stream go through all three loads.
    Settings s;
    std::ostringstream out;
    EXPECT_TRUE(LoadSettings(folder.Path(), "first.set", s, out));
    EXPECT_EQ(s.RsWidth, 100);
    EXPECT_TRUE(LoadSettings(folder.Path(), "sub/second.set", s, out));
    // A failed load after a good one keeps the result of the good one, SettingsLoaded included, as
    // the comparison below shows.
    EXPECT_FALSE(LoadSettings(folder.Path(), "third.set", s, out));
    EXPECT_EQ(out.str(),
              "Loading settings: first.set\nLoading settings: sub/second.set\n"
              "Configuration file: third.set does not exist!\n");
    // Only the second file counts: RsWidth goes from 100 back to 640 and WmText back to its
    // default, although the second file mentions neither.
    Settings expected = Defaults(folder.Path());
    expected.RsHeight = 200;
    EXPECT_TRUE(s == expected);
    EXPECT_EQ(s.WmText, u"Your Watermarking");
}

TEST(ReadSettings, AssignsWithoutTouchingTheFlag) {
    const ProgramFolder folder;
    folder.Write("a.set", "[Setup]\nWmPosit=4\n");
    Settings s;
    EXPECT_EQ(ReadSettings(folder.Path(), "a.set", s), ReadResult::Loaded);
    EXPECT_EQ(s.WmPosit, 4);
    // Defaults are filled in here too, and this one is built from the program folder passed to the
    // call.
    EXPECT_EQ(s.WmImage, folder.Path() + "Data/dontcopy.png");
    // The values have been replaced but the flag has not, so setting it is left to LoadSettings.
    EXPECT_FALSE(s.SettingsLoaded);
}

}  // namespace
}  // namespace dorvane::settings
