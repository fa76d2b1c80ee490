// What a batch's temporary file costs before its bytes and sync: a name, and
// creating and removing the file, alone and from four threads at once (a run
// with -j 4 on a folder of tiny pictures does little else).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

const std::string& Folder() {
    static const std::string folder = [] {
        std::string pattern = (fs::temp_directory_path() / "dorvane-tempbench-XXXXXX").string();
        return std::string(::mkdtemp(pattern.data()) ? pattern + "/" : "");
    }();
    return folder;
}

void BM_TemporaryName(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(dorvane::platform::NextTemporaryName());
}
BENCHMARK(BM_TemporaryName)->Threads(1)->Threads(4)->UseRealTime();

void BM_TempFileCreateDiscard(benchmark::State& state) {
    const std::string target = Folder() + "picture.jpg";
    for (auto _ : state) {
        dorvane::platform::TempFile temp;
        if (!temp.Create(target)) state.SkipWithError("cannot create a temporary file");
    }
}
BENCHMARK(BM_TempFileCreateDiscard)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    if (!Folder().empty()) fs::remove_all(Folder(), ec);
    return 0;
}
