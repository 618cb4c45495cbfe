// Layout of the public headers: the structures that applications and tokens exchange with the library must
// have the same offsets on every target (32-bit CK_ULONG, natural alignment for PKCS#11, packed SKF blobs,
// packed maker table).
#include "layout_facts.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// Pointer size of the target being built. Expected values written as multiples of it hold for both
// pointer widths: 3 * kPtr is 12 with 4-byte pointers and 24 with 8-byte ones.
constexpr size_t kPtr = sizeof(void*);

// One row of an expectation table. The macros below fill it by position, and the two numbers share
// a type, so swapping those fields would compile without complaint and reverse the meaning of
// failure messages.
struct Fact {
    // Points to a string literal made by the # operator, so it stays valid for the whole run and
    // needs no freeing.
    const char* name;
    size_t actual;
    // Hand-written number to compare with; the C against C++ test sets it to 0 and does not read
    // it.
    size_t expected;
};

// Checks a whole table and keeps going after a mismatch, so one run reports each wrong row. The
// array arrives as a plain pointer, which is why callers pass the element count computed with
// sizeof.
void ExpectFacts(const Fact* facts, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Adds the row's expression text to a failure message. Without it the message would show
        // just facts[i] and two numbers, with no hint of which structure or field moved. The trace
        // ends with each iteration.
        SCOPED_TRACE(facts[i].name);
        EXPECT_EQ(facts[i].expected, facts[i].actual);
    }
}

// Builds a Fact from one expression, used once as text and once as a value. The # operator takes
// the argument as spelled, so the name reads like offsetof(CK_INFO, flags). Expected values must
// be non-negative constants, because braces reject a narrowing conversion to size_t.
#define QV_FACT(expr, expected) {#expr, expr, expected}

TEST(HeaderLayout, Pkcs11StructuresUse32BitWordsAndNaturalAlignment) {
    const Fact facts[] = {
        QV_FACT(sizeof(CK_ULONG), 4),
        QV_FACT(sizeof(CK_LONG), 4),
        QV_FACT(sizeof(CK_VERSION), 2),
        QV_FACT(offsetof(CK_VERSION, minor), 1),

        QV_FACT(sizeof(CK_INFO), 76),
        QV_FACT(offsetof(CK_INFO, manufacturerID), 2),
        QV_FACT(offsetof(CK_INFO, flags), 36),
        QV_FACT(offsetof(CK_INFO, libraryDescription), 40),
        QV_FACT(offsetof(CK_INFO, libraryVersion), 72),

        QV_FACT(sizeof(CK_SLOT_INFO), 104),
        QV_FACT(offsetof(CK_SLOT_INFO, manufacturerID), 64),
        QV_FACT(offsetof(CK_SLOT_INFO, flags), 96),
        QV_FACT(offsetof(CK_SLOT_INFO, hardwareVersion), 100),
        QV_FACT(offsetof(CK_SLOT_INFO, firmwareVersion), 102),

        QV_FACT(sizeof(CK_TOKEN_INFO), 160),
        QV_FACT(offsetof(CK_TOKEN_INFO, manufacturerID), 32),
        QV_FACT(offsetof(CK_TOKEN_INFO, model), 64),
        QV_FACT(offsetof(CK_TOKEN_INFO, serialNumber), 80),
        QV_FACT(offsetof(CK_TOKEN_INFO, flags), 96),
        QV_FACT(offsetof(CK_TOKEN_INFO, ulMaxSessionCount), 100),
        QV_FACT(offsetof(CK_TOKEN_INFO, ulSessionCount), 104),
        QV_FACT(offsetof(CK_TOKEN_INFO, ulMaxRwSessionCount), 108),
        QV_FACT(offsetof(CK_TOKEN_INFO, ulRwSessionCount), 112),
        QV_FACT(offsetof(CK_TOKEN_INFO, ulMaxPinLen), 116),
        QV_FACT(offsetof(CK_TOKEN_INFO, ulMinPinLen), 120),
        QV_FACT(offsetof(CK_TOKEN_INFO, ulTotalPublicMemory), 124),
        QV_FACT(offsetof(CK_TOKEN_INFO, ulFreePublicMemory), 128),
        QV_FACT(offsetof(CK_TOKEN_INFO, ulTotalPrivateMemory), 132),
        QV_FACT(offsetof(CK_TOKEN_INFO, ulFreePrivateMemory), 136),
        QV_FACT(offsetof(CK_TOKEN_INFO, hardwareVersion), 140),
        QV_FACT(offsetof(CK_TOKEN_INFO, firmwareVersion), 142),
        QV_FACT(offsetof(CK_TOKEN_INFO, utcTime), 144),

        QV_FACT(sizeof(CK_SESSION_INFO), 16),
        QV_FACT(offsetof(CK_SESSION_INFO, state), 4),
        QV_FACT(offsetof(CK_SESSION_INFO, flags), 8),
        QV_FACT(offsetof(CK_SESSION_INFO, ulDeviceError), 12),

        QV_FACT(sizeof(CK_MECHANISM_INFO), 12),
        QV_FACT(offsetof(CK_MECHANISM_INFO, ulMaxKeySize), 4),
        QV_FACT(offsetof(CK_MECHANISM_INFO, flags), 8),

        // A 32-bit word, then a pointer at its natural alignment, then a 32-bit word padded to the pointer.
        QV_FACT(sizeof(CK_ATTRIBUTE), 3 * kPtr),
        QV_FACT(offsetof(CK_ATTRIBUTE, pValue), kPtr),
        QV_FACT(offsetof(CK_ATTRIBUTE, ulValueLen), 2 * kPtr),
        QV_FACT(sizeof(CK_MECHANISM), 3 * kPtr),
        QV_FACT(offsetof(CK_MECHANISM, pParameter), kPtr),
        QV_FACT(offsetof(CK_MECHANISM, ulParameterLen), 2 * kPtr),

        QV_FACT(sizeof(CK_DATE), 8),
        QV_FACT(sizeof(CK_C_INITIALIZE_ARGS), 6 * kPtr),
        QV_FACT(offsetof(CK_C_INITIALIZE_ARGS, flags), 4 * kPtr),
    };
    ExpectFacts(facts, sizeof facts / sizeof facts[0]);
}

