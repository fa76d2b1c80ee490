/*
 * Turns environment variables, folder entries, file times and locale data into plain strings and
 * DateTime values; failures come back as empty results, false or an errno number. File lookup runs
 * from ConfigFolder through DataSearchFolders to FindDataFile, which takes the first candidate
 * that exists. ListFiles filters names with MatchMask, then sorts them by an upper-cased key. File
 * times share one path each way: statx, localtime_r and FatFloor when reading; validation,
 * FatFloor, mktime and futimens when writing. Locale work uses a temporary locale object per call,
 * so the process-wide locale is not touched.
 */
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>

#include "platform/files.h"

namespace dorvane::platform {

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed opendir does not lead to
// closedir(nullptr).
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// locale_t is itself a pointer type, hence the remove_pointer_t below: the handle then stores a
// plain locale_t. A null handle, meaning newlocale failed, is not freed.
struct LocaleFree {
    void operator()(locale_t l) const { ::freelocale(l); }
};
using LocaleHandle = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFree>;

// Written out instead of using toupper, whose result depends on the locale. Bytes from 0x80 up
// fall outside the range and pass through.
char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the UTF-8 sequence starting at `i`. A byte that does not start a
// complete, well-formed sequence counts as a character of its own, so every
// name, valid UTF-8 or not, is a run of characters.
size_t CodePointLength(std::string_view s, size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    // Continuation bytes (80 to BF) and bytes that cannot occur in UTF-8 (C0, C1, F5 and up) match
    // none of these ranges and keep length 1.
    if (lead >= 0xC2 && lead <= 0xDF)
        len = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        len = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        len = 4;
    // A sequence cut off by the end of the name counts as a single byte, which also keeps the loop
    // below inside the string.
    if (len == 1 || i + len > s.size()) return 1;
    // Every following byte must look like 10xxxxxx. For C3 41 the result is 1, so the 41 ("A") is
    // still seen as its own character.
    for (size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return len;
}

// FAT stores the year in seven bits counted from 1980, so the last one is 1980 + 127 = 2107.
constexpr int kFatFirstYear = 1980;
constexpr int kFatLastYear = 2107;

bool IsValidFatDateTime(const DateTime& t) {
    if (t.year < kFatFirstYear || t.year > kFatLastYear) return false;
    // Has to come before the casts below: a negative month or day would wrap to a large unsigned
    // value.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) return false;
    const std::chrono::year_month_day ymd{std::chrono::year(t.year),
                                          std::chrono::month(static_cast<unsigned>(t.month)),
                                          std::chrono::day(static_cast<unsigned>(t.day))};
    // ok() rejects days the month does not have, such as 30 February, or 29 February outside a
    // leap year.
    return ymd.ok() && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
           t.second >= 0 && t.second <= 59;
}

DateTime FromTm(const std::tm& tm) {
    // struct tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// A broken-down time for strftime, with the week and year day filled in from
// the calendar rather than through mktime, which would move a wall-clock time
// that falls into a daylight-saving gap.
std::tm ToTm(const DateTime& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // Leaves it to mktime to work out whether daylight saving applies; SetFileDate depends on
    // this.
    tm.tm_isdst = -1;
    using namespace std::chrono;
    // Out-of-range values return with weekday and year day still 0, before the unsigned casts
    // could distort them.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) return tm;
    const year_month_day ymd{year(t.year), month(static_cast<unsigned>(t.month)),
                             day(static_cast<unsigned>(t.day))};
    if (ymd.ok()) {
        const sys_days days{ymd};
        tm.tm_wday = static_cast<int>(weekday(days).c_encoding());
        // Counted from 0 as struct tm wants: 1 March 2024 gives 31 + 29 = 60.
        tm.tm_yday = static_cast<int>((days - sys_days{year(t.year) / January / 1}).count());
    }
    return tm;
}

// Local time of a file time; nothing when it lies outside the FAT range.
std::optional<DateTime> LocalFatTime(int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
    const DateTime local = FromTm(tm);
    // The range is tested on the local year, so a time just before 1980 in UTC can still pass in a
    // zone ahead of it. Flooring afterwards changes just the seconds and cannot leave the range.
    if (local.year < kFatFirstYear || local.year > kFatLastYear) return std::nullopt;
    return FatFloor(local);
}

std::string FormatLocale(const DateTime& t, nl_item item) {
    // An empty locale name selects the locale named by the environment. If that one is not
    // installed, the "C" locale stands in.
    LocaleHandle loc(::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr)));
    if (!loc) loc.reset(::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr)));
    if (!loc) return std::string();
    // The format text belongs to the locale object, so loc must outlive its use in the loop below.
    const char* format = ::nl_langinfo_l(item, loc.get());
    if (format == nullptr || *format == '\0') return std::string();
    const std::tm tm = ToTm(t);
    // strftime gives no way to tell "too small" from an empty result, so grow
    // a few times and give up on absurd formats.
    for (size_t size = 64; size <= 4096; size *= 4) {
        std::string buf(size, '\0');
        // The count leaves out the terminating null, which must fit as well. Buffers of 64, 256,
        // 1024 and 4096 bytes are tried, so a result can have at most 4095 bytes.
        const size_t n = ::strftime_l(buf.data(), buf.size(), format, &tm, loc.get());
        if (n > 0) {
            buf.resize(n);
            return buf;
        }
    }
    return std::string();
}

}  // namespace

