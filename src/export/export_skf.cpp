// The exported SKF functions: each is a shell around its implementation (src/skf/skf_imp.h) that turns an
// exception escaping the implementation (an allocation failure) into SAR_UNKNOWNERR. The device lock, the
// environment mutex and whatever else the implementation holds on its stack are released on the way out; an
// exception never reaches a C caller.
#include "skf.h"
#include "skf/skf_functions.h"
#include "skf/skf_imp.h"

#define QV_SKF_EXPORT_SHELL(name, params, args) \
    ULONG name params {                         \
        try {                                   \
            return _##name args;                \
        } catch (...) {                         \
            return SAR_UNKNOWNERR;              \
        }                                       \
    }
QV_SKF_FUNCTIONS(QV_SKF_EXPORT_SHELL)
#undef QV_SKF_EXPORT_SHELL
