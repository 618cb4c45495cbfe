// The base of the asymmetric keys (RSA and SM2): the key index of a key held in one of the token's key
// files, the load of a stored key with its public part read from the token when the record lacks it, the
// container name, and the RSA numbers the RSA classes compute with.
#pragma once

#include <openssl/ossl_typ.h>

#include <string>

#include "object/obj_keybase.h"

class CP11AsymKeyObj : public CKeyObject {
public:
    static constexpr CK_BYTE kNoKeyIndex = 0xFF;

    CP11AsymKeyObj(CK_SLOT_ID slotId, CK_BYTE keyIndex);
    ~CP11AsymKeyObj() override;

    // The common load, then the key index from CKA_KEY_INDEX (CKR_TEMPLATE_INCOMPLETE without it); an
    // empty CKA_MODULUS is read from the token's key file. CKR_DEVICE_REMOVED when the key's slot or token
    // is gone.
    CK_RV LoadUpdateObject(bool fromPublicArea, const CK_BYTE* block, CK_ULONG length) override;
    // Checks that a token key holds the numbers it needs.
    virtual CK_RV CheckKeyValue() = 0;
    // The key's place in a container (RSAObjIndexInCtn), 0 when its usage flags do not say.
    virtual CK_ULONG GetObjIndexInCtn() = 0;

    CK_BYTE GetKeyIndex() const { return m_keyIndex; }
    // Also writes CKA_KEY_INDEX while that attribute still says "none" and the new index is a key file.
    void SetKeyIndex(CK_BYTE keyIndex);
    // ModifyObject, then for a token object CheckKeyValue.
    CK_RV ApplyTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);

    // The whole CKA_CONTAINER_NAME up to its NUL; empty when noName is set or the attribute is absent.
    std::string GetCtnName(bool noName) const;
    // CKA_CONTAINER_NAME := the 40 upper-case hex digits of the SHA-1 of the modulus bytes.
    CK_RV SetDefaultCtnName();

    // ---- RSA numbers ----
    // A number from an attribute's big-endian bytes into *bn (created when null); false for a null attribute.
    static bool AttrToBN(const CP11ObjAttr* attr, BIGNUM** bn);
    bool SetModulus(const CP11ObjAttr* attr);
    bool SetPublicExponent(const CP11ObjAttr* attr);
    // A new buffer (released with delete[] by the caller) holding the number big-endian.
    bool GetModulus(CK_BYTE** out, CK_ULONG* length) const;
    bool GetPublicExponent(CK_BYTE** out, CK_ULONG* length) const;
    // The modulus length in bytes, loading n and e from the attributes first when n is not set; 0 when
    // they are missing.
    CK_ULONG GetSize();
    // A software key of that size. The exponent is big-endian, odd, at least 3 and at most 8 bytes. The
    // object keeps an RSA structure whatever the outcome.
    bool GenerateRSAKey(CK_ULONG bits, const CK_BYTE* exponent, CK_ULONG exponentLen);
    RSA* GetRSA() const { return m_pRSA; }

protected:
    // Which number of the RSA structure a setter or getter works on.
    enum class RsaPart { N, E, D, P, Q, DP, DQ, QINV };
    bool _SetRsaPart(RsaPart part, const CP11ObjAttr* attr);
    bool _GetRsaPart(RsaPart part, CK_BYTE** out, CK_ULONG* length) const;
    // The public part of a key held on the token, into CKA_MODULUS.
    CK_RV _ReadPublicFromToken(CTokenBase* token);

    CK_BYTE m_keyIndex;
    RSA* m_pRSA;
};
