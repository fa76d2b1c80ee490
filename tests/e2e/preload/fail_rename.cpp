// Loaded with LD_PRELOAD by a fault test: a rename() over a target whose file
// name is $DORVANE_FAIL_RENAME fails with EIO, as on a disk that breaks at
// that moment. Every other call goes through.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int rename(const char* from, const char* to) {
    using Rename = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    const char* failing = std::getenv("DORVANE_FAIL_RENAME");
    if (failing != nullptr && *failing != '\0' && to != nullptr) {
        const char* slash = std::strrchr(to, '/');
        if (std::strcmp(slash != nullptr ? slash + 1 : to, failing) == 0) {
            errno = EIO;
            return -1;
        }
    }
    return real(from, to);
}
