#include <iostream>
#include <string>
#include <vector>

#include "driver/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    dorvane::driver::Run run(std::cout);
    run.ProgramFolder = dorvane::platform::ProgramFolder();
    run.ProgramName = dorvane::platform::ProgramName(argc > 0 ? argv[0] : "DorvaneCmd");
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = dorvane::driver::RunBatch(run, args);
    std::cout.flush();
    return status;
}
