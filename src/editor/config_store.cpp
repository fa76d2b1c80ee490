/*
 * Finds, reads and saves configuration files by relative name below a set of search folders.
 * OpenConfig fills a ConfigFile, and SaveConfig uses its name, path and exists flag to choose
 * where the new bytes go. Names are checked first as text, then the resolved paths are compared,
 * since a symbolic link can lead out of a folder that the name alone seems to stay in. Failures
 * return false with a message in `why`.
 */
#include "editor/config_store.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/editor_files.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace dorvane::editor {
namespace {

constexpr size_t kMaxConfigBytes = size_t{16} << 20;

using platform::RealPath;

// Whether `path` resolves to a place inside `base` (itself resolved).
bool Inside(const std::string& base, const std::string& path) {
    // A path that does not resolve, such as one that does not exist, counts as outside.
    const auto realBase = RealPath(base);
    const auto realPath = RealPath(path);
    if (!realBase || !realPath) return false;
    // The closing slash keeps "/a/Data2" from passing as inside "/a/Data". It also means that the
    // base is not inside itself, which SaveConfig allows for separately.
    const std::string prefix = *realBase == "/" ? "/" : *realBase + "/";
    return realPath->compare(0, prefix.size(), prefix) == 0;
}

std::string FolderOf(const std::string& path) {
    const auto cut = path.rfind('/');
    return cut == std::string::npos ? "." : path.substr(0, cut);
}

// The search folders, each without a trailing separator.
std::vector<std::string> SearchFolders(const std::string& programFolder) {
    // The program folder must end with a separator, as "Data" is joined straight on: "/opt/app/"
    // gives "/opt/app/Data".
    std::vector<std::string> folders{programFolder + "Data"};
    for (const std::string& f : platform::DataSearchFolders()) folders.push_back(f);
    return folders;
}

bool ReadBytes(const std::string& path, std::string& bytes, std::string& why) {
    platform::FileBytes data;
    const platform::ReadResult read = platform::ReadWholeFile(path, kMaxConfigBytes, data);
    if (!read) {
        // Only the end of a sentence: OpenConfig puts the path in front of it.
        why = read.status == platform::ReadStatus::TooLarge
                  ? "is too large for a configuration file"
                  : "cannot be read";
        return false;
    }
    bytes.assign(reinterpret_cast<const char*>(data.data.get()), data.size);
    return true;
}

// $XDG_CONFIG_HOME/dorvane, or ~/.config/dorvane. Empty when neither is set.
std::string ConfigHome() { return platform::ConfigFolder(); }

bool WritableFolder(const std::string& folder) { return platform::CanWriteInFolder(folder); }

// Creates the folders of `relative` (names ended by "/") below `base`, and
// `base` itself with its parents.
bool MakeFolders(const std::string& base, const std::string& relative) {
    std::string path;
    // Starting at 1 skips the leading slash of an absolute path, which would otherwise give an
    // empty name. "/home/u/x" tries "/home", "/home/u" and "/home/u/x" in turn.
    for (size_t i = 1; i <= base.size(); ++i) {
        if (i == base.size() || base[i] == '/') {
            path = base.substr(0, i);
            // EEXIST is no failure: another process may have made the folder between the check and
            // the creation.
            if (!platform::FolderExists(path) && !platform::CreateFolder(path, 0755) &&
                errno != EEXIST)
                return false;
        }
    }
    // Each slash ends one folder to create, so "a/b/" makes "a" and then "a/b"; a last name
    // without a slash would be left out.
    size_t pos = 0;
    while ((pos = relative.find('/', pos)) != std::string::npos) {
        path = base + "/" + relative.substr(0, pos);
        if (!platform::FolderExists(path) && !platform::CreateFolder(path, 0755) && errno != EEXIST)
            return false;
        ++pos;
    }
    return true;
}

// Fills a temporary file and puts it in the target's place only after the write and Finish have
// succeeded, so a failure before that leaves the old file as it was.
bool WriteAtomically(const std::string& target, const std::string& bytes, std::string& why) {
    platform::TempFile temp;
    if (!temp.Create(target)) {
        why = "cannot write in " + FolderOf(target) + ": " + std::strerror(errno);
        return false;
    }
    // The new file takes the old one's owner, group and mode; a new one
    // keeps what the umask leaves of 0666, as any program's would.
    if (const auto old = platform::OwnershipOf(target)) {
        const int fd = ::fileno(temp.stream());
        if (!platform::SetOwner(fd, old->user, old->group)) {
            // Only root gives a file away; a group of the user's own is kept
            // where it can be.
            if (old->user != platform::CurrentUser()) {
                why = "cannot write " + target + " and keep its owner";
                return false;
            }
            // With chown, a group of -1 means "leave unchanged". The result is ignored because the
            // old owner is the current user here, so only the group may differ.
            platform::SetOwner(fd, old->user, static_cast<uint32_t>(-1));
        }
        // The mode comes after the owner, since changing the owner can clear the set-user-ID and
        // set-group-ID bits.
        if (!temp.SetMode(old->mode)) {
            why = std::string("cannot write ") + target + ": " + std::strerror(errno);
            return false;
        }
    }
    // The steps stop at the first that fails, so the replacement is not tried after a short write.
    // Empty content skips fwrite and still replaces the target, with an empty file.
    if ((!bytes.empty() &&
         std::fwrite(bytes.data(), 1, bytes.size(), temp.stream()) != bytes.size()) ||
        !temp.Finish() || !temp.ReplaceTarget(target)) {
        why = std::string("cannot write ") + target + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// Sweeps the search folders, the user's configuration folder and the folder of the given file,
// which can be a subfolder that the others do not cover. The minimum age applies only to the
// second pattern.
void RemoveStaleSaveFiles(const std::string& programFolder, const ConfigFile& file,
                          int minAgeSeconds) {
    std::vector<std::string> folders = SearchFolders(programFolder);
    if (const std::string home = ConfigHome(); !home.empty()) folders.push_back(home);
    if (!file.path.empty()) folders.push_back(FolderOf(file.path));
    for (const std::string& folder : folders) {
        platform::RemoveStaleTemporaryFiles(folder);
        // The pattern of earlier versions' saves.
        platform::RemoveStaleEntries(folder, ".dorvane-save-", minAgeSeconds);
    }
}

bool CheckConfigName(const std::string& name, std::string& why) {
    if (name.empty() || name.front() == '/') {
        why = "the name must be a relative file name";
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t cut = name.find('/', start);
        // The last part runs to the end of the name. For "a/" that part is empty, so a name ending
        // in a slash is refused, as "a//b" is.
        const std::string part = name.substr(start, cut == std::string::npos ? cut : cut - start);
        if (part.empty() || part == "." || part == "..") {
            why = "the name may not hold empty, \".\" or \"..\" parts";
            return false;
        }
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    // As unsigned values the bytes of UTF-8 letters are 0x80 or more and pass; as signed ones they
    // would be negative and fall below 0x20.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            why = "the name may not hold control characters";
            return false;
        }
    }
    return true;
}

// A file that does not exist is a success with `exists` false and no bytes, which lets a new one
// be edited and saved under that name. `file` is left untouched only when the name itself is
// refused.
bool OpenConfig(const std::string& programFolder, const std::string& name, ConfigFile& file,
                std::string& why) {
    if (!CheckConfigName(name, why)) return false;
    file = ConfigFile{};
    file.name = name;
    file.path = platform::FindDataFile(programFolder, name);
    if (!platform::FileExists(file.path)) return true;
    for (const std::string& base : SearchFolders(programFolder)) {
        if (file.path != base + "/" + name) continue;
        if (!Inside(base, file.path)) {
            why = name + " leads outside " + base;
            return false;
        }
        std::string reason;
        if (!ReadBytes(file.path, file.bytes, reason)) {
            why = file.path + " " + reason;
            return false;
        }
        // Set only once the bytes are read, so after a failed read `exists` stays false although
        // name and path are filled in.
        file.exists = true;
        return true;
    }
    why = name + " was found outside the preset folders";
    return false;
}

bool SaveConfig(const std::string& programFolder, const ConfigFile& file, const std::string& bytes,
                std::string& savedPath, std::string& why) {
    if (!CheckConfigName(file.name, why)) return false;
    const auto cut = file.name.rfind('/');
    // Keeps the closing slash that MakeFolders needs: "a/b.ini" gives "a/", and a plain name gives
    // "".
    const std::string relativeFolder = cut == std::string::npos ? "" : file.name.substr(0, cut + 1);

    std::string base;
    const std::string dataFolder = programFolder + "Data";
    if (file.exists) {
        for (const std::string& b : SearchFolders(programFolder)) {
            if (file.path == b + "/" + file.name) {
                base = b;
                break;
            }
        }
        // The folder has to be writable rather than the file, because the save renames a new file
        // into it. An empty base, here or when no search folder matches, sends the save to the
        // user's configuration folder.
        if (!base.empty() && !WritableFolder(FolderOf(file.path))) base.clear();
    } else if (WritableFolder(dataFolder)) {
        base = dataFolder;
    }
    if (base.empty()) {
        base = ConfigHome();
        if (base.empty()) {
            why = "no writable folder for presets (HOME and XDG_CONFIG_HOME are unset)";
            return false;
        }
    }
    if (!MakeFolders(base, relativeFolder)) {
        why = std::string("cannot create the folder for ") + file.name + " in " + base;
        return false;
    }
    std::string target = base + "/" + file.name;
    // Checked after the folders are made, since a missing folder would not resolve. A name without
    // subfolders lies in the base itself, which Inside refuses, hence the second comparison.
    if (!Inside(base, FolderOf(target)) && RealPath(FolderOf(target)) != RealPath(base)) {
        why = file.name + " leads outside " + base;
        return false;
    }
    // A symbolic link stays one: the file it names is replaced (inside the
    // folder only, as when it was opened). A hard link is not kept: the
    // save writes a new file and renames it over the name.
    if (const auto real = RealPath(target);
        real && *real != target && platform::FileExists(target)) {
        // The resolved path also differs when a folder on the way is a link, not just the file.
        if (!Inside(base, *real)) {
            why = file.name + " leads outside " + base;
            return false;
        }
        target = *real;
    }
    if (!WriteAtomically(target, bytes, why)) return false;
    // Set only on success; it can differ from `file.path` when another folder was chosen or a link
    // was followed.
    savedPath = target;
    return true;
}

}  // namespace dorvane::editor
