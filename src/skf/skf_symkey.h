// SKF session keys: secret-key session objects of the application's slot that keep their SKF algorithm id in
// their label, the table from algorithm ids to key types, the rule that a new session key replaces the
// earlier ones, and the resolution of a session key handle that the cipher and MAC functions share.
//
//     SkfKeyHandleResolution key(hKey, true);
//     if (key.rv() != SAR_OK) return key.rv();
//     CP11ObjBase* object = key.SecretKey();
//     if (!object) return SAR_INVALIDHANDLEERR;
//     const ULONG algId = SessionKeyLabel::Read(object);
//
// Like the other resolvers, the resolution holds the device lock from its construction to the end of the
// body, and the results of the device and slot lookups and of the device lock pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11.h"
#include "skf.h"
#include "skf/skf_frame.h"

class CP11ObjBase;

// The CKA_LABEL of a session key: the algorithm id as a little-endian u32, then zeros.
namespace SessionKeyLabel {
constexpr size_t kSize = 40;
void Make(ULONG algId, uint8_t (&label)[kSize]);
// The algorithm id of a key object's label; 0 (which no reader accepts) for an object without one.
ULONG Read(const CP11ObjBase* key);
}  // namespace SessionKeyLabel

struct SkfSymKeyKind {
    CK_KEY_TYPE keyType;
    CK_ULONG length;  // bytes
    CK_MECHANISM_TYPE genMechanism;
};
// The key type, length and generation mechanism of an SKF algorithm id; false for an id without one.
bool SkfAlgToKeyType(ULONG algId, SkfSymKeyKind* kind);

// A key handle's device, slot and application session under the device lock. With needConnected (the
// cipher and MAC functions), a device that SKF_ConnectDev did not mark gives SAR_INVALIDHANDLEERR. No device
// object SAR_FAIL, no application session SAR_FAIL; a zero handle is the caller's to refuse.
class SkfKeyHandleResolution {
public:
    SkfKeyHandleResolution(HANDLE hKey, bool needConnected);
    SkfKeyHandleResolution(const SkfKeyHandleResolution&) = delete;
    SkfKeyHandleResolution& operator=(const SkfKeyHandleResolution&) = delete;

    ULONG rv() const { return m_rv; }
    CK_SLOT_ID slotId() const { return m_slotId; }
    CK_OBJECT_HANDLE objectHandle() const { return m_objectHandle; }
    CDummySlot& device() const { return *m_device; }
    CSlot& slot() const { return *m_slot; }
    CP11Session& session() const { return *m_session; }

    // The object of the handle when it is a secret key (CKA_CLASS present and CKO_SECRET_KEY), else null.
    CP11ObjBase* SecretKey() const;

private:
    ULONG _Resolve(uint32_t handle, bool needConnected);

    SessionRef m_session;
    CK_SLOT_ID m_slotId;
    CK_OBJECT_HANDLE m_objectHandle;
    CDummySlot* m_device;
    CSlot* m_slot;
    ULONG m_rv;
    SkfLockHold m_hold;  // declared last: the lock goes before anything else
};

// The earlier session keys of the slot that the application session sees (secret keys, neither token nor
// private) and that SKF made: a PKCS#11 caller's keys are never destroyed. all false destroys the first
// one only. An encryption or decryption of the session that runs with a key that goes is ended first.
// The caller holds the device lock.
void SkfReplaceSessionKeys(CSlot& slot, CP11Session& session, bool all);

// Records a key that SKF made, so that SkfReplaceSessionKeys may destroy it later.
void SkfRememberSessionKey(CSlot& slot, CK_OBJECT_HANDLE handle);

// The value of a secret key that may leave the token in a wrapped form: SAR_OK with the value in a zeroed
// buffer, SAR_NOTEXPORTERR for a key without CKA_VALUE, with a value over kSkfMaxSessionKey bytes, with
// CKA_SENSITIVE TRUE or with CKA_EXTRACTABLE FALSE.
constexpr size_t kSkfMaxSessionKey = 32;
ULONG SkfExportableKeyValue(const CP11ObjBase& key, uint8_t (&value)[kSkfMaxSessionKey], CK_ULONG* length);

// The 9-attribute session key of a value (kind.length bytes of value) in the slot, or without a value the
// 8-attribute key that kind's generation mechanism draws, made after the earlier keys are replaced; SAR_OK
// with *handle set, or SAR_FAIL with *handle 0. The caller holds the device lock.
ULONG SkfCreateSessionKey(CSlot& slot, CP11Session& session, ULONG algId, const SkfSymKeyKind& kind,
                          const uint8_t* value, bool replaceAll, CK_OBJECT_HANDLE* handle);
