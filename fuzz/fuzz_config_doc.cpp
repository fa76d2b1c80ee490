// libFuzzer target: the editor's configuration document on arbitrary bytes
// and edits; the layout and the promises checked are in config_doc_case.h.
#include <cstdlib>

#include "config_doc_case.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!dorvane::fuzzing::ConfigDocumentCaseHolds(data, size)) std::abort();
    return 0;
}