std::string ProgramFolder() {
    for (size_t size = 256; size <= 65536; size *= 2) {
        std::string buf(size, '\0');
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::string();
        // readlink neither terminates its result nor reports truncation. A completely filled
        // buffer may hold a shortened path, so it is dropped and the next, doubled size is tried.
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            const auto cut = buf.rfind(kPathSeparator);
            return cut == std::string::npos ? std::string() : buf.substr(0, cut + 1);
        }
    }
    return std::string();
}

std::string ProgramName(const char* argv0) {
    // A string_view must not be built from a null pointer, so a missing argv0 becomes an empty
    // view and gives an empty name.
    const std::string_view path = argv0 == nullptr ? std::string_view() : std::string_view(argv0);
    const auto cut = path.rfind(kPathSeparator);
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

namespace {

// An absolute folder from the environment, without trailing separators;
// empty when unset, empty or relative.
std::string AbsoluteFolder(const char* value) {
    std::string folder = value == nullptr ? std::string() : std::string(value);
    // Trailing separators are removed next, but a lone "/" stays: "/a//" becomes "/a" and "/"
    // remains "/".
    if (folder.empty() || folder.front() != kPathSeparator) return std::string();
    while (folder.size() > 1 && folder.back() == kPathSeparator) folder.pop_back();
    return folder;
}

// Compares whole path components, so "a/../b" is refused while "a..b" passes. The test is on the
// text alone; the file system is not consulted.
bool StaysInside(std::string_view name) {
    if (name.empty() || name.front() == kPathSeparator) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find(kPathSeparator, start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        // When the last component ends at name.size(), this moves start one past it and ends the
        // loop.
        start = end + 1;
    }
    return true;
}

std::string Joined(const std::string& folder, const std::string& name) {
    // The root folder already ends in a separator, so "/" and "x" give "/x". An empty folder gives
    // the bare name, which is relative.
    if (folder.empty() || folder.back() == kPathSeparator) return folder + name;
    return folder + kPathSeparator + name;
}

}  // namespace

std::string ConfigFolder() {
    // A relative XDG_CONFIG_HOME comes back empty from AbsoluteFolder and is treated like an unset
    // one, so HOME is tried next.
    std::string config = AbsoluteFolder(std::getenv("XDG_CONFIG_HOME"));
    if (config.empty()) {
        const std::string home = AbsoluteFolder(std::getenv("HOME"));
        if (!home.empty()) config = Joined(home, ".config");
    }
    return config.empty() ? std::string() : Joined(config, "dorvane");
}

std::size_t ExtensionDot(std::string_view path) {
    const std::size_t slash = path.rfind(kPathSeparator);
    const std::size_t dot = path.rfind('.');
    // A dot before the last separator belongs to a folder name: "a.b/c" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return std::string_view::npos;
    return dot;
}

std::string_view ExtensionOf(std::string_view path) {
    const std::size_t dot = ExtensionDot(path);
    // Without the npos test, dot + 1 would wrap to 0 and return the whole path. The view points
    // into the caller's text and must not outlive it.
    return dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
}

std::vector<std::string> DataSearchFolders() {
    std::vector<std::string> folders;
    // The user's folder goes first because FindDataFile stops at the first hit.
    if (std::string config = ConfigFolder(); !config.empty()) folders.push_back(std::move(config));

    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string list = dirs == nullptr || *dirs == '\0'
                                 ? std::string("/usr/local/share:/usr/share")
                                 : std::string(dirs);
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        // Empty and relative entries drop out here: "/a::b:/c/" leaves "/a/dorvane" and
        // "/c/dorvane".
        const std::string folder = AbsoluteFolder(list.substr(start, end - start).c_str());
        if (!folder.empty()) folders.push_back(Joined(folder, "dorvane"));
        start = end + 1;
    }
    return folders;
}

