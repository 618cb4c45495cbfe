// PKCS#11 objects as the library holds them in memory: attributes, the object base, the default templates
// of every class and the on-token object record. Each object class has a header of its own (obj_container.h,
// obj_cert.h, obj_data.h, obj_keybase.h, obj_aes.h, obj_ssf33.h, obj_sms4.h, obj_rc.h, obj_des.h, obj_rsa.h,
// obj_sm2.h; obj_classes.h gathers them for the factories), so what one class needs of OpenSSL stays with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "pkcs11.h"

class CP11ObjBase;

// Where a token object's record lies in the token's store. The store derives its own location type from it;
// the object owns the location it is given and deletes it through this base.
class CPath {
public:
    virtual ~CPath() = default;
};

// ---------------------------------------------------------------------------------------------------------
// Attribute types that hold a CK_ULONG. They are answered and stored as 4-byte numbers whatever length a
// caller gave them; an 8-byte caller value (an application built with a 64-bit CK_ULONG) stands for the
// same number when its high half is zero.
bool obj_IsULongAttr(CK_ATTRIBUTE_TYPE type);

// The RSA private-key components, which are never revealed.
bool obj_IsRsaPrivateComponent(CK_ATTRIBUTE_TYPE type);

// ---------------------------------------------------------------------------------------------------------
// One attribute of an object: its type and an owned copy of its value. The value buffer only grows, so a
// shorter value reuses it.
class CP11ObjAttr {
public:
    static constexpr CK_ATTRIBUTE_TYPE kNoType = 0xFFFFFFFFu;

    CP11ObjAttr();
    explicit CP11ObjAttr(CP11ObjBase* owner);
    // The constructors that take a value do not report the copy's result; code that must know it builds
    // the attribute empty and calls Initialize or SetValue.
    CP11ObjAttr(CP11ObjBase* owner, const CK_ATTRIBUTE* attr);
    CP11ObjAttr(CP11ObjBase* owner, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
    virtual ~CP11ObjAttr();

    CP11ObjAttr(const CP11ObjAttr&) = delete;
    CP11ObjAttr& operator=(const CP11ObjAttr&) = delete;

    // Takes the entry's type and value; null entry -> CKR_ARGUMENTS_BAD.
    CK_RV Initialize(const CK_ATTRIBUTE* attr);
    // Length 0 empties the value; a null value with a length -> CKR_ARGUMENTS_BAD and nothing changes;
    // CKR_HOST_MEMORY when the buffer cannot grow. Every change raises the owner's modified flag.
    CK_RV SetValue(const void* value, CK_ULONG length);
    CK_RV SetBool(CK_BBOOL value);
    void SetType(CK_ATTRIBUTE_TYPE type) { m_type = type; }

    // This attribute is the stored one, other the one asked for (a search template's).
    bool IsEqual(const CP11ObjAttr& other) const;

    CK_ATTRIBUTE_TYPE GetType() const { return m_type; }
    CK_ULONG Length() const { return m_length; }
    // The value bytes; null when the attribute holds no value.
    const CK_BYTE* GetValue() const { return m_length ? m_pValue : nullptr; }
    // For a class that rewrites its value in place (without raising the modified flag).
    CK_BYTE* GetValue() { return m_length ? m_pValue : nullptr; }
    // The first 4 value bytes as a host-order number; missing bytes read as 0.
    CK_ULONG GetULong() const;
    CK_BBOOL GetBool() const { return GetByte(); }
    CK_BYTE GetByte() const { return m_length ? m_pValue[0] : 0; }

private:
    CK_ATTRIBUTE_TYPE m_type;
    CK_ULONG m_length;
    CK_BYTE* m_pValue;
    CK_ULONG m_capacity;
    CP11ObjBase* m_owner;
};

// ---------------------------------------------------------------------------------------------------------
// The base of every object class: a set of attributes keyed by type, with the operations every class shares.
class CP11ObjBase {
public:
    using AttrMap = std::map<CK_ATTRIBUTE_TYPE, CP11ObjAttr*>;

    // Highest id a token object's record can carry.
    static constexpr CK_ULONG kMaxTokenObjId = 0xFFFD;

    explicit CP11ObjBase(CK_SLOT_ID slotId);
    virtual ~CP11ObjBase();

    CP11ObjBase(const CP11ObjBase&) = delete;
    CP11ObjBase& operator=(const CP11ObjBase&) = delete;

    // Inserts the class's default attributes; the base and the abstract classes have none.
    virtual CK_RV FillDefaultTemplate();
    // Replaces every attribute by the template's.
    virtual CK_RV LoadTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    // Applies a caller's template over the attributes the object already holds.
    virtual CK_RV ModifyObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    // Builds the object's on-token record in its own buffer and hands it out; the pointer stays valid
    // until the next record is built or the object dies.
    virtual bool GetObjBlock(CK_BYTE** block, CK_ULONG* length, CK_ULONG unused);
    // Rebuilds the object from a record read from the token's public (true) or private area.
    virtual CK_RV LoadUpdateObject(bool fromPublicArea, const CK_BYTE* block, CK_ULONG length);
    // Applies attribute records (a record without its leading id) to attributes the object holds.
    virtual CK_RV TlvToAttr(const CK_BYTE* records, CK_ULONG length);

