// SKF session keys and SKF_SetSymmKey.
//
// The keys SKF makes are remembered per process by slot, handle and object serial: a session object lives
// only in the process that made it, and the serial tells a remembered key from a later object that a slot
// built anew after a removal hands out under the same handle.
#include "skf/skf_symkey.h"

#include <cstring>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "object/obj.h"
#include "pkcs11qv.h"
#include "share/source/byte_order.h"
#include "skf/skf_imp.h"
#include "skf/skf_key.h"
#include "slot/RealSlot.h"

namespace {

struct AlgRow {
    ULONG algId;
    SkfSymKeyKind kind;
};
// Each kind gives the key type, the key length in bytes and the generation mechanism.
constexpr SkfSymKeyKind kScb2 = {CKK_SCB2, 16, CKM_SCB2_KEY_GEN};
constexpr SkfSymKeyKind kSsf33 = {CKK_SSF33, 16, CKM_SSF33_KEY_GEN};
constexpr SkfSymKeyKind kSms4 = {CKK_SMS4, 16, CKM_SMS4_KEY_GEN};
constexpr SkfSymKeyKind kDes = {CKK_DES, 8, CKM_DES_KEY_GEN};
constexpr SkfSymKeyKind kDes3 = {CKK_DES3, 24, CKM_DES3_KEY_GEN};
constexpr SkfSymKeyKind kAes = {CKK_AES, 16, CKM_AES_KEY_GEN};
// Several ids share a kind: 0x401 and 0x402 both give a 16-byte SMS4 key. The id itself survives
// only in the key's label.
constexpr AlgRow kAlgRows[] = {
    {0x101, kScb2},    {0x102, kScb2},    {0x104, kScb2},    {0x108, kScb2},    {0x110, kScb2},
    {0x201, kSsf33},   {0x202, kSsf33},   {0x204, kSsf33},   {0x208, kSsf33},   {0x210, kSsf33},
    {0x401, kSms4},    {0x402, kSms4},    {0x404, kSms4},    {0x408, kSms4},    {0x410, kSms4},
    {0x1001, kDes},    {0x1002, kDes},
    {0x2001, kDes3},   {0x2002, kDes3},   {0x2004, kDes3},   {0x2008, kDes3},   {0x2010, kDes3},
    {0x4001, kAes},    {0x4002, kAes},    {0x4004, kAes},    {0x4008, kAes},    {0x4010, kAes},
    {0x8001, kAes},    {0x8002, kAes},    {0x8004, kAes},    {0x8008, kAes},
    {0x10001, kAes},   {0x10002, kAes},   {0x10004, kAes},   {0x10008, kAes},
};

// Keys SKF made: {slot id, handle, object serial}.
using MadeKey = std::tuple<CK_SLOT_ID, CK_OBJECT_HANDLE, uint64_t>;
// Guards the set behind MadeKeys(). It is not recursive, so a function that holds it must not call
// MadeBySkf, Forget or SkfRememberSessionKey.
std::mutex g_madeLock;
// Built on first use. The reference may be used only while g_madeLock is held.
std::set<MadeKey>& MadeKeys() {
    static std::set<MadeKey> keys;
    return keys;
}

bool MadeBySkf(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle, const CP11ObjBase& key) {
    std::lock_guard<std::mutex> guard(g_madeLock);
    return MadeKeys().count(MadeKey(slotId, handle, key.GetSerial())) != 0;
}

// Drops the entries of a handle whatever their serial, because the object is already destroyed
// when this runs and its serial can no longer be read.
void Forget(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_madeLock);
    auto& keys = MadeKeys();
    // The set is ordered by slot, handle, then serial, so serial 0 leads to the first entry of
    // this pair and the loop stops at the first entry of another.
    for (auto it = keys.lower_bound(MadeKey(slotId, handle, 0));
         it != keys.end() && std::get<0>(*it) == slotId && std::get<1>(*it) == handle;) {
        it = keys.erase(it);
    }
}

// A missing attribute, or one that is not a single byte, matches neither CK_TRUE nor CK_FALSE, so
// a false result does not prove the opposite value.
bool ReadsBool(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type, CK_BBOOL value) {
    const CP11ObjAttr* attr = object.GetAttr(type);
    return attr && attr->Length() == 1 && attr->GetValue()[0] == value;
}

bool ReadsClass(const CP11ObjBase& object, CK_OBJECT_CLASS value) {
    const CP11ObjAttr* attr = object.GetAttr(CKA_CLASS);
    CK_OBJECT_CLASS cls = 0;
    if (!attr || attr->Length() != sizeof cls) return false;
    // Copied out rather than cast, so the stored bytes need no particular alignment.
    std::memcpy(&cls, attr->GetValue(), sizeof cls);
    return cls == value;
}

}  // namespace

// ---- label and table ----

