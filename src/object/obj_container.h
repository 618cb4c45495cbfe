// Containers: the vendor object that groups the keys and certificates of one key holder, the member indexes
// and the name markers that keys and certificates carry after their container's name.
#pragma once

#include <string>

#include "object/obj.h"

// Where a member sits in a container's value (RSA and SM2 keys alike).
enum RSAObjIndexInCtn : CK_ULONG {
    RSA_INVALID_OBJ_INDEX_INCTN = 0,  // no place in a container
    RSA_EXCHANGE_PUBKEY_INCTN = 1,
    RSA_EXCHANGE_PRVKEY_INCTN = 2,
    RSA_EXCHANGE_CERT_INCTN = 3,
    RSA_SIGN_PUBKEY_INCTN = 4,
    RSA_SIGN_PRVKEY_INCTN = 5,
    RSA_SIGN_CERT_INCTN = 6,
};

// The role markers appended to a member's CKA_CONTAINER_NAME: 1 is the exchange role, 2 the signature role.
struct CtnNameMarker {
    static constexpr const char* kRsaExchange = "<~1<~R";
    static constexpr const char* kRsaSign = "<~2<~R";
    static constexpr const char* kSm2Exchange = "<~1<~E";
    static constexpr const char* kSm2Sign = "<~2<~E";
    static constexpr const char* kCertExchange = "<~1C";
    static constexpr const char* kCertSign = "<~2C";
    static constexpr size_t kKeyMarkerLen = 6;
    static constexpr size_t kCertMarkerLen = 4;
};

// The length of the marker a member's name carries, taken to be its last characters: 4 when a certificate
// marker occurs anywhere in it, else 6 when a key marker does, else 0.
size_t obj_CtnMarkerLength(const std::string& memberName);
// Whether a member's name (with its marker) names the container: exactly, or without regard to letter case
// once the marker is taken off (a name without marker never matches that way).
bool obj_CtnNameMatches(const std::string& memberName, const std::string& containerName, bool exact);
// The default name of a member: the 40 upper-case hex digits of the SHA-1 of the bytes (a modulus), with a
// terminating NUL in out41. False when the digest or the encoding fails.
bool obj_DefaultCtnName(const CK_BYTE* bytes, CK_ULONG length, char* out41);
// The text of a name attribute up to its NUL (or its end); empty for a null or empty attribute.
std::string obj_NameValue(const CP11ObjAttr* attr);
// The entry of a certificate by its name: 6 for the signature marker, else 3.
CK_ULONG obj_CertIndexInCtn(const std::string& certName);

class CP11Obj_Container : public CP11ObjBase {
public:
    static constexpr CK_ULONG kEntries = 6;
    static constexpr CK_ULONG kValueLen = 4 * kEntries;        // six u32 ids, little-endian
    static constexpr CK_ULONG kLegacyValueLen = 8 * kEntries;  // six u64 entries, id in the low half

    explicit CP11Obj_Container(CK_SLOT_ID slotId);
    ~CP11Obj_Container() override;
    CK_RV FillDefaultTemplate() override;

    // The id at index 1..6; 0 for another index, or a value that is absent or of neither layout. A value in
    // the older 48-byte layout is rewritten into the 24-byte one first (and so written back by the store).
    CK_ULONG GetCtnObjID(CK_ULONG index);
    // CKR_ARGUMENTS_BAD for an index outside 1..6; CKR_TEMPLATE_INCOMPLETE without CKA_VALUE;
    // CKR_TEMPLATE_INCONSISTENT for a value that is not 24 bytes. Changes the value in place.
    CK_RV SetCtnObjID(CK_ULONG index, CK_ULONG id);
    // The member at that index in the container's slot, or null.
    CP11ObjBase* GetCtnObject(CK_ULONG index);
    // The first index 1..6 that holds the id; 0 when none.
    CK_ULONG GetCtnIndexOfObjID(CK_ULONG id);
    bool HasCtnObj();
    // The name up to its NUL; empty when the attribute is absent or shorter than 2 bytes.
    std::string GetCtnName() const;
    // Copies the 24-byte value; false when it is absent or of another length.
    bool GetCtnObjIDs(CK_BYTE* out24, CK_ULONG* length);

private:
    // The 24-byte value (the older layout rewritten first), or null.
    CP11ObjAttr* _Value();
};