// The two-byte version is padded to a full pointer slot, which makes the table 1 + 68 slots long
// and puts the last function at slot 68. With 8-byte pointers that is offset 544 in a 552-byte
// structure. The rows sample the table at intervals: an entry added or dropped between two of them
// shifts the later ones and the total size.
TEST(HeaderLayout, FunctionListHoldsThe68FunctionsInStandardOrder) {
    // Entry i of the list sits after the version, one pointer per function.
    const Fact facts[] = {
        QV_FACT(sizeof(CK_FUNCTION_LIST), 69 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_Initialize), 1 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_GetFunctionList), 4 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_InitToken), 10 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_OpenSession), 13 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_Login), 19 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_CreateObject), 21 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_EncryptInit), 30 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_DigestInit), 38 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_DigestKey), 41 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_SignInit), 43 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_VerifyInit), 49 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_DigestEncryptUpdate), 55 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_GenerateKey), 59 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_DeriveKey), 63 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_GenerateRandom), 65 * kPtr),
        QV_FACT(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent), 68 * kPtr),
    };
    ExpectFacts(facts, sizeof facts / sizeof facts[0]);
}

// Packing leaves no gaps, so each offset is the sum of the sizes before it. In DEVINFO the
// two-byte FirmwareVersion at 196 is followed directly by AlgSymCap at 198, where natural
// alignment would give 200. ECCCIPHERBLOB ends with one byte at 164 and stays 165 long instead of
// rounding to 168. ENVELOPEDKEYBLOB embeds it at 208, which gives 208 + 160 = 368 for the nested
// CipherLen and 208 + 165 = 373 in total.
TEST(HeaderLayout, SkfBlobsArePacked) {
    const Fact facts[] = {
        QV_FACT(sizeof(VERSION), 2),

        QV_FACT(sizeof(DEVINFO), 294),
        QV_FACT(offsetof(DEVINFO, Manufacturer), 2),
        QV_FACT(offsetof(DEVINFO, Issuer), 66),
        QV_FACT(offsetof(DEVINFO, Label), 130),
        QV_FACT(offsetof(DEVINFO, SerialNumber), 162),
        QV_FACT(offsetof(DEVINFO, HWVersion), 194),
        QV_FACT(offsetof(DEVINFO, FirmwareVersion), 196),
        QV_FACT(offsetof(DEVINFO, AlgSymCap), 198),
        QV_FACT(offsetof(DEVINFO, DevAuthAlgId), 210),
        QV_FACT(offsetof(DEVINFO, TotalSpace), 214),
        QV_FACT(offsetof(DEVINFO, MaxBufferSize), 226),
        QV_FACT(offsetof(DEVINFO, Reserved), 230),

        QV_FACT(sizeof(RSAPUBLICKEYBLOB), 268),
        QV_FACT(offsetof(RSAPUBLICKEYBLOB, BitLen), 4),
        QV_FACT(offsetof(RSAPUBLICKEYBLOB, Modulus), 8),
        QV_FACT(offsetof(RSAPUBLICKEYBLOB, PublicExponent), 264),

        QV_FACT(sizeof(RSAPRIVATEKEYBLOB), 1164),
        QV_FACT(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent), 268),
        QV_FACT(offsetof(RSAPRIVATEKEYBLOB, Prime1), 524),
        QV_FACT(offsetof(RSAPRIVATEKEYBLOB, Prime2), 652),
        QV_FACT(offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent), 780),
        QV_FACT(offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent), 908),
        QV_FACT(offsetof(RSAPRIVATEKEYBLOB, Coefficient), 1036),

        QV_FACT(sizeof(ECCPUBLICKEYBLOB), 132),
        QV_FACT(offsetof(ECCPUBLICKEYBLOB, XCoordinate), 4),
        QV_FACT(offsetof(ECCPUBLICKEYBLOB, YCoordinate), 68),
        QV_FACT(sizeof(ECCPRIVATEKEYBLOB), 68),
        QV_FACT(offsetof(ECCPRIVATEKEYBLOB, PrivateKey), 4),

        QV_FACT(sizeof(ECCCIPHERBLOB), 165),
        QV_FACT(offsetof(ECCCIPHERBLOB, YCoordinate), 64),
        QV_FACT(offsetof(ECCCIPHERBLOB, HASH), 128),
        QV_FACT(offsetof(ECCCIPHERBLOB, CipherLen), 160),
        QV_FACT(offsetof(ECCCIPHERBLOB, Cipher), 164),

        QV_FACT(sizeof(ECCSIGNATUREBLOB), 128),
        QV_FACT(offsetof(ECCSIGNATUREBLOB, s), 64),

        QV_FACT(sizeof(BLOCKCIPHERPARAM), 44),
        QV_FACT(offsetof(BLOCKCIPHERPARAM, IVLen), 32),
        QV_FACT(offsetof(BLOCKCIPHERPARAM, PaddingType), 36),
        QV_FACT(offsetof(BLOCKCIPHERPARAM, FeedBitLen), 40),

        QV_FACT(sizeof(ENVELOPEDKEYBLOB), 373),
        QV_FACT(offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID), 4),
        QV_FACT(offsetof(ENVELOPEDKEYBLOB, ulBits), 8),
        QV_FACT(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey), 12),
        QV_FACT(offsetof(ENVELOPEDKEYBLOB, PubKey), 76),
        QV_FACT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), 208),
        QV_FACT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob.CipherLen), 368),

        QV_FACT(sizeof(FILEATTRIBUTE), 44),
        QV_FACT(offsetof(FILEATTRIBUTE, FileSize), 32),
        QV_FACT(offsetof(FILEATTRIBUTE, ReadRights), 36),
        QV_FACT(offsetof(FILEATTRIBUTE, WriteRights), 40),

        QV_FACT(sizeof(ULONG), 4),
        QV_FACT(sizeof(BOOL), 4),
        QV_FACT(sizeof(HANDLE), kPtr),
    };
    ExpectFacts(facts, sizeof facts / sizeof facts[0]);
}

