// File services the settings editor needs beyond the batch's: private files,
// owner and mode of a file being replaced, the umask, and locks that tell
// the leftovers of a dead editor from those of a live one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::platform {

// Creates `path` readable and writable by its owner only (0600, never
// through a link, never over an existing file) holding `bytes`.
bool WritePrivateFile(const std::string& path, const std::string& bytes);

struct FileOwnership {
    uint32_t user = 0, group = 0;
    uint32_t mode = 0;  // permission bits with set-id and sticky
};
// Of the file itself (a link is not followed); nothing when it does not exist.
std::optional<FileOwnership> OwnershipOf(const std::string& path);
uint32_t CurrentUser();
// Gives an open file that owner and group (root may; others only a group
// of their own).
bool SetOwner(int fd, uint32_t user, uint32_t group);

// The mode a new file of this process gets from `wanted` under the umask.
uint32_t ModeUnderUmask(uint32_t wanted);

// Takes an exclusive advisory lock on a file the caller keeps open; it goes
// with the descriptor.
bool LockOpenFile(int fd);

// An exclusive advisory lock that lasts as long as the object (or the
// process). A file or a folder can be locked.
class HeldLock {
  public:
    HeldLock() = default;
    // Blocks until the lock is had; empty when the path cannot be opened.
    static HeldLock Take(const std::string& path);
    // Empty at once when another process holds it.
    static HeldLock TryTake(const std::string& path);
    explicit HeldLock(int fd) : fd_(fd) {}
    ~HeldLock();
    HeldLock(HeldLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    HeldLock& operator=(HeldLock&& other) noexcept;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// The user whose socket is the other end of an IPv4 TCP connection on this
// machine (addresses as their four bytes in network order), from the
// kernel's socket table; nothing when it cannot be told.
std::optional<uint32_t> LocalPeerUser(const std::array<uint8_t, 4>& peerAddress, uint16_t peerPort,
                                      const std::array<uint8_t, 4>& localAddress,
                                      uint16_t localPort);

// Entries of `folder` whose name starts with `prefix`, owned by this
// process's user, last changed at least `minAgeSeconds` ago and locked by
// no one: what a dead process of the same user left. Each is removed (a
// folder with everything in it) while its lock is held; returns how many.
int RemoveStaleEntries(const std::string& folder, const std::string& prefix, int minAgeSeconds);

}  // namespace dorvane::platform
