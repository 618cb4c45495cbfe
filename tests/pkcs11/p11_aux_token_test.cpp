// The maker operations: their argument and lookup checks before and after the process registers, and on
// virtual tokens the idle auto-logout, the slot-event wait, the label, the PIN information, the fingerprint
// operations with and without a sensor, and the low-level initialisation of a blank token with what other
// processes hear of it.
//
// Each scenario runs in a process of its own that initialises the library, forked from a test process that
// never touches the environment itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../device/env_process.h"
#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "model/finger_model.h"
#include "model/images.h"
#include "pkcs11/p11_aux.h"
#include "pkcs11/p11_call.h"
#include "pkcs11/p11_imp.h"
#include "share/source/byte_order.h"
#include "share/source/process_notify.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "slot/slot_event.h"
#include "store_fixture.h"
#include "token/tokenbase.h"
#include "vtoken_fixture.h"

// Present when the SKF device functions are part of the build: clearing fingerprints goes through them.
#pragma weak SKF_ConnectDev

namespace {

using envtest::Shared;

constexpr long kSeeLimitMs = 20000;  // a poll period and a set-up, with room for the emulator
constexpr CK_SLOT_ID kSlot = 1;
CK_UTF8CHAR kUserPin[] = "123456";
CK_UTF8CHAR kSoPin[] = "12345678";

AUX_FUNC_LIST& Aux() {
    AUX_FUNC_LIST* list = nullptr;
    _E_GetAuxFunctionList(&list);
    return *list;
}

bool WaitWord(QVCSP11Env* env, CK_SLOT_ID id, bool inUse, long limitMs = kSeeLimitMs) {
    return testfork::WaitFor([&] { return (env->GetP11Env()->GetSlotOwner(id) != 0) == inUse; }, limitMs);
}

// A login as C_Login makes it: the slot's state and every session's state word.
CK_RV Login(QVCSP11Env* env, CK_USER_TYPE who, CK_UTF8CHAR* pin) {
    P11Call call(P11SlotId{kSlot});
    if (call.rv() != CKR_OK) return call.rv();
    CK_RV rv = call.slot().Login(who, pin, static_cast<CK_ULONG>(std::strlen(reinterpret_cast<char*>(pin))));
    if (rv == CKR_OK)
        env->GetSessionManager()->SetSlotState(kSlot, who == CKU_SO ? SessionStateWord::kSO : SessionStateWord::kRWUser);
    return rv;
}

uint32_t LoginState() {
    P11Call call(P11SlotId{kSlot});
    return call.rv() == CKR_OK ? call.slot().GetLoginState() : 0;
}

std::string Label() {
    P11Call call(P11SlotId{kSlot});
    CK_TOKEN_INFO info;
    if (call.rv() != CKR_OK || !call.slot().GetStore() || call.slot().GetStore()->GetTokenInfo(&info) != CKR_OK)
        return "<none>";
    std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
    return label.substr(0, label.find_last_not_of(' ') + 1);
}

uint32_t IdleStatus() {
    uint8_t word[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    CK_ULONG len = sizeof word;
    CK_RV rv = Aux().E_GetTimeOutStatus(kSlot, 1, word, &len);
    return rv == CKR_OK && len == 4 ? LoadLe32(word) : 0xFFFF0000u | rv;
}

// ---- a process that only listens on the channel and keeps the codes of what it hears ----

struct Heard {
    static constexpr int kKept = 32;
    std::atomic<int> ready{0};
    std::atomic<int> stop{0};
    std::atomic<int> count{0};
    uint32_t ids[kKept] = {};
    uint32_t codes[kKept] = {};

    static void Record(void* context, const uint8_t* payload, uint32_t length) {
        Heard* self = static_cast<Heard*>(context);
        int i = self->count.load();
        if (i >= kKept || length < 16) return;
        self->ids[i] = LoadLe32(payload + 8);
        self->codes[i] = LoadLe32(payload + 12);
        self->count = i + 1;
    }
    // The codes about a slot id other than arrivals and removals, in the order heard.
    std::vector<uint32_t> CodesFor(uint32_t id) const {
        std::vector<uint32_t> found;
        for (int i = 0; i < count.load(); ++i)
            if (ids[i] == id && codes[i] != kEvDeviceArrived && codes[i] != kEvDeviceRemoved) found.push_back(codes[i]);
        return found;
    }
};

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
    AUX_FUNC_LIST* t = &Aux();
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

class AuxTokenTest : public vtoken::VirtualTokenTest {
protected:
    bool PlugInSetUp() const override { return false; }
    void SetUp() override {
        vtoken::VirtualTokenTest::SetUp();
        m_shared = testfork::SharedBlock<Shared>();
        m_heard = testfork::SharedBlock<Heard>();
        ASSERT_NE(nullptr, m_shared);
        ASSERT_NE(nullptr, m_heard);
    }
    void TearDown() override {
        EXPECT_EQ("", m_shared->Report());
        for (pid_t pid : m_children)
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        vtoken::VirtualTokenTest::TearDown();
    }
    // A library process: it initialises, waits for slot id 1 and runs the scenario.
    pid_t Start(const std::function<int(Shared*, QVCSP11Env*)>& scenario, bool waitForSlot = true) {
        Shared* s = m_shared;
        pid_t pid = envtest::SpawnProcess([s, scenario, waitForSlot] {
            QVCSP11Env* env = QVCSP11Env::GetInstance();
            ENV_CHECK(s, env->Initialize() == CKR_OK);
            ENV_CHECK(s, !waitForSlot || WaitWord(env, kSlot, true));
            return scenario(s, env);
        });
        m_children.push_back(pid);
        return pid;
    }
    pid_t Listen() {
        Heard* heard = m_heard;
        pid_t pid = envtest::SpawnProcess([heard] {
            CProcessNotify channel;
            if (channel.Init(CSlotManager::ChannelName().c_str()) != 0) return 1;
            channel.SetCallback(&Heard::Record, heard);
            if (channel.StartListen() != 0) return 2;
            heard->ready = 1;
            testfork::WaitFor([heard] { return heard->stop.load() != 0; }, 120000);
            return 0;
        });
        m_children.push_back(pid);
        testfork::WaitFor([heard] { return heard->ready.load() != 0; });
        return pid;
    }
    int Run(pid_t pid) { return testfork::Wait(pid, 120000); }

    Shared* m_shared = nullptr;
    Heard* m_heard = nullptr;
    std::vector<pid_t> m_children;
};

TEST_F(AuxTokenTest, BeforeTheProcessRegisters) {
    Shared* s = m_shared;
    pid_t pid = envtest::SpawnProcess([s] {
        return CheckArguments(s, {CKR_CRYPTOKI_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED & 0xFF, CKR_CANT_LOCK});
    });
    EXPECT_EQ(0, testfork::Wait(pid));
}

TEST_F(AuxTokenTest, RegisteredWithoutADevice) {
    Shared* s = m_shared;
    pid_t pid = envtest::SpawnProcess([s] {
        ENV_CHECK(s, QVCSP11Env::GetInstance()->Initialize() == CKR_OK);
        return CheckArguments(s, {CKR_SLOT_ID_INVALID, CKR_SLOT_ID_INVALID, CKR_NO_EVENT});
    });
    EXPECT_EQ(0, testfork::Wait(pid));
}

// With a time-out of 1000 ms, a user login left idle for 2 s is expired: the status says 1, the next call that
// takes the device lock finds the slot logged out and every session public, and the status is 2 afterwards.
// A time-out of 0 switches the watch off: a fresh login stays, and the status is 2.
TEST_F(AuxTokenTest, IdleTimeOutLogsOutAndTheStatusFollows) {
    bus().PlugImage(storetest::StoreImage());
    pid_t a = Start([](Shared* s, QVCSP11Env* env) {
        AUX_FUNC_LIST& aux = Aux();
        CP11SessionManager* sessions = env->GetSessionManager();
        CK_SESSION_HANDLE rw = 0, ro = 0;
        ENV_CHECK(s, sessions->OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, &rw) == CKR_OK);
        ENV_CHECK(s, sessions->OpenSession(kSlot, CKF_SERIAL_SESSION, &ro) == CKR_OK);
        ENV_CHECK(s, IdleStatus() == AUX_IDLE_NOT_APPLICABLE);

        // The store header is the user's to write.
        ENV_CHECK(s, Login(env, CKU_USER, kUserPin) == CKR_OK);
        ENV_CHECK(s, aux.E_SetTimeOut(kSlot, 1000) == CKR_OK);
        CK_ULONG timeout = 0;
        ENV_CHECK(s, aux.E_GetTimeOut(kSlot, &timeout) == CKR_OK && timeout == 1000);
        ENV_CHECK(s, IdleStatus() == AUX_IDLE_RUNNING);
        // The length query copies nothing and answers CKR_OK once the slot is found.
        CK_ULONG len = 0;
        ENV_CHECK(s, aux.E_GetTimeOutStatus(kSlot, 7, nullptr, &len) == CKR_OK && len == 4);

        usleep(2100 * 1000);  // whole seconds are compared: more than one has passed
        ENV_CHECK(s, IdleStatus() == AUX_IDLE_EXPIRED);
        ENV_CHECK(s, IdleStatus() == AUX_IDLE_EXPIRED);  // reading the status ends nothing
        ENV_CHECK(s, aux.E_GetTimeOut(kSlot, &timeout) == CKR_OK);
        ENV_CHECK(s, LoginState() == CSlot::kNobodyLoggedIn);
        ENV_CHECK(s, sessions->GetSession(rw)->GetState() == SessionStateWord::kRWPublic);
        ENV_CHECK(s, sessions->GetSession(ro)->GetState() == SessionStateWord::kROPublic);
        ENV_CHECK(s, IdleStatus() == AUX_IDLE_NOT_APPLICABLE);

        ENV_CHECK(s, Login(env, CKU_USER, kUserPin) == CKR_OK);
        ENV_CHECK(s, aux.E_SetTimeOut(kSlot, 0) == CKR_OK);
        ENV_CHECK(s, IdleStatus() == AUX_IDLE_NOT_APPLICABLE);
        usleep(2100 * 1000);
        ENV_CHECK(s, IdleStatus() == AUX_IDLE_NOT_APPLICABLE);
        ENV_CHECK(s, aux.E_GetTimeOut(kSlot, &timeout) == CKR_OK && timeout == 0);
        ENV_CHECK(s, LoginState() == CSlot::kUserLoggedIn);
        return 0;
    });
    EXPECT_EQ(0, Run(a));
}

// The wait reports the kind of event: a plug and an unplug that another process's monitor sees reach this
// process as that process's messages. Without blocking and with nothing new, CKR_NO_EVENT.
TEST_F(AuxTokenTest, WaitForSlotEventReportsArrivalAndRemoval) {
    pid_t other = Start([](Shared* s, QVCSP11Env* env) {
        s->values[1] = 1;
        ENV_CHECK(s, WaitWord(env, kSlot, true));
        ENV_CHECK(s, s->WaitStage(2));
        return 0;
    }, false);
    pid_t a = Start([](Shared* s, QVCSP11Env* env) {
        env->GetSlotManager()->StopMonitor();  // only the other process's messages bring devices here
        AUX_FUNC_LIST& aux = Aux();
        CK_SLOT_ID slot = 0;
        CK_ULONG event = 0;
        ENV_CHECK(s, aux.E_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &event, nullptr, nullptr) == CKR_NO_EVENT);
        s->values[0] = 1;
        ENV_CHECK(s, aux.E_WaitForSlotEvent(0, &slot, &event, nullptr, nullptr) == CKR_OK);
        ENV_CHECK(s, slot == kSlot && event == AUX_SLOT_EVENT_INSERTED);
        ENV_CHECK(s, aux.E_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &event, nullptr, nullptr) == CKR_NO_EVENT);
        s->values[0] = 2;
        slot = 0;
        ENV_CHECK(s, aux.E_WaitForSlotEvent(0, &slot, nullptr, nullptr, nullptr) == CKR_OK && slot == kSlot);
        ENV_CHECK(s, WaitWord(env, kSlot, false, 0));
        return 0;
    }, false);
    ASSERT_TRUE(testfork::WaitFor([&] { return m_shared->values[0].load() == 1 && m_shared->values[1].load() == 1; }));
    vtoken::VToken token = bus().Plug();
    ASSERT_TRUE(testfork::WaitFor([&] { return m_shared->values[0].load() == 2; }, 30000));
    ASSERT_TRUE(token.Unplug());
    EXPECT_EQ(0, Run(a));
    m_shared->stage = 2;
    EXPECT_EQ(0, Run(other));
}

