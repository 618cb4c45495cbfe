// Session keys wrapped under a caller's SM2 public key, and SM2 key agreement on the token.
//
// A wrapped session key is an ECCCIPHERBLOB made in software (SKF_ExtECCEncrypt) of a key that stays a session
// key of the application. An agreement runs on the token: each side generates an ephemeral pair in a free SM2
// key file, tells the token its own identity (80 DA) and hands it the peer's static and ephemeral points and
// identity (DE); the token answers 32 bytes of shared key, which become a session key (SKF_SetSymmKey).
//
// The initiator's agreement spans two calls, tied together by its agreement handle. A handle value is the
// address of a record in a table of this process and is looked up there before anything of it is used, so a
// released, stale or made-up value is refused without being read; SKF_CloseHandle releases the record.
#include "skf/skf_agree.h"

#include <openssl/crypto.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "object/obj.h"
#include "pkcs11qv.h"
#include "skf/skf_frame.h"
#include "skf/skf_imp.h"
#include "skf/skf_key.h"
#include "skf/skf_sm2blob.h"
#include "skf/skf_symkey.h"
#include "slot/RealSlot.h"
#include "token/tokenbase.h"

namespace {

// The container tests of the two sides: neither asks for a login, and only public objects are read.
constexpr SkfCtnCheck kInitiatorCtn = {true, SAR_INVALIDHANDLEERR, false, false};
constexpr SkfCtnCheck kResponderCtn = {true, SAR_FAIL, false, false};

// A key shorter than this is drawn and wrapped at this length all the same.
constexpr ULONG kMinWrappedKey = 16;
// An ECCCIPHERBLOB of an n-byte value is n + this many bytes.
constexpr ULONG kCipherBlobOverhead = 164;

constexpr size_t kCoord = 32;
constexpr size_t kPointLen = 2 * kCoord;
constexpr size_t kCommandHeader = 5;  // CLA INS P1 P2 Lc
constexpr size_t kPeerPoints = 2 * kPointLen;
constexpr size_t kSharedKeyLen = 32;
constexpr size_t kCommandRoom = 256;

// The identities the command buffers have room for. The agreement command's length byte carries 128 + the
// peer's identity length, so no peer identity may exceed 127 bytes.
constexpr ULONG kInitiatorOwnId = 75;
constexpr ULONG kInitiatorPeerId = 47;
constexpr ULONG kResponderOwnId = kCommandRoom - kCommandHeader;
constexpr ULONG kResponderPeerId = kCommandRoom - kCommandHeader - kPeerPoints;
static_assert(kInitiatorPeerId <= 127 && kResponderPeerId <= 127, "peer identity beyond the length byte");

constexpr uint8_t kIdentityCommand[4] = {0x80, 0xDA, 0x00, 0x00};
constexpr uint8_t kAgreeIns = 0xDE;
constexpr uint8_t kAgreeP2 = 0x10;
constexpr uint8_t kLengthBias = 0x80;
// Byte 0 of the agreement command is the ephemeral key file, with the role in bit 7.
constexpr uint8_t kInitiatorIndexMask = 0x1F;
constexpr uint8_t kResponderBit = 0x80;

// The ephemeral pair is a 256-bit signature-usage pair of the key file.
constexpr uint8_t kSignKeyPart = 0x19;
constexpr uint32_t kEphemeralBits = 256;
constexpr uint32_t kPublicReadRoom = 260;

struct AgreementContext {
    HCONTAINER container;
    uint8_t tempIndex;
    uint8_t signIndex;
    ULONG algId;
};

class AgreementTable {
public:
    static AgreementTable& Get() {
        static AgreementTable table;
        return table;
    }

    // The handle of a new record; null when there is no memory for it.
    HANDLE Add(const AgreementContext& context) {
        std::unique_ptr<AgreementContext> record(new (std::nothrow) AgreementContext(context));
        if (!record) return nullptr;
        HANDLE handle = record.get();
        std::lock_guard<std::mutex> hold(m_lock);
        m_records[reinterpret_cast<uintptr_t>(handle)] = std::move(record);
        return handle;
    }
    // A copy of the record, so that a release meanwhile leaves the caller's values intact.
    bool Find(HANDLE handle, AgreementContext* context) {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_records.find(reinterpret_cast<uintptr_t>(handle));
        if (it == m_records.end()) return false;
        *context = *it->second;
        return true;
    }
    bool Release(HANDLE handle) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_records.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
    }

private:
    std::mutex m_lock;
    std::map<uintptr_t, std::unique_ptr<AgreementContext>> m_records;
};

