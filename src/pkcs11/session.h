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
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pkcs11.h"
#include "pkcs11/session_ops.h"

class CP11ObjBase;
class CDigestObj;
class CKeyObject;
class CP11Obj_RSAPrvKey;
class CSlot;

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

    // The last cipher block of the SKF MAC running on this session (16 bytes).
    const uint8_t* GetMacBlock() const { return m_macBlock; }
    void SetMacBlock(const uint8_t* block) { std::memcpy(m_macBlock, block, sizeof m_macBlock); }
    void ClearMacBlock() { std::memset(m_macBlock, 0, sizeof m_macBlock); }
    bool HasMacBlock() const { return m_macBlockSet; }
    void SetMacBlockPresent(bool present) { m_macBlockSet = present; }

    // ---- encryption and decryption (the caller holds the device lock) ----
    // The operations reach the key through the session's slot at every step: a key destroyed, or rebuilt
    // by a refresh of the slot's objects, ends the operation with CKR_KEY_HANDLE_INVALID. The slot id
    // argument of the initialisation and single-part steps is the caller's and is not used.
    // A size query (null output) and CKR_BUFFER_TOO_SMALL leave the operation running.
    CK_RV EncryptInit(CK_SLOT_ID slotId, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV Encrypt(CK_SLOT_ID slotId, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV EncryptUpdate(const CK_BYTE* part, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV EncryptFinal(CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DecryptInit(CK_SLOT_ID slotId, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV Decrypt(CK_SLOT_ID slotId, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DecryptUpdate(const CK_BYTE* part, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DecryptFinal(CK_BYTE* out, CK_ULONG* outLen);
    // The block engine: whole blocks of the mechanism through the key's cipher, the chaining value kept in
    // the mechanism copy (and the feedback position in the session).
    CK_RV CryptBlocks(CK_ULONG block, const CK_BYTE* input, CK_BYTE* output, CK_ULONG length, CK_BBOOL encrypt,
                      MechanismHolder* mechanism);

    // ---- digests, signatures and verification (the caller holds the device lock) ----
    // A digest, a signature and a verification that run at the same time each keep their own hash.
    // signerValue non-zero with mechanism 1 (SM3): the digest starts with the signer's Z value, from the
    // ECCPUBLICKEYBLOB and the id (at most 32 bytes).
    CK_RV DigestInit(CK_MECHANISM* mechanism, CK_ULONG signerValue = 0, const CK_BYTE* publicKey = nullptr,
                     const CK_BYTE* id = nullptr, CK_ULONG idLen = 0);
    CK_RV Digest(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DigestUpdate(const CK_BYTE* part, CK_ULONG length);
    CK_RV DigestFinal(CK_BYTE* out, CK_ULONG* outLen);
    CK_RV SignInit(CK_SLOT_ID slotId, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV Sign(CK_SLOT_ID slotId, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV SignUpdate(const CK_BYTE* part, CK_ULONG length);
    // Without a part, the signature is over the hash of empty data.
    CK_RV SignFinal(CK_BYTE* out, CK_ULONG* outLen);
    CK_RV SignRecoverInit(CK_SLOT_ID slotId, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV SignRecover(CK_SLOT_ID slotId, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV VerifyInit(CK_SLOT_ID slotId, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV Verify(CK_SLOT_ID slotId, const CK_BYTE* data, CK_ULONG length, const CK_BYTE* signature,
                 CK_ULONG signatureLen);
    CK_RV VerifyUpdate(const CK_BYTE* part, CK_ULONG length);
    CK_RV VerifyFinal(const CK_BYTE* signature, CK_ULONG signatureLen);
    CK_RV VerifyRecoverInit(CK_SLOT_ID slotId, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV VerifyRecover(CK_SLOT_ID slotId, const CK_BYTE* signature, CK_ULONG length, CK_BYTE* out,
                        CK_ULONG* outLen);

    // Ends every running operation of the mask (SessionOpFlags of encryption, decryption, digest, signature,
    // verification), releasing what it holds; 0.
    CK_RV EndOperations(uint32_t mask);
    // Ends the encryption and the decryption that run with the key of that handle.
    void EndOperationsWithKey(CK_OBJECT_HANDLE key);

    // The digest operation's running hash, null when no digest runs.
    CDigestObj* GetDigestObject() const { return m_digest.get(); }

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
    // The key of an operation, by handle: the object found under it must still be the one the operation
    // started with.
    struct KeyRef {
        CK_OBJECT_HANDLE handle = 0;
        uint64_t serial = 0;
        void Set(CK_OBJECT_HANDLE keyHandle, const CP11ObjBase& key);
        void Clear() { handle = 0, serial = 0; }
        bool IsSet() const { return serial != 0; }
    };

    // The state of an encryption or a decryption between its parts: the mechanism copy (with the chained
    // IV), the key, the bytes not processed yet and the position within the 8-byte block of the DES 64-bit
    // feedback modes. Each direction has its own, so an encryption started while a decryption runs (which
    // the start rules allow) leaves the decryption's key, mechanism and bytes alone.
    struct CryptState {
        MechanismHolder mechanism;
        KeyRef key;
        QUORIVANT_FERRANT_INTERNAL::DataSlicer pending;
        uint32_t feedbackPos = 0;
        void Clear();
    };

    // The context of a signature or a verification (with or without recovery): the mechanism, a copy of its
    // parameter, the key, and the running hash of a mechanism that hashes its data part by part.
    struct SigState {
        uint32_t mechanism = 0;
        std::unique_ptr<uint8_t[]> param;
        uint32_t paramLen = 0;
        KeyRef key;
        std::unique_ptr<CDigestObj> hash;
        void Clear();
    };

    CryptState m_encrypt;
    CryptState m_decrypt;
    SigState m_sign;
    SigState m_verify;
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
    bool m_macBlockSet = false;  // a cipher block reached m_macBlock since the MAC began

private:
    // The session's slot (as its objects find it), or null.
    CSlot* _Slot() const;
    // The slot and the operation's key as the class the operation needs. A key no longer there ends the
    // operation (end is called) and gives CKR_KEY_HANDLE_INVALID; no slot gives CKR_TOKEN_NOT_PRESENT.
    template <class Key>
    CK_RV _Key(KeyRef& ref, void (CSession::*end)(), CSlot** slot, Key** key);
    // The object of a handle for a starting operation: CKR_OBJECT_HANDLE_INVALID when there is none,
    // CKR_KEY_HANDLE_INVALID when it is no key.
    static CK_RV _FindKeyObject(CSlot* slot, CK_OBJECT_HANDLE handle, CKeyObject** key);
    CryptState& _Crypt(bool encrypt) { return encrypt ? m_encrypt : m_decrypt; }
    void _EndEncrypt();
    void _EndDecrypt();
    void _EndSign();
    void _EndVerify();
    void _EndDigest();
    CK_RV _CryptInit(bool encrypt, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    // The operation's key and its block size for the held mechanism.
    CK_RV _CryptKey(bool encrypt, CSlot** slot, CKeyObject** key, CK_ULONG* block);
    CK_RV _CryptUpdate(bool encrypt, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV _Sm2Encrypt(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV _Sm2Decrypt(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV _SignInit(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, bool recover);
    CK_RV _VerifyInit(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, bool recover);
    // The state and its start for a signature (sign) or a verification.
    CK_RV _SigStart(bool sign, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE handle, const CP11ObjBase& key,
                    bool copyParam);
    CK_RV _SigUpdate(bool sign, const CK_BYTE* part, CK_ULONG length);
    CK_RV _SignRsa(CP11Obj_RSAPrvKey* key, CK_ULONG k, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out,
                   CK_ULONG* outLen, CK_RV rawFailure);
    // The engine over a copy of the direction's mechanism and feedback position; what the run leaves of
    // them replaces the operation's only when keep is set (the update steps).
    CK_RV _Engine(bool encrypt, CKeyObject* key, CK_ULONG block, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                  bool keep);
    // The key, the group and the block size of a running encryption or decryption whose mechanism has a
    // final step (not the single-call RSA and SM2 ones).
    CK_RV _FinalStart(bool encrypt, CKeyObject** key, CryptGroup* group, CK_ULONG* block);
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
