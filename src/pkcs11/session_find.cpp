// A session's object search and attribute access, and the step before every search that carries the
// identifying attributes and the usage of certificates to their keys.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "device/qvcsp11_env.h"
#include "device/slot_mgr.h"
#include "object/obj.h"
#include "pkcs11/session.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"

namespace {

// The slot is looked up again on each call from its ID. A null result means the ID has no slot,
// which the session methods below answer with CKR_TOKEN_NOT_PRESENT.
CSlot* SlotOf(CK_SLOT_ID slotId) {
    return QVCSP11Env::GetInstance()->GetSlotManager()->FindSlot(slotId);
}

// An object without a class, or with an empty one, answers CK_UNAVAILABLE_INFORMATION. That equals
// none of the classes compared here, so such an object counts neither as certificate nor as key,
// and a search does not hide it.
CK_ULONG ClassOf(const CP11ObjBase& obj) {
    const CP11ObjAttr* cls = obj.GetAttr(CKA_CLASS);
    return cls && cls->Length() ? cls->GetULong() : CK_UNAVAILABLE_INFORMATION;
}

// Containers and mechanisms are found only by a search that names a class.
bool HiddenUnlessAsked(CK_ULONG cls) {
    return cls == CKO_CONTAINER || cls == CKO_MECHANISM;
}

// The attributes that decide where an object lives in the store.
bool ChangesPlacement(const CP11ObjBase& obj, const CK_ATTRIBUTE& entry) {
    if (entry.type != CKA_CLASS && entry.type != CKA_TOKEN && entry.type != CKA_PRIVATE) return false;
    const CP11ObjAttr* now = obj.GetAttr(entry.type);
    // An attribute the object does not have is no change of placement; SetAttributes decides what
    // becomes of the entry.
    if (!now) return false;
    if (entry.type == CKA_CLASS) {
        uint32_t cls = 0;
        // A null value or one that is not four bytes long cannot be compared, so it counts as a
        // change and the caller refuses it.
        if (!entry.pValue || entry.ulValueLen != sizeof cls) return true;
        std::memcpy(&cls, entry.pValue, sizeof cls);
        return cls != now->GetULong();
    }
    if (!entry.pValue || entry.ulValueLen != 1) return true;
    // Both sides are reduced to true or false first, so writing 0xFF over a stored 1 is no change,
    // while writing 0 over it is.
    return (*static_cast<const CK_BBOOL*>(entry.pValue) != 0) != (now->GetBool() != 0);
}

// ---- certificates to keys ----

// Largest values the step carries; a certificate with a longer one is passed over.
constexpr CK_ULONG kMaxIdLen = 96;
constexpr CK_ULONG kMaxLabelLen = 256;
constexpr CK_ULONG kMaxSubjectLen = 512;
constexpr CK_ULONG kMaxCertLen = 2048;

// The pointers are borrowed from the certificate object and are good only as long as its
// attributes stay. After a successful ReadCert the id is set and not empty, while label and
// subject may still be null.
struct CertFacts {
    const CP11ObjAttr* id;
    const CP11ObjAttr* label;
    const CP11ObjAttr* subject;
    bool signing;
};

// A missing attribute passes, so ReadCert has to ask for the ID and the value separately.
bool Within(const CP11ObjAttr* attr, CK_ULONG limit) {
    return !attr || attr->Length() <= limit;
}

// What a certificate gives its keys; false for one that gives nothing: no CKA_ID, a value beyond the limits
// or one that is no DER certificate.
bool ReadCert(const CP11ObjBase& cert, CertFacts* facts) {
    facts->id = cert.GetAttr(CKA_ID);
    facts->label = cert.GetAttr(CKA_LABEL);
    facts->subject = cert.GetAttr(CKA_SUBJECT);
    const CP11ObjAttr* value = cert.GetAttr(CKA_VALUE);
    if (!facts->id || facts->id->Length() == 0 || !value || !Within(facts->id, kMaxIdLen) ||
        !Within(facts->label, kMaxLabelLen) || !Within(facts->subject, kMaxSubjectLen) ||
        !Within(value, kMaxCertLen))
        return false;
    // d2i_X509 moves the pointer it is given past what it read, so it gets this local one.
    const unsigned char* der = value->GetValue();
    X509* x509 = der ? d2i_X509(nullptr, &der, static_cast<long>(value->Length())) : nullptr;
    if (!x509) return false;
    // The result is null when the certificate has no key usage extension, and the certificate then
    // counts as not signing. Otherwise it is a separate allocation that must be freed apart from
    // the certificate.
    auto* usage = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x509, NID_key_usage, nullptr, nullptr));
    // The first bit of the key usage is digitalSignature, the top bit of the first byte. A first
    // byte of 0xC0 makes a signing certificate, and 0x30 one for encryption.
    facts->signing = usage && usage->length > 0 && (usage->data[0] & 0x80);
    ASN1_BIT_STRING_free(usage);
    X509_free(x509);
    return true;
}