// The device and slot that a container handle names, under the device lock; results of the lookups and of
// the lock pass through unchanged, or are SAR_UNKNOWNERR for the device and the lock with unknownOnFailure.
class SlotOfHandle {
public:
    SlotOfHandle(HANDLE handle, bool unknownOnFailure) : m_device(nullptr), m_slot(nullptr) {
        m_rv = _Reach(SkfHandleUnpack(SkfLow32(handle), nullptr), unknownOnFailure);
    }
    SlotOfHandle(const SlotOfHandle&) = delete;
    SlotOfHandle& operator=(const SlotOfHandle&) = delete;

    ULONG rv() const { return m_rv; }
    CDummySlot& device() const { return *m_device; }
    CSlot& slot() const { return *m_slot; }

private:
    ULONG _Reach(CK_SLOT_ID slotId, bool unknownOnFailure) {
        CK_RV rv = SkfEnv().FindDummySlot(slotId, &m_device);
        if (rv == CKR_OK && !m_device) rv = CKR_SLOT_ID_INVALID;
        if (rv != CKR_OK) return unknownOnFailure ? SAR_UNKNOWNERR : rv;
        rv = m_device->Lock();
        if (rv != CKR_OK) return unknownOnFailure ? SAR_UNKNOWNERR : rv;
        m_hold.Set(m_device);
        rv = m_device->FindTokenBySlotID(slotId, &m_slot);
        if (rv != CKR_OK) return rv;
        return m_slot ? SAR_OK : CKR_SLOT_ID_INVALID;
    }

    CDummySlot* m_device;
    CSlot* m_slot;
    ULONG m_rv;
    SkfLockHold m_hold;  // declared last: the lock goes before anything else
};

// A fresh pair in a free SM2 key file of the slot; its index, and its public point in the blob.
ULONG MakeEphemeralPair(CSlot& slot, uint8_t* index, ECCPUBLICKEYBLOB* blob) {
    CK_BYTE free = 0;
    if (slot.GetFreeSM2KeyIndex(&free, kSignKeyPart) != CKR_OK) return SAR_UNKNOWNERR;
    if (free == 0) return SAR_KEYNOTFOUNTERR;  // 0 names no key file
    CTokenBase* token = slot.GetToken();
    if (!token) return SAR_DEVICE_REMOVED;
    if (token->SM2GenKeyPair(free, free, kEphemeralBits, kSignKeyPart) != CKR_OK) return SAR_UNKNOWNERR;
    uint8_t point[kPublicReadRoom];
    uint32_t pointLen = sizeof point;
    if (token->SM2ReadPubKey(free, kSignKeyPart, point, &pointLen) != CKR_OK || pointLen != kPointLen)
        return SAR_UNKNOWNERR;
    SkfPutEccPoint(point, blob);
    *index = free;
    return SAR_OK;
}

// What a side brings to an agreement: the key file of its container's signature key and a fresh ephemeral
// pair, whose public point goes to the peer.
ULONG PrepareSide(const SkfCtn& ctn, uint8_t* signIndex, uint8_t* tempIndex, ECCPUBLICKEYBLOB* ephemeral) {
    const ULONG sar = ctn.KeyIndex(SkfMember::kSignPublic, CKA_VERIFY, signIndex);
    return sar != SAR_OK ? sar : MakeEphemeralPair(ctn.slot(), tempIndex, ephemeral);
}

// This side's identity for the agreement that follows; the caller has bounded its length.
ULONG SendIdentity(CSlot& slot, const BYTE* id, ULONG idLen) {
    CTokenBase* token = slot.GetToken();
    if (!token) return SAR_DEVICE_REMOVED;
    uint8_t command[kCommandRoom];
    std::memcpy(command, kIdentityCommand, sizeof kIdentityCommand);
    command[4] = static_cast<uint8_t>(idLen);
    if (idLen) std::memcpy(command + kCommandHeader, id, idLen);
    return token->SendRawAPDU(command, static_cast<uint32_t>(kCommandHeader + idLen), nullptr, nullptr, 0, nullptr,
                              0);
}

