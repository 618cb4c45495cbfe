// Sessions: the context in which an application works with one slot (its slot id, its login state word and
// the state of at most one operation of each kind), and the manager that owns every session of the process
// and maps handles to sessions.
//
// The manager guards its map with a lock of its own, so that sessions are opened, found and closed from any
// thread without a device lock. A session is handed out as a shared reference: closing it removes it from the
// map at once, and it is freed when the last thread working in it lets it go.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pkcs11.h"
#include "pkcs11/session_ops.h"

class CP11ObjBase;
class CDigestObj;

// Login state of a session: bit 31 read-write (fixed at open), bit 0 user, all ones security officer (read-write
// sessions only).
namespace SessionStateWord {
constexpr uint64_t kReadWrite = 0x80000000u;
constexpr uint64_t kUser = 0x00000001u;
constexpr uint64_t kSO = 0xFFFFFFFFu;
constexpr uint64_t kROPublic = 0;
constexpr uint64_t kROUser = kUser;
constexpr uint64_t kRWPublic = kReadWrite;
constexpr uint64_t kRWUser = kReadWrite | kUser;
}  // namespace SessionStateWord

// One bit per kind of operation, set by its initialisation and cleared when it ends.
namespace SessionOpFlags {
constexpr uint32_t kFind = 0x01;
constexpr uint32_t kDigest = 0x02;
constexpr uint32_t kEncrypt = 0x04;
constexpr uint32_t kDecrypt = 0x08;
constexpr uint32_t kSign = 0x10;    // signature and signature with recovery
constexpr uint32_t kVerify = 0x20;  // verification and verification with recovery
constexpr uint32_t kCompat = 0x40;  // set by nothing; lets an operation start beside it
}  // namespace SessionOpFlags

enum class SessionOp { Find, Digest, Encrypt, Decrypt, Sign, Verify };

class CSession {
public:
    explicit CSession(CK_SLOT_ID slotId);
    virtual ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // The handle is derived from the session's identity, so it is known without a lookup.
    CK_SESSION_HANDLE GetHandle() const;
    CK_SLOT_ID GetSlotID() const { return m_slotId; }
    uint64_t GetState() const { return m_state.load(); }
    void SetState(uint64_t state) { m_state.store(state); }
    bool IsReadWrite() const { return (m_state.load() & SessionStateWord::kReadWrite) != 0; }

    // Object access: level 1 checks a security-officer session (0x104), a write in a read-only session
    // (0xB5) and a private object without a user login (0x101); level 0 checks nothing, others give 0x105.
    CK_RV CheckAccess(uint32_t level, uint8_t isPrivate, uint8_t write) const;

    // Whether an operation may start beside the ones running now: 0, or CKR_OPERATION_ACTIVE. A search is
    // checked after its own running search has ended.
    CK_RV CheckOperationStart(SessionOp op) const;
    uint32_t GetOpFlags() const { return m_opFlags; }
    void SetOpFlags(uint32_t flags) { m_opFlags |= flags; }
    void ClearOpFlags(uint32_t flags) { m_opFlags &= ~flags; }

    const uint8_t* GetMacBlock() const { return m_macBlock; }

    // ---- object search and attribute access (the caller holds the device lock) ----
    // Starts a search over the slot's objects as they are now (refreshed from the token first); ends a running
    // search first. 0; 0x90; 0xE0; an access-check, template or refresh code.
    CK_RV FindObjectsInit(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    // Up to max handles of matching objects that still exist, continuing where the last call stopped. The
    // pointers are the caller's to check (max 0 reads neither). 0; 0x91; 0xE0.
    CK_RV FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* count);
    CK_RV FindObjectsFinal();  // 0, also without a search; needs no device lock
    CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
    // Applies the template; a token object is written back. A change of CKA_CLASS, CKA_TOKEN or CKA_PRIVATE
    // is refused (0x10): the object would leave the area of the store it lives in.
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    // Carries each certificate's CKA_ID, CKA_LABEL, CKA_SUBJECT and its signing or encryption use to the
    // public and private key of the same CKA_ID, where this session may write them; the result of writing
    // the changed token objects back, or 0xE0.
    CK_RV SetAttributeByCert();

protected:
    MechanismHolder m_mechanism;
    CP11ObjBase* m_opKey;  // of the slot's object map, not owned
    QUORIVANT_FERRANT_INTERNAL::DataSlicer m_pending;
    uint32_t m_feedbackPos;
    uint32_t m_signMechanism;
    std::unique_ptr<uint8_t[]> m_signParam;
    uint32_t m_signParamLen;
    CP11ObjBase* m_signKey;
    uint32_t m_verifyMechanism;
    std::unique_ptr<uint8_t[]> m_verifyParam;
    uint32_t m_verifyParamLen;
    CP11ObjBase* m_verifyKey;
    std::unique_ptr<CDigestObj> m_digest;
    const CK_SLOT_ID m_slotId;
    std::atomic<uint64_t> m_state;  // rewritten for all sessions of a slot by another thread's login
    uint32_t m_ckState;
    std::unique_ptr<CP11ObjBase> m_searchTemplate;
    // The handles of the slot's objects when the search started, in handle order. The objects are taken from
    // the slot's map at each step: a refresh by another call may have replaced or deleted them.
    std::vector<CK_OBJECT_HANDLE> m_searchSnapshot;
    size_t m_searchPos;
    // The search state; FindObjectsFinal runs without the device lock.
    mutable std::mutex m_searchLock;
    std::atomic<uint32_t> m_opFlags;  // cleared by FindObjectsFinal without the device lock
    uint8_t m_macBlock[16];
};

class CP11Session : public CSession {
public:
    explicit CP11Session(CK_SLOT_ID slotId) : CSession(slotId) {}

    // Session information with the login state as the slot reports it; the failures of the device and slot
    // lookups are passed on. A null info writes nothing.
    CK_RV GetInfo(CK_SESSION_INFO* info) const;
};

using SessionRef = std::shared_ptr<CP11Session>;

class CP11SessionManager {
public:
    CP11SessionManager();
    virtual ~CP11SessionManager();
    CP11SessionManager(const CP11SessionManager&) = delete;
    CP11SessionManager& operator=(const CP11SessionManager&) = delete;

    // Read-write when flags has CKF_RW_SESSION. The handle is never 0 and never one of a live session.
    CK_RV OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE* handle);
    CK_RV CloseSession(CK_SESSION_HANDLE handle);  // 0, or 0xB3 for a handle of no session
    CK_RV CloseAllSessions(CK_SLOT_ID slotId);
    // Brings every session of the slot to a login state; a read-only session keeps its own kind and never
    // takes the security officer's word.
    CK_RV SetSlotState(CK_SLOT_ID slotId, uint64_t state);
    CK_RV CloseAll();
    CK_ULONG GetSessionCount(CK_SLOT_ID slotId) const;
    bool HasROSession(CK_SLOT_ID slotId) const;
    // The session, kept alive for as long as the caller holds the reference; null for an unknown handle.
    SessionRef GetSession(CK_SESSION_HANDLE handle) const;

private:
    // Removes the sessions that match; they are released after the lock is given up.
    template <class Match>
    std::vector<SessionRef> _Take(Match match);

    mutable std::mutex m_lock;
    std::map<CK_SESSION_HANDLE, SessionRef> m_sessions;
};
