// Files as the operating system holds them: the descriptor that owns an open
// file, the one capped whole-file reader, and the one crash-safe writer.
// Functions that return false leave errno set to the cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::platform {

// Owns one file descriptor and closes it.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// What the system tells of a path (links followed).
struct FileInfo {
    bool folder = false;
    bool regular = false;
    uint64_t size = 0;
    int64_t modifiedSeconds = 0;
    long modifiedNanoseconds = 0;
};
std::optional<FileInfo> StatPath(const std::string& path);
// Size of a regular file; 0 when it is none or cannot be asked.
uint64_t FileSize(const std::string& path);

// A regular file opened as a binary stream for reading, never waiting at the
// open (a FIFO or device put where a file was expected is refused at once).
// Null for anything else; `size` receives the file's size when given.
FilePtr OpenRegularFile(const std::string& path, uint64_t* size = nullptr);

// The bytes of a whole file. Reads what the file held when it was opened: a
// file that shrinks meanwhile gives fewer bytes, one that grows its first
// bytes.
struct FileBytes {
    std::unique_ptr<uint8_t[]> data;
    std::size_t size = 0;
};
enum class ReadStatus { Ok, CannotOpen, CannotStat, NotRegular, TooLarge, NoMemory, CannotRead };
struct ReadResult {
    ReadStatus status = ReadStatus::Ok;
    int error = 0;  // errno of CannotOpen, CannotStat, CannotRead
    explicit operator bool() const { return status == ReadStatus::Ok; }
    // Nothing is there (as opposed to something that cannot be read).
    bool missing() const;
};
// Refuses, before allocating anything, a file larger than maxBytes or one that
// is not a regular file.
ReadResult ReadWholeFile(const std::string& path, uint64_t maxBytes, FileBytes& out);

// A new file beside a target, under a short name of its own (at most
// kTemporaryNameLength bytes whatever the target's name, so it fits wherever
// the target's name does). It stays locked while the object lives, so that a
// concurrent run's RemoveStaleTemporaryFiles leaves it alone; it is removed
// again unless ReplaceTarget moved it over its target. The one rule for every
// file the programs save: the bytes are synced to the disk before the rename
// gives them the final name, so a name never shows a partial file, not even
// after a crash of the machine (which may lose the newest renames, leaving the
// older files). Finish syncs each file on its own; a batch closes its files
// with Close and syncs many at once with SyncTogether, and ReplaceTarget
// syncs a closed file that was left out.
class TempFile {
  public:
    TempFile() = default;
    ~TempFile();
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates the file in the folder of `target`, with mode 0666 less the
    // umask (and a default ACL of the folder), as any new file gets.
    bool Create(const std::string& target);
    // As Create, but where the folder's file system has unnamed files and
    // /proc shows this process's descriptors the file gets no name until
    // ReplaceTarget links it in: writing it changes no folder (which many
    // writers in one folder would wait on), a new target costs one change of
    // the folder instead of two, and a killed run leaves nothing behind.
    // path() then reaches the file through /proc.
    bool CreateUnnamed(const std::string& target);
    // The stream to write through, between Create and Finish.
    std::FILE* stream() const { return stream_.get(); }
    // Flushes the stream, syncs the file to the disk and closes the stream.
    bool Finish();
    // Flushes and closes the stream without waiting for the disk.
    bool Close();
    // Syncs the closed files to the disk with one call per file system they
    // are on (most often one) instead of one per file. False, with nothing
    // marked synced, when any call fails: ReplaceTarget then syncs and checks
    // each file on its own.
    static bool SyncTogether(TempFile* const* files, std::size_t count);
    // Sets the permission bits (before Finish).
    bool SetMode(unsigned mode);
    // Renames the finished file over `target`, which may be in another
    // folder. Across file systems the bytes are copied into a new temporary
    // file beside the target first, so the final step is always one rename.
    // On failure the target is untouched and the temporary file is removed.
    // With `holdReplaced` the file the target named before stays open in
    // this object until it is destroyed or discarded: freeing its space,
    // which may wait for the disk (a mount that discards freed blocks), then
    // happens on the thread that lets the object go.
    bool ReplaceTarget(const std::string& target, bool holdReplaced = false);
    // Removes the file now.
    void Discard();

    bool empty() const { return path_.empty(); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    bool Sync();
    bool NameBeside(const std::string& target);
    UniqueFd lock_;   // holds the lock until the file is renamed or removed
    FilePtr stream_;  // on a descriptor of its own, closed by Finish or Close
    bool synced_ = false;
    bool unnamed_ = false;  // path_ is the descriptor's entry in /proc
    UniqueFd replaced_;     // see ReplaceTarget
};

// Length of a temporary file's name: ".dorvane-" + 12 letters + ".tmp".
inline constexpr std::size_t kTemporaryNameLength = 25;
// A name of the temporary pattern (a file name, not a path).
bool IsTemporaryName(std::string_view name);
// Removes the files of the temporary pattern in `folder` that no living
// process holds: those a killed run left behind. A file being written by a
// concurrent run is locked and stays.
void RemoveStaleTemporaryFiles(const std::string& folder);
// The temporary names come from one generator per process, seeded once;
// seeding it again makes the sequence of names repeatable.
void SeedTemporaryNames(uint64_t seed);
// The next name of that sequence.
std::string NextTemporaryName();

// Writes `bytes` to `target` through a TempFile. The new file takes the
// permission bits of the file it replaces, `newFileMode` when there is none.
bool WriteFileAtomically(const std::string& target, std::string_view bytes, unsigned newFileMode);

// Syncs to the disk everything written on the file systems that hold these
// folders, one call per file system; false when a folder cannot be opened or
// a call fails.
bool SyncFileSystemsOf(const std::vector<std::string>& folders);

// Removes a file; false (errno set) when that fails.
bool RemoveFile(const std::string& path);
// The absolute path with links resolved; nothing when it does not exist.
std::optional<std::string> RealPath(const std::string& path);
// The folder exists and this process may create files in it.
bool CanWriteInFolder(const std::string& folder);

}  // namespace dorvane::platform
