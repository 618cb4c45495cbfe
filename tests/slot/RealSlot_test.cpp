// The slot's login state over a virtual token: PIN lengths and user types, what a login loads, the SO PIN
// copy, PIN changes, the two token initialisations and the fingerprint wait with its scripted polls.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "share/source/process_mutex.h"
#include "model/finger_model.h"
#include "pkcs11/session.h"
#include "slot_fixture.h"

using namespace slottest;
using namespace vtoken::model;
using storetest::DataRecord;
using storetest::FileOf;
using storetest::PutEntry;
using storetest::SetFile;
using storetest::StoreImage;

namespace {

// In hex this is 0C, the byte that ends the verify command expected in TestFingerAndVerifyById;
// that test also reads the number back from the status bytes. Changing the place means changing
// that command string too.
constexpr uint8_t kUserFinger = 12;  // a user place
constexpr uint8_t kSoFinger = 3;     // an SO place

class SlotLoginTest : public SlotTest {
protected:
    // gtest calls just the most derived SetUpTestSuite, so the base version has to be called from
    // here, or its preparation would be skipped.
    static void SetUpTestSuite() {
        SlotTest::SetUpTestSuite();
        // Token initialisation asks the environment for the sessions.
        QVCSP11Env::GetInstance();
    }
    static CP11SessionManager& Sessions() { return *QVCSP11Env::GetInstance()->GetSessionManager(); }
    // The expectation is the non-fatal kind because a fatal one needs a function returning void.
    // After a failed open the caller gets whatever is in the handle, 0 unless the manager wrote to
    // it.
    static CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slotId) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, Sessions().OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, &h));
        return h;
    }
    // A token whose sensor knows one user and one SO finger, the polls reading the touches in order.
    void OpenWithFingers(const std::vector<uint16_t>& touches) {
        // The touches are part of the state handed to Open, so they have to be queued before it. A
        // test with several finger logins therefore passes one joined list. An empty list gives a
        // sensor that knows both fingers but reports no touch, which is how the timeout and cancel
        // tests keep the login waiting.
        TokenState state = StoreImage();
        state.fingerprintSensor = true;
        SetEnrolled(state, kUserFinger, true);
        SetEnrolled(state, kSoFinger, true);
        for (uint16_t t : touches) QueueTouch(state, t);
        Open(state);
    }
    // Counts the finger polls since the last ClearTrace, so a test that compares exact numbers
    // clears the trace before the call it measures.
    size_t Polls() { return CountApdus("80 E8 02"); }
    // Joins the labels in the map's own order with a semicolon after each one. A single string
    // comparison thus checks the number of loaded objects, their labels and their order; an empty
    // map gives an empty string.
    std::string Labels() {
        std::string labels;
        for (const auto& entry : slot().GetObjMap()) labels += storetest::LabelOf(*entry.second) + ";";
        return labels;
    }
};

AUX_INIT_TOKEN_LOWLEVL_PKI InitRecord(const char* label, CK_ULONG publicSize, CK_ULONG privateSize) {
    AUX_INIT_TOKEN_LOWLEVL_PKI r;
    // Members that are not assigned below stay zero instead of holding stack content.
    std::memset(&r, 0, sizeof r);
    r.pLabel = Utf8(label);
    r.pSOPin = Utf8(kSampleSoPin);
    r.pUserPin = Utf8(kSampleUserPin);
    r.bSOPinMaxRetries = 10;
    r.bUserPinMaxRetries = 6;
    r.ulPublicAreaSize = publicSize;
    r.ulPrivateAreaSize = privateSize;
    r.bDeviceCodeMode = AUX_DEVCODE_CHECK_ALL;
    return r;
}

