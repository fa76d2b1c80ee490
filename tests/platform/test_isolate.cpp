// The confined child: how each way its work can end is told apart, what it
// writes reaches the parent, and what it must not do fails there while
// threads and memory within its bound still work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/isolate.h"

namespace dorvane::platform {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(Isolate, EachEndOfTheWorkIsToldApart) {
    const struct {
        const char* what;
        std::function<bool()> work;
        IsolatedEnd end;
    } cases[] = {
        {"returns true", [] { return true; }, IsolatedEnd::Done},
        {"returns false", [] { return false; }, IsolatedEnd::Failed},
        {"throws", []() -> bool { throw std::runtime_error("no"); }, IsolatedEnd::Failed},
        {"aborts", []() -> bool { std::abort(); }, IsolatedEnd::Crashed},
        {"faults", [] { return ::raise(SIGSEGV) == 0 && false; }, IsolatedEnd::Crashed},
        {"hangs",
         [] {
             for (;;) std::this_thread::sleep_for(1s);
             return true;
         },
         IsolatedEnd::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IsolationLimits limits;
        limits.time = 300ms;
        EXPECT_EQ(RunIsolated(
                      limits, [&](int) { return c.work(); }, [](ChildOutput&) { return true; }),
                  c.end);
    }
}

// More than a pipe holds at once, read as it comes; a parent that stops
// reading early ends the child.
TEST(Isolate, OutputReachesTheParent) {
    const std::vector<uint8_t> input(std::size_t{8} << 20, 7);  // the child sees our memory
    std::vector<uint8_t> got(input.size());
    const IsolatedEnd end = RunIsolated(
        {}, [&](int out) { return WriteAll(out, input.data(), input.size()); },
        [&](ChildOutput& in) { return in.Read(got.data(), got.size()); });
    EXPECT_EQ(end, IsolatedEnd::Done);
    EXPECT_EQ(got, input);

    IsolationLimits limits;
    limits.time = 10s;
    const IsolatedEnd cut = RunIsolated(
        limits, [&](int out) { return WriteAll(out, input.data(), input.size()); },
        [&](ChildOutput& in) {
            uint8_t head[16];
            in.Read(head, sizeof head);
            return false;
        });
    EXPECT_EQ(cut, IsolatedEnd::Failed);
}

// Each check writes 1 where the child could do what it tried, 0 where it
// failed; the work itself always ends.
TEST(Isolate, ConfinedChildCannotReachFilesNetworkOrProcesses) {
    const std::filesystem::path made =
        std::filesystem::temp_directory_path() / ("dorvane-isolate-" + std::to_string(::getpid()));
    const std::string madeName = made.string();
    // Well above the few descriptors the child sets up for itself.
    const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    const int inherited = ::fcntl(opened, F_DUPFD_CLOEXEC, 100);
    ::close(opened);
    ASSERT_GE(inherited, 0);
    const struct {
        const char* what;
        std::function<bool()> attempt;
        bool allowed;
    } cases[] = {
        {"open a file", [] { return ::open("/etc/hostname", O_RDONLY) >= 0; }, false},
        {"create a file", [&] { return ::open(madeName.c_str(), O_WRONLY | O_CREAT, 0600) >= 0; },
         false},
        {"open a socket", [] { return ::socket(AF_INET, SOCK_STREAM, 0) >= 0; }, false},
        {"start a process", [] { return ::fork() >= 0; }, false},
        {"write an inherited descriptor", [&] { return ::write(inherited, "x", 1) == 1; }, false},
        {"read an inherited descriptor",
         [&] {
             char c;
             return ::read(inherited, &c, 1) >= 0;
         },
         false},
        // AddressSanitizer's allocator maps its whole range at start, out of
        // reach of the bound.
        {"map memory past its bound", [] { return std::malloc(std::size_t{1} << 30) != nullptr; },
         kAddressSanitizer},
        {"run a thread",
         [] {
             bool ran = false;
             pthread_t t;
             if (::pthread_create(
                     &t, nullptr,
                     [](void* flag) -> void* {
                         *static_cast<bool*>(flag) = true;
                         return nullptr;
                     },
                     &ran) != 0)
                 return false;
             ::pthread_join(t, nullptr);
             return ran;
         },
         true},
        {"use memory within its bound",
         [] {
             std::vector<uint8_t> v(std::size_t{16} << 20, 1);
             return v.back() == 1;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t could = 2;
        IsolationLimits limits;
        limits.memoryBytes = 256u << 20;
        limits.time = 10s;
        const IsolatedEnd end = RunIsolated(
            limits,
            [&](int out) {
                const uint8_t did = c.attempt() ? 1 : 0;
                return WriteAll(out, &did, 1);
            },
            [&](ChildOutput& in) { return in.Read(&could, 1); });
        ASSERT_EQ(end, IsolatedEnd::Done);
        EXPECT_EQ(could, c.allowed ? 1 : 0);
    }
    ::close(inherited);
    EXPECT_FALSE(std::filesystem::exists(made));
}

// Forked from one of several busy threads, the child still allocates: the
// allocator's locks are not left held by threads that do not exist there.
TEST(Isolate, ChildOfABusyThreadedProcessAllocates) {
    // clang 14's AddressSanitizer does not reset its allocator's lock in the
    // child: a fork while a busy thread holds it hangs the child.
    if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i)
        busy.emplace_back([&] {
            while (!stop.load()) {
                std::vector<std::string> v(100, std::string(100, 'x'));
            }
        });
    int done = 0;
    for (int i = 0; i < 50; ++i) {
        IsolationLimits limits;
        limits.time = 10s;
        done += RunIsolated(
                    limits,
                    [](int) {
                        std::vector<std::string> v(1000, std::string(1000, 'y'));
                        return v[999][999] == 'y';
                    },
                    [](ChildOutput&) { return true; }) == IsolatedEnd::Done;
    }
    stop = true;
    for (std::thread& t : busy) t.join();
    EXPECT_EQ(done, 50);
}

}  // namespace
}  // namespace dorvane::platform

namespace dorvane::platform {
namespace {

TEST(Isolate, ThreadsOfThisProcessAreCounted) {
    const int before = ThreadsOfThisProcess();
    ASSERT_GE(before, 1);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) std::this_thread::yield();
    });
    EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
    stop = true;
    other.join();
}

}  // namespace
}  // namespace dorvane::platform
