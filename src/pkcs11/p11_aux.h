// The maker operations beyond PKCS#11 (include/qv_aux.h): the table that E_GetAuxFunctionList hands out and
// the operations in it. The exported E_GetAuxFunctionList (src/export) is a shell around _E_GetAuxFunctionList.
#pragma once

#include "qv_aux.h"

// Sets *ppAuxFunctionList to the process's table; CKR_ARGUMENTS_BAD for NULL.
CK_RV _E_GetAuxFunctionList(AUX_FUNC_LIST_PTR_PTR ppAuxFunctionList);
