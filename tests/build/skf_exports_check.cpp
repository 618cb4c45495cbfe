// Loads the product as an SKF application does and looks up every SKF function of the library's list; prints
// the names, one a line, for check_skf_exports.sh to hold against the library's dynamic symbols.
#include <dlfcn.h>

#include <cstdio>

#include "skf/skf_functions.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    int missing = 0;
#define QV_SKF_LOOK_UP(name, params, args)                                 \
    if (!dlsym(lib, #name)) {                                              \
        std::fprintf(stderr, "%s is not exported\n", #name);               \
        ++missing;                                                         \
    }                                                                      \
    std::printf("%s\n", #name);
    QV_SKF_FUNCTIONS(QV_SKF_LOOK_UP)
#undef QV_SKF_LOOK_UP
    return missing ? 1 : 0;
}
