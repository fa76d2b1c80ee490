/*
 * Creates private files, reports and sets owner and mode, and uses flock locks to tell live files
 * or folders from abandoned ones. The lock functions share one retry loop, and a HeldLock owns the
 * descriptor that carries the lock, so closing it gives the lock up. The stale-entry sweep builds
 * on this: it takes an entry's lock without waiting and deletes the entry while holding it. For
 * that to spare live work, an owner must keep its lock for as long as it uses the entry. Two
 * lookups read the kernel's text tables under /proc, one for the umask and one for the user behind
 * a local TCP connection.
 */
#include "platform/editor_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace dorvane::platform {
namespace {

bool LockFd(int fd, bool wait) {
    for (;;) {
        // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK, which ends the loop
        // as false; only a signal's EINTR is retried.
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
        if (errno != EINTR) return false;
    }
}

HeldLock OpenAndLock(const std::string& path, bool wait) {
    // O_NONBLOCK keeps a FIFO at this path from stalling the open, and O_NOFOLLOW makes a link as
    // last component fail. Read-only access is enough for flock and also works on folders.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    // Owned before locking, so the failure return below closes the descriptor.
    HeldLock lock(fd);
    if (!LockFd(fd, wait)) return {};
    return lock;
}

struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool WritePrivateFile(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;  // whatever the umask
    // write may take only part of the bytes, so each round continues at `done`.
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        if (n > 0) done += static_cast<size_t>(n);
    }
    // close comes first in the expression so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    // O_EXCL has proved that this call created the file, so the unlink cannot hit an earlier one.
    if (!ok) ::unlink(path.c_str());
    return ok;
}

std::optional<FileOwnership> OwnershipOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileOwnership{st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode & 07777)};
}

uint32_t CurrentUser() { return ::geteuid(); }

bool SetOwner(int fd, uint32_t user, uint32_t group) {
    return ::fchown(fd, static_cast<uid_t>(user), static_cast<gid_t>(group)) == 0;
}

uint32_t ModeUnderUmask(uint32_t wanted) {
    // The kernel tells the umask without changing it; umask() itself would
    // change it for every thread for a moment.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            // The number after the six characters of "Umask:" is octal: 0022 turns a wanted 0666
            // into 0644.
            const unsigned long mask = std::strtoul(line.c_str() + 6, nullptr, 8);
            return wanted & ~static_cast<uint32_t>(mask) & 07777;
        }
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return wanted & ~static_cast<uint32_t>(mask) & 07777;
}

bool LockOpenFile(int fd) { return LockFd(fd, true); }

HeldLock HeldLock::Take(const std::string& path) { return OpenAndLock(path, true); }

HeldLock HeldLock::TryTake(const std::string& path) { return OpenAndLock(path, false); }

HeldLock::~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is released before the other one is taken over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

namespace {

// An address and port as the socket table prints them: the address's four
// bytes read as one number of this machine's byte order, then the port.
std::string TableEndpoint(const std::array<uint8_t, 4>& address, uint16_t port) {
    uint32_t value = 0;
    std::memcpy(&value, address.data(), sizeof value);
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", value, static_cast<unsigned>(port));
    return text;
}

}  // namespace

std::optional<uint32_t> LocalPeerUser(const std::array<uint8_t, 4>& peerAddress, uint16_t peerPort,
                                      const std::array<uint8_t, 4>& localAddress,
                                      uint16_t localPort) {
    // The peer's own socket has the peer as its local end and us as its remote one.
    const std::string theirs = TableEndpoint(peerAddress, peerPort);
    const std::string ours = TableEndpoint(localAddress, localPort);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        // Our own end of the connection is listed too, with the two endpoints swapped, so both
        // must match in this order.
        if (local == theirs && remote == ours) return static_cast<uint32_t>(std::stoul(uid));
    }
    return std::nullopt;
}

int RemoveStaleEntries(const std::string& folder, const std::string& prefix, int minAgeSeconds) {
    std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
    if (!dir) return 0;
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    const time_t now = ::time(nullptr);
    int removed = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = base + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        if (now - st.st_mtime < minAgeSeconds) continue;
        // Lives until the end of this round, so the removal below happens under the lock.
        const HeldLock lock = HeldLock::TryTake(path);
        if (!lock.held()) continue;  // its process still runs
        std::error_code ec;
        if (S_ISDIR(st.st_mode)) {
            std::filesystem::remove_all(path, ec);
        } else {
            std::filesystem::remove(path, ec);
        }
        // A folder that could be removed only in part reports an error and is not counted.
        if (!ec) ++removed;
    }
    return removed;
}

}  // namespace dorvane::platform
