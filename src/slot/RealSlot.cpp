// The slot's life cycle, its login state with PIN and fingerprint logins, PIN changes and the two token
// initialisations at slot level.
#include "slot/RealSlot.h"

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "device/slot_mgr.h"
#include "object/obj.h"
#include "object/obj_digest.h"
#include "pkcs11/p11_env.h"
#include "pkcs11/session.h"
#include "slot/cbuddy.h"
#include "token/tokenM7.h"

namespace {

constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kFirstAppFolder = 0x2000;

// Another thread may write "Exit" into the buffer while the wait reads it: byte by byte, stopping at the
// first byte that differs, so a shorter string is never read past its terminator.
bool HoldsExit(const CK_UTF8CHAR* pin) {
    static const char kExit[] = "Exit";
    for (size_t i = 0; i < sizeof kExit; ++i)
        if (__atomic_load_n(&pin[i], __ATOMIC_RELAXED) != CK_UTF8CHAR(kExit[i])) return false;
    return true;
}

bool InRange(CK_ULONG length, uint32_t low, uint32_t high) { return length >= low && length <= high; }

// The PIN length rule of a user type: CKR_OK, CKR_PIN_LEN_RANGE, or CKR_ARGUMENTS_BAD for a type that is
// neither the user (1) nor the security officer (0).
CK_RV CheckPinLength(CK_USER_TYPE userType, CK_ULONG length) {
    const QVProductConfig& config = QVCSP11Env::ProductConfig();
    if (userType == CKU_USER) return InRange(length, config.userPinMinLen, config.userPinMaxLen) ? CKR_OK : CKR_PIN_LEN_RANGE;
    if (userType == CKU_SO) return InRange(length, config.soPinMinLen, config.soPinMaxLen) ? CKR_OK : CKR_PIN_LEN_RANGE;
    return CKR_ARGUMENTS_BAD;
}

// The low-level initialisation record as the store gets it: the version and the fields from the idle
// time-out to the application name are not the caller's to set.
constexpr size_t kInitRecordSize = sizeof(AUX_INIT_TOKEN_LOWLEVL_PKI);
constexpr size_t kCallerFieldsEnd = 51;
constexpr size_t kAppNameAt = 71;
static_assert(kInitRecordSize == 79, "the initialisation record is 79 packed bytes");
static_assert(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, ulIdleTimeOut) == kCallerFieldsEnd, "record layout");
static_assert(offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, pAppName) == kAppNameAt, "record layout");

}  // namespace

CSlot::CSlot(CK_SLOT_ID slotId, const char* appName)
    : m_cancel(0),
      m_soPin{},
      m_appName(appName ? appName : ""),
      m_slotId(slotId),
      m_deviceType(0),
      m_tokenReady(0),
      m_storeOpen(0),
      m_loginState(kNobodyLoggedIn),
      m_nextSessionObjHandle(kFirstSessionObjHandle),
      m_pToken(nullptr),
      m_pStore(nullptr),
      m_hApplication(0) {}

CSlot::~CSlot() {
    ClearObjects(true);
    Finalize();
}

CK_RV CSlot::Initialize(CTokenBase* token) {
    m_pToken = token;
    return CKR_OK;
}

CK_RV CSlot::Initialize(CTokenBase* token, const char* accessPath, CK_ULONG deviceType) {
    assert(token && "a slot is initialised with its device's token driver");
    m_pToken = token;
    m_accessPath = accessPath ? accessPath : "";
    m_deviceType = deviceType;
    m_tokenReady = 0;
    m_storeOpen = 0;
    if (!m_pStore) m_pStore = new (std::nothrow) CBuddyStore(this, 0);
    if (!m_pStore) return CKR_TOKEN_NOT_RECOGNIZED;
    CK_RV rv = m_pStore->Open();
    if (rv != CKR_OK) {
        m_pStore->Close();
        delete m_pStore;
        m_pStore = nullptr;
        return rv;
    }
    m_pStore->OnOpen();
    m_tokenReady = 1;
    m_storeOpen = 1;
    return CKR_OK;
}

void CSlot::Finalize() {
    if (m_pStore) {
        m_pStore->DestroyShareMem();
        delete m_pStore;
    }
    m_pStore = nullptr;
    m_pToken = nullptr;
}

void CSlot::_DeleteObjects() {
    for (auto& entry : m_objMap) delete entry.second;
    m_objMap.clear();
}

void CSlot::ClearObjects(bool dropReady) {
    _DeleteObjects();
    m_storeOpen = 0;
    if (dropReady) m_tokenReady = 0;
    std::memset(m_soPin, 0, sizeof m_soPin);
    m_loginState = kNobodyLoggedIn;
}

CK_RV CSlot::RefreshObj(bool withPrivate) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    if (!m_pStore) return CKR_OK;
    return m_pStore->RefreshObj(withPrivate);
}

CK_ULONG CSlot::GetSOPinCopyLen() const { return CK_ULONG(strnlen(m_soPin, sizeof m_soPin)); }

// ---------------------------------------------------------------------------------------------------------
// Login