    CK_RV InsertAttrs(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV InsertExtAttrs(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    void ClearAttrs();
    static bool CheckAttrLength(const CK_ATTRIBUTE* attr);
    void UpdateFlags();

    CP11ObjAttr* GetAttr(CK_ATTRIBUTE_TYPE type) const;
    CP11ObjAttr* GetExtAttr(CK_ATTRIBUTE_TYPE type) const;
    CK_RV GetAttributeValue(CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
    CK_RV SetAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV SetAttr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
    bool MatchTemplate(const CP11ObjBase& tmplObj) const;

    CK_RV SetObjId(CK_OBJECT_HANDLE id);
    CK_OBJECT_HANDLE GetHandle() const { return m_ulObjId; }

    bool IsOnToken() const { return m_onToken != 0; }
    bool IsPrivate() const { return m_private != 0; }
    void SetModified() { m_modified = 1; }
    bool IsModified() const { return m_modified != 0; }
    void SetSessionHandle(CK_SESSION_HANDLE h) { m_sessionHandle = h; }
    CK_SESSION_HANDLE GetSessionHandle() const { return m_sessionHandle; }
    void SetPath(CPath* path);
    CPath* GetPath() const { return m_path; }
    CK_SLOT_ID GetSlotId() const { return m_slotId; }
    // A number no other object of the process had or will have: an object rebuilt under the same handle
    // (and perhaps at the same address) is told apart from the one it replaced.
    uint64_t GetSerial() const { return m_serial; }

    const AttrMap& Attrs() const { return m_attrs; }
    size_t AttrCount() const { return m_attrs.size(); }

protected:
    CK_ULONG m_ulObjId;
    CK_SESSION_HANDLE m_sessionHandle;
    CK_BYTE m_modified;
    CK_BYTE m_private;
    CK_BYTE m_onToken;
    std::vector<CK_BYTE> m_block;
    AttrMap m_attrs;
    CK_SLOT_ID m_slotId;
    CPath* m_path;
    AttrMap m_extAttrs;
    const uint64_t m_serial;

private:
    static CK_RV _InsertInto(AttrMap& map, CP11ObjBase* owner, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    static void _DeleteAll(AttrMap& map);
    bool _IsSensitive(CK_ATTRIBUTE_TYPE type) const;
};

// ---------------------------------------------------------------------------------------------------------
// Default templates. Every concrete class starts from its own constant list of attributes; some classes also
// keep a second list of attributes outside the visible set.
enum class ObjClassId {
    Container,
    Cert,
    Data,
    Mech,
    AESKey,
    SSF33Key,
    SCB2Key,
    SMS4Key,
    RC2Key,
    RC4Key,
    GenericSecretKey,
    DESKey,
    DES3Key,
    RSAPubKey,
    RSAPrvKey,
    SM2PubKey,
    SM2PrvKey,
};
constexpr int kObjClassCount = int(ObjClassId::SM2PrvKey) + 1;

struct ObjTemplate {
    const CK_ATTRIBUTE* rows;
    CK_ULONG count;
};

ObjTemplate obj_DefaultTemplate(ObjClassId cls);
// Extra attributes of a class (for the secret keys those that their common constructor adds); count 0 when
// the class has none.
ObjTemplate obj_ExtraTemplate(ObjClassId cls);
const char* obj_ClassName(ObjClassId cls);
// Inserts the class's default attributes into the object (what FillDefaultTemplate of each class does), and
// its extra attributes into the object's extra map.
CK_RV obj_FillDefaults(CP11ObjBase& obj, ObjClassId cls);
CK_RV obj_FillExtras(CP11ObjBase& obj, ObjClassId cls);

// ---------------------------------------------------------------------------------------------------------
// Free helpers over a caller's template.
bool obj_GetAttr(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* out);
// Helpers over an on-token record: the record is outside input and every read is bounded by its size.
bool obj_GetObjId(const CK_BYTE* block, CK_ULONG size, CK_ULONG* id);
// On success out->pValue points into the record (read-only).
bool obj_GetAttr(const CK_BYTE* block, CK_ULONG size, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* out);

// First 4 bytes (a host-order u32) or first byte of an entry of a caller's template, or the first 4 bytes
// of a record's attribute as a little-endian u32.
template <class Source, class Value>
bool obj_GetAttrValue(const Source* source, CK_ULONG count, CK_ATTRIBUTE_TYPE type, Value* out);
template <>
bool obj_GetAttrValue<CK_ATTRIBUTE, uint32_t>(const CK_ATTRIBUTE*, CK_ULONG, CK_ATTRIBUTE_TYPE, uint32_t*);
template <>
bool obj_GetAttrValue<CK_ATTRIBUTE, unsigned char>(const CK_ATTRIBUTE*, CK_ULONG, CK_ATTRIBUTE_TYPE,
                                                    unsigned char*);
template <>
bool obj_GetAttrValue<unsigned char, uint32_t>(const unsigned char*, CK_ULONG, CK_ATTRIBUTE_TYPE, uint32_t*);
