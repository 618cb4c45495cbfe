// SM2 keys. The public key encrypts and verifies on the host; the private key lives in one of the token's
// key files and signs and decrypts there, through its slot. Both keep the public point (X then Y, 32 bytes
// each, big-endian) in CKA_MODULUS and exchange GM/T 0016 blobs with their callers.
#pragma once

#include "object/obj_asym.h"

// The usage byte that names an SM2 key file's role to the token: 0x19 signature, 0x1A encryption, 0x18
// neither, from the key's usage flags.
CK_BYTE obj_SM2KeyUsage(const CP11ObjBase& key);

class CP11Obj_SM2PubKey : public CP11AsymKeyObj {
public:
    static constexpr CK_ULONG kPointLen = 64;
    static constexpr CK_ULONG kSignatureBlobLen = 128;
    static constexpr CK_ULONG kCipherBlobHeader = 164;  // the blob before its CipherLen cipher bytes

    CP11Obj_SM2PubKey(CK_SLOT_ID slotId, CK_BYTE keyIndex);
    ~CP11Obj_SM2PubKey() override;
    CK_RV FillDefaultTemplate() override;
    // CKM_SM2_ENCRYPT only; the key needs CKA_MODULUS (CKR_GENERAL_ERROR).
    CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) override;
    // Writes 0.
    CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) override;
    CK_RV CheckKeyValue() override;
    // 1 when only CKA_ENCRYPT is set, 4 when only CKA_VERIFY is, else 0.
    CK_ULONG GetObjIndexInCtn() override;
    virtual CK_RV ReservedOp();

    // A 128-byte ECCSIGNATUREBLOB over the digest: 0, CKR_SIGNATURE_LEN_RANGE for a shorter blob,
    // CKR_KEY_HANDLE_INVALID without the public point, CKR_GENERAL_ERROR for a signature that does not verify.
    CK_RV Verify(const CK_BYTE* blob, CK_ULONG blobLen, const CK_BYTE* digest, CK_ULONG digestLen);
    // An ECCCIPHERBLOB of 164 + length bytes into out, its length into *outLen.
    CK_RV Encrypt(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen);
};

class CP11Obj_SM2PrvKey : public CP11AsymKeyObj {
public:
    CP11Obj_SM2PrvKey(CK_SLOT_ID slotId, CK_BYTE keyIndex);
    ~CP11Obj_SM2PrvKey() override;
    CK_RV FillDefaultTemplate() override;
    // CKM_SM2_DECRYPT only; the key needs CKA_KEY_INDEX (CKR_KEY_HANDLE_INVALID).
    CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) override;
    // Writes 0.
    CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) override;
    CK_RV CheckKeyValue() override;
    // 2 when only CKA_DECRYPT is set, 5 when only CKA_SIGN is, else 0.
    CK_ULONG GetObjIndexInCtn() override;
    virtual CK_RV ReservedOp();

    // A 128-byte ECCSIGNATUREBLOB from the token into out; true when the token signed. A key without a key
    // file (no CKA_KEY_INDEX, or the index 0xFF) sends nothing.
    bool Sign(const CK_BYTE* digest, CK_ULONG digestLen, CK_BYTE* out, CK_ULONG* outLen);
    // Deciphers an ECCCIPHERBLOB of blobLen bytes on the token: CKR_TEMPLATE_INCONSISTENT without
    // CKA_KEY_INDEX, CKR_KEY_HANDLE_INVALID for the index 0xFF, CKR_ENCRYPTED_DATA_LEN_RANGE for a blob
    // shorter than its header and CipherLen, CKR_TOKEN_NOT_PRESENT without a slot; else the token's answer.
    CK_RV Decrypt(const CK_BYTE* blob, CK_ULONG blobLen, CK_BYTE* out, CK_ULONG* outLen);

private:
    // The key file named by CKA_KEY_INDEX: false when the attribute is absent or empty.
    bool _KeyFile(CK_BYTE* index) const;
};
