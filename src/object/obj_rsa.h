// RSA keys. Public-key operations run on the host; private-key operations run on the token for a key held
// in one of its key files and on the host for a key known in full.
#pragma once

#include "object/obj_asym.h"

class CP11Obj_RSAPubKey : public CP11AsymKeyObj {
public:
    CP11Obj_RSAPubKey(CK_SLOT_ID slotId, CK_BYTE keyIndex);
    ~CP11Obj_RSAPubKey() override;
    CK_RV FillDefaultTemplate() override;
    // CKM_RSA_PKCS or CKM_RSA_X_509; loads n and e (CKR_GENERAL_ERROR when either attribute is missing).
    CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) override;
    // The modulus length.
    CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) override;
    // CKR_TEMPLATE_INCONSISTENT unless modulus and public exponent hold values; loads them.
    CK_RV CheckKeyValue() override;
    // 1 (exchange) or 4 (signature) by CKA_ENCRYPT.
    CK_ULONG GetObjIndexInCtn() override;
    virtual CK_RV ReservedOp();

    // Encryption of one modulus-long block without padding, or with PKCS#1 v1.5 padding; the output holds
    // the modulus length.
    bool EncryptRaw(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
    bool EncryptPKCS1(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
    bool Encrypt(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);

    // 0, CKR_DATA_LEN_RANGE when the lengths differ (after leading zero bytes are dropped from both sides),
    // CKR_SIGNATURE_INVALID.
    CK_RV VerifyRaw(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* data, CK_ULONG dataLen);
    // 0, CKR_GENERAL_ERROR when the block is not of type 1, CKR_DATA_LEN_RANGE, CKR_SIGNATURE_INVALID.
    CK_RV VerifyPKCS1(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* data, CK_ULONG dataLen);
    // The recovered data; a null output reports the length, a short one CKR_BUFFER_TOO_SMALL.
    CK_RV VerifyRecoverPKCS1(const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV VerifyRecoverRaw(const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* out, CK_ULONG* outLen);
    // Signatures over a message with its DigestInfo.
    CK_RV VerifyMD2WithRSA(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* msg, CK_ULONG msgLen);
    CK_RV VerifyMD5WithRSA(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* msg, CK_ULONG msgLen);
    CK_RV VerifySHA1WithRSA(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* msg, CK_ULONG msgLen);

private:
    // Public-key recovery of a signature into a modulus-sized buffer: the recovered length, or -1.
    int _Recover(const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* block, int padding);
};

class CP11Obj_RSAPrvKey : public CP11AsymKeyObj {
public:
    CP11Obj_RSAPrvKey(CK_SLOT_ID slotId, CK_BYTE keyIndex);
    ~CP11Obj_RSAPrvKey() override;
    CK_RV FillDefaultTemplate() override;
    // CKM_RSA_PKCS or CKM_RSA_X_509; loads the eight numbers (CKR_GENERAL_ERROR when an attribute is
    // missing; an empty one, of a key held on the token, loads as zero). Without a slot or token nothing is
    // loaded.
    CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) override;
    CK_RV CheckKeyValue() override;
    // 2 (exchange) or 5 (signature) by CKA_DECRYPT.
    CK_ULONG GetObjIndexInCtn() override;
    virtual CK_RV ReservedOp();

    // Each answers true when the operation was done; false also without a slot or token. A key on the
    // token computes there, with its key index; *outLen holds the output's room on entry for the token.
    bool DecryptRaw(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
    bool DecryptPKCS1(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
    // The input right-aligned in a zeroed block of the modulus length.
    bool SignRaw(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
    bool SignPKCS1(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
    // Hands key material enciphered under this key to the token.
    bool ImportWrappedKey(CK_ULONG keyType, const CK_BYTE* data, CK_ULONG length);
    bool ImportSelf(CK_BYTE ins, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);

    bool SetPrivateExponent(const CP11ObjAttr* attr);
    bool SetPrime1(const CP11ObjAttr* attr);
    bool SetPrime2(const CP11ObjAttr* attr);
    bool SetExponent1(const CP11ObjAttr* attr);
    bool SetExponent2(const CP11ObjAttr* attr);
    bool SetCoefficient(const CP11ObjAttr* attr);
    bool GetPrivateExponent(CK_BYTE** out, CK_ULONG* length) const;
    bool GetPrime1(CK_BYTE** out, CK_ULONG* length) const;
    bool GetPrime2(CK_BYTE** out, CK_ULONG* length) const;
    bool GetExponent1(CK_BYTE** out, CK_ULONG* length) const;
    bool GetExponent2(CK_BYTE** out, CK_ULONG* length) const;
    bool GetCoefficient(CK_BYTE** out, CK_ULONG* length) const;

private:
    // The raw private operation over a modulus-long block, on the token or on the host.
    bool _RawPrivate(CTokenBase* token, const CK_BYTE* block, CK_ULONG blockLen, CK_BYTE* out, CK_ULONG* outLen);
};
