// Objects from the records of the token's store files: the record's class (and for certificates and keys
// its type) chooses the object class; a record of any other kind stays on the token and gives no object.
#include "object/obj_classes.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"

namespace {

using SecretMaker = CP11ObjBase* (*)(CK_SLOT_ID);

// Wraps each class constructor in the same function signature, so that a table row can hold it as
// a plain pointer. The caller owns the object.
template <class T>
CP11ObjBase* Make(CK_SLOT_ID slotId) {
    return new T(slotId);
}

struct SecretRow {
    CK_KEY_TYPE keyType;
    SecretMaker make;
};

// CKK_GENERIC_SECRET and CKK_DES2 have no row: such records are left alone.
const SecretRow kSecretKeys[] = {
    {CKK_RC2, Make<CRC2KeyObj>},     {CKK_RC4, Make<CRC4KeyObj>},     {CKK_DES, Make<CDESKeyObj>},
    {CKK_DES3, Make<C3DESKeyObj>},   {CKK_AES, Make<CAESKeyObj>},     {CKK_SSF33, Make<CSSF33KeyObj>},
    {CKK_SCB2, Make<CSCB2KeyObj>},   {CKK_SM1, Make<CSCB2KeyObj>},    {CKK_SMS4, Make<CSMS4KeyObj>},
};

// Builds an object that knows only its slot; the record is read here just for the type attribute,
// and _NewData2Obj loads the rest. Null means that the record gives no object.
CP11ObjBase* MakeFor(CK_SLOT_ID slotId, CK_ULONG objClass, const CK_BYTE* block, CK_ULONG length) {
    uint32_t type = 0;
    switch (objClass) {
    case CKO_DATA:
        return new CP11Obj_Data(slotId);
    case CKO_CONTAINER:
        return new CP11Obj_Container(slotId);
    case CKO_CERTIFICATE:
        // The result of the read must be tested, not just the value: type starts at 0 and
        // CKC_X_509 is 0, so a record without the attribute would otherwise pass for an X.509
        // certificate.
        if (!obj_GetAttrValue<unsigned char, uint32_t>(block, length, CKA_CERTIFICATE_TYPE, &type) || type != CKC_X_509)
            return nullptr;
        return new CP11Obj_Cert(slotId);
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
        // CKK_RSA is 0 as well, so an absent key type must end here or the record would become an
        // RSA key.
        if (!obj_GetAttrValue<unsigned char, uint32_t>(block, length, CKA_KEY_TYPE, &type)) return nullptr;
        if (type == CKK_RSA)
            return objClass == CKO_PUBLIC_KEY ? static_cast<CP11ObjBase*>(new CP11Obj_RSAPubKey(slotId, 0))
                                              : new CP11Obj_RSAPrvKey(slotId, 0);
        if (type == CKK_SM2)
            return objClass == CKO_PUBLIC_KEY ? static_cast<CP11ObjBase*>(new CP11Obj_SM2PubKey(slotId, 0))
                                              : new CP11Obj_SM2PrvKey(slotId, 0);
        return nullptr;
    case CKO_SECRET_KEY:
        if (!obj_GetAttrValue<unsigned char, uint32_t>(block, length, CKA_KEY_TYPE, &type)) return nullptr;
        // CKK_SCB2 and CKK_SM1 lead to the same class.
        for (const SecretRow& row : kSecretKeys)
            if (row.keyType == type) return row.make(slotId);
        return nullptr;
    default:
        return nullptr;
    }
}

}  // namespace

CP11ObjBase* CBuddyStore::_NewData2Obj(bool isPublic, CK_ULONG objClass, const CK_BYTE* block, CK_ULONG length) {
    CP11ObjBase* obj = MakeFor(m_pSlot ? m_pSlot->GetSlotID() : 0, objClass, block, length);
    if (!obj) return nullptr;
    // Defaults go in first so that the record's own values replace them; in the other order they
    // could overwrite what was loaded.
    if (obj->FillDefaultTemplate() != CKR_OK || obj->LoadUpdateObject(isPublic, block, length) != CKR_OK) {
        delete obj;
        return nullptr;
    }
    // Marks the key's file as used, which keeps _FreeKeyIndex from offering it for a new key.
    if (objClass == CKO_PUBLIC_KEY || objClass == CKO_PRIVATE_KEY) GetKeyObjID(obj, true);
    return obj;
}

CK_RV CBuddyStore::KeyObjectPostStep(CP11ObjBase* obj) {
    _ForgetParsedView();
    if (!obj) return SAR_FAIL;
    const CP11ObjAttr* objClass = obj->GetAttr(CKA_CLASS);
    auto* key = dynamic_cast<CP11AsymKeyObj*>(obj);
    // Data, certificates and secret keys need no container name, so they count as success.
    if (!key || !objClass || (objClass->GetULong() != CKO_PUBLIC_KEY && objClass->GetULong() != CKO_PRIVATE_KEY))
        return CKR_OK;
    return key->SetDefaultCtnName();
}
