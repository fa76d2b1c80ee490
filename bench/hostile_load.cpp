// Time and peak memory of loading each file of a folder, each in a child
// process of its own, slowest first. For the hostile corpus:
//   scripts/make-hostile-corpus /tmp/corpus && build/bench/hostile_load /tmp/corpus
// A file that takes longer than --limit seconds (default 10) is killed and
// reported as such; the exit status is 1 when any file was.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "imaging/imaging.h"

namespace {

// Outcome of loading one file, filled by the parent. outcome points at string literals, so copying
// or sorting results leaves it valid; main tests its first letter.
struct Result {
    std::string name;
    double seconds = 0;
    long peakKiB = 0;
    const char* outcome = "";
};

// Forks, loads the file in the child and polls from the parent, so a crash or a hang costs only
// that child. The exit code carries Load's verdict: 0 for loaded, 1 for refused.
Result LoadInChild(const std::filesystem::path& path, double limit) {
    Result r{path.filename().string()};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // _exit ends the child without flushing stdio buffers or running exit handlers inherited
        // from the parent.
        dorvane::imaging::Picture picture;
        ::_exit(dorvane::imaging::Load(path.string(), picture) ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    for (;;) {
        // With WNOHANG wait4 returns 0 while the child still runs, and its pid once it has ended.
        // That is tested before the limit, so a child found finished is never reported as killed.
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (done == pid) break;
        // The second wait4 blocks until the killed child is reaped, which leaves no zombie and
        // fills usage for the peak.
        if (r.seconds > limit) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            r.outcome = "KILLED (time limit)";
            r.peakKiB = usage.ru_maxrss;
            return r;
        }
        // The pause keeps polling from taking a core, at the price of times rounded up by about a
        // millisecond.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Linux gives ru_maxrss in KiB.
    r.peakKiB = usage.ru_maxrss;
    r.outcome = WIFSIGNALED(status) ? "CRASHED" : WEXITSTATUS(status) == 0 ? "ok" : "failed";
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [--limit SECONDS]\n", argv[0]);
        return 2;
    }
    // --limit is recognised only right after the folder.
    const double limit = argc >= 4 && std::string(argv[2]) == "--limit" ? std::atof(argv[3]) : 10;
    std::vector<Result> results;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
        if (entry.is_regular_file()) results.push_back(LoadInChild(entry.path(), limit));
    std::sort(results.begin(), results.end(),
              [](const Result& a, const Result& b) { return a.seconds > b.seconds; });
    double total = 0;
    long peak = 0;
    bool bad = false;
    for (const Result& r : results) {
        total += r.seconds;
        peak = std::max(peak, r.peakKiB);
        // K and C stand for KILLED and CRASHED, so a crash also makes the exit status 1; "failed",
        // a file Load refused, does not.
        bad = bad || r.outcome[0] == 'K' || r.outcome[0] == 'C';
    }
    std::printf("%zu files, %.2f s in all, slowest %.3f s, peak %ld MiB\n", results.size(), total,
                results.empty() ? 0.0 : results.front().seconds, peak / 1024);
    std::printf("%10s %10s  %-8s %s\n", "seconds", "peak MiB", "result", "file");
    for (std::size_t i = 0; i < results.size() && i < 25; ++i)
        std::printf("%10.3f %10ld  %-8s %s\n", results[i].seconds, results[i].peakKiB / 1024,
                    results[i].outcome, results[i].name.c_str());
    // A second order, by memory, shows files that load quickly but take much.
    std::vector<Result> byMemory = results;
    std::sort(byMemory.begin(), byMemory.end(),
              [](const Result& a, const Result& b) { return a.peakKiB > b.peakKiB; });
    std::printf("largest peaks:\n");
    for (std::size_t i = 0; i < byMemory.size() && i < 10; ++i)
        std::printf("%10.3f %10ld  %-8s %s\n", byMemory[i].seconds, byMemory[i].peakKiB / 1024,
                    byMemory[i].outcome, byMemory[i].name.c_str());
    return bad ? 1 : 0;
}