// A store with one public and one private data object.
TokenState ImageWithObjects() {
    // Bytes in an area count as an object only through a directory entry. Each record is therefore
    // copied to the start of its area file, A002 or A003, and entered in A001 with the same
    // length. The vectors are copies of the files, so nothing reaches the state until the three
    // SetFile calls.
    TokenState state = StoreImage();
    std::vector<uint8_t> info = FileOf(state, "A001");
    const std::vector<uint8_t> pub = DataRecord(1, "public"), prv = DataRecord(0x8001, "private");
    std::vector<uint8_t> area2 = FileOf(state, "A002"), area3 = FileOf(state, "A003");
    // std::copy overwrites and does not grow the target, so both area files of the image must
    // already be at least as long as their records.
    std::copy(pub.begin(), pub.end(), area2.begin());
    std::copy(prv.begin(), prv.end(), area3.begin());
    PutEntry(info, 1, 0, 0, uint16_t(pub.size()));
    PutEntry(info, 2, 0, 0, uint16_t(prv.size()));
    SetFile(state, "A001", info);
    SetFile(state, "A002", area2);
    SetFile(state, "A003", area3);
    return state;
}

}  // namespace

TEST_F(SlotLoginTest, PinLengthsUserTypesAndTheStateTheyLeave) {
    Open(StoreImage());
    struct Case {
        const char* name;
        CK_USER_TYPE type;
        const char* pin;
        CK_RV rv;
        bool reachesToken;
        uint32_t state;
    };
    // The rows run in order on one slot, and the state carries over. Lengths 5 and 17 lie just
    // outside the accepted range, 6 and 16 just inside: the 16-byte PIN gets as far as the token
    // and is refused for its value. That row must follow the successful login, because it shows
    // that a wrong PIN ends the login before it.
    const Case cases[] = {
        {"user PIN of 5 bytes", CKU_USER, "12345", CKR_PIN_LEN_RANGE, false, CSlot::kNobodyLoggedIn},
        {"user PIN of 17 bytes", CKU_USER, "12345678901234567", CKR_PIN_LEN_RANGE, false, CSlot::kNobodyLoggedIn},
        {"empty PIN, no finger enrolled", CKU_USER, "", CKR_PIN_LEN_RANGE, false, CSlot::kNobodyLoggedIn},
        {"SO PIN of 5 bytes", CKU_SO, "12345", CKR_PIN_LEN_RANGE, false, CSlot::kNobodyLoggedIn},
        {"user type 2", CKU_CONTEXT_SPECIFIC, kSampleUserPin, CKR_ARGUMENTS_BAD, false, CSlot::kNobodyLoggedIn},
        {"the user PIN, 6 bytes", CKU_USER, kSampleUserPin, CKR_OK, true, CSlot::kUserLoggedIn},
        {"a wrong 16-byte PIN after the login", CKU_USER, "1234567890abcdef", CKR_PIN_INCORRECT, true,
         CSlot::kNobodyLoggedIn},
        {"the SO PIN", CKU_SO, kSampleSoPin, CKR_OK, true, CSlot::kSOLoggedIn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        token().ClearTrace();
        EXPECT_EQ(c.rv, slot().Login(c.type, Utf8(c.pin), CK_ULONG(std::strlen(c.pin))));
        EXPECT_EQ(c.reachesToken, !Apdus().empty());
        EXPECT_EQ(c.state, slot().GetLoginState());
    }
    // Relies on the SO login being the last row of the table.
    EXPECT_TRUE(slot().IsSOLoggedIn());
    EXPECT_FALSE(slot().IsUserLoggedIn());
}

TEST_F(SlotLoginTest, UserLoginBringsInThePrivateObjects) {
    Open(ImageWithObjects());
    // Before the login a refresh finds the public object alone. There is no second refresh further
    // down, so the private object can only have come in through the login itself.
    ASSERT_EQ(CKR_OK, slot().RefreshObj(false));
    EXPECT_EQ("public;", Labels());
    ASSERT_EQ(CKR_OK, LogInUser());
    EXPECT_EQ("public;private;", Labels());
}

TEST_F(SlotLoginTest, SoPinCopySetPinAndLogout) {
    Open(StoreImage());
    // Sixteen bytes, the longest PIN accepted, so that it fills the copy to its last byte.
    const std::string longPin = "0123456789ABCDEF";
    ASSERT_EQ(CKR_OK, slot().Login(CKU_SO, Utf8(kSampleSoPin), 8));
    EXPECT_EQ(8u, slot().GetSOPinCopyLen());
    EXPECT_EQ(0, std::memcmp(kSampleSoPin, slot().GetSOPinCopy(), 8));

    struct Refused {
        const char* name;
        CK_USER_TYPE type;
        CK_ULONG oldLen, newLen;
        CK_RV rv;
    };
    const Refused refused[] = {
        {"old SO PIN of 5 bytes", CKU_SO, 5, 16, CKR_PIN_LEN_RANGE},
        {"new SO PIN of 17 bytes", CKU_SO, 8, 17, CKR_PIN_LEN_RANGE},
        {"user type 2", CKU_CONTEXT_SPECIFIC, 8, 16, CKR_ARGUMENTS_BAD},
    };
    // Seventeen bytes, so that both new lengths in the table, 16 and 17, stay within the string.
    const std::string longer = longPin + "X";
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        token().ClearTrace();
        EXPECT_EQ(r.rv, slot().SetPIN(r.type, Utf8(kSampleSoPin), r.oldLen, Utf8(longer.c_str()), r.newLen));
        EXPECT_TRUE(Apdus().empty());
        EXPECT_TRUE(slot().IsSOLoggedIn());
    }
    // Both lengths are valid here, so unlike the rows above the change fails on the value of the
    // old PIN.
    EXPECT_EQ(CKR_PIN_INCORRECT, slot().SetPIN(CKU_SO, Utf8("87654321"), 8, Utf8(longPin.c_str()), 16));
    EXPECT_TRUE(slot().IsSOLoggedIn()) << "a refused change keeps the login";

    // A change logs the slot out; the 16-byte PIN then fills the copy without a terminator.
    ASSERT_EQ(CKR_OK, slot().SetPIN(CKU_SO, Utf8(kSampleSoPin), 8, Utf8(longPin.c_str()), 16));
    EXPECT_EQ(CSlot::kNobodyLoggedIn, slot().GetLoginState());
    ASSERT_EQ(CKR_OK, slot().Login(CKU_SO, Utf8(longPin.c_str()), 16));
    EXPECT_EQ(16u, slot().GetSOPinCopyLen());
    EXPECT_EQ(0, std::memcmp(longPin.data(), slot().GetSOPinCopy(), 16));

    // No device of the environment owns the slot here: the logout ends the state and forgets the copy.
    EXPECT_EQ(CKR_OK, slot().Logout());
    EXPECT_EQ(CSlot::kNobodyLoggedIn, slot().GetLoginState());
    // All 16 bytes are compared, not just the first: the PIN before filled the whole copy, so a
    // single byte left behind would show.
    EXPECT_EQ(std::vector<CK_UTF8CHAR>(16, 0), std::vector<CK_UTF8CHAR>(slot().GetSOPinCopy(), slot().GetSOPinCopy() + 16));
}

