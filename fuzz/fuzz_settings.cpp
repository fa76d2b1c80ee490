// libFuzzer target: the configuration reader on arbitrary file contents (any
// encoding, any lines), through the same file path a run reads.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/settings.h"

namespace {

// A folder of our own holding Data/fuzz.set, made once per process.
const std::string& ProgramFolder() {
    static const std::string folder = [] {
        std::string tmpl = "/tmp/dorvane-fuzz-settings.XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        const std::string data = tmpl + "/Data";
        if (::mkdir(data.c_str(), 0700) != 0) std::abort();
        return tmpl + "/";
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = ProgramFolder() + "Data/fuzz.set";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    dorvane::settings::Settings s;
    dorvane::settings::ReadSettings(ProgramFolder(), "fuzz.set", s);
    return 0;
}