std::string FindDataFile(const std::string& programFolder, const std::string& name) {
    // The name is appended as plain text, so a leading separator in it does not replace the Data/
    // folder.
    const std::string beside = Joined(programFolder, "Data/") + name;
    if (FileExists(beside) || !StaysInside(name)) return beside;
    for (const std::string& folder : DataSearchFolders()) {
        const std::string candidate = Joined(folder, name);
        if (FileExists(candidate)) return candidate;
    }
    return beside;
}

bool FileExists(const std::string& path) {
    // stat follows links: a link to a file counts as a file, and a dangling link counts as
    // missing.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool FolderExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFolder(const std::string& path, unsigned mode) {
    return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool ForceFolders(const std::string& base, const std::string& relative) {
    // The base is joined as it stands, so it must end in a separator: "out/" with "a/b/x.jpg"
    // creates "out/a/" and then "out/a/b/", whereas "out" would yield "outa/".
    std::string path = base;
    bool complete = true;
    size_t start = 0;
    for (size_t end = relative.find(kPathSeparator); end != std::string::npos;
         start = end + 1, end = relative.find(kPathSeparator, start)) {
        path.append(relative, start, end - start + 1);
        // The second FolderExists covers another process creating the folder between the first
        // check and mkdir. After a failure the loop still goes on to the deeper levels.
        if (!FolderExists(path) && !CreateFolder(path) && !FolderExists(path)) complete = false;
    }
    return complete;
}

std::string UpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = UpperChar(c);
    return out;
}

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerChar(c);
    return out;
}

