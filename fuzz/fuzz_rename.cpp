// libFuzzer target: the rename mask. The input is the mask, a NUL, the file
// name, a NUL and four bytes of counter; the clock is fixed.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "driver/naming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = all.find('\0');
    const std::string_view mask = all.substr(0, cut);
    std::string_view rest =
        cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    const std::size_t cut2 = rest.find('\0');
    const std::string_view name = rest.substr(0, cut2);
    int32_t counter = 1;
    if (cut2 != std::string_view::npos && rest.size() - cut2 - 1 >= sizeof counter)
        std::memcpy(&counter, rest.data() + cut2 + 1, sizeof counter);
    const auto clock = [] { return dorvane::platform::DateTime{2024, 2, 29, 23, 59, 58}; };
    const std::string out = dorvane::driver::ApplyRenameMask(mask, name, counter, clock);
    dorvane::driver::ReplaceExtension(out, ".png");
    return 0;
}