TEST_F(SlotLoginTest, InitPinFailureKeepsTheStateSuccessLogsOut) {
    Open(StoreImage());
    ASSERT_EQ(CKR_OK, LogInUser());
    token().ClearTrace();
    // One call has a short SO PIN, the next a long new user PIN. Either length alone stops the
    // call before a command is sent.
    EXPECT_EQ(CKR_PIN_LEN_RANGE, slot().InitPIN(Utf8("12345"), 5, Utf8("654321"), 6));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, slot().InitPIN(Utf8(kSampleSoPin), 8, Utf8("65432109876543210"), 17));
    EXPECT_TRUE(Apdus().empty());
    EXPECT_EQ(CKR_PIN_INCORRECT, slot().InitPIN(Utf8("87654321"), 8, Utf8("654321"), 6));
    EXPECT_TRUE(slot().IsUserLoggedIn());

    ASSERT_EQ(CKR_OK, slot().InitPIN(Utf8(kSampleSoPin), 8, Utf8("654321"), 6));
    EXPECT_EQ(CSlot::kNobodyLoggedIn, slot().GetLoginState());
    // Logging in with the new PIN shows that the token itself took the change, not just that the
    // call returned success.
    EXPECT_EQ(CKR_OK, slot().Login(CKU_USER, Utf8("654321"), 6));
}