// The label is written only for a PIN that verifies for its user type, and the slot's login stays as it was.
TEST_F(AuxTokenTest, LabelNeedsAPinThatVerifies) {
    bus().PlugImage(storetest::StoreImage());
    pid_t a = Start([](Shared* s, QVCSP11Env* env) {
        AUX_FUNC_LIST& aux = Aux();
        CK_UTF8CHAR wrong[] = "654321";
        CK_UTF8CHAR label1[] = "label by the user";
        CK_UTF8CHAR label2[] = "label by the officer";
        ENV_CHECK(s, Label() == "store test");
        ENV_CHECK(s, aux.E_SetTokenLabel(kSlot, CKU_USER, wrong, 6, label1) == CKR_PIN_INCORRECT);
        ENV_CHECK(s, aux.E_SetTokenLabel(kSlot, 2, kUserPin, 6, label1) == CKR_USER_TYPE_INVALID);
        ENV_CHECK(s, aux.E_SetTokenLabel(kSlot, CKU_SO, kUserPin, 6, label1) == CKR_PIN_INCORRECT);
        ENV_CHECK(s, Label() == "store test");
        ENV_CHECK(s, aux.E_SetTokenLabel(kSlot, CKU_USER, kUserPin, 6, label1) == CKR_OK);
        ENV_CHECK(s, Label() == "label by the user");
        ENV_CHECK(s, LoginState() == CSlot::kNobodyLoggedIn);

        ENV_CHECK(s, Login(env, CKU_USER, kUserPin) == CKR_OK);
        ENV_CHECK(s, aux.E_SetTokenLabel(kSlot, CKU_SO, kSoPin, 8, label2) == CKR_OK);
        ENV_CHECK(s, Label() == "label by the officer");
        ENV_CHECK(s, LoginState() == CSlot::kUserLoggedIn);
        return 0;
    });
    EXPECT_EQ(0, Run(a));
}