CK_RV CSlot::Login(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
    if (pinLen == 0 && _FingerEnrolled()) return _FingerWait(FingerRoad::Login, userType, pin, 0, nullptr);
    if (!m_pStore || !m_pToken) return CKR_TOKEN_NOT_RECOGNIZED;
    CK_RV rv = CheckPinLength(userType, pinLen);
    if (rv != CKR_OK) return rv;
    if (!pin) return CKR_ARGUMENTS_BAD;
    rv = m_pToken->VerifyPin(1, uint32_t(userType), pin, uint32_t(pinLen));
    if (rv != CKR_OK) {
        // A failed attempt also ends an earlier login.
        m_loginState = kNobodyLoggedIn;
        return rv;
    }
    if (userType == CKU_USER) {
        m_loginState = kUserLoggedIn;
        (void)RefreshObj(true);
        return CKR_OK;
    }
    std::memset(m_soPin, 0, sizeof m_soPin);
    std::memcpy(m_soPin, pin, pinLen < sizeof m_soPin ? pinLen : sizeof m_soPin);
    m_loginState = kSOLoggedIn;
    return CKR_OK;
}

bool CSlot::_FingerEnrolled() {
    return m_pToken && (m_pToken->IsFingerEnrolled() || m_pToken->IsFingerEnrolledEx());
}

// Polls the sensor without pause until a finger matched, did not match, the role is locked, the token is
// gone, the caller gave up ("Exit" in the PIN buffer, or the cancel flag) or no finger came in time.
uint16_t CSlot::_FingerWait(FingerRoad road, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, uint32_t fingerId,
                            uint8_t* status2) {
    using Clock = std::chrono::steady_clock;
    m_cancel = 0;
    const Clock::time_point start = Clock::now();
    const bool user = userType == CKU_USER;
    const bool mayExit = road != FingerRoad::ById && pin;
    uint16_t result = uint16_t(CKR_FINGER_PENDING);
    for (;;) {
        if (mayExit && HoldsExit(pin)) break;
        uint32_t matched = 0;
        uint8_t raw[2] = {0, 0};
        CK_RV rv;
        switch (road) {
        case FingerRoad::Login:
            rv = user ? m_pToken->FingerLoginUser(&matched) : m_pToken->FingerLoginSO(&matched);
            break;
        case FingerRoad::Test:
            rv = user ? m_pToken->FingerLoginUserEx(&matched, raw) : m_pToken->FingerLoginSOEx(&matched, raw);
            break;
        default:
            rv = user ? m_pToken->FingerLoginByIdUser(0, fingerId) : m_pToken->FingerLoginByIdSO(0, fingerId);
            break;
        }
        result = uint16_t(rv);
        if (result == 0) {
            if (road == FingerRoad::Test && status2) std::memcpy(status2, raw, sizeof raw);
            if (user) {
                m_loginState = kUserLoggedIn;
                result = uint16_t(RefreshObj(true));
            } else if (userType == CKU_SO) {
                m_loginState = kSOLoggedIn;
            }
            break;
        }
        m_loginState = kNobodyLoggedIn;
        if (result == CKR_PIN_LOCKED) return result;
        if (result == CKR_TOKEN_NOT_PRESENT || result == CKR_DEVICE_REMOVED || result == CKR_PIN_INCORRECT ||
            m_cancel)
            break;
        if (Clock::now() - start > std::chrono::milliseconds(kFingerWaitMs)) {
            result = uint16_t(CKR_FINGER_PENDING);
            break;
        }
    }
    if (mayExit) __atomic_store_n(&pin[0], CK_UTF8CHAR(0), __ATOMIC_RELAXED);
    return result;
}

uint16_t CSlot::TestFinger(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, uint8_t* status2) {
    if (pinLen != 0 || !_FingerEnrolled()) return CKR_PIN_INCORRECT;
    return _FingerWait(FingerRoad::Test, userType, pin, 0, status2);
}

uint16_t CSlot::VerifyFingerById(CK_USER_TYPE userType, uint32_t fingerId) {
    if (!_FingerEnrolled()) return CKR_PIN_INCORRECT;
    return _FingerWait(FingerRoad::ById, userType, nullptr, fingerId, nullptr);
}