TEST_F(SlotLoginTest, InitTokenRefusedWhileASessionOfTheSlotIsOpen) {
    Open(ImageWithObjects());
    ASSERT_EQ(CKR_OK, slot().RefreshObj(false));
    ASSERT_EQ(CKR_OK, slot().Login(CKU_SO, Utf8(kSampleSoPin), 8));
    OpenSession(storetest::kSlotId + 6);  // another slot's session does not count
    const CK_SESSION_HANDLE mine = OpenSession(storetest::kSlotId);
    token().ClearTrace();
    EXPECT_EQ(CKR_SESSION_EXISTS, slot().InitToken(Utf8(kSampleSoPin), 8, Utf8("fresh")));
    EXPECT_TRUE(Apdus().empty());
    // The refusal leaves the loaded objects in place. The private one is missing because an SO
    // login does not bring it in.
    EXPECT_EQ("public;", Labels());
    EXPECT_TRUE(slot().IsSOLoggedIn());

    // Only this slot's session is closed. The other slot's session is still open when the next
    // call succeeds.
    ASSERT_EQ(CKR_OK, Sessions().CloseSession(mine));
    ASSERT_EQ(CKR_OK, slot().InitToken(Utf8(kSampleSoPin), 8, Utf8("fresh")));
    EXPECT_TRUE(slot().GetObjMap().empty());
    EXPECT_EQ(CSlot::kNobodyLoggedIn, slot().GetLoginState());
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, store().GetTokenInfo(&info));
    // Token labels are padded with blanks and have no terminator, so the sixth byte compared is
    // the first blank after the five letters.
    EXPECT_EQ(0, std::memcmp("fresh ", info.label, 6));
    // The login loads objects again, so a map that is still empty afterwards speaks for the
    // token's directories and not just for the cleared memory.
    ASSERT_EQ(CKR_OK, LogInUser());
    EXPECT_TRUE(slot().GetObjMap().empty()) << "the directories are empty on the token";
}

TEST_F(SlotLoginTest, LowLevelInitTokenClosesEverySessionAfterItsArgumentCheck) {
    Open(ImageWithObjects());
    ASSERT_EQ(CKR_OK, LogInUser());
    // By the rule in DeviceSlotId, 6 * n - 5, these are slots of devices 1, 2 and 3. The sessions
    // closed below thus reach beyond the device being initialised.
    for (CK_SLOT_ID id : {CK_SLOT_ID(1), CK_SLOT_ID(7), CK_SLOT_ID(13)}) OpenSession(id);
    CBuddyStore* before = slot().GetStore();

    // 70000 would reach the token as 4464: refused before anything changes.
    token().ClearTrace();
    // 0x10000 is the smallest size that no longer fits in 16 bits; cut to 16 bits it would become
    // 0, as 70000 becomes 70000 - 65536 = 4464.
    for (CK_ULONG sizes : {CK_ULONG(70000), CK_ULONG(0x10000)}) {
        const AUX_INIT_TOKEN_LOWLEVL_PKI record = InitRecord("too big", 4096, sizes);
        EXPECT_EQ(CKR_ARGUMENTS_BAD, slot().LowLevelInitToken(&record));
    }
    EXPECT_EQ(CKR_ARGUMENTS_BAD, slot().LowLevelInitToken(nullptr));
    EXPECT_TRUE(Apdus().empty());
    EXPECT_EQ(before, slot().GetStore());
    EXPECT_EQ(1u, Sessions().GetSessionCount(7));
    EXPECT_TRUE(slot().IsUserLoggedIn());

    const AUX_INIT_TOKEN_LOWLEVL_PKI record = InitRecord("low level", 4096, 2048);
    ASSERT_EQ(CKR_OK, slot().LowLevelInitToken(&record));
    for (CK_SLOT_ID id : {CK_SLOT_ID(1), CK_SLOT_ID(7), CK_SLOT_ID(13)}) EXPECT_EQ(0u, Sessions().GetSessionCount(id));
    EXPECT_TRUE(slot().GetObjMap().empty());
    EXPECT_EQ(CSlot::kNobodyLoggedIn, slot().GetLoginState());
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, store().GetTokenInfo(&info));
    EXPECT_EQ(4096u, info.ulTotalPublicMemory);
    // With no objects in the area, the free size equals the whole size asked for.
    EXPECT_EQ(2048u, info.ulFreePrivateMemory);
    EXPECT_EQ(0, std::memcmp("low level ", info.label, 10));
}