void SessionKeyLabel::Make(ULONG algId, uint8_t (&label)[kSize]) {
    std::memset(label, 0, sizeof label);
    // The id goes into the first four bytes, low byte first: 0x401 becomes 01 04 00 00, and the
    // rest of the label stays zero.
    StoreLe32(label, static_cast<uint32_t>(algId));
}

ULONG SessionKeyLabel::Read(const CP11ObjBase* key) {
    const CP11ObjAttr* attr = key ? key->GetAttr(CKA_LABEL) : nullptr;
    if (!attr || !attr->Length() || !attr->GetValue()) return 0;
    // A short label is extended with zeros and a long one cut, so a single byte 01 reads as id 1.
    // A missing or empty label gives 0.
    uint8_t label[kSize] = {};
    std::memcpy(label, attr->GetValue(), attr->Length() < kSize ? attr->Length() : kSize);
    return LoadLe32(label);
}

bool SkfAlgToKeyType(ULONG algId, SkfSymKeyKind* kind) {
    for (const AlgRow& row : kAlgRows) {
        if (row.algId == algId) {
            *kind = row.kind;
            return true;
        }
    }
    // *kind is left unset here, so the caller must not use it after a false result.
    return false;
}

// Both outputs are cleared first, so a refused key leaves a zeroed buffer and length 0.
ULONG SkfExportableKeyValue(const CP11ObjBase& key, uint8_t (&value)[kSkfMaxSessionKey], CK_ULONG* length) {
    std::memset(value, 0, sizeof value);
    *length = 0;
    // Only an attribute that is present can refuse the key here; one without either attribute goes
    // on to the value check.
    if (ReadsBool(key, CKA_SENSITIVE, CK_TRUE) || ReadsBool(key, CKA_EXTRACTABLE, CK_FALSE)) {
        return SAR_NOTEXPORTERR;
    }
    const CP11ObjAttr* attr = key.GetAttr(CKA_VALUE);
    // A value longer than the buffer is refused, not cut.
    if (!attr || !attr->GetValue() || attr->Length() > kSkfMaxSessionKey) return SAR_NOTEXPORTERR;
    std::memcpy(value, attr->GetValue(), attr->Length());
    *length = attr->Length();
    return SAR_OK;
}

// ---- key-handle resolution ----

SkfKeyHandleResolution::SkfKeyHandleResolution(HANDLE hKey, bool needConnected)
    : m_slotId(0), m_objectHandle(0), m_device(nullptr), m_slot(nullptr), m_rv(SAR_OK) {
    // The constructor reports failure only through rv(), which has to be SAR_OK before the slot or
    // session is used.
    m_rv = _Resolve(SkfLow32(hKey), needConnected);
}

ULONG SkfKeyHandleResolution::_Resolve(uint32_t handle, bool needConnected) {
    m_slotId = SkfHandleUnpack(handle, &m_objectHandle);
    const ULONG reached =
        SkfReachSlot(m_slotId, SAR_FAIL, CKR_SLOT_ID_INVALID, needConnected, &m_device, &m_slot, &m_hold);
    if (reached != SAR_OK) return reached;
    // Without an application session on the slot m_session stays empty, and the resolution ends in
    // SAR_FAIL although the slot was reached.
    const CK_SESSION_HANDLE app = m_slot->GetApplicationHandle();
    if (app) m_session = SkfEnv().GetSessionManager()->GetSession(app);
    return m_session ? SAR_OK : SAR_FAIL;
}

// Needs a successful resolution, since m_slot is used unchecked. A handle of another object class
// gives null, like an unknown one.
CP11ObjBase* SkfKeyHandleResolution::SecretKey() const {
    CP11ObjBase* object = m_slot->GetObjectByHandle(m_objectHandle);
    return object && ReadsClass(*object, CKO_SECRET_KEY) ? object : nullptr;
}

// ---- replacement ----

void SkfRememberSessionKey(CSlot& slot, CK_OBJECT_HANDLE handle) {
    CP11ObjBase* key = slot.GetObjectByHandle(handle);
    // A handle without an object is not remembered, so SkfReplaceSessionKeys would never pick it.
    if (!key) return;
    std::lock_guard<std::mutex> guard(g_madeLock);
    MadeKeys().insert(MadeKey(slot.GetSlotID(), handle, key->GetSerial()));
}

void SkfReplaceSessionKeys(CSlot& slot, CP11Session& session, bool all) {
    // Handles are collected first and destroyed after the walk, so the object map does not change
    // while it is being iterated.
    std::vector<CK_OBJECT_HANDLE> going;
    for (const auto& entry : slot.GetObjMap()) {
        const CP11ObjBase* object = entry.second;
        // Only secret keys explicitly marked as non-token and non-private qualify. MadeBySkf then
        // spares similar keys that an application created by other means.
        if (!object || !ReadsClass(*object, CKO_SECRET_KEY) || !ReadsBool(*object, CKA_TOKEN, CK_FALSE) ||
            !ReadsBool(*object, CKA_PRIVATE, CK_FALSE)) {
            continue;
        }
        if (!MadeBySkf(slot.GetSlotID(), entry.first, *object)) continue;
        going.push_back(entry.first);
        // Without all, just the first match in map order goes, which need not be the oldest key.
        if (!all) break;
    }
    for (CK_OBJECT_HANDLE handle : going) {
        // Operations using the key end while it still exists, so the session is not left working
        // with a destroyed object. The record is dropped last, whatever DestroyObject returned.
        session.EndOperationsWithKey(handle);
        slot.DestroyObject(handle, &session);
        Forget(slot.GetSlotID(), handle);
    }
}

