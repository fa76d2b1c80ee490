#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <random>

namespace dorvane::platform {

namespace {

// errno survives the clean-up calls of a failure path.
class KeepErrno {
  public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

  private:
    int saved_;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string FolderOf(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    return slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Locks a file just created under `path` and checks that the name still
// leads to it: between the creation and the lock a cleaner may have taken the
// unlocked file for a stale one and removed it (the file is then lost, and
// the name may already be another's). A file system without locks leaves the
// file unlocked, and cleaners there remove nothing.
enum class OwnLock { Held, Lost, Failed };
OwnLock LockOwnFile(int fd, const std::string& path) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) break;
        return OwnLock::Failed;
    }
    struct stat own {};
    struct stat named {};
    if (::fstat(fd, &own) != 0) return OwnLock::Failed;
    return ::stat(path.c_str(), &named) == 0 && SameFile(own, named) ? OwnLock::Held
                                                                     : OwnLock::Lost;
}

constexpr char kTempPrefix[] = ".dorvane-";
constexpr char kTempSuffix[] = ".tmp";
constexpr std::size_t kTempPrefixLength = sizeof kTempPrefix - 1;
constexpr std::size_t kTempSuffixLength = sizeof kTempSuffix - 1;
constexpr std::size_t kTempRandomLength =
    kTemporaryNameLength - kTempPrefixLength - kTempSuffixLength;
constexpr char kNameChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Seeded once per process: asking the system for entropy per file costs more
// than writing a small picture.
class NameSource {
  public:
    NameSource() {
        std::random_device device;
        generator_.seed((static_cast<uint64_t>(device()) << 32) ^ device());
    }
    void Seed(uint64_t seed) {
        const std::lock_guard<std::mutex> hold(mutex_);
        generator_.seed(seed);
    }
    std::string Next() {
        std::string name(kTempPrefix);
        std::uniform_int_distribution<int> pick(0, sizeof kNameChars - 2);
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            for (std::size_t i = 0; i < kTempRandomLength; ++i)
                name += kNameChars[pick(generator_)];
        }
        return name + kTempSuffix;
    }

  private:
    std::mutex mutex_;
    std::mt19937_64 generator_;
};

NameSource& Names() {
    static NameSource source;
    return source;
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        const KeepErrno keep;
        ::close(fd_);
    }
    fd_ = fd;
}

std::optional<FileInfo> StatPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileInfo info;
    info.folder = S_ISDIR(st.st_mode);
    info.regular = S_ISREG(st.st_mode);
    info.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    info.modifiedSeconds = st.st_mtim.tv_sec;
    info.modifiedNanoseconds = st.st_mtim.tv_nsec;
    return info;
}

uint64_t FileSize(const std::string& path) {
    const auto info = StatPath(path);
    return info && info->regular ? info->size : 0;
}

FilePtr OpenRegularFile(const std::string& path, uint64_t* size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    FilePtr file(::fdopen(fd.get(), "rb"));
    if (!file) return nullptr;
    fd.release();
    if (size) *size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return file;
}

bool ReadResult::missing() const {
    return status == ReadStatus::CannotOpen &&
           (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG);
}

ReadResult ReadWholeFile(const std::string& path, uint64_t maxBytes, FileBytes& out) {
    // O_NONBLOCK: a FIFO put where a file was expected fails below instead
    // of waiting for a writer at open.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return {ReadStatus::CannotOpen, errno};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {ReadStatus::CannotStat, errno};
    if (!S_ISREG(st.st_mode)) return {ReadStatus::NotRegular, 0};
    const uint64_t declared = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (declared > maxBytes) return {ReadStatus::TooLarge, 0};
    const auto size = static_cast<std::size_t>(declared);
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
    if (!data) return {ReadStatus::NoMemory, 0};
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd.get(), data.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {ReadStatus::CannotRead, errno};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.data = std::move(data);
    out.size = got;
    return {};
}

TempFile::~TempFile() { Discard(); }

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      lock_(std::move(other.lock_)),
      stream_(std::move(other.stream_)),
      synced_(other.synced_),
      unnamed_(other.unnamed_),
      replaced_(std::move(other.replaced_)) {
    other.path_.clear();
    other.unnamed_ = false;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        Discard();
        path_ = std::move(other.path_);
        other.path_.clear();
        lock_ = std::move(other.lock_);
        stream_ = std::move(other.stream_);
        synced_ = other.synced_;
        unnamed_ = other.unnamed_;
        other.unnamed_ = false;
        replaced_ = std::move(other.replaced_);
    }
    return *this;
}