// The environment with one device of its own for a token on the bus, as a device arrival leaves it.
class SlotDeviceTest : public SlotLoginTest {
protected:
    void SetUp() override {
        SlotLoginTest::SetUp();
        // The environment is one object for the whole process and may still be initialised from an
        // earlier test or an earlier SetUp, so that answer is accepted as well.
        const CK_RV rv = Env()->Initialize();
        ASSERT_TRUE(rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED);
    }
    void TearDown() override {
        // The pointer stays null when no device was inserted, and then there is nothing to remove.
        // It is not reset here, so a test that calls TearDown itself must set it to null before
        // the next one runs.
        if (m_device) {
            EXPECT_EQ(0, Env()->GetMutex()->Lock());
            ProcessMutexHolder hold(Env()->GetMutex());
            QVCSP11Env::OnDeviceRemove(Env(), const_cast<char*>(m_plugged.AccessPath().c_str()));
        }
        SlotLoginTest::TearDown();
    }
    static QVCSP11Env* Env() { return QVCSP11Env::GetInstance(); }
    void InsertDevice(vtoken::Framing framing) {
        const std::string dir = TempDir();
        ASSERT_TRUE(StoreImage().Save(dir));
        vtoken::TokenOptions o;
        o.framing = framing;
        o.stateDir = dir;
        m_plugged = Bus().Plug(o);
        ASSERT_TRUE(m_plugged.Valid());
        {
            ASSERT_EQ(0, Env()->GetMutex()->Lock());
            ProcessMutexHolder hold(Env()->GetMutex());
            QV_BYTE state = 0;
            m_device = QVCSP11Env::OnDeviceInsert(Env(), const_cast<char*>(m_plugged.AccessPath().c_str()),
                                                  qvdev::kMakerDeviceType, &state);
            // Under the environment mutex, as the monitor thread, which sees the same plug, syncs too.
            if (m_device) Env()->SyncDevices();
        }
        ASSERT_NE(nullptr, m_device);
    }
    // Any slot id of the device leads to it.
    CK_SLOT_ID DeviceSlotId() const { return 6 * m_device->GetDeviceNumber() - 5; }

    vtoken::VToken m_plugged;
    CDummySlot* m_device = nullptr;
};