// The 8 bytes: SO maximum and tries left, user maximum and tries left, then the PIN flags little-endian.
TEST_F(AuxTokenTest, PinInformationAfterWrongPins) {
    bus().PlugImage(storetest::StoreImage());
    pid_t a = Start([](Shared* s, QVCSP11Env* env) {
        AUX_FUNC_LIST& aux = Aux();
        CK_UTF8CHAR wrongUser[] = "000000";
        CK_UTF8CHAR wrongSo[] = "00000000";
        struct Step {
            int wrongUser, wrongSo;
            const char* bytes;
        };
        const Step kSteps[] = {
            {0, 0, "0A 0A 06 06 00 00 00 00"},
            {2, 1, "0A 09 06 04 00 00 11 00"},  // both counts low
            {3, 0, "0A 09 06 01 00 00 13 00"},  // the user's final try
            {1, 0, "0A 09 06 00 00 00 14 00"},  // the user PIN locked
        };
        for (const Step& step : kSteps) {
            for (int i = 0; i < step.wrongUser; ++i) Login(env, CKU_USER, wrongUser);
            for (int i = 0; i < step.wrongSo; ++i) Login(env, CKU_SO, wrongSo);
            AUX_PIN_INFO info;
            std::memset(&info, 0xEE, sizeof info);
            ENV_CHECK(s, aux.E_GetPinInfo(kSlot, &info) == CKR_OK);
            std::string bytes = vtoken::Hex(reinterpret_cast<uint8_t*>(&info), sizeof info);
            if (bytes != step.bytes) {
                s->Fail(__LINE__, (std::string(step.bytes) + " expected, got " + bytes).c_str());
                return 1;
            }
        }
        return 0;
    });
    EXPECT_EQ(0, Run(a));
}