ULONG SkfCreateSessionKey(CSlot& slot, CP11Session& session, ULONG algId, const SkfSymKeyKind& kind,
                          const uint8_t* value, bool replaceAll, CK_OBJECT_HANDLE* handle) {
    *handle = 0;
    // Old keys go before the new one is made, so a failed creation does not bring them back.
    SkfReplaceSessionKeys(slot, session, replaceAll);
    uint8_t label[SessionKeyLabel::kSize];
    SessionKeyLabel::Make(algId, label);
    const CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const CK_KEY_TYPE keyType = kind.keyType;
    const CK_ULONG length = kind.length;
    // CKA_VALUE must stay the last entry: generation passes the first 8 of these 9 and so leaves
    // it out. The entries refer to the locals above, which must outlive the call below.
    CK_ATTRIBUTE tmpl[] = {
        SkfAttr(CKA_CLASS, &cls, sizeof cls),
        SkfAttr(CKA_TOKEN, &no, 1),
        SkfAttr(CKA_PRIVATE, &no, 1),
        SkfAttr(CKA_KEY_TYPE, &keyType, sizeof keyType),
        SkfAttr(CKA_LABEL, label, sizeof label),
        SkfAttr(CKA_ENCRYPT, &yes, 1),
        SkfAttr(CKA_DECRYPT, &yes, 1),
        SkfAttr(CKA_VALUE_LEN, &length, sizeof length),
        SkfAttr(CKA_VALUE, value, length),
    };
    // A generated key takes the template without its value, which the generation draws.
    constexpr CK_ULONG kWithValue = sizeof tmpl / sizeof tmpl[0];
    CK_MECHANISM generation = {kind.genMechanism, nullptr, 0};
    CK_OBJECT_HANDLE made = 0;
    // A given value must hold at least kind.length readable bytes, 24 for kDes3 for instance. A
    // null value selects generation on the slot.
    const CK_RV rv = value ? slot.CreateObject(tmpl, kWithValue, &made, &session)
                           : slot.GenerateKey(&generation, tmpl, kWithValue - 1, &made, &session);
    // A zero handle counts as failure even with CKR_OK, since 0 means no key to the callers.
    if (rv != CKR_OK || !made) return SAR_FAIL;
    SkfRememberSessionKey(slot, made);
    *handle = made;
    return SAR_OK;
}

// ---- SKF_SetSymmKey ----

ULONG _SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    if (!hDev || !pbKey || !phKey) return SAR_INVALIDPARAMERR;
    SkfDevGate gate(hDev, false);
    if (gate.rv() != SAR_OK) return gate.rv();
    CDummySlot& device = gate.device();
    if (!device.IsConnected()) return SAR_INVALIDHANDLEERR;
    CSlot* slot = device.GetCurrentSlot();
    if (!slot) return SAR_DEVICE_REMOVED;
    SkfSymKeyKind kind;
    // Checked before a session is opened or a key replaced, so an unknown algorithm changes
    // nothing on the slot.
    if (!SkfAlgToKeyType(ulAlgID, &kind)) return SAR_INVALIDPARAMERR;

    CP11SessionManager* sessions = SkfEnv().GetSessionManager();
    // The first key set on a slot opens its application session and records it there. It stays
    // open afterwards, because SkfKeyHandleResolution needs it to resolve the returned handle.
    if (!slot->GetApplicationHandle()) {
        CK_SESSION_HANDLE opened = 0;
        if (sessions->OpenSession(slot->GetSlotID(), CKF_SERIAL_SESSION | CKF_RW_SESSION, &opened) != CKR_OK) {
            return SAR_MEMORYERR;
        }
        slot->SetApplicationHandle(opened);
    }
    SessionRef session = sessions->GetSession(slot->GetApplicationHandle());
    if (!session) return SAR_INVALIDHANDLEERR;

    CK_OBJECT_HANDLE made = 0;
    // pbKey comes without a length, so the caller must supply as many bytes as the algorithm's
    // kind asks for. Passing true removes all earlier SKF session keys of the slot.
    const ULONG sar = SkfCreateSessionKey(*slot, *session, ulAlgID, kind, pbKey, true, &made);
    *phKey = SkfHandleOf(sar == SAR_OK ? SkfHandlePack(slot->GetSlotID(), made) : 0);
    return sar;
}
