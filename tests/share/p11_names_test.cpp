/*
 * Checks the three functions that turn a 32-bit PKCS#11 return code, attribute type or mechanism
 * type into text. NameCase carries the function to call beside the value and the expected text, so
 * one loop serves all three. Hand-picked rows test known values and the gaps beside them, a sweep
 * counts how many values are named, and the last test ties texts to the constants of pkcs11.h.
 */
#include "share/source/p11_names.h"

#include <gtest/gtest.h>

#include <cstring>

#include "pkcs11.h"

namespace {

struct NameCase {
    const char* (*lookup)(uint32_t);
    uint32_t value;
    const char* text;
};

TEST(P11Names, TablesAndFallbacks) {
    const char* const kUnknownRv = "N/A (Unknown PKCS#11 error code)";
    // Rows sit on both sides of gaps: 0x3 and 0x5 have names, 0x4 between them gets the fallback.
    // Where two constants share a value, the one text holds both names, joined by " && " for
    // attributes and " - " for mechanisms.
    const NameCase cases[] = {
        {GetRvName, 0x1, "CKR_CANCEL"},
        {GetRvName, 0x3, "CKR_SLOT_ID_INVALID"},
        {GetRvName, 0x4, kUnknownRv},
        {GetRvName, 0x5, "CKR_GENERAL_ERROR"},
        {GetRvName, 0x6A, "CKR_KEY_UNEXTRACTABLE"},
        {GetRvName, 0x150, "CKR_BUFFER_TOO_SMALL"},
        {GetRvName, 0x1A1, "CKR_MUTEX_NOT_LOCKED"},
        {GetRvName, 0x200, kUnknownRv},
        {GetRvName, 0x80000000, "CKR_VENDOR_DEFINED"},
        {GetRvName, 0x80000001, kUnknownRv},
        {GetAttributeTypeName, 0x0, "CKA_CLASS"},
        {GetAttributeTypeName, 0x86, "CKA_TRUSTED"},
        {GetAttributeTypeName, 0x87, "CKA_VENDOR_DEFINED"},
        {GetAttributeTypeName, 0x134, "CKA_SUBPRIME_BITS && CKA_SUB_PRIME_BITS"},
        {GetAttributeTypeName, 0x180, "CKA_ECDSA_PARAMS && CKA_EC_PARAMS"},
        {GetAttributeTypeName, 0x302, "CKA_HAS_RESET"},
        {GetAttributeTypeName, 0x80000000, "CKA_VENDOR_DEFINED"},
        {GetAttributeTypeName, 0x804B5256, "CKA_CONTAINER_NAME"},
        {GetAttributeTypeName, 0x804B5257, "CKA_VENDOR_DEFINED"},
        {GetMechanismTypeName, 0x0, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
        {GetMechanismTypeName, 0x255, "CKM_SHA224"},
        {GetMechanismTypeName, 0x320, "CKM_CAST5_KEY_GEN - CKM_CAST128_KEY_GEN"},
        {GetMechanismTypeName, 0x361, "CKM_VENDOR_DEFINED"},
        {GetMechanismTypeName, 0x1040, "CKM_ECDSA_KEY_PAIR_GEN - CKM_EC_KEY_PAIR_GEN"},
        {GetMechanismTypeName, 0x2002, "CKM_X9_42_DH_PARAMETER_GEN"},
        {GetMechanismTypeName, 0x80000000, "CKM_VENDOR_DEFINED"},
        {GetMechanismTypeName, 0x80000021, "CKM_VENDOR_DEFINED"},
        {GetMechanismTypeName, 0x80000023, "CKM_SSF33_CBC"},
        {GetMechanismTypeName, 0x80000024, "CKM_SSF33_ECB"},
        {GetMechanismTypeName, 0x8000002D, "CKM_SCB2_ECB_PAD"},
        {GetMechanismTypeName, 0x80000037, "CKM_SMS4_ECB_PAD"},
        {GetMechanismTypeName, 0x80000202, "CKM_VENDOR_DEFINED"},
        {GetMechanismTypeName, 0xFFFFFFFF, "CKM_VENDOR_DEFINED"},
    };
    for (const auto& c : cases) {
        // The trace prints the value in decimal, so a failure at 0x150 is reported as 336.
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(c.text, c.lookup(c.value));
    }
    // Code 0 yields a null pointer, not a text, so a caller must test the result before printing
    // it.
    EXPECT_EQ(nullptr, GetRvName(0));
}

TEST(P11Names, EveryListedValueHasItsOwnText) {
    // Row counts of the three tables: 84 return values, 59 attribute types, 203 mechanism types.
    struct Table {
        const char* (*lookup)(uint32_t);
        const char* fallback;
        size_t rows;
    };
    const Table tables[] = {{GetRvName, "N/A (Unknown PKCS#11 error code)", 84},
                            {GetAttributeTypeName, "CKA_VENDOR_DEFINED", 59},
                            {GetMechanismTypeName, "CKM_VENDOR_DEFINED", 203}};
    for (const auto& t : tables) {
        // Null counts as unnamed, which keeps code 0 out of the return-value total and strcmp away
        // from a null pointer. A value whose text equals the fallback is not counted either.
        auto isNamed = [&](uint32_t v) {
            const char* text = t.lookup(v);
            return text != nullptr && strcmp(text, t.fallback) != 0;
        };
        size_t named = 0;
        // The sweep covers 0 to 0x2FFF, 0x80000000 to 0x8000003F and one lone value. A row added
        // outside these would go uncounted, so the ranges must grow with the tables.
        for (uint32_t v = 0; v < 0x3000; ++v) named += isNamed(v);
        for (uint32_t v = 0x80000000u; v < 0x80000040u; ++v) named += isNamed(v);
        named += isNamed(0x804B5256);
        EXPECT_EQ(t.rows, named) << t.fallback;
    }
}

// The texts are the constants' own names: a row per constant, its text taken from the macro's name.
#define NAME_ROW(lookup, constant) {lookup, constant, #constant}

TEST(P11Names, TextsMatchTheHeaderConstants) {
    // The macro's spelling becomes the text and its expansion the value, so a wrong number or a
    // misspelt name in a table shows up here.
    const NameCase exact[] = {
        NAME_ROW(GetRvName, CKR_PIN_LOCKED),
        NAME_ROW(GetRvName, CKR_USER_NOT_LOGGED_IN),
        NAME_ROW(GetRvName, CKR_CRYPTOKI_ALREADY_INITIALIZED),
        NAME_ROW(GetRvName, CKR_WRAPPED_KEY_INVALID),
        NAME_ROW(GetAttributeTypeName, CKA_MODULUS_BITS),
        NAME_ROW(GetAttributeTypeName, CKA_EC_POINT),
        NAME_ROW(GetAttributeTypeName, CKA_KEY_GEN_MECHANISM),
        NAME_ROW(GetAttributeTypeName, CKA_CONTAINER_NAME),
        NAME_ROW(GetMechanismTypeName, CKM_AES_CBC_PAD),
        NAME_ROW(GetMechanismTypeName, CKM_DES3_CBC),
        NAME_ROW(GetMechanismTypeName, CKM_SHA512_HMAC_GENERAL),
        NAME_ROW(GetMechanismTypeName, CKM_SSF33_ECB_PAD),
        NAME_ROW(GetMechanismTypeName, CKM_SMS4_CBC),
    };
    for (const auto& c : exact) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(c.text, c.lookup(c.value));
    }
    // Both constants exist in the header but have no row; giving them one means changing these
    // lines and the row counts above.
    EXPECT_STREQ("N/A (Unknown PKCS#11 error code)", GetRvName(CKR_FUNCTION_REJECTED));
    EXPECT_STREQ("CKA_VENDOR_DEFINED", GetAttributeTypeName(CKA_CERTIFICATE_CATEGORY));
}

}  // namespace
