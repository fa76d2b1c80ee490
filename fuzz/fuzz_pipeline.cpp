// libFuzzer target: settings and a picture from the input through the whole
// road of one picture (load, resize or cut, colour depth, watermark, write);
// the layout is in pipeline_case.h.
#include <cstdlib>
#include <string>

#include "pipeline_case.h"

namespace {

// A folder of our own with in/ and out/, made once per process.
const std::string& Folder() {
    static const std::string folder = [] {
        std::string tmpl = "/tmp/dorvane-fuzz-pipeline.XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        std::filesystem::create_directories(tmpl + "/in");
        std::filesystem::create_directories(tmpl + "/out");
        return tmpl + "/";
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static dorvane::effects::FontCache fonts;
    dorvane::fuzzing::RunPipelineCase(data, size, Folder(), fonts);
    return 0;
}