// The token's shared key from the peer's static and ephemeral points and identity; the caller has bounded
// the identity's length.
ULONG Agree(CSlot& slot, uint8_t roleAndIndex, uint8_t signIndex, const ECCPUBLICKEYBLOB* peerStatic,
            const ECCPUBLICKEYBLOB* peerEphemeral, const BYTE* peerId, ULONG peerIdLen,
            uint8_t (&key)[kSharedKeyLen]) {
    uint8_t command[kCommandRoom];
    command[0] = roleAndIndex;
    command[1] = kAgreeIns;
    command[2] = signIndex;
    command[3] = kAgreeP2;
    command[4] = static_cast<uint8_t>(peerIdLen + kLengthBias);
    SkfEccPoint(peerStatic, command + kCommandHeader);
    SkfEccPoint(peerEphemeral, command + kCommandHeader + kPointLen);
    if (peerIdLen) std::memcpy(command + kCommandHeader + kPeerPoints, peerId, peerIdLen);
    CTokenBase* token = slot.GetToken();
    if (!token) return SAR_DEVICE_REMOVED;
    uint32_t answerLen = sizeof key;
    const CK_RV rv = token->SendRawAPDU(command, static_cast<uint32_t>(kCommandHeader + kPeerPoints + peerIdLen),
                                        key, &answerLen, 0, nullptr, 0);
    if (rv == CKR_OK && answerLen == sizeof key) return SAR_OK;
    OPENSSL_cleanse(key, sizeof key);
    // Fewer bytes would leave part of the key unset.
    return rv != CKR_OK ? rv : SAR_FAIL;
}

// The shared key as a session key of the device; the key bytes are wiped either way.
ULONG ShareKey(CDummySlot& device, uint8_t (&key)[kSharedKeyLen], ULONG algId, HANDLE* phKeyHandle) {
    const ULONG sar = _SKF_SetSymmKey(&device, key, algId, phKeyHandle);
    OPENSSL_cleanse(key, sizeof key);
    return sar;
}

}  // namespace

bool SkfReleaseAgreement(HANDLE handle) {
    return AgreementTable::Get().Release(handle);
}

// ---- session keys under an SM2 public key ----

ULONG _SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                               ECCCIPHERBLOB* pData, HANDLE* phSessionKey) {
    if (!hContainer || !pPubKey || !pData || !phSessionKey) return SAR_INVALIDPARAMERR;
    // Only the container's device is used; the functions called take its lock themselves.
    const CK_SLOT_ID slotId = SkfHandleUnpack(SkfLow32(hContainer), nullptr);
    CDummySlot* device = nullptr;
    CK_RV rv = SkfEnv().FindDummySlot(slotId, &device);
    if (rv != CKR_OK) return rv;
    if (!device) return CKR_SLOT_ID_INVALID;
    CSlot* slot = nullptr;
    rv = device->FindTokenBySlotID(slotId, &slot);
    if (rv != CKR_OK) return rv;
    if (!slot) return CKR_SLOT_ID_INVALID;

    // The whole key is wrapped (triple DES: 24 bytes); an unknown id is refused by the session key.
    SkfSymKeyKind kind;
    const ULONG length = SkfAlgToKeyType(ulAlgId, &kind) && kind.length > kMinWrappedKey
                             ? static_cast<ULONG>(kind.length)
                             : kMinWrappedKey;
    uint8_t value[kSkfMaxSessionKey];
    HANDLE made = nullptr;
    ULONG sar = _SKF_GenRandom(device, value, length);
    if (sar == SAR_OK) sar = _SKF_SetSymmKey(device, value, ulAlgId, &made);
    if (sar == SAR_OK) sar = _SKF_ExtECCEncrypt(device, pPubKey, value, length, pData);
    OPENSSL_cleanse(value, sizeof value);
    if (sar != SAR_OK) return sar;
    *phSessionKey = made;
    return SAR_OK;
}

ULONG _SKF_ECCExportSessionKeyEx(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen) {
    if (!hSessionKey || !pulDataLen) return SAR_INVALIDPARAMERR;
    SkfKeyHandleResolution key(hSessionKey, false);
    if (key.rv() != SAR_OK) return key.rv();
    const CP11ObjBase* object = key.SecretKey();
    if (!object) return SAR_INVALIDHANDLEERR;
    uint8_t value[kSkfMaxSessionKey];
    CK_ULONG valueLen = 0;
    ULONG sar = SkfExportableKeyValue(*object, value, &valueLen);
    if (sar == SAR_OK && valueLen == 0) sar = SAR_NOTEXPORTERR;
    if (sar != SAR_OK) return sar;

    const ULONG need = static_cast<ULONG>(valueLen) + kCipherBlobOverhead;
    bool deliver = false;
    sar = SkfCheckRoom(need, pbData, pulDataLen, SkfShortBuffer::kReportSize, &deliver);
    if (sar == SAR_OK) *pulDataLen = need;
    if (sar == SAR_OK && deliver) {
        union {
            ECCCIPHERBLOB blob;
            uint8_t bytes[kCipherBlobOverhead + kSkfMaxSessionKey];
        } work;
        std::memset(&work, 0, sizeof work);
        work.blob.CipherLen = static_cast<ULONG>(valueLen);
        sar = _SKF_ExtECCEncrypt(&key.device(), pPubKey, value, static_cast<ULONG>(valueLen), &work.blob);
        if (sar == SAR_OK) std::memcpy(pbData, work.bytes, need);
    }
    OPENSSL_cleanse(value, sizeof value);
    return sar;
}