// The key's CKA_ID is compared with as many bytes of the certificate's, which reads as followed by zeros.
bool SameId(const CP11ObjBase& key, const CP11ObjAttr& certId) {
    // The length of the key's ID sets how much is compared. With the certificate ID 01 02, the key
    // IDs 01 02 00 and 01 both match, and 01 03 does not. A key with no ID or an empty one matches
    // nothing.
    const CP11ObjAttr* keyId = key.GetAttr(CKA_ID);
    if (!keyId || keyId->Length() == 0) return false;
    const CK_BYTE* k = keyId->GetValue();
    const CK_BYTE* c = certId.GetValue();
    for (CK_ULONG i = 0; i < keyId->Length(); ++i)
        if (k[i] != (i < certId.Length() ? c[i] : 0)) return false;
    return true;
}

// Writes a value the object already has an attribute for, and only when it differs. True when it changed.
bool Put(CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    const CP11ObjAttr* now = obj.GetAttr(type);
    if (!now) return false;
    // Equal lengths of 0 count as equal without memcmp, as either pointer may then be null.
    if (now->Length() == length && (length == 0 || std::memcmp(now->GetValue(), value, length) == 0)) return false;
    // A value the object refuses counts as no change, so the caller does not note the object for
    // writing on its account.
    return obj.SetAttr(type, value, length) == CKR_OK;
}

// The stored byte is compared as it is, so a true held as another nonzero value is rewritten as
// CK_TRUE.
bool PutBool(CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type, bool value) {
    CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return Put(obj, type, &b, 1);
}

bool PutAttr(CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type, const CP11ObjAttr* from) {
    return from && Put(obj, type, from->GetValue(), from->Length());
}

// The results are joined with |= and not ||, because a short circuit would skip the remaining
// attributes after the first change. Encrypt and verify get opposite values: a signing certificate
// gives its key verify, any other gives it encrypt.
bool GiveToKey(CP11ObjBase& key, const CertFacts& cert) {
    bool changed = PutBool(key, CKA_ENCRYPT, !cert.signing);
    changed |= PutBool(key, CKA_VERIFY, cert.signing);
    changed |= PutAttr(key, CKA_ID, cert.id);
    changed |= PutAttr(key, CKA_LABEL, cert.label);
    changed |= PutAttr(key, CKA_SUBJECT, cert.subject);
    return changed;
}

}  // namespace