// Enrolment (behind a login), verification with the matched place, the 32-byte map and its length rules,
// deletion, and clearing when nothing is enrolled: no clearing command then.
TEST_F(AuxTokenTest, FingerprintsOnASensorToken) {
    vtoken::TokenOptions sensor;
    sensor.fingerprintSensor = true;
    vtoken::VToken token = bus().PlugImage(storetest::StoreImage(), sensor);
    pid_t a = Start([&token](Shared* s, QVCSP11Env* env) {
        AUX_FUNC_LIST& aux = Aux();
        ENV_CHECK(s, aux.E_HasUserFinger(kSlot) == 0);
        token.ClearTrace();
        ENV_CHECK(s, aux.E_ClearFinger(kSlot) == CKR_OK);
        for (const std::string& apdu : token.Apdus()) ENV_CHECK(s, apdu.compare(0, 8, "80 E8 05") != 0);

        ENV_CHECK(s, aux.E_EnrollFinger(kSlot, 12, 1) != CKR_OK);  // nobody logged in
        ENV_CHECK(s, Login(env, CKU_USER, kUserPin) == CKR_OK);
        for (CK_BYTE step = 1; step <= 5; ++step) ENV_CHECK(s, aux.E_EnrollFinger(kSlot, 12, step) == CKR_OK);
        ENV_CHECK(s, aux.E_HasUserFinger(kSlot) == 1);

        uint8_t map[40];
        std::memset(map, 0xEE, sizeof map);
        CK_ULONG len = sizeof map;
        ENV_CHECK(s, aux.E_GetFingerInfo(kSlot, map, &len) == CKR_OK && len == 32);
        ENV_CHECK(s, map[1] == 0x10 && map[8] == 1 && map[32] == 0xEE);  // place 12; one enrolled; 32 bytes
        len = 31;
        ENV_CHECK(s, aux.E_GetFingerInfo(kSlot, map, &len) == CKR_BUFFER_TOO_SMALL && len == 32);
        len = 0;
        ENV_CHECK(s, aux.E_GetFingerInfo(kSlot, nullptr, &len) == CKR_OK && len == 32);

        token.QueueTouches({vtoken::model::kTouchNone, 12});
        CK_ULONG finger = 0;
        ENV_CHECK(s, aux.E_VerifyUserFinger(kSlot, &finger) != CKR_OK);  // no finger yet: pending
        ENV_CHECK(s, aux.E_VerifyUserFinger(kSlot, &finger) == CKR_OK && finger == 12);
        token.QueueTouches({12});
        ENV_CHECK(s, aux.E_VerifyUserFinger(kSlot, nullptr) == CKR_OK);
        token.QueueTouches({12});
        ENV_CHECK(s, aux.E_VerifySOFinger(kSlot, &finger) == CKR_PIN_INCORRECT);
        token.QueueTouches({vtoken::model::kTouchLocked});
        ENV_CHECK(s, aux.E_VerifySOFinger(kSlot, nullptr) == CKR_PIN_LOCKED);

        ENV_CHECK(s, aux.E_DeleteFinger(kSlot, 12) == CKR_OK);
        ENV_CHECK(s, aux.E_HasUserFinger(kSlot) == 0);
        ENV_CHECK(s, aux.E_HasUserFinger(7) == CKR_SLOT_ID_INVALID);
        return 0;
    });
    EXPECT_EQ(0, Run(a));
}