bool TempFile::Create(const std::string& target) {
    Discard();
    const std::string folder = FolderOf(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = folder + NextTemporaryName();
        UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd && errno == EEXIST) continue;
        if (!fd) return false;
        const OwnLock lock = LockOwnFile(fd.get(), candidate);
        if (lock == OwnLock::Lost) continue;  // a cleaner took it: try another name
        // Left unlocked, so the next cleaner removes it.
        if (lock == OwnLock::Failed) return false;
        // The stream gets a descriptor of its own, so that closing it at
        // Finish keeps the lock.
        UniqueFd streamFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        std::FILE* stream = streamFd ? ::fdopen(streamFd.get(), "wb") : nullptr;
        if (!stream) {
            const KeepErrno keep;
            ::unlink(candidate.c_str());
            return false;
        }
        streamFd.release();
        stream_.reset(stream);
        lock_ = std::move(fd);
        path_ = std::move(candidate);
        synced_ = false;
        return true;
    }
    errno = EEXIST;
    return false;
}

bool TempFile::CreateUnnamed(const std::string& target) {
    Discard();
    static const bool procShowsDescriptors = ::access("/proc/self/fd", X_OK) == 0;
    if (!procShowsDescriptors) return Create(target);
    const std::string folder = FolderOf(target);
    UniqueFd fd(
        ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    // Where the file system has no unnamed files, a named one does.
    if (!fd) return Create(target);
    // Nobody can open it before it has a name; the lock covers the moment it
    // has a temporary one on its way over an existing target.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    UniqueFd streamFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    std::FILE* stream = streamFd ? ::fdopen(streamFd.get(), "wb") : nullptr;
    if (!stream) return false;
    streamFd.release();
    stream_.reset(stream);
    path_ = "/proc/self/fd/" + std::to_string(fd.get());
    lock_ = std::move(fd);
    synced_ = false;
    unnamed_ = true;
    return true;
}

// Gives an unnamed file a temporary name beside `target`, as Create would
// have, so that a rename can replace the target (a link never replaces).
bool TempFile::NameBeside(const std::string& target) {
    const std::string folder = FolderOf(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = folder + NextTemporaryName();
        if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            path_ = std::move(candidate);
            unnamed_ = false;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

bool TempFile::SetMode(unsigned mode) {
    return lock_ && ::fchmod(lock_.get(), static_cast<mode_t>(mode)) == 0;
}

bool TempFile::Finish() { return Close() && Sync(); }

bool TempFile::Close() {
    std::FILE* f = stream_.get();
    if (!f) {
        errno = EBADF;
        return false;
    }
    if (std::ferror(f)) {
        if (errno == 0) errno = EIO;
        return false;
    }
    if (std::fflush(f) != 0) return false;
    return std::fclose(stream_.release()) == 0;
}

// The lock's descriptor shares the stream's open file, so a write error the
// stream's descriptor would have seen at its fsync is reported here too.
bool TempFile::Sync() {
    if (synced_) return true;
    if (!lock_ || stream_) {
        errno = EBADF;
        return false;
    }
    if (::fsync(lock_.get()) != 0) return false;
    synced_ = true;
    return true;
}

bool TempFile::SyncTogether(TempFile* const* files, std::size_t count) {
    std::vector<dev_t> done;
    for (std::size_t i = 0; i < count; ++i) {
        const TempFile& file = *files[i];
        if (file.synced_) continue;
        struct stat st {};
        if (!file.lock_ || file.stream_ || ::fstat(file.lock_.get(), &st) != 0) return false;
        if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
        if (::syncfs(file.lock_.get()) != 0) return false;
        done.push_back(st.st_dev);
    }
    for (std::size_t i = 0; i < count; ++i) files[i]->synced_ = true;
    return true;
}

bool TempFile::ReplaceTarget(const std::string& target, bool holdReplaced) {
    if (path_.empty() || stream_) {
        errno = EINVAL;
        return false;
    }
    if (!Sync()) {
        const KeepErrno keep;
        Discard();
        return false;
    }
    // Held open, the replaced file outlives its name.
    UniqueFd old;
    if (holdReplaced || unnamed_)
        old.reset(::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const bool taken = old || errno != ENOENT;
    if (!holdReplaced) old.reset();
    if (unnamed_) {
        // A new name is linked in at once; an existing one is replaced
        // through a temporary name, since a link never replaces.
        if (!taken &&
            ::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            Discard();  // only closes it: the file lives on under its name
            replaced_ = std::move(old);
            return true;
        }
        // Across file systems neither works: the bytes are copied below.
        const bool failed =
            taken || errno == EEXIST ? !NameBeside(target) && errno != EXDEV : errno != EXDEV;
        if (failed) {
            const KeepErrno keep;
            Discard();
            return false;
        }
    }
    if (!unnamed_) {
        if (::rename(path_.c_str(), target.c_str()) == 0) {
            path_.clear();
            lock_.reset();
            replaced_ = std::move(old);
            return true;
        }
        if (errno != EXDEV) {
            const KeepErrno keep;
            Discard();
            return false;
        }
    }
    TempFile copy;
    bool copied = false;
    {
        FilePtr in(std::fopen(path_.c_str(), "rbe"));
        struct stat st {};
        copied = in && ::fstat(::fileno(in.get()), &st) == 0 && copy.Create(target) &&
                 copy.SetMode(st.st_mode & 07777);
        std::array<char, 1 << 16> buf;
        while (copied) {
            const std::size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
            if (n > 0 && std::fwrite(buf.data(), 1, n, copy.stream()) != n) copied = false;
            if (n < buf.size()) break;
        }
        if (copied && std::ferror(in.get())) copied = false;
        copied = copied && copy.Finish();
    }
    const KeepErrno keep;
    Discard();
    if (!copied) return false;
    if (::rename(copy.path_.c_str(), target.c_str()) != 0) return false;
    copy.path_.clear();
    replaced_ = std::move(old);
    return true;
}

void TempFile::Discard() {
    const KeepErrno keep;
    stream_.reset();
    // Removed while still locked, so no cleaner ever sees it unlocked; an
    // unnamed file goes with its last descriptor.
    if (!path_.empty() && !unnamed_) ::unlink(path_.c_str());
    path_.clear();
    unnamed_ = false;
    lock_.reset();
    replaced_.reset();
}

bool IsTemporaryName(std::string_view name) {
    if (name.size() != kTemporaryNameLength || name.substr(0, kTempPrefixLength) != kTempPrefix ||
        name.substr(name.size() - kTempSuffixLength) != kTempSuffix)
        return false;
    for (const char c : name.substr(kTempPrefixLength, kTempRandomLength))
        if (!IsNameChar(c)) return false;
    return true;
}

void RemoveStaleTemporaryFiles(const std::string& folder) {
    DirHandle dir(::opendir(folder.empty() ? "." : folder.c_str()));
    if (!dir) return;
    const int dirFd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!IsTemporaryName(entry->d_name)) continue;
        // Only regular files are opened at all: opening a device can do
        // something of its own.
        struct stat first {};
        if (::fstatat(dirFd, entry->d_name, &first, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(first.st_mode))
            continue;
        const UniqueFd fd(::openat(dirFd, entry->d_name,
                                   O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat held {};
        struct stat named {};
        if (!fd || ::fstat(fd.get(), &held) != 0 || !SameFile(first, held)) continue;
        // A living writer holds the lock from before the file is complete
        // until it is renamed or removed.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !SameFile(held, named))
            continue;
        ::unlinkat(dirFd, entry->d_name, 0);
    }
}

void SeedTemporaryNames(uint64_t seed) { Names().Seed(seed); }

std::string NextTemporaryName() { return Names().Next(); }

bool WriteFileAtomically(const std::string& target, std::string_view bytes, unsigned newFileMode) {
    TempFile temp;
    if (!temp.Create(target)) return false;
    struct stat old {};
    const unsigned mode = ::stat(target.c_str(), &old) == 0
                              ? static_cast<unsigned>(old.st_mode & 07777)
                              : newFileMode;
    if (!temp.SetMode(mode)) return false;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), temp.stream()) != bytes.size())
        return false;
    return temp.Finish() && temp.ReplaceTarget(target);
}

bool SyncFileSystemsOf(const std::vector<std::string>& folders) {
    std::vector<dev_t> done;
    bool ok = true;
    for (const std::string& folder : folders) {
        const UniqueFd fd(
            ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            ok = false;
            continue;
        }
        if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
        if (::syncfs(fd.get()) != 0) ok = false;
        done.push_back(st.st_dev);
    }
    return ok;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::optional<std::string> RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

bool CanWriteInFolder(const std::string& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace dorvane::platform
