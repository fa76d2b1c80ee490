#include "platform/isolate.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace dorvane::platform {

namespace {

enum ChildExit { kChildDone = 0, kChildFailed = 1, kChildUnconfined = 2 };

// The descriptor the child writes its result to, the only one besides
// stderr that it may write.
constexpr int kOutputFd = 3;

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
//
// Built once in the parent and only installed in each child, so the child
// neither allocates for it nor spends its start compiling it.
std::vector<sock_filter> BuildFilter() {
    SeccompCloser filter{seccomp_init(SCMP_ACT_ERRNO(EPERM))};
    if (!filter.ctx) return {};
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
        if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) != 0) return {};
    // Anonymous memory only: no file can be mapped, written through a map or read.
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                         SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS)) != 0)
        return {};
    // Threads, never processes; clone3 hides its flags from the filter, so
    // the C library is told it does not exist and falls back to clone.
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) != 0 ||
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0)
        return {};
    // Limits may be read (thread stacks are sized from them), not changed.
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_EQ, 0)) != 0)
        return {};
    for (const int call : {SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(vmsplice)})
        for (const int fd : {kOutputFd, STDERR_FILENO})
            if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1,
                                 SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd))) != 0)
                return {};
    const int fd = ::memfd_create("dorvane-filter", MFD_CLOEXEC);
    if (fd < 0) return {};
    std::vector<sock_filter> program;
    struct stat st {};
    if (seccomp_export_bpf(ctx, fd) == 0 && ::fstat(fd, &st) == 0 && st.st_size > 0 &&
        st.st_size % sizeof(sock_filter) == 0) {
        program.resize(static_cast<std::size_t>(st.st_size) / sizeof(sock_filter));
        if (::pread(fd, program.data(), static_cast<std::size_t>(st.st_size), 0) != st.st_size)
            program.clear();
    }
    ::close(fd);
    return program;
}

const std::vector<sock_filter>& Filter() {
    static const std::vector<sock_filter> program = BuildFilter();
    return program;
}

bool Confine(const std::vector<sock_filter>& program) {
    if (program.empty() || program.size() > USHRT_MAX) return false;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    struct sock_fprog prog {
        static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())
    };
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

[[noreturn]] void ChildMain(const IsolationLimits& limits, uint64_t inherited, pid_t parent,
                            int out, const std::vector<sock_filter>& filter,
                            const std::function<bool(int)>& work) {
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
    if (::dup2(out, kOutputFd) < 0) ::_exit(kChildUnconfined);
    if (!Confine(filter)) ::_exit(kChildUnconfined);
    bool done = false;
    try {
        done = work(kOutputFd);
    } catch (...) {
        done = false;
    }
    ::_exit(done ? kChildDone : kChildFailed);
}

// Waits for the child's end until `deadline`; false when it passed first.
// Interrupted waits go on: a signal to the run reaches the child too, or the
// run waits for it.
bool WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, bool bounded,
               int& status) {
    if (!bounded) {
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return true;
        return true;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = true;
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ended = false;
            break;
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
    return ended;
}

struct Fd {
    int fd = -1;
    ~Fd() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

bool ChildOutput::Read(void* to, std::size_t n) {
    auto* p = static_cast<uint8_t*>(to);
    while (n > 0) {
        const ssize_t got = ::read(fd_, p, n);
        if (got > 0) {
            p += got;
            n -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut_ = true;
            return false;
        }
        // Other children hold copies of this pipe's writing end (forked by
        // other workers meanwhile), so its end of file may come late: the
        // child's own end is watched too. What it wrote before it ended is
        // read first.
        struct pollfd wait[2] = {{fd_, POLLIN, 0}, {childFd_, POLLIN, 0}};
        const int n = childFd_ >= 0 ? 2 : 1;
        if (::poll(wait, n, static_cast<int>(std::min<long long>(left.count(), INT_MAX))) > 0 &&
            n == 2 && (wait[1].revents & POLLIN) && !(wait[0].revents & POLLIN))
            return false;
    }
    return true;
}

bool SpliceAll(int fd, const void* from, std::size_t n) {
    const auto* p = static_cast<const uint8_t*>(from);
    while (n > 0) {
        struct iovec v {
            const_cast<uint8_t*>(p), n
        };
        const ssize_t put = ::vmsplice(fd, &v, 1, 0);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == ENOSYS || errno == EINVAL || errno == EPERM))
            return WriteAll(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

bool WriteAll(int fd, const void* from, std::size_t n) {
    const auto* p = static_cast<const uint8_t*>(from);
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

int ThreadsOfThisProcess() {
    // The twentieth field of /proc/self/stat, counted after the command's ")".
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    int field = 2;
    for (++p; *p && field < 20; ++p)
        if (*p == ' ') ++field;
    return std::atoi(p);
}

IsolatedEnd RunIsolated(const IsolationLimits& limits, const std::function<bool(int out)>& work,
                        const std::function<bool(ChildOutput& in)>& receive) {
    const uint64_t inherited = limits.memoryBytes > 0 ? MappedBytes() : 0;
    if (limits.memoryBytes > 0 && inherited == 0) return IsolatedEnd::Unavailable;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return IsolatedEnd::Unavailable;
    Fd in{ends[0]}, out{ends[1]};
    // Fewer, larger hand-overs of a large picture; a refusal changes nothing.
    ::fcntl(out.fd, F_SETPIPE_SZ, 1 << 20);
    const bool bounded = limits.time.count() > 0;
    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    const std::vector<sock_filter>& filter = Filter();
    if (filter.empty()) return IsolatedEnd::Unavailable;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return IsolatedEnd::Unavailable;
    if (pid == 0) {
        ::close(in.fd);
        ChildMain(limits, inherited, parent, out.fd, filter, work);
    }
    out.Close();  // the child holds the only writing end now
    const int flags = ::fcntl(in.fd, F_GETFL);
    if (flags >= 0) ::fcntl(in.fd, F_SETFL, flags | O_NONBLOCK);
    Fd child{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    ChildOutput output(in.fd, child.fd,
                       bounded ? deadline : std::chrono::steady_clock::time_point::max());
    bool received = false;
    try {
        received = receive(output);
    } catch (...) {
        received = false;
    }
    // A child whose output was not taken whole is not waited for.
    if (!received) ::kill(pid, SIGKILL);
    int status = 0;
    if (!WaitUntil(pid, deadline, bounded, status)) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return IsolatedEnd::TimedOut;
    }
    if (output.timedOut()) return IsolatedEnd::TimedOut;
    if (WIFSIGNALED(status) && (received || WTERMSIG(status) != SIGKILL))
        return IsolatedEnd::Crashed;
    if (received && WIFEXITED(status) && WEXITSTATUS(status) == kChildDone)
        return IsolatedEnd::Done;
    return IsolatedEnd::Failed;
}

}  // namespace dorvane::platform