// Clearing enrolled fingerprints authenticates the device through the SKF device functions; without them in
// the build the clearing fails, the fingerprints stay, and nothing crashes.
TEST_F(AuxTokenTest, ClearFingerGoesThroughTheSkfDeviceFunctions) {
    vtoken::model::TokenState image = storetest::StoreImage();
    vtoken::model::SetEnrolled(image, 12, true);
    vtoken::TokenOptions sensor;
    sensor.fingerprintSensor = true;
    bus().PlugImage(image, sensor);
    pid_t a = Start([](Shared* s, QVCSP11Env*) {
        AUX_FUNC_LIST& aux = Aux();
        ENV_CHECK(s, aux.E_HasUserFinger(kSlot) == 1);
        const bool skf = &SKF_ConnectDev != nullptr;
        ENV_CHECK(s, aux.E_ClearFinger(kSlot) == (skf ? CKR_OK : CKR_DEVICE_ERROR));
        ENV_CHECK(s, aux.E_HasUserFinger(kSlot) == (skf ? 0 : 1));
        return 0;
    });
    EXPECT_EQ(0, Run(a));
}

// A token without a sensor: nothing is enrolled, clearing has nothing to do, the sensor commands fail.
TEST_F(AuxTokenTest, FingerprintCodesWithoutASensor) {
    bus().PlugImage(storetest::StoreImage());
    pid_t a = Start([](Shared* s, QVCSP11Env*) {
        AUX_FUNC_LIST& aux = Aux();
        uint8_t map[32];
        CK_ULONG len = sizeof map;
        CK_ULONG finger = 0;
        ENV_CHECK(s, aux.E_HasUserFinger(kSlot) == 0);
        ENV_CHECK(s, aux.E_ClearFinger(kSlot) == CKR_OK);
        ENV_CHECK(s, aux.E_GetFingerInfo(kSlot, map, &len) == CKR_DEVICE_ERROR);
        ENV_CHECK(s, aux.E_VerifyUserFinger(kSlot, &finger) == CKR_DEVICE_ERROR);
        ENV_CHECK(s, aux.E_VerifySOFinger(kSlot, &finger) == CKR_DEVICE_ERROR);
        ENV_CHECK(s, aux.E_EnrollFinger(kSlot, 12, 1) == CKR_DEVICE_ERROR);
        ENV_CHECK(s, aux.E_DeleteFinger(kSlot, 12) == CKR_DEVICE_ERROR);
        return 0;
    });
    EXPECT_EQ(0, Run(a));
}

