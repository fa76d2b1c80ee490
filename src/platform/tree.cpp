// The listing of a folder tree for -r.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/files.h"
#include "platform/platform.h"

namespace dorvane::platform {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FolderId&) const = default;
};

// The order of names applied to whole relative paths: upper-cased, with the
// separator below every other character, so that a folder's files come
// before a sibling whose name merely starts with the folder's name
// ("a/x.jpg" before "a.jpg" and "a b/y.jpg").
std::string SortKey(std::string_view relative) {
    std::string key = UpperAscii(relative);
    for (char& c : key)
        if (c == kPathSeparator) c = '\0';
    return key;
}

void SortTreeOrder(std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(paths.size());
    for (std::string& p : paths) keyed.emplace_back(SortKey(p), std::move(p));
    // Paths that differ only in case keep a fixed order among themselves.
    std::sort(keyed.begin(), keyed.end());
    for (size_t i = 0; i < keyed.size(); ++i) paths[i] = std::move(keyed[i].second);
}

enum class EntryKind { Other, File, Folder };

// A folder entry as the walk sees it: a link to a file is a file, a link to
// a folder is neither (it is not followed, so a link cannot make a loop).
EntryKind KindOf(int dirFd, const dirent& entry) {
    if (entry.d_type == DT_DIR) return EntryKind::Folder;
    if (entry.d_type == DT_REG) return EntryKind::File;
    if (dirFd < 0) return EntryKind::Other;
    struct stat st {};
    if (entry.d_type == DT_UNKNOWN) {
        if (::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Other;
        if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
        if (S_ISREG(st.st_mode)) return EntryKind::File;
        if (!S_ISLNK(st.st_mode)) return EntryKind::Other;
    } else if (entry.d_type != DT_LNK) {
        return EntryKind::Other;
    }
    return ::fstatat(dirFd, entry.d_name, &st, 0) == 0 && S_ISREG(st.st_mode) ? EntryKind::File
                                                                              : EntryKind::Other;
}

}  // namespace

TreeListing ListTree(const std::string& folder, std::string_view mask,
                     const std::string& skipFolder) {
    TreeListing listing;
    std::optional<FolderId> skip;
    struct stat st {};
    if (!skipFolder.empty() && ::stat(skipFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        skip = FolderId{st.st_dev, st.st_ino};

    // Relative folders still to read ("" is `folder` itself). One folder is
    // open at a time, however deep the tree.
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        const std::string path = folder + relative;
        // O_NOFOLLOW: a sub-folder swapped for a link since it was listed is
        // not followed either.
        const int fd = ::open(
            path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (relative.empty() ? 0 : O_NOFOLLOW));
        DirHandle dir(fd >= 0 ? ::fdopendir(fd) : nullptr);
        if (!dir) {
            if (fd >= 0) ::close(fd);
            listing.unreadable.push_back(relative);
            continue;
        }
        // The destination inside the tree: its outputs must not become inputs
        // (of this run, of a later one, or of another shard listing later).
        if (!relative.empty() && skip && ::fstat(fd, &st) == 0 &&
            FolderId{st.st_dev, st.st_ino} == *skip)
            continue;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            switch (KindOf(fd, *entry)) {
                case EntryKind::Folder:
                    pending.push_back(relative + std::string(name) + kPathSeparator);
                    break;
                case EntryKind::File:
                    if (MatchMask(name, mask) && !IsTemporaryName(name))
                        listing.files.push_back(relative + std::string(name));
                    break;
                case EntryKind::Other:
                    break;
            }
        }
    }
    SortTreeOrder(listing.files);
    SortTreeOrder(listing.unreadable);
    return listing;
}

}  // namespace dorvane::platform
