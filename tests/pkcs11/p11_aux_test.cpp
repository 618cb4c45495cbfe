// The maker operations table: its bytes, where each operation sits, the reserved entries, and the device name
// that the fingerprint clearing connects to.
#include "pkcs11/p11_aux.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <set>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "token/tokenM7_finger.h"

namespace {

AUX_FUNC_LIST* Table() {
    AUX_FUNC_LIST* list = nullptr;
    return _E_GetAuxFunctionList(&list) == CKR_OK ? list : nullptr;
}

TEST(AuxTable, BytesVersionAndEmptyEntries) {
    EXPECT_EQ(CKR_ARGUMENTS_BAD, _E_GetAuxFunctionList(nullptr));
    AUX_FUNC_LIST* list = Table();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(list, Table()) << "one table for the life of the process";

    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(list);
    EXPECT_EQ(1, bytes[0]);
    EXPECT_EQ(0, bytes[1]);
    const std::set<int> empty = {10, 11, 12, 13, 23, 25, 26, 27, 28, 29};
    std::set<uint64_t> addresses;
    for (int i = 0; i < AUX_FUNC_ENTRY_COUNT; ++i) {
        uint64_t entry = 0;
        for (int b = 7; b >= 0; --b) entry = entry << 8 | bytes[2 + 8 * i + b];  // lowest byte first
        if (empty.count(i)) {
            EXPECT_EQ(0u, entry) << "entry " << i;
        } else {
            EXPECT_NE(0u, entry) << "entry " << i;
            EXPECT_TRUE(addresses.insert(entry).second) << "entry " << i << " repeats an operation";
        }
    }
}

// Where each operation sits in the 242 bytes; the entries' work is checked through these fields below.
TEST(AuxTable, OperationsAtTheirEntries) {
    struct Entry {
        const char* name;
        size_t offset;
        int index;
    };
#define QV_AUX_ENTRY(field, index) {#field, offsetof(AUX_FUNC_LIST, field), index}
    const Entry kEntries[] = {
        QV_AUX_ENTRY(E_LowLevelPKIInitToken, 0), QV_AUX_ENTRY(E_SetTokenLabel, 1),
        QV_AUX_ENTRY(E_GetPinInfo, 2),           QV_AUX_ENTRY(E_WaitForSlotEvent, 3),
        QV_AUX_ENTRY(E_Reserved4, 4),            QV_AUX_ENTRY(E_SetTimeOut, 5),
        QV_AUX_ENTRY(E_GetTimeOut, 6),           QV_AUX_ENTRY(E_GetTimeOutStatus, 7),
        QV_AUX_ENTRY(E_Reserved8, 8),            QV_AUX_ENTRY(E_Reserved9, 9),
        QV_AUX_ENTRY(E_Reserved14, 14),          QV_AUX_ENTRY(E_Reserved15, 15),
        QV_AUX_ENTRY(E_Reserved16, 16),          QV_AUX_ENTRY(E_GetFingerInfo, 17),
        QV_AUX_ENTRY(E_VerifyUserFinger, 18),    QV_AUX_ENTRY(E_EnrollFinger, 19),
        QV_AUX_ENTRY(E_DeleteFinger, 20),        QV_AUX_ENTRY(E_ClearFinger, 21),
        QV_AUX_ENTRY(E_HasUserFinger, 22),       QV_AUX_ENTRY(E_VerifySOFinger, 24),
    };
#undef QV_AUX_ENTRY
    for (const auto& e : kEntries) EXPECT_EQ(2u + 8u * e.index, e.offset) << e.name;
    EXPECT_EQ(242u, sizeof(AUX_FUNC_LIST));
}

TEST(AuxTable, ReservedEntriesGiveTheirFixedResultsWhateverTheArguments) {
    AUX_FUNC_LIST* t = Table();
    ASSERT_NE(nullptr, t);
    // Pointers that must never be read.
    void* const kWild[] = {nullptr, reinterpret_cast<void*>(uintptr_t(1)), reinterpret_cast<void*>(~uintptr_t(0))};
    const CK_ULONG kWords[] = {0, 1, 0xFFFFFFFFu};
    for (void* p : kWild) {
        for (CK_ULONG w : kWords) {
            SCOPED_TRACE(testing::Message() << "pointer " << p << ", word " << w);
            EXPECT_EQ(CKR_OK, t->E_Reserved4(p, w, p, w, p, p, p));
            EXPECT_EQ(CKR_OK, t->E_Reserved8(w, p, w));
            EXPECT_EQ(CKR_OK, t->E_Reserved9(w, p));
            EXPECT_EQ(CKR_OK, t->E_Reserved14(w));
            EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, t->E_Reserved15(w, p, w, p, p, w, p, w));
            EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, t->E_Reserved16(w));
        }
    }
}

// The fingerprint clearing connects to the device named with the driver's own format and number 1: that name
// finds device 1 of this token type, and not device 10.
TEST(AuxTable, FingerprintClearingNamesDeviceOne) {
    char name[32];
    std::snprintf(name, sizeof name, kFirstDeviceNameFormat, 1);
    CDummySlot first(1, qvdev::kMakerReaderName), tenth(10, qvdev::kMakerReaderName);
    EXPECT_EQ(1u, first.MatchName(name));
    EXPECT_EQ(0u, tenth.MatchName(name));
}

}  // namespace