// An earlier search is dropped before the first check that can fail. The find flag is set as the
// last step, so after a failed start FindObjects answers CKR_OPERATION_NOT_INITIALIZED.
CK_RV CSession::FindObjectsInit(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    std::lock_guard<std::mutex> hold(m_searchLock);
    m_searchSnapshot.clear();
    m_searchPos = 0;
    ClearOpFlags(SessionOpFlags::kFind);
    CK_RV rv = CheckOperationStart(SessionOp::Find);
    if (rv != CKR_OK) return rv;
    CSlot* slot = SlotOf(m_slotId);
    if (!slot) return CKR_TOKEN_NOT_PRESENT;
    // The template object is made by the first search and kept for later ones, even past
    // FindObjectsFinal. An empty template must therefore clear it, or the previous search's
    // attributes would go on filtering.
    if (!m_searchTemplate) m_searchTemplate.reset(new CP11ObjBase(m_slotId));
    // An empty template finds every object.
    if (count == 0)
        m_searchTemplate->ClearAttrs();
    else if ((rv = m_searchTemplate->LoadTemplate(tmpl, count)) != CKR_OK)
        return rv;
    // A refusal here is no error: it only tells RefreshObj to leave private objects out. The next
    // check is the one that can end the call.
    bool seesPrivate = CheckAccess(1, 1, 0) == CKR_OK;
    rv = CheckAccess(1, 0, 0);
    if (rv != CKR_OK) return rv;
    rv = slot->RefreshObj(seesPrivate);
    if (rv != CKR_OK) return rv;
    // Handles are kept rather than object pointers, so an object destroyed between two calls is
    // noticed by its failed lookup instead of being reached through a stale pointer.
    for (const auto& entry : slot->GetObjMap()) m_searchSnapshot.push_back(entry.first);
    SetOpFlags(SessionOpFlags::kFind);
    return CKR_OK;
}

// Each call goes on from m_searchPos, and objects are matched when they are reached, not when the
// search starts. With five matches and a max of 2, successive calls give 2, 2, 1 and 0 handles;
// the count of 0 tells the caller that the search is over.
CK_RV CSession::FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* count) {
    std::lock_guard<std::mutex> hold(m_searchLock);
    if (!(GetOpFlags() & SessionOpFlags::kFind)) return CKR_OPERATION_NOT_INITIALIZED;
    if (count) *count = 0;
    if (max == 0) return CKR_OK;
    if (handles) handles[0] = 0;
    CSlot* slot = SlotOf(m_slotId);
    if (!slot) return CKR_TOKEN_NOT_PRESENT;
    const bool classAsked = m_searchTemplate && m_searchTemplate->GetAttr(CKA_CLASS);
    while (m_searchPos < m_searchSnapshot.size()) {
        // The position moves on before the object is judged, so a skipped object is not seen again
        // and the next call starts behind the last handle given out.
        CK_OBJECT_HANDLE handle = m_searchSnapshot[m_searchPos++];
        const CP11ObjBase* obj = slot->GetObjectByHandle(handle);
        if (!obj) continue;  // destroyed since the search started
        // Login is checked for each object because the user may have logged out since the snapshot
        // was taken.
        if (obj->IsPrivate() && !slot->IsUserLoggedIn()) continue;
        if (m_searchTemplate && !obj->MatchTemplate(*m_searchTemplate)) continue;
        if (!classAsked && HiddenUnlessAsked(ClassOf(*obj))) continue;
        handles[(*count)++] = handle;
        if (*count == max) break;
    }
    return CKR_OK;
}

// This succeeds without an active search too, so it may be called twice.
CK_RV CSession::FindObjectsFinal() {
    std::lock_guard<std::mutex> hold(m_searchLock);
    m_searchSnapshot.clear();
    m_searchSnapshot.shrink_to_fit();
    m_searchPos = 0;
    ClearOpFlags(SessionOpFlags::kFind);
    return CKR_OK;
}

CK_RV CSession::GetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
    CSlot* slot = SlotOf(m_slotId);
    if (!slot) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = CheckAccess(1, 0, 0);
    if (rv != CKR_OK) return rv;
    const CP11ObjBase* obj = slot->GetObjectByHandle(handle);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    if (obj->IsPrivate() && !(GetState() & SessionStateWord::kUser)) return CKR_USER_NOT_LOGGED_IN;
    return obj->GetAttributeValue(tmpl, count);
}

