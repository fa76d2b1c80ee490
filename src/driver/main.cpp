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
    // Only as the sole argument: anywhere else an unknown argument is
    // ignored, as the command line always did.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        dorvane::driver::PrintVersion(std::cout);
        std::cout.flush();
        return 0;
    }
    // The run polls the flag between pictures, stops taking new ones and
    // removes its temporary files.
    const std::atomic<int>& interrupt = dorvane::platform::CatchStopSignals();
    dorvane::driver::Run run(std::cout);
    run.ProgramFolder = dorvane::platform::ProgramFolder();
    run.ProgramName = dorvane::platform::ProgramName(argc > 0 ? argv[0] : "DorvaneCmd");
    run.Interrupt = &interrupt;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = dorvane::driver::RunBatch(run, args);
    std::cout.flush();
    return status;
}
