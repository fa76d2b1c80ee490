#include <csignal>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/run.h"
#include "driver/version.h"
#include "platform/platform.h"

namespace {

// The one thing a signal handler may touch: the run polls it between
// pictures, stops taking new ones and removes its temporary files.
std::atomic<int> gInterrupt{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnInterrupt(int signal) { gInterrupt.store(signal); }

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away (`| head`) makes a console write fail, which the
    // run reports at its end, rather than killing it between a picture's
    // temporary file and its rename.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    // Only as the sole argument: anywhere else an unknown argument is
    // ignored, as the command line always did.
    const std::string programName =
        dorvane::platform::ProgramName(argc > 0 ? argv[0] : "DorvaneCmd");
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        dorvane::driver::PrintVersion(std::cout);
        return dorvane::driver::ConsoleStatus(std::cout, &std::cerr, programName, 0);
    }
    CatchInterrupts();
    dorvane::driver::Run run(std::cout);
    run.ProgramFolder = dorvane::platform::ProgramFolder();
    run.ProgramName = programName;
    run.Interrupt = &gInterrupt;
    run.Err = &std::cerr;
    run.Terminal = dorvane::platform::StandardOutputIsTerminal();
    run.ErrTerminal = dorvane::platform::StandardErrorIsTerminal();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = dorvane::driver::RunBatch(run, args);
    std::cout.flush();
    return status;
}
