// What the SKF key, certificate, external-key and digest functions share: the container resolution (a
// container handle to its device, slot, application session and container object, under the device lock),
// the key lookup in a container, and the two device tests of the functions that compute in software.
//
//     SkfCtn ctn(hContainer, kSignCtn);
//     if (ctn.rv() != SAR_OK) return ctn.rv();
//     uint8_t index = 0;
//     ULONG sar = ctn.KeyIndex(SkfMember::kSignPrivate, CKA_SIGN, &index);
//
// Like the frame's resolvers, each holds the device lock from its construction to the end of the body, and
// lower results of the device and slot lookups and of the device lock pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkcs11.h"
#include "skf.h"
#include "skf/skf_frame.h"

class CP11ObjBase;
class CP11Obj_Container;

// Member indexes of a container's value.
namespace SkfMember {
constexpr CK_ULONG kExchangePublic = 1;
constexpr CK_ULONG kExchangePrivate = 2;
constexpr CK_ULONG kExchangeCert = 3;
constexpr CK_ULONG kSignPublic = 4;
constexpr CK_ULONG kSignPrivate = 5;
constexpr CK_ULONG kSignCert = 6;
}  // namespace SkfMember

// A container name read back from an object is taken up to this size with its terminator.
constexpr size_t kSkfNameBuffer = 260;

struct SkfCtnCheck {
    bool needSession;       // the slot's open application must have a session
    ULONG noSession;        // the result without one
    bool needLogin;         // the user must be logged in on the slot
    bool withPrivate;       // the object cache is refreshed with the private objects
};

class SkfCtn {
public:
    SkfCtn(HCONTAINER hContainer, const SkfCtnCheck& check);
    SkfCtn(const SkfCtn&) = delete;
    SkfCtn& operator=(const SkfCtn&) = delete;

    ULONG rv() const { return m_rv; }
    CDummySlot& device() const { return *m_device; }
    CSlot& slot() const { return *m_slot; }
    // Null when the check did not ask for the session.
    CP11Session* session() const { return m_session.get(); }
    CP11Obj_Container& container() const { return *m_container; }
    const char* name() const { return m_name; }

    // The token key-file index of the container's member: a key of type CKK_SM2 whose usage attribute reads
    // TRUE and that carries CKA_KEY_INDEX. SAR_OK, or SAR_OBJERR for an empty member or a key that fails a test.
    ULONG KeyIndex(CK_ULONG member, CK_ATTRIBUTE_TYPE usage, uint8_t* index) const;

private:
    ULONG _Resolve(uint32_t handle, const SkfCtnCheck& check);

    SessionRef m_session;
    CDummySlot* m_device;
    CSlot* m_slot;
    CP11Obj_Container* m_container;
    char m_name[kSkfNameBuffer];
    ULONG m_rv;
    SkfLockHold m_hold;  // declared last: the lock goes before anything else
};

// The name the key and session-key functions know the container resolution by, and the checks each of them
// asks of it.
using SkfContainerResolution = SkfCtn;
namespace SkfCtnChecks {
constexpr SkfCtnCheck kGenContainerRSAKeyPair = {true, SAR_INVALIDHANDLEERR, true, true};
constexpr SkfCtnCheck kExportRSAPublicKeyBlob = {true, SAR_FAIL, false, false};
constexpr SkfCtnCheck kExportPublicKey = {true, SAR_INVALIDHANDLEERR, false, false};
constexpr SkfCtnCheck kRSASignData = {true, SAR_INVALIDHANDLEERR, true, true};
constexpr SkfCtnCheck kImportRSAKeyPair = {true, SAR_INVALIDHANDLEERR, true, true};
constexpr SkfCtnCheck kEncryptWithExchangeKey = {true, SAR_FAIL, false, false};
constexpr SkfCtnCheck kImportSessionKey = {true, SAR_INVALIDHANDLEERR, true, true};
}  // namespace SkfCtnChecks

// The device tests of the functions that compute in software. A handle that is none of the slot manager's
// device objects SAR_INVALIDPARAMERR; with needConnected, a device that SKF_ConnectDev did not mark
// SAR_INVALIDHANDLEERR; a token that is absent or not the maker's SAR_DEVICE_REMOVED; the device lock
// SAR_UNKNOWNERR. A null handle is the caller's to refuse.
class SkfDevGate {
public:
    SkfDevGate(DEVHANDLE hDev, bool needConnected);
    SkfDevGate(const SkfDevGate&) = delete;
    SkfDevGate& operator=(const SkfDevGate&) = delete;

    ULONG rv() const { return m_rv; }
    CDummySlot& device() const { return *m_device; }

private:
    CDummySlot* m_device;
    ULONG m_rv;
    SkfLockHold m_hold;
};

// A template row over a value the caller keeps.
inline CK_ATTRIBUTE SkfAttr(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

// Whether SKF_GetContainerType reports that type (SKF_CONTAINER_TYPE_RSA, _ECC) for the container.
bool SkfContainerIs(HCONTAINER hContainer, ULONG type);

// A CKA_CONTAINER_NAME copied into a zeroed buffer of kSkfNameBuffer bytes; false without one, or for one of
// kSkfNameBuffer bytes or more.
bool SkfObjectName(const CP11ObjBase* object, char (&buffer)[kSkfNameBuffer]);
