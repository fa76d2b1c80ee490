#include "editor/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/editor_files.h"
#include "platform/platform.h"

namespace dorvane::editor {
namespace {

constexpr size_t kMaxConfigBytes = size_t{16} << 20;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::optional<std::string> RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// Whether `path` resolves to a place inside `base` (itself resolved).
bool Inside(const std::string& base, const std::string& path) {
    const auto realBase = RealPath(base);
    const auto realPath = RealPath(path);
    if (!realBase || !realPath) return false;
    const std::string prefix = *realBase == "/" ? "/" : *realBase + "/";
    return realPath->compare(0, prefix.size(), prefix) == 0;
}

std::string FolderOf(const std::string& path) {
    const auto cut = path.rfind('/');
    return cut == std::string::npos ? "." : path.substr(0, cut);
}

// The search folders, each without a trailing separator.
std::vector<std::string> SearchFolders(const std::string& programFolder) {
    std::vector<std::string> folders{programFolder + "Data"};
    for (const std::string& f : platform::DataSearchFolders()) folders.push_back(f);
    return folders;
}

bool ReadBytes(const std::string& path, std::string& bytes, std::string& why) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "cannot be read";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
        why = "is too large for a configuration file";
        return false;
    }
    std::string data;
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::read(fd.fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            why = "cannot be read";
            return false;
        }
        if (got == 0) break;
        if (data.size() + static_cast<size_t>(got) > kMaxConfigBytes) {
            why = "is too large for a configuration file";
            return false;
        }
        data.append(chunk, static_cast<size_t>(got));
    }
    bytes = std::move(data);
    return true;
}

// $XDG_CONFIG_HOME/dorvane, or ~/.config/dorvane; relative values are
// ignored as the XDG rules ask. Empty when neither is set.
std::string ConfigHome() {
    for (const auto& [variable, below] : {std::pair{"XDG_CONFIG_HOME", ""}, {"HOME", "/.config"}}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || value[0] != '/') continue;
        std::string folder = value;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (folder == "/") folder.clear();
        return folder + below + "/dorvane";
    }
    return {};
}

bool WritableFolder(const std::string& folder) {
    return platform::FolderExists(folder) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// Creates the folders of `relative` (names ended by "/") below `base`, and
// `base` itself with its parents.
bool MakeFolders(const std::string& base, const std::string& relative) {
    std::string path;
    for (size_t i = 1; i <= base.size(); ++i) {
        if (i == base.size() || base[i] == '/') {
            path = base.substr(0, i);
            if (!platform::FolderExists(path) && ::mkdir(path.c_str(), 0755) != 0 &&
                errno != EEXIST)
                return false;
        }
    }
    size_t pos = 0;
    while ((pos = relative.find('/', pos)) != std::string::npos) {
        path = base + "/" + relative.substr(0, pos);
        if (!platform::FolderExists(path) && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        ++pos;
    }
    return true;
}

bool WriteAtomically(const std::string& target, const std::string& bytes, std::string& why) {
    const std::string folder = FolderOf(target);
    std::string pattern = folder + "/.dorvane-save-XXXXXX";
    Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.fd < 0) {
        why = std::string("cannot write in ") + folder + ": " + std::strerror(errno);
        return false;
    }
    // Locked while it exists, so that a start-up sweep can tell it from
    // what a save that was killed left.
    platform::LockOpenFile(fd.fd);
    // The new file takes the old one's owner, group and mode; a new one
    // gets what the umask leaves of 0666, as any program's would.
    const auto old = platform::OwnershipOf(target);
    if (old && !platform::SetOwner(fd.fd, old->user, old->group)) {
        // Only root gives a file away; a group of the user's own is kept where it can be.
        if (old->user != platform::CurrentUser()) {
            why = "cannot write " + target + " and keep its owner";
            ::unlink(pattern.c_str());
            return false;
        }
        platform::SetOwner(fd.fd, old->user, static_cast<uint32_t>(-1));
    }
    const mode_t mode = old ? old->mode : platform::ModeUnderUmask(0666);
    bool ok = ::fchmod(fd.fd, mode) == 0;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd.fd) == 0;
    const int closed = ::close(fd.fd);
    fd.fd = -1;
    ok = ok && closed == 0 && ::rename(pattern.c_str(), target.c_str()) == 0;
    if (!ok) {
        why = std::string("cannot write ") + target + ": " + std::strerror(errno);
        ::unlink(pattern.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
    return true;
}

}  // namespace

void RemoveStaleSaveFiles(const std::string& programFolder, const ConfigFile& file,
                          int minAgeSeconds) {
    std::vector<std::string> folders = SearchFolders(programFolder);
    if (const std::string home = ConfigHome(); !home.empty()) folders.push_back(home);
    if (!file.path.empty()) folders.push_back(FolderOf(file.path));
    for (const std::string& folder : folders)
        platform::RemoveStaleEntries(folder, ".dorvane-save-", minAgeSeconds);
}

bool CheckConfigName(const std::string& name, std::string& why) {
    if (name.empty() || name.front() == '/') {
        why = "the name must be a relative file name";
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t cut = name.find('/', start);
        const std::string part = name.substr(start, cut == std::string::npos ? cut : cut - start);
        if (part.empty() || part == "." || part == "..") {
            why = "the name may not hold empty, \".\" or \"..\" parts";
            return false;
        }
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            why = "the name may not hold control characters";
            return false;
        }
    }
    return true;
}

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
    if (!Inside(base, FolderOf(target)) && RealPath(FolderOf(target)) != RealPath(base)) {
        why = file.name + " leads outside " + base;
        return false;
    }
    // A symbolic link stays one: the file it names is replaced (inside the
    // folder only, as when it was opened). A hard link is not kept: the
    // save writes a new file and renames it over the name.
    if (const auto real = RealPath(target);
        real && *real != target && platform::FileExists(target)) {
        if (!Inside(base, *real)) {
            why = file.name + " leads outside " + base;
            return false;
        }
        target = *real;
    }
    if (!WriteAtomically(target, bytes, why)) return false;
    savedPath = target;
    return true;
}

}  // namespace dorvane::editor
