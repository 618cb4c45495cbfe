// Random numbers from the token, and digests computed in software in one session per device: the session of
// the device's current application or, while no application is open, a session of the current slot that the
// first SKF_DigestInit opens and the device keeps. The hash handle is the device handle, so every caller of a
// device shares that one digest.
//
// The running hash of an SKF digest is kept beside its session and marks the session's digest operation as
// running, so PKCS#11 calls in the same session see it.
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "object/obj_digest.h"
#include "pkcs11qv.h"
#include "skf/skf_agree.h"
#include "skf/skf_frame.h"
#include "skf/skf_imp.h"
#include "skf/skf_key.h"
#include "slot/RealSlot.h"
#include "token/tokenbase.h"

namespace {

struct DigestAlg {
    ULONG algId;
    CDigestObj* (*make)();
};
template <class Digest>
CDigestObj* Make() {
    return new (std::nothrow) Digest();
}
constexpr DigestAlg kDigestAlgs[] = {
    {SGD_SM3, &Make<CSM3Obj>},
    {SGD_SHA1, &Make<CSHA1Obj>},
    {SGD_SHA256, &Make<CSHA256Obj>},
};

// The SKF digests of the process, by session, and the sessions opened for devices without an application.
class DigestTable {
public:
    static DigestTable& Get() {
        static DigestTable table;
        return table;
    }

    CDigestObj* Find(const SessionRef& session) {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_running.find(session.get());
        if (it == m_running.end()) return nullptr;
        if (it->second.session.lock() != session) {
            m_running.erase(it);  // a session that went, whose address came back
            return nullptr;
        }
        return it->second.digest.get();
    }
    void Start(const SessionRef& session, std::unique_ptr<CDigestObj> digest) {
        std::lock_guard<std::mutex> hold(m_lock);
        _Sweep();
        Entry& entry = m_running[session.get()];
        entry.session = session;
        entry.digest = std::move(digest);
        session->SetOpFlags(SessionOpFlags::kDigest);
    }
    void End(const SessionRef& session) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_running.erase(session.get());
        session->ClearOpFlags(SessionOpFlags::kDigest);
    }

    CK_SESSION_HANDLE Fallback(const CDummySlot* device) {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_fallback.find(device);
        return it == m_fallback.end() ? 0 : it->second;
    }
    void SetFallback(const CDummySlot* device, CK_SESSION_HANDLE handle) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_fallback[device] = handle;
    }

private:
    struct Entry {
        std::weak_ptr<CP11Session> session;
        std::unique_ptr<CDigestObj> digest;
    };
    void _Sweep() {
        for (auto it = m_running.begin(); it != m_running.end();)
            it = it->second.session.expired() ? m_running.erase(it) : std::next(it);
    }

    std::mutex m_lock;
    std::map<const CP11Session*, Entry> m_running;
    std::map<const CDummySlot*, CK_SESSION_HANDLE> m_fallback;
};

// The device test of these functions and the digest session of the device.
class SkfDigestCall {
public:
    // With open, a device without an application gets its own session when it has none yet.
    SkfDigestCall(HANDLE handle, bool open) : m_gate(handle, true), m_rv(m_gate.rv()) {
        if (m_rv == SAR_OK) m_rv = _Session(open);
    }
    ULONG rv() const { return m_rv; }
    const SessionRef& session() const { return m_session; }
    CSlot& slot() const { return *m_slot; }
    CDigestObj* digest() const { return DigestTable::Get().Find(m_session); }

    // The last data (none: data null) and the digest into the caller's buffer, which ends the digest. A size
    // query or a buffer too small leaves the digest running, so the caller can ask again.
    ULONG Finish(const BYTE* data, ULONG dataLen, BYTE* out, ULONG* pulOutLen) {
        CDigestObj* running = digest();
        if (!running) return SAR_FAIL;
        bool deliver = false;
        const ULONG length = static_cast<ULONG>(running->GetDigestLen());
        ULONG sar = SkfCheckRoom(length, out, pulOutLen, SkfShortBuffer::kReportSize, &deliver);
        if (sar != SAR_OK || !deliver) return sar;
        const bool done = (!data || running->Update(data, dataLen)) && running->Final(out);
        DigestTable::Get().End(m_session);
        if (!done) return SAR_FAIL;
        *pulOutLen = length;
        return SAR_OK;
    }

private:
    ULONG _Session(bool open) {
        CDummySlot& device = m_gate.device();
        m_slot = device.GetCurrentSlot();
        if (!m_slot || !m_slot->GetToken()) return SAR_DEVICE_REMOVED;
        CP11SessionManager* sessions = SkfEnv().GetSessionManager();
        if (CK_SESSION_HANDLE app = m_slot->GetApplicationHandle()) m_session = sessions->GetSession(app);
        if (m_session) return SAR_OK;
        DigestTable& table = DigestTable::Get();
        if (CK_SESSION_HANDLE own = table.Fallback(&device)) m_session = sessions->GetSession(own);
        if (m_session && m_session->GetSlotID() == m_slot->GetSlotID()) return SAR_OK;
        m_session.reset();
        if (!open) return SAR_FAIL;  // no digest can have started
        CK_SESSION_HANDLE own = 0;
        if (sessions->OpenSession(m_slot->GetSlotID(), CKF_SERIAL_SESSION, &own) != CKR_OK) return SAR_FAIL;
        table.SetFallback(&device, own);
        m_session = sessions->GetSession(own);
        return m_session ? SAR_OK : SAR_FAIL;
    }

