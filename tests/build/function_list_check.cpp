// Loads the product as a client does and checks its PKCS#11 exports against the function list: every one of the
// 68 names is exported, C_GetFunctionList hands out one list with version 2.20, and each list entry is the
// exported function of its name, in the order of the public header. Prints what differs; exit 0 when nothing.
#include <dlfcn.h>

#include <cstdio>

#include "pkcs11.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s libqvtoken.so\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    int faults = 0;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr, again = nullptr;
    if (!getList || getList(&list) != CKR_OK || !list || getList(&again) != CKR_OK || again != list) {
        std::printf("C_GetFunctionList does not hand out one list\n");
        return 1;
    }
    if (getList(nullptr) != CKR_ARGUMENTS_BAD) {
        std::printf("C_GetFunctionList(NULL) is not CKR_ARGUMENTS_BAD\n");
        ++faults;
    }
    if (list->version.major != 2 || list->version.minor != 20) {
        std::printf("list version %u.%u\n", list->version.major, list->version.minor);
        ++faults;
    }
    int names = 0;
#define QV_CHECK_ENTRY(name, params)                                                        \
    {                                                                                       \
        ++names;                                                                            \
        void* exported = dlsym(lib, #name);                                                 \
        if (!exported) {                                                                    \
            std::printf("%s is not exported\n", #name);                                     \
            ++faults;                                                                       \
        } else if (reinterpret_cast<void*>(list->name) != exported) {                       \
            std::printf("the list's %s is not the exported %s\n", #name, #name);            \
            ++faults;                                                                       \
        }                                                                                   \
    }
    QV_PKCS11_FUNCTIONS(QV_CHECK_ENTRY)
#undef QV_CHECK_ENTRY
    // The last of the 68 pointers is the slot-event wait.
    auto* entries = reinterpret_cast<void* const*>(&list->C_Initialize);
    if (names != 68 || entries[67] != dlsym(lib, "C_WaitForSlotEvent")) {
        std::printf("%d names; the list does not end with C_WaitForSlotEvent\n", names);
        ++faults;
    }
    if (faults == 0) std::printf("function list: %d entries, each the exported function of its name\n", names);
    return faults ? 1 : 0;
}
