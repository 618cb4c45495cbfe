// The maker operations table: its bytes, the reserved entries, and the argument and lookup checks of every
// operation before and after the process registers, without a token.
//
// Every scenario that uses the environment runs in a process of its own, forked from a test process that
// never touches the environment itself.
#include "pkcs11/p11_aux.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "../device/env_process.h"
#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "token/tokenM7_finger.h"
#include "vtoken_fixture.h"

namespace {

using envtest::Shared;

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

// ---- checks that come before any token: in a process that has not registered, and in one that has but
// holds no device ----

struct Expected {
    CK_RV lookup;       // what a lookup of slot id 1 gives
    CK_BYTE hasFinger;  // E_HasUserFinger: the low byte of that
    CK_RV wait;         // E_WaitForSlotEvent without blocking
};

#define AUX_EXPECT(shared, what, got, want)                                           \
    do {                                                                              \
        if ((got) != (want)) {                                                        \
            (shared)->Fail(__LINE__, (std::string(what) + ": " + std::to_string(got)).c_str()); \
            return 1;                                                                 \
        }                                                                             \
    } while (0)

int CheckArguments(Shared* s, const Expected& x) {
    AUX_FUNC_LIST* t = Table();
    AUX_EXPECT(s, "table", t != nullptr, true);
    const CK_SLOT_ID slot = 1;
    AUX_INIT_TOKEN_LOWLEVL_PKI record;
    std::memset(&record, 0, sizeof record);
    CK_UTF8CHAR label[] = "label";
    CK_UTF8CHAR pin[] = "123456";
    AUX_PIN_INFO info;
    CK_ULONG word = 0;

    AUX_EXPECT(s, "init without record", t->E_LowLevelPKIInitToken(slot, nullptr), CKR_ARGUMENTS_BAD);
    AUX_EXPECT(s, "init", t->E_LowLevelPKIInitToken(slot, &record), x.lookup);
    AUX_EXPECT(s, "label without label", t->E_SetTokenLabel(slot, CKU_USER, pin, 6, nullptr), CKR_ARGUMENTS_BAD);
    AUX_EXPECT(s, "label", t->E_SetTokenLabel(slot, CKU_USER, pin, 6, label), x.lookup);
    AUX_EXPECT(s, "pin info without record", t->E_GetPinInfo(slot, nullptr), CKR_ARGUMENTS_BAD);
    AUX_EXPECT(s, "pin info", t->E_GetPinInfo(slot, &info), x.lookup);
    AUX_EXPECT(s, "set time-out", t->E_SetTimeOut(slot, 1000), x.lookup);
    AUX_EXPECT(s, "get time-out without output", t->E_GetTimeOut(slot, nullptr), CKR_ARGUMENTS_BAD);
    AUX_EXPECT(s, "get time-out", t->E_GetTimeOut(slot, &word), x.lookup);

    // The idle status: kind, length pointer and buffer size are looked at before the slot.
    uint8_t status[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    CK_ULONG len = 99;
    AUX_EXPECT(s, "status of kind 0", t->E_GetTimeOutStatus(slot, 0, status, &len), CKR_ARGUMENTS_BAD);
    AUX_EXPECT(s, "kind 0 leaves the length", len, 99u);
    AUX_EXPECT(s, "status without length", t->E_GetTimeOutStatus(slot, 1, status, nullptr), CKR_ARGUMENTS_BAD);
    AUX_EXPECT(s, "status without buffer", t->E_GetTimeOutStatus(slot, 1, nullptr, &len), x.lookup);
    AUX_EXPECT(s, "length asked", len, 4u);
    len = 3;
    AUX_EXPECT(s, "status into 3 bytes", t->E_GetTimeOutStatus(slot, 0x80, status, &len), CKR_BUFFER_TOO_SMALL);
    AUX_EXPECT(s, "length needed", len, 4u);
    AUX_EXPECT(s, "short buffer untouched", status[0], 0xAA);

    len = 32;
    AUX_EXPECT(s, "finger info without length", t->E_GetFingerInfo(slot, status, nullptr), CKR_ARGUMENTS_BAD);
    AUX_EXPECT(s, "finger info", t->E_GetFingerInfo(slot, nullptr, &len), x.lookup);
    AUX_EXPECT(s, "verify user finger", t->E_VerifyUserFinger(slot, &word), x.lookup);
    AUX_EXPECT(s, "verify SO finger", t->E_VerifySOFinger(slot, nullptr), x.lookup);
    AUX_EXPECT(s, "enrol", t->E_EnrollFinger(slot, 12, 1), x.lookup);
    AUX_EXPECT(s, "delete", t->E_DeleteFinger(slot, 12), x.lookup);
    AUX_EXPECT(s, "clear", t->E_ClearFinger(slot), x.lookup);
    AUX_EXPECT(s, "has user finger", t->E_HasUserFinger(slot), x.hasFinger);

    CK_SLOT_ID changed = 0;
    CK_ULONG event = 0;
    AUX_EXPECT(s, "wait without slot output", t->E_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, &event, nullptr, nullptr),
               CKR_ARGUMENTS_BAD);
    AUX_EXPECT(s, "wait", t->E_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, &event, nullptr, nullptr), x.wait);
    return 0;
}

class AuxChecks : public vtoken::VirtualTokenTest {
protected:
    bool PlugInSetUp() const override { return false; }
    void SetUp() override {
        vtoken::VirtualTokenTest::SetUp();
        m_shared = testfork::SharedBlock<Shared>();
        ASSERT_NE(nullptr, m_shared);
    }
    void TearDown() override {
        EXPECT_EQ("", m_shared->Report());
        vtoken::VirtualTokenTest::TearDown();
    }
    Shared* m_shared = nullptr;
};

TEST_F(AuxChecks, BeforeTheProcessRegisters) {
    Shared* s = m_shared;
    pid_t pid = envtest::SpawnProcess([s] {
        return CheckArguments(s, {CKR_CRYPTOKI_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED & 0xFF, CKR_CANT_LOCK});
    });
    EXPECT_EQ(0, testfork::Wait(pid));
}

TEST_F(AuxChecks, RegisteredWithoutADevice) {
    Shared* s = m_shared;
    pid_t pid = envtest::SpawnProcess([s] {
        ENV_CHECK(s, QVCSP11Env::GetInstance()->Initialize() == CKR_OK);
        return CheckArguments(s, {CKR_SLOT_ID_INVALID, CKR_SLOT_ID_INVALID, CKR_NO_EVENT});
    });
    EXPECT_EQ(0, testfork::Wait(pid));
}

}  // namespace
