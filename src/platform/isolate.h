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
#include <string>

namespace dorvane::platform {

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

// The parent's end of the pipe a child writes its result to: reads that
// end at the child's time bound.
class ChildOutput {
  public:
    ChildOutput(int fd, int childFd, std::chrono::steady_clock::time_point deadline)
        : fd_(fd), childFd_(childFd), deadline_(deadline) {}
    // Exactly `n` bytes; false at the end of the output or past the bound.
    bool Read(void* to, std::size_t n);
    bool timedOut() const { return timedOut_; }

  private:
    int fd_;
    int childFd_;  // the child's pidfd: readable once it has ended (-1: none)
    std::chrono::steady_clock::time_point deadline_;
    bool timedOut_ = false;
};

// Writes all of `n` bytes to the child's output; false when the parent has
// stopped reading.
bool WriteAll(int fd, const void* from, std::size_t n);
// The same for memory that stays unchanged until the child ends (its
// decoded picture): its pages are handed to the pipe rather than copied.
bool SpliceAll(int fd, const void* from, std::size_t n);

// Runs `work` in a child process while `receive` reads what it writes. The
// child sees this process's memory as it was at the fork, copy on write;
// `work` gets the descriptor to write its result to. Only the calling
// thread exists there, so `work` must not wait for locks that other threads
// of this process may hold (the allocator's are reset by the C library's
// fork). Before `work` runs, the child may no longer open files or sockets,
// read or write descriptors (its output and stderr excepted), start
// processes or map files; threads of its own are allowed. `receive` returns
// whether it got a whole result; when it did not, the child is ended.
// Threads this process has now (0 when it cannot be told).
int ThreadsOfThisProcess();

IsolatedEnd RunIsolated(const IsolationLimits& limits, const std::function<bool(int out)>& work,
                        const std::function<bool(ChildOutput& in)>& receive);

}  // namespace dorvane::platform