    SkfDevGate m_gate;
    ULONG m_rv;
    CSlot* m_slot = nullptr;
    SessionRef m_session;
};

}  // namespace

ULONG _SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    if (!hDev || !pbRandom) return SAR_INVALIDPARAMERR;
    SkfDevGate gate(hDev, true);
    if (gate.rv() != SAR_OK) return gate.rv();
    CTokenBase* token = gate.device().GetToken();
    if (!token) return SAR_DEVICE_REMOVED;
    return token->GenerateRandom(pbRandom, ulRandomLen) == CKR_OK ? SAR_OK : SAR_FAIL;
}

ULONG _SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                      ULONG ulIDLen, HANDLE* phHash) {
    if (!phHash || !hDev) return SAR_INVALIDPARAMERR;
    SkfDigestCall call(hDev, true);
    if (call.rv() != SAR_OK) return call.rv();
    const DigestAlg* alg = nullptr;
    for (const DigestAlg& row : kDigestAlgs)
        if (row.algId == ulAlgID) alg = &row;
    if (!alg) return SAR_INVALIDPARAMERR;

    // A digest left running is given up for the new one; an operation that excludes a digest is not.
    DigestTable& table = DigestTable::Get();
    if (call.digest() || (call.session()->GetOpFlags() & SessionOpFlags::kDigest)) table.End(call.session());
    if (call.session()->CheckOperationStart(SessionOp::Digest) != CKR_OK) return SAR_FAIL;

    std::unique_ptr<CDigestObj> digest(alg->make());
    if (!digest || !digest->Init()) return SAR_FAIL;
    // The signer value Z of the SM2 signature preprocessing comes first; the identity may be of any length
    // that its bit count fits in 16 bits.
    if (ulAlgID == SGD_SM3 && pPubKey && pucID && ulIDLen) {
        CK_BYTE z[CSM3Obj::kZLen];
        CK_ULONG zLen = sizeof z;
        if (CSM3Obj::ComputeZ(reinterpret_cast<const CK_BYTE*>(pPubKey), pucID, ulIDLen, z, &zLen) != CKR_OK)
            return SAR_INVALIDPARAMERR;
        if (!digest->Update(z, zLen)) return SAR_FAIL;
    }
    table.Start(call.session(), std::move(digest));
    *phHash = hDev;
    return SAR_OK;
}

ULONG _SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    if (!hHash) return SAR_HASHOBJERR;
    if (!pbData) return SAR_INVALIDPARAMERR;
    SkfDigestCall call(hHash, false);
    if (call.rv() != SAR_OK) return call.rv();
    CDigestObj* digest = call.digest();
    if (!digest) return SAR_FAIL;
    return digest->Update(pbData, ulDataLen) ? SAR_OK : SAR_FAIL;
}

ULONG _SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    if (!hHash) return SAR_HASHOBJERR;
    if (!pulHashLen) return SAR_INVALIDPARAMERR;
    SkfDigestCall call(hHash, false);
    if (call.rv() != SAR_OK) return call.rv();
    return call.Finish(nullptr, 0, pHashData, pulHashLen);
}

ULONG _SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
    if (!hHash) return SAR_HASHOBJERR;
    if (!pbData || !pulHashLen) return SAR_INVALIDPARAMERR;
    SkfDigestCall call(hHash, false);
    if (call.rv() != SAR_OK) return call.rv();
    return call.Finish(pbData, ulDataLen, pbHashData, pulHashLen);
}

// Hash handles are device handles and stay; an agreement handle's record is released.
ULONG _SKF_CloseHandle(HANDLE hHandle) {
    if (!hHandle) return SAR_INVALIDPARAMERR;
    (void)SkfReleaseAgreement(hHandle);
    return SAR_OK;
}
