#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/run.h"
#include "driver/version.h"
#include "platform/platform.h"
#include "platform/system.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const std::string programName =
        dorvane::platform::ProgramName(argc > 0 ? argv[0] : "DorvaneCmd");
    // Only as the sole argument: anywhere else an unknown argument is
    // ignored, as the command line always did.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        dorvane::driver::PrintVersion(std::cout);
        return dorvane::driver::ConsoleStatus(std::cout, &std::cerr, programName, 0);
    }
    // The run polls the flag between pictures, stops taking new ones and
    // removes its temporary files.
    const std::atomic<int>& interrupt = dorvane::platform::CatchStopSignals();
    // A reader that goes away (`| head`) makes a console write fail, which the
    // run reports at its end, rather than killing it between a picture's
    // temporary file and its rename.
    dorvane::platform::IgnoreBrokenPipe();
    dorvane::driver::Run run(std::cout);
    run.ProgramFolder = dorvane::platform::ProgramFolder();
    run.ProgramName = programName;
    run.Interrupt = &interrupt;
    run.Err = &std::cerr;
    run.Terminal = dorvane::platform::StandardOutputIsTerminal();
    run.ErrTerminal = dorvane::platform::StandardErrorIsTerminal();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = dorvane::driver::RunBatch(run, args);
    std::cout.flush();
    return status;
}