// ---- key agreement ----

ULONG _SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                        BYTE* pbID, ULONG ulIDLen, HANDLE* phAgreementHandle) {
    if (!hContainer || !pTempECCPubKeyBlob || !pbID || !phAgreementHandle) return SAR_INVALIDPARAMERR;
    if (ulIDLen > kInitiatorOwnId) return SAR_INVALIDPARAMERR;
    SkfCtn ctn(hContainer, kInitiatorCtn);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    uint8_t signIndex = 0, tempIndex = 0;
    ULONG sar = PrepareSide(ctn, &signIndex, &tempIndex, pTempECCPubKeyBlob);
    if (sar != SAR_OK) return sar;
    HANDLE handle = AgreementTable::Get().Add({hContainer, tempIndex, signIndex, ulAlgId});
    if (!handle) return SAR_MEMORYERR;
    *phAgreementHandle = handle;
    // The handle stays valid when the identity fails; SKF_CloseHandle releases it.
    return SendIdentity(ctn.slot(), pbID, ulIDLen);
}

ULONG _SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle) {
    if (!hAgreementHandle) return SAR_INVALIDPARAMERR;
    AgreementContext context;
    if (!AgreementTable::Get().Find(hAgreementHandle, &context)) return SAR_INVALIDHANDLEERR;
    if (SkfContainerIs(context.container, SKF_CONTAINER_TYPE_RSA)) return SAR_NOTSUPPORTYETERR;
    if (!pECCPubKeyBlob || !pTempECCPubKeyBlob || !pbID || !phKeyHandle) return SAR_INVALIDPARAMERR;
    if (ulIDLen > kInitiatorPeerId) return SAR_INVALIDPARAMERR;
    SlotOfHandle at(context.container, false);
    if (at.rv() != SAR_OK) return at.rv();
    uint8_t key[kSharedKeyLen];
    const ULONG sar = Agree(at.slot(), context.tempIndex & kInitiatorIndexMask, context.signIndex, pECCPubKeyBlob,
                            pTempECCPubKeyBlob, pbID, ulIDLen, key);
    if (sar != SAR_OK) return sar;
    return ShareKey(at.device(), key, context.algId, phKeyHandle);
}

ULONG _SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                              ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                              BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
    if (!hContainer || !pSponsorECCPubKeyBlob || !pSponsorTempECCPubKeyBlob || !pTempECCPubKeyBlob || !pbID ||
        !pbSponsorID || !phKeyHandle)
        return SAR_INVALIDPARAMERR;
    if (ulIDLen > kResponderOwnId || ulSponsorIDLen > kResponderPeerId) return SAR_INVALIDPARAMERR;
    // The device and its lock first, with their own result; the container test then takes the lock again.
    SlotOfHandle at(hContainer, true);
    if (at.rv() != SAR_OK) return at.rv();
    SkfCtn ctn(hContainer, kResponderCtn);
    if (ctn.rv() != SAR_OK) return ctn.rv();
    uint8_t signIndex = 0, tempIndex = 0;
    ULONG sar = PrepareSide(ctn, &signIndex, &tempIndex, pTempECCPubKeyBlob);
    if (sar != SAR_OK) return sar;
    sar = SendIdentity(ctn.slot(), pbID, ulIDLen);
    if (sar != SAR_OK) return sar;
    uint8_t key[kSharedKeyLen];
    sar = Agree(ctn.slot(), tempIndex | kResponderBit, signIndex, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob,
                pbSponsorID, ulSponsorIDLen, key);
    if (sar != SAR_OK) return sar;
    return ShareKey(ctn.device(), key, ulAlgId, phKeyHandle);
}
