/*
 * Opens, finds and closes sessions, and decides from a session's own state whether an object
 * access or a new operation may go ahead. A handle is computed from the session's address, so
 * OpenSession has to make the object before it can test the handle for a collision. Closing
 * removes the map's reference under m_lock and drops it after the lock is given up. Login changes
 * arrive through SetSlotState, which rewrites the state word that CheckAccess reads, while GetInfo
 * asks the slot itself who is logged in.
 */
#include "pkcs11/session.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "object/obj.h"
#include "object/obj_digest.h"
#include "qv_settings.h"
#include "slot/RealSlot.h"

namespace QUORIVANT_FERRANT_INTERNAL {

void DataSlicer::Clear() {
    // The whole capacity is wiped, not just the part between the read and write positions, because
    // bytes already consumed stay in the buffer. OPENSSL_cleanse is used since a plain memset
    // before delete may be optimised away. A second call finds a null buffer and does nothing.
    if (m_buffer) OPENSSL_cleanse(m_buffer, static_cast<size_t>(m_capacity));
    delete[] m_buffer;
    m_buffer = nullptr;
    m_read = 0;
    m_write = 0;
    m_capacity = 0;
}

}  // namespace QUORIVANT_FERRANT_INTERNAL

namespace {

// Which running operations each initialisation tolerates: it answers CKR_OPERATION_ACTIVE when operations
// run and none of the tolerated ones is among them.
struct StartRule {
    SessionOp op;
    uint32_t tolerated;
    bool endsOwnFirst;  // the initialisation has ended its own running operation before the check
};
constexpr uint32_t kAny = 0xFFFFFFFFu;
const StartRule kStartRules[] = {
    {SessionOp::Encrypt, kAny, false},  // a new encryption replaces the running one
    {SessionOp::Decrypt, SessionOpFlags::kDigest | SessionOpFlags::kVerify | SessionOpFlags::kCompat, false},
    {SessionOp::Digest, SessionOpFlags::kEncrypt | SessionOpFlags::kDecrypt | SessionOpFlags::kCompat, false},
    {SessionOp::Sign, SessionOpFlags::kEncrypt, false},
    {SessionOp::Verify, SessionOpFlags::kDecrypt | SessionOpFlags::kCompat, false},
    {SessionOp::Find, SessionOpFlags::kCompat, true},
};

// The last branch takes whatever is left, so a kind added to SessionOp without its own case here
// would be given kVerify.
constexpr uint32_t OwnFlag(SessionOp op) {
    return op == SessionOp::Find      ? SessionOpFlags::kFind
           : op == SessionOp::Digest  ? SessionOpFlags::kDigest
           : op == SessionOp::Encrypt ? SessionOpFlags::kEncrypt
           : op == SessionOp::Decrypt ? SessionOpFlags::kDecrypt
           : op == SessionOp::Sign    ? SessionOpFlags::kSign
                                      : SessionOpFlags::kVerify;
}

// Sessions that share the low 32 bits of their address would share a handle; a handle of 0 is no handle.
// A colliding session object is kept alive while the next one is made, so each attempt has a new address.
constexpr int kHandleAttempts = 16;

}  // namespace

CSession::CSession(CK_SLOT_ID slotId)
    : m_opKey(nullptr),
      m_feedbackPos(0),
      m_signMechanism(0),
      m_signParamLen(0),
      m_signKey(nullptr),
      m_verifyMechanism(0),
      m_verifyParamLen(0),
      m_verifyKey(nullptr),
      m_slotId(slotId),
      m_state(0),
      m_ckState(0),
      m_searchPos(0),
      m_opFlags(0),
      m_macBlock{} {}

// Defined here because the header only forward-declares CP11ObjBase and CDigestObj, and the
// unique_ptr members need the complete types to delete them.
CSession::~CSession() = default;

CK_SESSION_HANDLE CSession::GetHandle() const {
    // The XOR can be undone, so two handles are equal only when the converted addresses are. An
    // address that converts to the mask itself gives 0, which OpenSession rejects.
    return static_cast<CK_SESSION_HANDLE>(reinterpret_cast<uintptr_t>(this)) ^ qv::settings::kSessionHandleMask;
}