// The logout resets the security state of the application the slot's device has selected: it selects the
// master file and that application's folder, as the device's driver numbers it (a CCID reader apart).
TEST_F(SlotDeviceTest, LogoutSelectsTheDevicesApplicationAgain) {
    struct Case {
        const char* name;
        vtoken::Framing framing;
        uint64_t application;
        const char* folder;
    };
    // For the two CCID rows the folder is 0x5014 plus the application number: 1 gives 50 15 and 3
    // gives 50 17. The bulk-only row uses a different folder for the same application 1.
    const Case cases[] = {
        {"bulk-only, application 1", vtoken::Framing::BulkOnly, 1, "00 A4 00 00 02 20 01"},
        {"CCID, application 1", vtoken::Framing::Ccid, 1, "00 A4 00 00 02 50 15"},
        {"CCID, application 3", vtoken::Framing::Ccid, 3, "00 A4 00 00 02 50 17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fatal failure inside InsertDevice only returns from that function. Without this
        // wrapper the loop would go on and use a null device.
        ASSERT_NO_FATAL_FAILURE(InsertDevice(c.framing));
        m_device->SetCurAppIndex(c.application);
        CSlot app(DeviceSlotId(), "app");
        m_plugged.ClearTrace();
        EXPECT_EQ(CKR_OK, app.Logout());
        EXPECT_EQ((std::vector<std::string>{"00 A4 00 00 02 3F 00", c.folder}),
                  storetest::ApdusFrom(m_plugged.Apdus(), "00 A4"));
        // Each row needs a device of its own, so the fixture is taken down and set up again by
        // hand. With the pointer null, the TearDown that gtest runs at the end skips the removal.
        TearDown();
        m_device = nullptr;
        SlotLoginTest::SetUp();
    }
}

// A caller holds the device's lock around the logout, and a device removal holds the environment mutex while
// it waits for that lock: the logout must not need the environment mutex.
TEST_F(SlotDeviceTest, LogoutUnderTheDeviceLockWhileTheEnvironmentIsHeld) {
    ASSERT_NO_FATAL_FAILURE(InsertDevice(vtoken::Framing::BulkOnly));
    m_device->SetCurAppIndex(1);
    CSlot app(DeviceSlotId(), "app");
    // 0 means not started, 1 the holder has the mutex, 2 the logout is over, 3 the holder gave up.
    // A good run goes 0, 1, 2. If the logout needs the mutex, the holder gives up after 1000 waits
    // of 10 ms, about 10 seconds, and unlocks, so the test fails instead of hanging.
    std::atomic<int> phase{0};
    std::thread holder([&] {
        if (Env()->GetMutex()->Lock() != 0) return;
        phase.store(1);
        // Held until the logout is done, or for a long time when it waits for the mutex.
        for (int i = 0; i < 1000 && phase.load() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The exchange succeeds only while the phase is still 1, so a 2 stored in the meantime is
        // not overwritten.
        int expected = 1;
        phase.compare_exchange_strong(expected, 3);  // gave up waiting: the logout is stuck
        Env()->GetMutex()->Unlock();
    });
    while (phase.load() == 0) std::this_thread::yield();
    CK_RV rv = m_device->Lock();
    if (rv == CKR_OK) {
        rv = app.Logout();
        EXPECT_EQ(1, phase.load()) << "the logout waited for the environment mutex";
        m_device->Unlock();
    }
    // Stored outside the branch so that the holder is released even if the device lock failed. The
    // checks before the join are non-fatal, because returning with a joinable thread would
    // terminate the process.
    phase.store(2);
    holder.join();
    EXPECT_EQ(CKR_OK, rv);
    const std::vector<std::string> apdus = m_plugged.Apdus();
    EXPECT_EQ(1, std::count(apdus.begin(), apdus.end(), "00 A4 00 00 02 20 01")) << "the logout's selection";
}

TEST(SlotDigestPin, Md5WithTheByteFFReplaced) {
    bool sawFF = false;
    for (int i = 0; i < 64; ++i) {
        const std::string pin = "pin" + std::to_string(i);
        uint8_t md5[16];
        unsigned int len = 0;
        ASSERT_EQ(1, EVP_Digest(pin.data(), pin.size(), md5, &len, EVP_md5(), nullptr));
        // Has to look before the replacement below removes the byte. The 64 digests hold 1024
        // bytes, of which about four can be expected to be FF, and the fixed PINs make the result
        // the same on every run.
        sawFF |= std::find(md5, md5 + 16, 0xFF) != md5 + 16;
        std::replace(md5, md5 + 16, uint8_t(0xFF), uint8_t(0xFE));
        const PinDigest d = CSlot::DigestPin(reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
        EXPECT_EQ(std::vector<uint8_t>(md5, md5 + 16), std::vector<uint8_t>(d.bytes, d.bytes + 16)) << pin;
    }
    EXPECT_TRUE(sawFF) << "no PIN of the set exercised the replacement";
}

// ---------------------------------------------------------------------------------------------------------
// Fingerprint wait

TEST_F(SlotLoginTest, FingerprintLoginFollowsThePolls) {
    struct Case {
        const char* name;
        CK_USER_TYPE type;
        std::vector<uint16_t> touches;
        CK_RV rv;
        uint32_t state;
        size_t polls;
        bool pinCleared;
    };
    // A length of 0 asks for a finger even though the buffer holds text. Empty polls and poor
    // reads keep the wait going, while an unknown finger or a locked role ends it at once. The
    // locked role is the one outcome here that leaves the buffer as it was.
    const Case cases[] = {
        {"user finger after three empty polls", CKU_USER, {kTouchNone, kTouchNone, kTouchNone, kUserFinger}, CKR_OK,
         CSlot::kUserLoggedIn, 4, true},
        {"a poor read, then the SO finger", CKU_SO, {kTouchPoorRead, kSoFinger}, CKR_OK, CSlot::kSOLoggedIn, 2, true},
        {"a finger the sensor does not know", CKU_USER, {kTouchUnknown}, CKR_PIN_INCORRECT, CSlot::kNobodyLoggedIn, 1,
         true},
        {"the user's role locked", CKU_USER, {kTouchLocked}, CKR_PIN_LOCKED, CSlot::kNobodyLoggedIn, 1, false},
    };
    // The token gets one script for all rows, 4 + 2 + 1 + 1 = 8 touches. A row that polled once
    // too often would take the first touch of the next row, so the exact poll counts also keep the
    // rows apart.
    std::vector<uint16_t> all;
    for (const Case& c : cases) all.insert(all.end(), c.touches.begin(), c.touches.end());
    OpenWithFingers(all);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        token().ClearTrace();
        CK_UTF8CHAR buffer[8] = "pin";
        EXPECT_EQ(c.rv, slot().Login(c.type, buffer, 0));
        EXPECT_EQ(c.state, slot().GetLoginState());
        EXPECT_EQ(c.polls, Polls());
        EXPECT_EQ(c.pinCleared ? 0 : 'p', buffer[0]);
    }
}

TEST_F(SlotLoginTest, FingerprintWaitEndsWithoutAFinger) {
    using Clock = std::chrono::steady_clock;
    OpenWithFingers({});
    // Logged in by PIN first, so that the state check at the end shows that a wait without a
    // finger drops an existing login.
    ASSERT_EQ(CKR_OK, LogInUser());
    CK_UTF8CHAR buffer[8] = "pin";
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(CKR_FINGER_PENDING, slot().Login(CKU_USER, buffer, 0));
    // Only the lower bound is checked, since a busy machine can stretch the wait.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(CSlot::kFingerWaitMs));
    EXPECT_EQ(0, buffer[0]);
    EXPECT_EQ(CSlot::kNobodyLoggedIn, slot().GetLoginState());
    EXPECT_GT(Polls(), 1u);
}

TEST_F(SlotLoginTest, ExitFromAnotherThreadEndsTheWait) {
    using Clock = std::chrono::steady_clock;
    OpenWithFingers({});
    CK_UTF8CHAR buffer[8] = "pin";
    std::atomic<bool> waiting{false};
    std::thread canceller([&] {
        while (!waiting.load()) std::this_thread::yield();
        // The flag is raised just before Login is called, so the pause gives that call time to get
        // into its polling.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        static const char kExit[] = "Exit";
        // The cancel signal is the word itself, written into the PIN buffer that Login was given.
        // The index runs from 4, the terminator, down to 0, so the first letter is stored last.
        // The stores are atomic because the waiting thread uses the same bytes.
        for (size_t i = sizeof kExit; i-- > 0;) __atomic_store_n(&buffer[i], CK_UTF8CHAR(kExit[i]), __ATOMIC_RELAXED);
    });
    const Clock::time_point start = Clock::now();
    waiting.store(true);
    const CK_RV rv = slot().Login(CKU_USER, buffer, 0);
    const Clock::duration took = Clock::now() - start;
    canceller.join();
    EXPECT_NE(CKR_OK, rv);
    EXPECT_LT(took, std::chrono::milliseconds(CSlot::kFingerWaitMs));
    EXPECT_EQ(0, __atomic_load_n(&buffer[0], __ATOMIC_RELAXED));
    EXPECT_EQ(CSlot::kNobodyLoggedIn, slot().GetLoginState());
}

TEST_F(SlotLoginTest, TokenPulledDuringTheWait) {
    OpenWithFingers({kTouchNone, kTouchNone, kTouchNone});
    // With 2 the break comes at the third poll, which still enters the trace; hence the count of 3
    // below.
    token().PullMidExchange("80 E8 02", 2);
    CK_UTF8CHAR buffer[8] = "pin";
    EXPECT_EQ(CKR_DEVICE_REMOVED, slot().Login(CKU_USER, buffer, 0));
    EXPECT_EQ(3u, Polls());
    EXPECT_EQ(CSlot::kNobodyLoggedIn, slot().GetLoginState());
}

TEST_F(SlotLoginTest, TestFingerAndVerifyById) {
    OpenWithFingers({kUserFinger, kUserFinger});
    // The fill value shows which bytes get written: the first becomes 0, the second the finger's
    // place 12, and the third keeps its AA.
    uint8_t status[3] = {0xAA, 0xAA, 0xAA};
    token().ClearTrace();
    // Takes no touch from the script, so the two queued ones remain for the two finger calls
    // below.
    EXPECT_EQ(CKR_PIN_INCORRECT, slot().TestFinger(CKU_USER, Utf8(kSampleUserPin), 6, status));
    EXPECT_TRUE(Apdus().empty()) << "a PIN is no finger: nothing is asked";
    EXPECT_EQ(0u, slot().TestFinger(CKU_USER, nullptr, 0, status));
    EXPECT_EQ((std::vector<uint8_t>{0x00, kUserFinger, 0xAA}), std::vector<uint8_t>(status, status + 3));
    EXPECT_TRUE(slot().IsUserLoggedIn());

    token().ClearTrace();
    EXPECT_EQ(0u, slot().VerifyFingerById(CKU_USER, kUserFinger));
    const std::vector<std::string> apdus = Apdus();
    EXPECT_EQ(1, std::count(apdus.begin(), apdus.end(), "80 E8 02 03 01 0C"));
}

TEST_F(SlotLoginTest, FingerprintOperationsWithoutAnEnrolledFinger) {
    TokenState state = StoreImage();
    state.fingerprintSensor = true;
    Open(state);
    ASSERT_EQ(CKR_OK, LogInUser());
    token().ClearTrace();
    // The result differs from Login, which answers an empty PIN without enrolled fingers with a
    // length error. No poll is sent, and the existing login survives, unlike after a wait that
    // runs out.
    EXPECT_EQ(CKR_PIN_INCORRECT, slot().TestFinger(CKU_USER, nullptr, 0, nullptr));
    EXPECT_EQ(CKR_PIN_INCORRECT, slot().VerifyFingerById(CKU_USER, kUserFinger));
    EXPECT_EQ(0u, Polls());
    EXPECT_TRUE(slot().IsUserLoggedIn());
}
