#include "platform/isolate.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

namespace dorvane::platform {

namespace {

enum ChildExit { kChildDone = 0, kChildFailed = 1, kChildUnconfined = 2 };

// The address space this process has mapped now: the child inherits it all,
// so its bound is counted from there.
uint64_t MappedBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return 0;
    unsigned long long pages = 0;
    const bool read = std::fscanf(f, "%llu", &pages) == 1;
    std::fclose(f);
    const long page = ::sysconf(_SC_PAGESIZE);
    return read && page > 0 ? pages * static_cast<uint64_t>(page) : 0;
}

struct SeccompCloser {
    scmp_filter_ctx ctx;
    ~SeccompCloser() {
        if (ctx) seccomp_release(ctx);
    }
};

// What a decoder needs: memory, threads of its own, time, and stderr for a
// library's last words. Everything else fails with EPERM, so that a library
// that tries something else sees an error rather than a kill.
bool Confine() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    SeccompCloser filter{seccomp_init(SCMP_ACT_ERRNO(EPERM))};
    if (!filter.ctx) return false;
    scmp_filter_ctx ctx = filter.ctx;
    const int plain[] = {
        SCMP_SYS(brk),
        SCMP_SYS(munmap),
        SCMP_SYS(mremap),
        SCMP_SYS(madvise),
        SCMP_SYS(mprotect),
        SCMP_SYS(futex),
        SCMP_SYS(exit),
        SCMP_SYS(exit_group),
        SCMP_SYS(rt_sigreturn),
        SCMP_SYS(rt_sigprocmask),
        SCMP_SYS(rt_sigaction),
        SCMP_SYS(sigaltstack),
        SCMP_SYS(getpid),
        SCMP_SYS(gettid),
        SCMP_SYS(tgkill),
        SCMP_SYS(clock_gettime),
        SCMP_SYS(clock_getres),
        SCMP_SYS(gettimeofday),
        SCMP_SYS(clock_nanosleep),
        SCMP_SYS(nanosleep),
        SCMP_SYS(sched_yield),
        SCMP_SYS(sched_getaffinity),
        SCMP_SYS(set_robust_list),
        SCMP_SYS(get_robust_list),
        SCMP_SYS(rseq),
        SCMP_SYS(set_tid_address),
        SCMP_SYS(close),
        SCMP_SYS(getrandom),
        SCMP_SYS(sysinfo),
        SCMP_SYS(getrlimit),
        SCMP_SYS(membarrier),
    };
    for (const int call : plain)
        if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) != 0) return false;
    // Anonymous memory only: no file can be mapped, written through a map or read.
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                         SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS)) != 0)
        return false;
    // Threads, never processes; clone3 hides its flags from the filter, so
    // the C library is told it does not exist and falls back to clone.
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) != 0 ||
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0)
        return false;
    // Limits may be read (thread stacks are sized from them), not changed.
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_EQ, 0)) != 0)
        return false;
    for (const int call : {SCMP_SYS(write), SCMP_SYS(writev)})
        if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, STDERR_FILENO)) !=
            0)
            return false;
    return seccomp_load(ctx) == 0;
}

[[noreturn]] void ChildMain(const IsolationLimits& limits, uint64_t inherited, pid_t parent,
                            const std::function<bool()>& work) {
    // Dies with the thread that forked it, and by the signals that end a run.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != parent) ::_exit(kChildFailed);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);

    const struct rlimit none { 0, 0 };
    if (::setrlimit(RLIMIT_CORE, &none) != 0 || ::setrlimit(RLIMIT_FSIZE, &none) != 0)
        ::_exit(kChildUnconfined);
    if (limits.memoryBytes > 0) {
        const uint64_t bound = inherited + limits.memoryBytes;
        const struct rlimit as { static_cast<rlim_t>(bound), static_cast<rlim_t>(bound) };
        if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(kChildUnconfined);
    }
    if (!Confine()) ::_exit(kChildUnconfined);
    bool done = false;
    try {
        done = work();
    } catch (...) {
        done = false;
    }
    ::_exit(done ? kChildDone : kChildFailed);
}

// Waits for the child's end for at most `time` (0: without bound); false
// when the bound passed first. Interrupted waits go on: a signal to the run
// reaches the child too, or the run waits for it.
bool WaitFor(pid_t pid, std::chrono::milliseconds time, int& status) {
    if (time.count() <= 0) {
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return true;
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + time;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0) ::close(pidfd);
            return false;
        }
        if (pidfd >= 0) {
            struct pollfd p {
                pidfd, POLLIN, 0
            };
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        } else {
            const struct timespec step { 0, 1000000 };
            ::nanosleep(&step, nullptr);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return true;
}

}  // namespace

SharedArea::SharedArea(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<uint8_t*>(p);
    size_ = bytes;
}

SharedArea::~SharedArea() {
    if (data_) ::munmap(data_, size_);
}

IsolatedEnd RunIsolated(const IsolationLimits& limits, const std::function<bool()>& work) {
    const uint64_t inherited = limits.memoryBytes > 0 ? MappedBytes() : 0;
    if (limits.memoryBytes > 0 && inherited == 0) return IsolatedEnd::Unavailable;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return IsolatedEnd::Unavailable;
    if (pid == 0) ChildMain(limits, inherited, parent, work);

    int status = 0;
    if (!WaitFor(pid, limits.time, status)) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return IsolatedEnd::TimedOut;
    }
    if (WIFSIGNALED(status)) return IsolatedEnd::Crashed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kChildDone) return IsolatedEnd::Done;
    return IsolatedEnd::Failed;
}

}  // namespace dorvane::platform
