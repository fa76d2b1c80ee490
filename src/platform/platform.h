// The only code that knows it runs on POSIX: paths, folder listing, file
// times, locale formats and the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::platform {

// Plays the part of "\" in every path algorithm.
inline constexpr char kPathSeparator = '/';

// Folder of the running executable, ending in the separator ("/proc/self/exe").
std::string ProgramFolder();
// File name of the running executable without its folder (for the usage text).
std::string ProgramName(const char* argv0);

// Where a named configuration file or bundled picture is found: the first of
// these folders that holds a file (anything but a folder) of that name wins.
// 1. programFolder + "Data/", the name appended as it is (absolute names and
//    ".." included, so a portable copy behaves as it always has);
// 2. $XDG_CONFIG_HOME/dorvane ($HOME/.config/dorvane when unset or empty);
// 3. each $XDG_DATA_DIRS folder + "/dorvane" (default
//    /usr/local/share:/usr/share).
// The XDG folders are only searched for a relative name without "..", so a
// name cannot reach outside them; relative folders in the variables are
// ignored, as the XDG rules ask. When no folder holds the name, the result is
// the path under Data/, so callers report a missing file as they always did.
std::string FindDataFile(const std::string& programFolder, const std::string& name);
// The folders of steps 2 and 3 in search order, each without a trailing
// separator.
std::vector<std::string> DataSearchFolders();
// The folder of step 2, where a user's own configuration files go; empty when
// neither variable names an absolute folder.
std::string ConfigFolder();

// Where the extension of a path's last component starts: the place of its
// dot, npos when it has none. As on Windows, a name that is all extension
// (".bmp") has one.
std::size_t ExtensionDot(std::string_view path);
// That extension without its dot; empty when there is none.
std::string_view ExtensionOf(std::string_view path);

// A file (anything that is not a folder) or a folder exists at the path.
bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);
// Creates one folder with these permission bits (less the umask); false
// when that fails (it may exist already).
bool CreateFolder(const std::string& path, unsigned mode = 0777);
// Creates the missing levels of `relative` under `base`. `relative` is a run
// of names each ended by the separator; a trailing part without one is not a
// folder and is ignored. Callers need not look at the result (a failure shows
// up when the file is saved); true when every level exists afterwards.
bool ForceFolders(const std::string& base, const std::string& relative);

// ASCII-only letter case changes: option names and extensions are ASCII, and
// bytes of other UTF-8 characters must pass through untouched.
std::string UpperAscii(std::string_view text);
std::string LowerAscii(std::string_view text);

// Whole-name match without regard to ASCII letter case: "*" any run, also
// none; "?" exactly one character (one UTF-8 code point); everything else
// itself. A single pattern: ";" is an ordinary character.
bool MatchMask(std::string_view name, std::string_view mask);

// Names (not paths) of the files directly in `folder` that match `mask`;
// folders and the programs' own temporary files (files.h) are never listed,
// errors yield fewer or no names. Sorted by
// comparing the upper-cased names code unit by code unit.
std::vector<std::string> ListFiles(const std::string& folder, std::string_view mask);
// -r: the files of `folder` and of every folder below it that match `mask`,
// as paths relative to `folder`, in the order of ListFiles applied to the
// whole path with the separator as the lowest character. Links to folders
// are not followed; `skipFolder` (the destination) is not searched when it
// lies below `folder`; folders that cannot be read are listed apart, as
// relative paths ending in the separator ("" for `folder` itself).
struct TreeListing {
    std::vector<std::string> files, unreadable;
};
TreeListing ListTree(const std::string& folder, std::string_view mask,
                     const std::string& skipFolder);

// A local date and time, as the packed FAT date and time holds it
// (two-second resolution once it went through the FAT floor).
struct DateTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool operator==(const DateTime&) const = default;
};

// Which of a file's times: 0 creation, 1 last access, 2 last write.
enum class FileTime { Creation = 0, LastAccess = 1, LastWrite = 2 };

// The chosen time of a file as a local date and time, floored to two seconds
// as the FAT date and time does. Nothing for a missing file or a folder, and
// nothing for a time outside the FAT range (years 1980 to 2107).
// Creation is the birth time where statx reports one, else the last write.
std::optional<DateTime> GetFileDate(const std::string& path, FileTime which);
// Sets the chosen time from a local date and time (floored to two seconds).
// Returns 0 on success, else the errno; EINVAL for a value that is no valid
// date and time in the FAT range. The file is opened for writing first, so a
// missing or read-only file fails for every choice. Creation cannot be set
// here: once the file opened, that succeeds and changes nothing. Last access
// and last write are set through the open file, leaving the other time alone.
int SetFileDate(const std::string& path, FileTime which, const DateTime& value);

// Floors a local date and time to the FAT two-second resolution.
DateTime FatFloor(DateTime t);

// The current local date and time (seconds resolution).
DateTime Now();

// Locale formats of the system: nl_langinfo(D_FMT) and nl_langinfo(T_FMT)
// applied to a date and time. The locale of the environment is used inside
// these two calls only; the process locale stays "C".
std::string FormatLocaleDate(const DateTime& t);
std::string FormatLocaleTime(const DateTime& t);
// The decimal separator of the environment's locale (nl_langinfo(RADIXCHAR)),
// "." when it has none; the process locale stays "C".
std::string LocaleDecimalPoint();

// High-resolution counter (nanoseconds of a monotonic clock) for seeding.
uint64_t PerformanceCounter();

}  // namespace dorvane::platform