CK_RV CSession::CheckAccess(uint32_t level, uint8_t isPrivate, uint8_t write) const {
    if (level == 0) return CKR_OK;
    if (level != 1) return CKR_USER_TOO_MANY_TYPES;
    // Read once, so that the checks below judge the same value even if another thread's login
    // rewrites the state meanwhile.
    uint64_t state = m_state.load();
    // This test has to come first: kSO is all ones, so it has both the read-write and the user bit
    // and would pass the two checks below.
    if (state == SessionStateWord::kSO) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (write && !(state & SessionStateWord::kReadWrite)) return CKR_SESSION_READ_ONLY;
    if (isPrivate && !(state & SessionStateWord::kUser)) return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

CK_RV CSession::CheckOperationStart(SessionOp op) const {
    for (const StartRule& rule : kStartRules) {
        if (rule.op != op) continue;
        // One copy serves both tests below, as a search may clear its flag from another thread in
        // between.
        uint32_t running = m_opFlags;
        if (rule.endsOwnFirst) running &= ~OwnFlag(op);
        // One tolerated operation is enough. For Sign, a running digest (0x02) is refused, while a
        // digest beside an encryption (0x06) passes because 0x06 & 0x04 is not 0.
        return (running != 0 && (running & rule.tolerated) == 0) ? CKR_OPERATION_ACTIVE : CKR_OK;
    }
    return CKR_OK;
}

CK_RV CP11Session::GetInfo(CK_SESSION_INFO* info) const {
    CDummySlot* device = nullptr;
    CK_RV rv = QVCSP11Env::GetInstance()->FindDummySlot(m_slotId, &device);
    if (rv != CKR_OK) return rv;
    CSlot* slot = nullptr;
    rv = device->FindTokenBySlotID(m_slotId, &slot);
    if (rv != CKR_OK) return rv;
    // A null info is accepted only after both lookups, so the caller still learns of a missing
    // device or slot.
    if (!info) return CKR_OK;
    info->slotID = m_slotId;
    info->flags = CKF_SERIAL_SESSION;
    info->ulDeviceError = 0;
    // This also holds in the security officer's state, whose word includes bit 31. The read-only
    // branch has no such state to report.
    if (IsReadWrite()) {
        info->flags |= CKF_RW_SESSION;
        info->state = slot->IsSOLoggedIn()     ? CKS_RW_SO_FUNCTIONS
                      : slot->IsUserLoggedIn() ? CKS_RW_USER_FUNCTIONS
                                               : CKS_RW_PUBLIC_SESSION;
    } else {
        info->state = slot->IsUserLoggedIn() ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
}

CP11SessionManager::CP11SessionManager() = default;

CP11SessionManager::~CP11SessionManager() {
    CloseAll();
}

CK_RV CP11SessionManager::OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE* handle) {
    // Declared before the lock guard, so it is destroyed after it and the rejected sessions are
    // freed with m_lock released.
    std::vector<SessionRef> rejected;
    std::lock_guard<std::mutex> hold(m_lock);
    for (int attempt = 0; attempt < kHandleAttempts; ++attempt) {
        SessionRef session(new (std::nothrow) CP11Session(slotId));
        if (!session) return CKR_HOST_MEMORY;
        CK_SESSION_HANDLE h = session->GetHandle();
        if (h == 0 || m_sessions.count(h)) {
            rejected.push_back(std::move(session));
            continue;
        }
        // The state is set before the session enters the map, so no other thread can find it
        // without its read-write kind.
        session->SetState((flags & CKF_RW_SESSION) ? SessionStateWord::kRWPublic : SessionStateWord::kROPublic);
        m_sessions.emplace(h, std::move(session));
        if (handle) *handle = h;
        return CKR_OK;
    }
    return CKR_HOST_MEMORY;
}

template <class Match>
std::vector<SessionRef> CP11SessionManager::_Take(Match match) {
    std::vector<SessionRef> taken;
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (match(*it->second)) {
            // The reference is moved out before the erase, so erasing frees no session while
            // m_lock is held. The caller drops the returned vector once the lock is gone.
            taken.push_back(std::move(it->second));
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

CK_RV CP11SessionManager::CloseSession(CK_SESSION_HANDLE handle) {
    // Declared outside the locked block so that the session, if this is its last reference, is
    // destroyed after m_lock is released.
    SessionRef closing;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_sessions.find(handle);
        if (it == m_sessions.end()) return CKR_SESSION_HANDLE_INVALID;
        closing = std::move(it->second);
        m_sessions.erase(it);
    }
    return CKR_OK;
}

CK_RV CP11SessionManager::CloseAllSessions(CK_SLOT_ID slotId) {
    _Take([slotId](const CP11Session& s) { return s.GetSlotID() == slotId; });
    return CKR_OK;
}

CK_RV CP11SessionManager::CloseAll() {
    _Take([](const CP11Session&) { return true; });
    return CKR_OK;
}

CK_RV CP11SessionManager::SetSlotState(CK_SLOT_ID slotId, uint64_t state) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& entry : m_sessions) {
        CP11Session& session = *entry.second;
        if (session.GetSlotID() != slotId) continue;
        // Bit 31 survives in kSO, so a read-write session that leaves the security officer's state
        // is still recognised as read-write.
        uint64_t rwBit = session.GetState() & SessionStateWord::kReadWrite;
        if (state == SessionStateWord::kSO) {
            if (rwBit) session.SetState(state);
        } else {
            // The read-write bit of the given state is dropped for the session's own. kRWUser
            // (0x80000001) thus becomes 0x00000001, kROUser, in a read-only session.
            session.SetState((state & ~SessionStateWord::kReadWrite) | rwBit);
        }
    }
    return CKR_OK;
}

CK_ULONG CP11SessionManager::GetSessionCount(CK_SLOT_ID slotId) const {
    // The count holds only while the lock does; another thread may open or close a session before
    // the caller uses it.
    std::lock_guard<std::mutex> hold(m_lock);
    CK_ULONG count = 0;
    for (const auto& entry : m_sessions)
        if (entry.second->GetSlotID() == slotId) ++count;
    return count;
}

bool CP11SessionManager::HasROSession(CK_SLOT_ID slotId) const {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const auto& entry : m_sessions)
        if (entry.second->GetSlotID() == slotId && !entry.second->IsReadWrite()) return true;
    return false;
}

SessionRef CP11SessionManager::GetSession(CK_SESSION_HANDLE handle) const {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_sessions.find(handle);
    // The reference is copied under the lock, so a close on another thread cannot free the session
    // between the lookup and its use.
    return it == m_sessions.end() ? SessionRef() : it->second;
}
