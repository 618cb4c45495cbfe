// X.509 certificate objects. A certificate stored without a container name names one from its RSA public
// key, so that it meets the key pair with the same modulus.
#pragma once

#include <string>

#include "object/obj.h"

class CP11Obj_Cert : public CP11ObjBase {
public:
    explicit CP11Obj_Cert(CK_SLOT_ID slotId);
    ~CP11Obj_Cert() override;
    CK_RV FillDefaultTemplate() override;
    // The common load, then CKA_TRUSTED becomes TRUE; CKR_DEVICE_REMOVED when the certificate's slot is gone.
    CK_RV LoadUpdateObject(bool fromPublicArea, const CK_BYTE* block, CK_ULONG length) override;

    // Applies the caller's template and, when the certificate has no container name, gives it the default
    // one: the SHA-1 of the RSA modulus in hex with the role marker that the key usage says.
    CK_RV ApplyTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    // The whole CKA_CONTAINER_NAME up to its NUL; empty when noName is set or the attribute is absent.
    std::string GetCtnName(bool noName) const;
    // Whether the certificate's slot holds two objects with its modulus and its container name.
    bool FindKeyObject() const;
    CK_RV ReservedOp(CK_BYTE unused);
};
