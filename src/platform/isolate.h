// Work that runs a library we do not trust with the process: in a child
// forked from the calling thread, confined (no files opened, no network, no
// processes, bounded memory and time), handing its result back through a
// shared area. A crash, a hang or a runaway allocation there ends only the
// child.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace dorvane::platform {

// Anonymous memory shared with the children forked while it is mapped. Its
// pages cost nothing until written.
class SharedArea {
  public:
    explicit SharedArea(std::size_t bytes);
    ~SharedArea();
    SharedArea(const SharedArea&) = delete;
    SharedArea& operator=(const SharedArea&) = delete;

    bool ok() const { return data_ != nullptr; }
    uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

struct IsolationLimits {
    // Address space the child may take beyond what it inherits (0: no bound).
    uint64_t memoryBytes = 0;
    // Wall time from the fork; past it the child is killed (0: no bound).
    std::chrono::milliseconds time{0};
};

enum class IsolatedEnd {
    Done,         // the work returned true
    Failed,       // the work returned false, or could not be confined
    Crashed,      // killed by a signal (a fault, an abort, the memory bound)
    TimedOut,     // killed at the time bound
    Unavailable,  // no child could be started
};

// Runs `work` in a child process: it sees this process's memory as it was at
// the fork, copy on write, and every SharedArea mapped, shared. Only the
// calling thread exists there, so `work` must not wait for locks that other
// threads of this process may hold (the allocator's are reset by the C
// library's fork). Before `work` runs, the child may no longer open files or
// sockets, read or write descriptors (stderr excepted), start processes or
// map files; threads of its own are allowed. Waits for the child's end.
IsolatedEnd RunIsolated(const IsolationLimits& limits, const std::function<bool()>& work);

}  // namespace dorvane::platform
