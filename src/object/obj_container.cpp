// Container objects and the rules of the member names.
#include "object/obj_container.h"

#include <cctype>
#include <cstring>

#include "object/obj_digest.h"
#include "object/obj_slot.h"
#include "share/source/byte_order.h"
#include "share/source/utils.h"
#include "slot/RealSlot.h"

namespace {

// Ties member names to containers by the role marker in the name, and keeps a container's six
// member ids packed in one CKA_VALUE attribute. The name helpers work on plain strings and accept
// a marker wherever it occurs. Access by index goes through _Value, which first brings an older
// value to the 24-byte layout, so even a lookup can change the object. GetCtnObject then turns a
// stored id into an object by using it as a handle in the slot.
bool contains(const std::string& s, const char* marker) { return s.find(marker) != std::string::npos; }

}  // namespace

// A stored value is outside input and need not hold a NUL.
std::string obj_NameValue(const CP11ObjAttr* attr) {
    if (!attr || !attr->Length()) return std::string();
    const char* text = reinterpret_cast<const char*>(attr->GetValue());
    const void* nul = std::memchr(text, 0, attr->Length());
    return std::string(text, nul ? size_t(static_cast<const char*>(nul) - text) : size_t(attr->Length()));
}

size_t obj_CtnMarkerLength(const std::string& memberName) {
    // Certificate markers are tested first, so a name that holds both kinds gives 4, not 6.
    if (contains(memberName, CtnNameMarker::kCertSign) || contains(memberName, CtnNameMarker::kCertExchange))
        return CtnNameMarker::kCertMarkerLen;
    for (const char* marker : {CtnNameMarker::kRsaSign, CtnNameMarker::kRsaExchange, CtnNameMarker::kSm2Sign,
                               CtnNameMarker::kSm2Exchange})
        if (contains(memberName, marker)) return CtnNameMarker::kKeyMarkerLen;
    return 0;
}

bool obj_CtnNameMatches(const std::string& memberName, const std::string& containerName, bool exact) {
    if (exact) return memberName == containerName;
    if (memberName.size() <= containerName.size()) return false;
    // This cannot wrap below zero, because a marker is counted only when it was found in the name.
    // A 10-character member name, box1 plus a 6-character key marker, leaves 4 characters to
    // compare with BOX1, which match.
    const size_t compared = memberName.size() - obj_CtnMarkerLength(memberName);
    if (compared != containerName.size()) return false;
    for (size_t i = 0; i < compared; ++i)
        if (std::toupper(static_cast<unsigned char>(memberName[i])) !=
            std::toupper(static_cast<unsigned char>(containerName[i])))
            return false;
    return true;
}

bool obj_DefaultCtnName(const CK_BYTE* bytes, CK_ULONG length, char* out41) {
    CSHA1Obj sha1;
    CK_BYTE digest[20];
    if (!out41 || !sha1.Init() || !sha1.Update(bytes, length) || !sha1.Final(digest)) return false;
    // Goes in as the room in out41, 40 digits and the NUL, and must come back as 40.
    uint32_t textLen = 41;
    return HexEncode(digest, sizeof(digest), out41, &textLen) && textLen == 40;
}

CK_ULONG obj_CertIndexInCtn(const std::string& certName) {
    // The exchange marker wins when a name carries both, and a name without a marker also lands on
    // entry 3.
    if (contains(certName, CtnNameMarker::kCertExchange)) return RSA_EXCHANGE_CERT_INCTN;
    if (contains(certName, CtnNameMarker::kCertSign)) return RSA_SIGN_CERT_INCTN;
    return RSA_EXCHANGE_CERT_INCTN;
}

// ---------------------------------------------------------------------------------------------------------

CP11Obj_Container::CP11Obj_Container(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {}
CP11Obj_Container::~CP11Obj_Container() = default;

CK_RV CP11Obj_Container::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::Container); }

// The older layout keeps each id in the low half of an 8-byte entry; it becomes the 24-byte layout on first
// use, and the value change marks the object for the store to write back.
CP11ObjAttr* CP11Obj_Container::_Value() {
    CP11ObjAttr* value = GetAttr(CKA_VALUE);
    if (!value) return nullptr;
    if (value->Length() == kLegacyValueLen) {
        CK_BYTE ids[kValueLen];
        // Entry 2, for example, moves from bytes 16..19 to bytes 8..11; the upper four bytes of
        // each old entry are dropped.
        for (CK_ULONG i = 0; i < kEntries; ++i) std::memcpy(ids + 4 * i, value->GetValue() + 8 * i, 4);
        if (value->SetValue(ids, kValueLen) != CKR_OK) return nullptr;
    }
    return value->Length() == kValueLen ? value : nullptr;
}

CK_ULONG CP11Obj_Container::GetCtnObjID(CK_ULONG index) {
    CP11ObjAttr* value = _Value();
    if (!value || index < 1 || index > kEntries) return 0;
    return LoadLe32(value->GetValue() + 4 * (index - 1));
}

CK_RV CP11Obj_Container::SetCtnObjID(CK_ULONG index, CK_ULONG id) {
    if (index < 1 || index > kEntries) return CKR_ARGUMENTS_BAD;
    // Tested apart from _Value, whose null answer does not tell a missing value from one of the
    // wrong length.
    if (!GetAttr(CKA_VALUE)) return CKR_TEMPLATE_INCOMPLETE;
    CP11ObjAttr* value = _Value();
    if (!value) return CKR_TEMPLATE_INCONSISTENT;
    // Only the low 32 bits of the id are kept.
    StoreLe32(value->GetValue() + 4 * (index - 1), uint32_t(id));
    return CKR_OK;
}

CP11ObjBase* CP11Obj_Container::GetCtnObject(CK_ULONG index) {
    const CK_ULONG id = GetCtnObjID(index);
    if (id == 0) return nullptr;
    CSlot* slot = obj_FindSlot(m_slotId);
    return slot ? slot->GetObjectByHandle(id) : nullptr;
}

CK_ULONG CP11Obj_Container::GetCtnIndexOfObjID(CK_ULONG id) {
    // An id of 0 matches the first empty entry.
    for (CK_ULONG index = 1; index <= kEntries; ++index)
        if (GetCtnObjID(index) == id) return index;
    return 0;
}

bool CP11Obj_Container::HasCtnObj() {
    CP11ObjAttr* value = _Value();
    if (!value) return false;
    for (CK_ULONG i = 0; i < kValueLen; ++i)
        if (value->GetValue()[i]) return true;
    return false;
}

std::string CP11Obj_Container::GetCtnName() const {
    const CP11ObjAttr* name = GetAttr(CKA_CONTAINER_NAME);
    if (!name || name->Length() < 2) return std::string();
    return obj_NameValue(name);
}

bool CP11Obj_Container::GetCtnObjIDs(CK_BYTE* out24, CK_ULONG* length) {
    if (!out24 || !length) return false;
    CP11ObjAttr* value = GetAttr(CKA_VALUE);
    // Reads the attribute without _Value, so a 48-byte value is refused here until an access by
    // index has converted it.
    if (!value || value->Length() != kValueLen) return false;
    std::memcpy(out24, value->GetValue(), kValueLen);
    *length = kValueLen;
    return true;
}
