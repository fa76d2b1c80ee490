/*
 * Wraps system calls about the running process, its memory, its environment and its child
 * programs. Stop signals can be handled in two ways: CatchStopSignals installs a handler that
 * records the signal in a flag to be polled, while BlockStopSignals and WaitForStopSignal hand the
 * signals to one waiting thread. For the second way, blocking must happen before other threads
 * start, because threads inherit the mask. Both ways draw on the same two signal lists, and the
 * flag is the only variable kept here between calls.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace dorvane::platform {

namespace {

// The one thing the handler touches.
std::atomic<int> gStopSignal{0};
// A lock-based atomic could deadlock if the signal arrived while the interrupted thread held the
// lock.
static_assert(std::atomic<int>::is_always_lock_free);

// A later signal overwrites the number of an earlier one, so the flag holds the most recent.
extern "C" void OnStopSignal(int signal) { gStopSignal.store(signal); }

// Ctrl-C and SIGTERM are always taken; SIGHUP and SIGQUIT only when the
// process was not started to ignore them (nohup, a background job), which
// must keep it running when the terminal goes.
constexpr int kAlwaysCaught[] = {SIGINT, SIGTERM};
constexpr int kCaughtUnlessIgnored[] = {SIGHUP, SIGQUIT};

// Shared by blocking and waiting, so that the two cannot drift apart: sigwait needs its signals
// blocked beforehand.
sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kAlwaysCaught) sigaddset(&set, s);
    for (const int s : kCaughtUnlessIgnored) sigaddset(&set, s);
    return set;
}

}  // namespace

const std::atomic<int>& CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Because interrupted calls resume, a blocking read may not return after Ctrl-C; the caller
    // has to poll the flag.
    action.sa_flags = SA_RESTART;
    for (const int s : kAlwaysCaught) ::sigaction(s, &action, nullptr);
    for (const int s : kCaughtUnlessIgnored) {
        struct sigaction old {};
        // With a null new action, sigaction just reports the current one, so an inherited SIG_IGN
        // is seen before anything is replaced.
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
    return gStopSignal;
}

void BlockStopSignals() {
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
    const sigset_t set = StopSet();
    int signal = 0;
    // sigwait returns an error number directly rather than through errno; anything but 0 means no
    // signal was taken, so it is called again.
    while (::sigwait(&set, &signal) != 0) {
    }
    return signal;
}

// Addressed to the process, not a thread: when all threads block SIGTERM, it stays pending until
// sigwait takes it.
void SendStopSignal() { ::kill(::getpid(), SIGTERM); }

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int OnlineCores() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell, which becomes 1. The upper limit of 1048576 keeps
    // the value within int.
    return n < 1 ? 1 : static_cast<int>(std::min<long>(n, 1 << 20));
}

uint64_t PhysicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

void AdviseHugePages(void* p, std::size_t n) {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    const auto mask = static_cast<uintptr_t>(page) - 1;
    // Begin is rounded up and end down. With 4096-byte pages, p = 0x1100 and n = 0x3000 give
    // 0x2000 to 0x4000, two whole pages.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + mask) & ~mask;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~mask;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void ReleasePages(const void* p, std::size_t n) {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    const auto mask = static_cast<uintptr_t>(page) - 1;
    // Rounding inwards matters more here than for a hint: MADV_DONTNEED discards contents, and the
    // partly covered pages at both ends may hold other data.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + mask) & ~mask;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~mask;
    // A range that covers no whole page leaves end at or below begin, and nothing is released.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void KeepFreedMemory() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // larger blocks still go back at once
    ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}

// Sets the same threshold as KeepFreedMemory, so whichever of the two is called last decides it.
void ReturnLargeBlocksAtOnce() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

std::optional<std::string> EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string TemporaryFolder() {
    const auto tmp = EnvironmentValue("TMPDIR");
    return tmp && !tmp->empty() && tmp->front() == '/' ? *tmp : std::string("/tmp");
}

std::string CreatePrivateFolder(const std::string& prefix) {
    std::string pattern = TemporaryFolder() + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern already holds the final path on
    // success.
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

bool StartDetached(const std::vector<std::string>& args) {
    // Without this, argv[0] would be the null terminator and there would be no program to start.
    if (args.empty()) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // A child inherits the caller's signal mask. After BlockStopSignals it would start with
    // SIGTERM blocked, so it gets an empty mask.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // argv needs writable strings. The pointers are taken once all copies exist, since growing the
    // vector later could invalidate them.
    std::vector<std::string> copies(args);
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const bool started = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ) == 0;
    // Reaped in the background so that no zombie stays.
    if (started) std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

bool SystemRandomBytes(void* buffer, std::size_t n) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(bytes + got, n - got, 0);
        // A signal may interrupt the call before any byte arrives; that is retried, not treated as
        // failure.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
        // filled.
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace dorvane::platform