AUX_INIT_TOKEN_LOWLEVL_PKI InitRecord(CK_UTF8CHAR* label, CK_BYTE deviceCodeMode) {
    AUX_INIT_TOKEN_LOWLEVL_PKI record;
    std::memset(&record, 0, sizeof record);
    record.pLabel = label;  // no SO PIN, user PIN or application name: the defaults
    record.bSOPinMaxRetries = 10;
    record.bUserPinMaxRetries = 6;
    record.ulPublicAreaSize = 4096;
    record.ulPrivateAreaSize = 4096;
    record.bDeviceCodeMode = deviceCodeMode;
    return record;
}

// A blank token gets its file system and application from the low-level initialisation. Another process
// hears 265 and 267 for a record whose device-code check refuses the blank token's code, then 265 and 266.
// Afterwards the new application serves slot id 1 at once, with the default PINs and name.
TEST_F(AuxTokenTest, LowLevelInitialisationOfABlankToken) {
    bus().PlugBlank(vtoken::TokenOptions());
    pid_t listener = Listen();
    pid_t a = Start([](Shared* s, QVCSP11Env* env) {
        AUX_FUNC_LIST& aux = Aux();
        CK_UTF8CHAR label[] = "fresh token";
        CK_SESSION_HANDLE session = 0;
        ENV_CHECK(s, env->GetSessionManager()->OpenSession(kSlot, CKF_SERIAL_SESSION, &session) == CKR_OK);

        AUX_INIT_TOKEN_LOWLEVL_PKI refused = InitRecord(label, AUX_DEVCODE_CHECK_ALL);
        ENV_CHECK(s, aux.E_LowLevelPKIInitToken(kSlot, &refused) == CKR_ARGUMENTS_BAD);
        AUX_INIT_TOKEN_LOWLEVL_PKI record = InitRecord(label, AUX_DEVCODE_CHECK_NONE);
        ENV_CHECK(s, aux.E_LowLevelPKIInitToken(kSlot, &record) == CKR_OK);
        ENV_CHECK(s, env->GetSessionManager()->GetSessionCount(kSlot) == 0);

        CK_SLOT_ID ids[8];
        CK_ULONG count = 8;
        ENV_CHECK(s, _C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK && count == 1 && ids[0] == kSlot);
        CK_TOKEN_INFO info;
        ENV_CHECK(s, _C_GetTokenInfo(kSlot, &info) == CKR_OK);
        ENV_CHECK(s, std::string(reinterpret_cast<char*>(info.label), 12) == "fresh token " &&
                         (info.flags & CKF_TOKEN_INITIALIZED));
        {
            P11Call call(P11SlotId{kSlot});
            ENV_CHECK(s, call.rv() == CKR_OK);
            ENV_CHECK(s, &call.slot() != call.device().GetDefaultSlot() && call.slot().IsStoreOpen());
            ENV_CHECK(s, call.slot().GetAppName() == QV_DEFAULT_APP_NAME);
            ENV_CHECK(s, call.device().GetDefaultSlot()->GetStore() == nullptr);
        }
        ENV_CHECK(s, Label() == "fresh token");
        CK_UTF8CHAR defaultUserPin[] = QV_DEFAULT_USER_PIN;
        ENV_CHECK(s, Login(env, CKU_USER, defaultUserPin) == CKR_OK);
        ENV_CHECK(s, aux.E_SetTimeOut(kSlot, 5000) == CKR_OK);
        return 0;
    });
    EXPECT_EQ(0, Run(a));
    ASSERT_TRUE(testfork::WaitFor([&] { return m_heard->CodesFor(kSlot).size() >= 4; }, 5000));
    const std::vector<uint32_t> expected = {kEvLowLevelInitBegin, kEvLowLevelInitFailed, kEvLowLevelInitBegin,
                                            kEvLowLevelInitDone};
    std::vector<uint32_t> heard = m_heard->CodesFor(kSlot);
    heard.erase(std::remove_if(heard.begin(), heard.end(),
                               [](uint32_t c) { return c < kEvLowLevelInitBegin || c > kEvLowLevelInitFailed; }),
                heard.end());
    EXPECT_EQ(expected, heard);
    m_heard->stop = 1;
    EXPECT_EQ(0, Run(listener));
}

}  // namespace