// The state is ended at once and the SO PIN forgotten, whatever the device road below finds. The road
// resets the token's security state of the device's selected application (by selecting it again), so the
// device's other callers do not go on with this login either.
//
// The device is found from the slot table without the environment mutex: callers hold the device's lock
// already, and a device removal holds the environment mutex while it waits for that lock.
CK_RV CSlot::Logout() {
    m_loginState = kNobodyLoggedIn;
    std::memset(m_soPin, 0, sizeof m_soPin);
    QVCSP11Env* env = QVCSP11Env::GetInstance();
    if (env->GetP11Env()->CheckInitialized() != CKR_OK) return CKR_OK;
    const uint32_t number = env->GetP11Env()->GetSlotOwner(m_slotId);
    CDummySlot* device = number ? env->GetSlotManager()->GetDummySlot(int(number)) : nullptr;
    if (!device) return CKR_OK;
    SlotLockHolder hold(device);
    if (hold.rv() != CKR_OK) return hold.rv();
    const uint64_t index = device->GetCurAppIndex();
    CSlot* current = device->GetCurrentSlot();
    CTokenBase* token = current ? current->GetToken() : nullptr;
    if (!token) return CKR_OK;
    // The folder of an application depends on how the token is driven (CCID readers number them apart).
    const CTokenM7* driver = dynamic_cast<const CTokenM7*>(token);
    const uint16_t folder = driver ? driver->AppFolderId(uint32_t(index)) : uint16_t(kFirstAppFolder + index);
    (void)token->SelectFileEx(kMasterFile);
    (void)token->SelectFileEx(folder);
    return CKR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// PINs

CK_RV CSlot::SetPIN(CK_USER_TYPE userType, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                    CK_ULONG newLen) {
    if (!m_pStore || !m_pToken) return CKR_TOKEN_NOT_RECOGNIZED;
    CK_RV rv = CheckPinLength(userType, oldLen);
    if (rv == CKR_OK) rv = CheckPinLength(userType, newLen);
    if (rv != CKR_OK) return rv;
    if (!oldPin || !newPin) return CKR_ARGUMENTS_BAD;
    rv = m_pToken->ChangePin(uint32_t(userType), oldPin, uint32_t(oldLen), newPin, uint32_t(newLen));
    if (rv != CKR_OK) return rv;
    m_loginState = kNobodyLoggedIn;
    return CKR_OK;
}

CK_RV CSlot::InitPIN(CK_UTF8CHAR_PTR soPin, CK_ULONG soLen, CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) {
    if (!m_pStore || !m_pToken) return CKR_TOKEN_NOT_RECOGNIZED;
    if (CheckPinLength(CKU_USER, newLen) != CKR_OK || CheckPinLength(CKU_SO, soLen) != CKR_OK)
        return CKR_PIN_LEN_RANGE;
    if (!soPin || !newPin) return CKR_ARGUMENTS_BAD;
    PinDigest digest = DigestPin(soPin, soLen);
    CK_RV rv = m_pToken->UnblockPin(digest.bytes, newPin, uint32_t(newLen));
    std::memset(digest.bytes, 0, sizeof digest.bytes);
    if (rv != CKR_OK) return rv;
    m_loginState = kNobodyLoggedIn;
    return CKR_OK;
}

PinDigest CSlot::DigestPin(const uint8_t* pin, CK_ULONG pinLen) {
    PinDigest digest{};
    static const uint8_t kEmpty = 0;
    CMD5Obj md5;
    if (!md5.Init() || !md5.Update(pin ? pin : &kEmpty, pin ? pinLen : 0) || !md5.Final(digest.bytes)) return digest;
    // The token reserves the byte 0xFF, so a PIN digest never carries it.
    for (uint8_t& b : digest.bytes)
        if (b == 0xFF) b = 0xFE;
    return digest;
}

// ---------------------------------------------------------------------------------------------------------
// Token initialisation

CK_RV CSlot::InitToken(CK_UTF8CHAR_PTR soPin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    if (QVCSP11Env::GetInstance()->GetSessionManager()->GetSessionCount(m_slotId) != 0) return CKR_SESSION_EXISTS;
    if (!m_pStore) return CKR_TOKEN_NOT_RECOGNIZED;
    CK_RV rv = m_pStore->PKIInitToken(soPin, pinLen, label);
    if (rv != CKR_OK) return rv;
    _DeleteObjects();
    m_loginState = kNobodyLoggedIn;
    return CKR_OK;
}

// Area offsets and lengths on the token are 16-bit: a larger area size is refused before anything changes.
CK_RV CSlot::LowLevelInitToken(const AUX_INIT_TOKEN_LOWLEVL_PKI* record) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    if (!record) return CKR_ARGUMENTS_BAD;
    if (record->ulPublicAreaSize > qvstore::kMaxAreaSize || record->ulPrivateAreaSize > qvstore::kMaxAreaSize)
        return CKR_ARGUMENTS_BAD;
    QVCSP11Env::GetInstance()->GetSessionManager()->CloseAll();

    AUX_INIT_TOKEN_LOWLEVL_PKI init;
    std::memset(&init, 0, sizeof init);
    const uint8_t* from = reinterpret_cast<const uint8_t*>(record);
    uint8_t* to = reinterpret_cast<uint8_t*>(&init);
    std::memcpy(to + offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, pLabel), from + offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, pLabel),
                kCallerFieldsEnd - offsetof(AUX_INIT_TOKEN_LOWLEVL_PKI, pLabel));
    std::memcpy(to + kAppNameAt, from + kAppNameAt, kInitRecordSize - kAppNameAt);

    if (m_pStore) {
        m_pStore->DestroyShareMem();
        delete m_pStore;
    }
    m_pStore = new (std::nothrow) CBuddyStore(this, 0);
    if (!m_pStore) return CKR_HOST_MEMORY;
    CK_RV rv = m_pStore->LowLevelInitToken(&init);
    if (rv != CKR_OK) return rv;
    _DeleteObjects();
    m_loginState = kNobodyLoggedIn;
    return CKR_OK;
}
