// Key objects: the abstract key and secret-key bases that the PKCS#11 session works through, and the
// generic secret, which carries no cipher.
#pragma once

#include "object/obj.h"

class CSlot;
class CTokenBase;

// A key the session can load for a mechanism. The session calls UpdateInternalKey when an operation
// starts, then GetBlockSize, then the cipher operations of the concrete class.
class CKeyObject : public CP11ObjBase {
public:
    explicit CKeyObject(CK_SLOT_ID slotId);
    // Loads the key material for the mechanism; a refusal leaves the material as it was.
    virtual CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) = 0;
    virtual CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) = 0;

protected:
    // The key's slot, and that slot's token driver, or null.
    CSlot* _Slot() const;
    CTokenBase* _Token() const;
};

class CSecretKeyObj : public CKeyObject {
public:
    // Fills the extra attributes every secret key has.
    explicit CSecretKeyObj(CK_SLOT_ID slotId);

protected:
    // The key value, or null when CKA_VALUE is absent.
    const CP11ObjAttr* _KeyValue() const { return GetAttr(CKA_VALUE); }
    // The 16-byte key of the 16-byte block ciphers: CKR_TEMPLATE_INCOMPLETE without CKA_VALUE,
    // CKR_KEY_SIZE_RANGE for a value of another length (never used), else copied into key16.
    CK_RV _Load16ByteKey(CK_BYTE* key16) const;
};

// The mechanism checks that the 16-byte block ciphers share: ECB forms take no parameter, CBC forms a
// 16-byte IV (anything else CKR_MECHANISM_INVALID, as is any other mechanism).
struct SymmMechanisms {
    CK_MECHANISM_TYPE ecb, ecbPad, cbc, cbcPad;
};
CK_RV obj_Check16ByteMechanism(const CK_MECHANISM* mechanism, const SymmMechanisms& allowed);

// What GetBlockSize answers: the size written, CKR_ARGUMENTS_BAD without a place for it.
CK_RV obj_BlockSize(CK_ULONG* size, CK_ULONG value);
// Copies a 16-byte key into a key field; false without one.
bool obj_CopyKey16(CK_BYTE* field, const CK_BYTE* key16);

class CGenericSKObj : public CSecretKeyObj {
public:
    explicit CGenericSKObj(CK_SLOT_ID slotId);
    ~CGenericSKObj() override;
    CK_RV FillDefaultTemplate() override;
    // Only without a mechanism, and only when the key has a value; nothing is loaded.
    CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) override;
    // A generic secret has no block: CKR_GENERAL_ERROR.
    CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) override;
};