bool MatchMask(std::string_view name, std::string_view mask) {
    // Greedy scan with one resume point: a later "*" supersedes an earlier
    // one, because whatever the earlier star would absorb the later can too.
    // That keeps the work at most name length times mask length.
    size_t n = 0, m = 0;
    // starMask is the place of the latest "*" in the mask, npos while none was met; starName is
    // where the text after that star's run begins. For "abab" and "*b", the first "b" matches too
    // early, so the star widens from one byte to three and the final "b" then ends both strings.
    size_t starMask = std::string_view::npos, starName = 0;
    while (n < name.size()) {
        // Tested before the literal comparison, so a "*" in the mask acts as a wildcard even where
        // the name itself contains "*".
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (m < mask.size() && mask[m] == '?') {
            // Steps over a whole character, so one "?" covers both bytes of "é".
            n += CodePointLength(name, n);
            ++m;
        } else if (m < mask.size() && UpperChar(mask[m]) == UpperChar(name[n])) {
            ++n;
            ++m;
        } else if (starMask != std::string_view::npos) {
            // Let the star take one more character and retry after it.
            starName += CodePointLength(name, starName);
            n = starName;
            m = starMask + 1;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    // Mask text left over means no match: "a" fails against "a?". An empty name matches an empty
    // mask or one made of stars.
    return m == mask.size();
}

std::vector<std::string> ListFiles(const std::string& folder, std::string_view mask) {
    std::vector<std::string> names;
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir) return names;
    // The descriptor still belongs to the directory stream and must not be closed separately.
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        // The view points into the entry, which the next readdir may overwrite; names that match
        // are therefore copied.
        const std::string_view name(entry->d_name);
        if (entry->d_type == DT_DIR || name == "." || name == ".." || IsTemporaryName(name))
            continue;
        bool isFile = entry->d_type == DT_REG;
        if (!isFile) {
            // Links, and file systems that do not fill in the type: ask the
            // entry itself, following links so a link to a file is a file.
            struct stat st {};
            // A dangling link fails the call, and devices, sockets and pipes fail S_ISREG, so none
            // of them is listed.
            isFile =
                dirFd >= 0 && ::fstatat(dirFd, entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
        }
        if (isFile && MatchMask(name, mask)) names.emplace_back(name);
    }
    // Names that differ only in case (possible here, not on NTFS) keep a
    // fixed order among themselves.
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    // The key is computed once per name instead of in every comparison. It is complete before the
    // pair's constructor moves the name away.
    for (std::string& name : names) keyed.emplace_back(UpperAscii(name), std::move(name));
    // Pairs compare by key first and by the original name on a tie, so "A.jpg" comes before
    // "a.jpg".
    std::sort(keyed.begin(), keyed.end());
    for (size_t i = 0; i < keyed.size(); ++i) names[i] = std::move(keyed[i].second);
    return names;
}

DateTime FatFloor(DateTime t) {
    // Odd seconds go down by one: 59 becomes 58, and 58 stays.
    t.second -= t.second % 2;
    return t;
}

std::optional<DateTime> GetFileDate(const std::string& path, FileTime which) {
    struct statx sx {};
    const unsigned wanted = STATX_TYPE | STATX_MODE | STATX_ATIME | STATX_MTIME | STATX_BTIME;
    if (::statx(AT_FDCWD, path.c_str(), 0, wanted, &sx) != 0) return std::nullopt;
    // stx_mask tells which fields the file system really filled in; the mode is not looked at
    // unless the type is among them.
    if ((sx.stx_mask & STATX_TYPE) == 0 || S_ISDIR(sx.stx_mode)) return std::nullopt;
    switch (which) {
        case FileTime::Creation:
            if (sx.stx_mask & STATX_BTIME) return LocalFatTime(sx.stx_btime.tv_sec);
            return LocalFatTime(sx.stx_mtime.tv_sec);
        case FileTime::LastAccess:
            return LocalFatTime(sx.stx_atime.tv_sec);
        case FileTime::LastWrite:
            return LocalFatTime(sx.stx_mtime.tv_sec);
    }
    return std::nullopt;
}

int SetFileDate(const std::string& path, FileTime which, const DateTime& value) {
    if (!IsValidFatDateTime(value)) return EINVAL;
    // Flooring comes before the conversion, so the stored time is on an even second. mktime may
    // shift a wall-clock time that falls into a daylight-saving gap, and such a value reads back
    // differently.
    std::tm tm = ToTm(FatFloor(value));
    // Years in the FAT range never map to -1, so it can only mean failure.
    const std::time_t seconds = std::mktime(&tm);
    if (seconds == static_cast<std::time_t>(-1)) return EINVAL;

    // Without O_CREAT or O_TRUNC, a missing file is an error and the contents of an existing one
    // are kept.
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    // Zero means success to the caller, so a failure with errno 0 is reported as EIO.
    if (fd.get() < 0) return errno != 0 ? errno : EIO;
    // Comes after the open so that a missing or read-only file is still reported for this choice.
    if (which == FileTime::Creation) return 0;

    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 0;
    // UTIME_OMIT tells futimens to leave a time as it is. Both entries start that way and just the
    // chosen one is overwritten below.
    times[0].tv_nsec = times[1].tv_nsec = UTIME_OMIT;
    timespec& chosen = which == FileTime::LastAccess ? times[0] : times[1];
    chosen.tv_sec = seconds;
    chosen.tv_nsec = 0;
    if (::futimens(fd.get(), times) != 0) return errno != 0 ? errno : EIO;
    return 0;
}

DateTime Now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // On failure every field is 0, which is not a valid date because month and day start at 1.
    if (::localtime_r(&t, &tm) == nullptr) return DateTime{};
    return FromTm(tm);
}

std::string FormatLocaleDate(const DateTime& t) { return FormatLocale(t, D_FMT); }

std::string FormatLocaleTime(const DateTime& t) { return FormatLocale(t, T_FMT); }

std::string LocaleDecimalPoint() {
    LocaleHandle loc(::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr)));
    if (!loc) return ".";
    const char* point = ::nl_langinfo_l(RADIXCHAR, loc.get());
    if (point == nullptr || *point == '\0') return ".";
    // The returned string copies the text before loc is freed, so the caller holds no pointer into
    // the locale.
    return point;
}

uint64_t PerformanceCounter() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace dorvane::platform