CK_RV CSession::SetAttributeValue(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    CSlot* slot = SlotOf(m_slotId);
    if (!slot) return CKR_TOKEN_NOT_PRESENT;
    CP11ObjBase* obj = slot->GetObjectByHandle(handle);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    if (!slot->GetToken()) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = CheckAccess(1, 0, 1);
    if (rv != CKR_OK) return rv;
    if (obj->IsPrivate() && !(GetState() & SessionStateWord::kUser)) return CKR_USER_NOT_LOGGED_IN;
    // The whole template is checked before anything is written, so a refused entry leaves the
    // object unchanged.
    for (CK_ULONG i = 0; tmpl && i < count; ++i)
        if (ChangesPlacement(*obj, tmpl[i])) return CKR_ATTRIBUTE_READ_ONLY;
    rv = obj->SetAttributes(tmpl, count);
    if (rv != CKR_OK) return rv;
    // A session object lives in memory alone and is finished here; a token object must also reach
    // the store.
    if (!obj->IsOnToken()) return CKR_OK;
    rv = slot->UpdateObjInList(obj);
    if (rv != CKR_OK) return rv;
    return slot->GetStore() ? slot->GetStore()->Flush() : CKR_TOKEN_NOT_RECOGNIZED;
}

// Certificates are matched to keys by CKA_ID, the values are changed in memory, and the changed
// token objects are written once the loops over the object map are over. Missing write access
// answers CKR_OK, so it does not stand in the way of a search.
CK_RV CSession::SetAttributeByCert() {
    CSlot* slot = SlotOf(m_slotId);
    if (!slot) return CKR_TOKEN_NOT_PRESENT;
    // Only a session that may write objects changes them; private keys only with the user logged in.
    if (CheckAccess(1, 0, 1) != CKR_OK) return CKR_OK;
    const bool privateKeys = CheckAccess(1, 1, 1) == CKR_OK;
    CSlot::ObjMap& objects = slot->GetObjMap();
    std::vector<CP11ObjBase*> changed;
    auto note = [&changed](CP11ObjBase* obj) {
        // Several certificates may change the same key, so it is noted once. Session objects have
        // nothing to write and are left out.
        if (obj->IsOnToken() && std::find(changed.begin(), changed.end(), obj) == changed.end()) changed.push_back(obj);
    };
    int certificates = 0;
    for (const auto& entry : objects) {
        if (ClassOf(*entry.second) != CKO_CERTIFICATE) continue;
        CertFacts cert;
        if (!ReadCert(*entry.second, &cert)) continue;
        // Only certificates that ReadCert accepts are counted, so one without an ID does not
        // prevent the single-certificate rule below.
        ++certificates;
        for (CK_ULONG keyClass : {CK_ULONG(CKO_PUBLIC_KEY), CK_ULONG(CKO_PRIVATE_KEY)}) {
            for (const auto& candidate : objects) {
                CP11ObjBase& key = *candidate.second;
                if (ClassOf(key) != keyClass || !SameId(key, *cert.id)) continue;
                // A matching key that may not be written ends the search in its class; a later key
                // with the same ID does not take its place.
                if ((keyClass == CKO_PRIVATE_KEY || key.IsPrivate()) && !privateKeys) break;
                if (GiveToKey(key, cert)) note(&key);
                break;  // the first key of each class takes the certificate's values
            }
        }
    }
    // A single certificate leaves every public key usable for both.
    if (certificates == 1) {
        // This must follow the certificate loop, since it overrides the split between encrypt and
        // verify that GiveToKey made. Public keys that match no certificate are included.
        for (const auto& entry : objects) {
            CP11ObjBase& key = *entry.second;
            if (ClassOf(key) != CKO_PUBLIC_KEY || (key.IsPrivate() && !privateKeys)) continue;
            bool both = PutBool(key, CKA_ENCRYPT, true);
            both |= PutBool(key, CKA_VERIFY, true);
            if (both) note(&key);
        }
    }
    // Without changes the store is neither written nor flushed.
    if (changed.empty()) return CKR_OK;
    for (CP11ObjBase* obj : changed) {
        CK_RV rv = slot->UpdateObjInList(obj);
        if (rv != CKR_OK) return rv;
    }
    return slot->GetStore() ? slot->GetStore()->Flush() : CKR_TOKEN_NOT_RECOGNIZED;
}
