// The exported entry point of the maker operations; the operations themselves are reached only through the
// table it hands out.
#include "pkcs11/p11_aux.h"

CK_RV E_GetAuxFunctionList(AUX_FUNC_LIST_PTR_PTR ppAuxFunctionList) {
    return _E_GetAuxFunctionList(ppAuxFunctionList);
}