// Four single bytes followed by a 4-byte word give 8 bytes whatever the pointer size, so this
// record is checked on every target, apart from the pointer-bearing maker structures below.
TEST(HeaderLayout, MakerRecordsArePacked) {
    const Fact facts[] = {
        QV_FACT(sizeof(AUX_PIN_INFO), 8),
        QV_FACT(offsetof(AUX_PIN_INFO, bSOPinCurCounter), 1),
        QV_FACT(offsetof(AUX_PIN_INFO, bUserPinMaxRetries), 2),
        QV_FACT(offsetof(AUX_PIN_INFO, bUserPinCurCounter), 3),
        QV_FACT(offsetof(AUX_PIN_INFO, ulPinFlags), 4),
    };
    ExpectFacts(facts, sizeof facts / sizeof facts[0]);
}

// The initialisation record and the maker table hold 8-byte pointers on the 64-bit targets the product
// ships for; their byte offsets are fixed there.
TEST(HeaderLayout, MakerTableAndInitRecordOn64BitTargets) {
    // GTEST_SKIP returns from the test, so the table below is compiled on every target but
    // compared just where pointers take 8 bytes. With 4-byte pointers pReserved, for example,
    // would fall at 6 instead of 10.
    if (kPtr != 8) GTEST_SKIP() << "layout fixed for 64-bit pointers only";
    // Both structures start with two bytes and place the first pointer straight after them, at
    // offset 2 rather than 8. In the init record pLabel at 2 puts pReserved at 10, and pAppName at
    // 71 ends the record at 79. In the function table entry n lies at 2 + 8 * n, so entry 29
    // starts at 234 and the total is 242. Unlike CK_FUNCTION_LIST, no padding follows the leading
    // bytes.
    const Fact facts[] = {
        QV_FACT(sizeof(AUX_INIT_TOKEN_LOWLEVL_PKI), 79),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, pLabel), 2),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, pReserved), 10),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, pSOPin), 18),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, pUserPin), 26),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, bSOPinMaxRetries), 34),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, bUserPinMaxRetries), 35),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, bRSAKeyPairCount), 36),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, bSM2KeyCount), 37),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, ulPublicAreaSize), 38),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, ulPrivateAreaSize), 42),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, bDeviceCodeMode), 50),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, ulIdleTimeOut), 51),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, ulReserved), 55),
        QV_FACT(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, pAppName), 71),

        QV_FACT(sizeof(AUX_FUNC_LIST), 242),
        QV_FACT(offsetof(AUX_FUNC_LIST, E_LowLevelPKIInitToken), 2 + 8 * 0),
        QV_FACT(offsetof(AUX_FUNC_LIST, E_SetTokenLabel), 2 + 8 * 1),
        QV_FACT(offsetof(AUX_FUNC_LIST, E_GetPinInfo), 2 + 8 * 2),
        QV_FACT(offsetof(AUX_FUNC_LIST, E_WaitForSlotEvent), 2 + 8 * 3),
        QV_FACT(offsetof(AUX_FUNC_LIST, E_SetTimeOut), 2 + 8 * 5),
        QV_FACT(offsetof(AUX_FUNC_LIST, E_GetTimeOutStatus), 2 + 8 * 7),
        QV_FACT(offsetof(AUX_FUNC_LIST, E_Reserved9), 2 + 8 * 9),
        QV_FACT(offsetof(AUX_FUNC_LIST, pEmpty10), 2 + 8 * 10),
        QV_FACT(offsetof(AUX_FUNC_LIST, E_Reserved14), 2 + 8 * 14),
        QV_FACT(offsetof(AUX_FUNC_LIST, E_GetFingerInfo), 2 + 8 * 17),
        QV_FACT(offsetof(AUX_FUNC_LIST, E_HasUserFinger), 2 + 8 * 22),
        QV_FACT(offsetof(AUX_FUNC_LIST, pEmpty23), 2 + 8 * 23),
        QV_FACT(offsetof(AUX_FUNC_LIST, E_VerifySOFinger), 2 + 8 * 24),
        QV_FACT(offsetof(AUX_FUNC_LIST, pEmpty29), 2 + 8 * 29),
    };
    ExpectFacts(facts, sizeof facts / sizeof facts[0]);
}

// Compares the two compilers' results with each other instead of with fixed numbers. It runs for
// both pointer widths, so it also covers the maker table where the 64-bit test is skipped.
// Agreement alone does not prove a layout right; the tests above pin the actual values.
TEST(HeaderLayout, CAndCppSeeTheSameLayout) {
#define QV_LAYOUT_ENTRY(expr) {#expr, expr, 0},
    const Fact cpp[] = {QV_LAYOUT_FACTS(QV_LAYOUT_ENTRY)};
#undef QV_LAYOUT_ENTRY
    // Fatal on purpose: the loop indexes both arrays up to the C count, so a longer C array, as
    // from a stale object file, would read past the end of cpp.
    ASSERT_EQ(sizeof cpp / sizeof cpp[0], qv_c_layout_fact_count);
    for (size_t i = 0; i < qv_c_layout_fact_count; ++i) {
        SCOPED_TRACE(cpp[i].name);
        // Index i means the same expression on both sides because both arrays expand the same list
        // in order. The C array holds bare numbers, so the name in the trace comes from the C++
        // row.
        EXPECT_EQ(cpp[i].actual, qv_c_layout_facts[i]);
    }
}

}  // namespace
