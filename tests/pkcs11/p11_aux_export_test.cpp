// The product library hands out the maker operations table through its exported entry point.
#include <gtest/gtest.h>

#include "qv_aux.h"

TEST(AuxExport, TableThroughTheProductLibrary) {
    EXPECT_EQ(CKR_ARGUMENTS_BAD, E_GetAuxFunctionList(nullptr));
    AUX_FUNC_LIST* list = nullptr;
    ASSERT_EQ(CKR_OK, E_GetAuxFunctionList(&list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(1, list->version.major);
    EXPECT_EQ(0, list->version.minor);
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, list->E_Reserved16(0));
}
