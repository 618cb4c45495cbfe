// SKF encryption and decryption with session keys. The functions add no cipher of their own: the init
// functions turn the key's algorithm id and the caller's padding type into a PKCS#11 mechanism and start the
// application session's operation, which the other steps feed. The session's rules hold as they are: a
// size query or a short buffer leaves the operation running (the short buffer is SAR_FAIL with the needed
// length), a one-shot or final step that delivers its output ends it, and a new encryption replaces a running
// one while a decryption does not start beside one.
#include "skf/skf_cipher.h"

#include "object/obj.h"
#include "pkcs11qv.h"
#include "skf/skf_imp.h"
#include "skf/skf_symkey.h"

namespace {

struct MechanismRow {
    ULONG algId;
    CK_MECHANISM_TYPE plain;   // PaddingType 0
    CK_MECHANISM_TYPE padded;  // PaddingType 1
    bool withIv;
};
constexpr MechanismRow kMechanismRows[] = {
    {SGD_SM1_ECB, CKM_SCB2_ECB, CKM_SCB2_ECB_PAD, false},
    {SGD_SM1_CBC, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD, true},
    {SGD_SM1_MAC, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD, true},
    {SGD_SSF33_ECB, CKM_SSF33_ECB, CKM_SSF33_ECB_PAD, false},
    {SGD_SSF33_CBC, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD, true},
    {SGD_SSF33_MAC, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD, true},
    {SGD_SMS4_ECB, CKM_SMS4_ECB, CKM_SMS4_ECB_PAD, false},
    {SGD_SMS4_CBC, CKM_SMS4_CBC, CKM_SMS4_CBC_PAD, true},
    {SGD_SMS4_MAC, CKM_SMS4_CBC, CKM_SMS4_CBC_PAD, true},
    {0x1001, CKM_DES_ECB, CKM_DES_ECB_PAD, false},
    {0x1002, CKM_DES_CBC, CKM_DES_CBC_PAD, true},
    {0x2001, CKM_DES3_ECB, CKM_DES3_ECB_PAD, false},
    {0x2002, CKM_DES3_CBC, CKM_DES3_CBC_PAD, true},
    {0x4001, CKM_AES_ECB, CKM_AES_ECB_PAD, false},
    {0x8001, CKM_AES_ECB, CKM_AES_ECB_PAD, false},
    {0x10001, CKM_AES_ECB, CKM_AES_ECB_PAD, false},
    {0x4002, CKM_AES_CBC, CKM_AES_CBC_PAD, true},
    {0x8002, CKM_AES_CBC, CKM_AES_CBC_PAD, true},
    {0x10002, CKM_AES_CBC, CKM_AES_CBC_PAD, true},
};

ULONG ChooseCipherMechanism(ULONG algId, const BLOCKCIPHERPARAM& param, SkfMechanismChoice* choice) {
    return SkfAlgToMechanism(algId, param.PaddingType, choice);
}

ULONG Init(HANDLE hKey, bool encrypt, const BLOCKCIPHERPARAM& param) {
    if (!hKey) return SAR_INVALIDPARAMERR;
    SkfKeyHandleResolution key(hKey, true);
    if (key.rv() != SAR_OK) return key.rv();
    return SkfStartKeyOperation(key, encrypt, param, &ChooseCipherMechanism);
}

}  // namespace

ULONG SkfAlgToMechanism(ULONG algId, ULONG paddingType, SkfMechanismChoice* choice) {
    for (const MechanismRow& row : kMechanismRows) {
        if (row.algId != algId) continue;
        if (paddingType != SKF_PADDING_NONE && paddingType != SKF_PADDING_PKCS5) return SAR_INVALIDPARAMERR;
        choice->type = paddingType == SKF_PADDING_PKCS5 ? row.padded : row.plain;
        choice->withIv = row.withIv;
        return SAR_OK;
    }
    return SAR_NOTSUPPORTYETERR;
}

ULONG SkfStartKeyOperation(const SkfKeyHandleResolution& key, bool encrypt, const BLOCKCIPHERPARAM& param,
                           SkfChooseMechanism choose) {
    const CP11ObjBase* object = key.SecretKey();
    if (!object) return SAR_INVALIDHANDLEERR;
    SkfMechanismChoice choice = {};
    const ULONG sar = choose(SessionKeyLabel::Read(object), param, &choice);
    if (sar != SAR_OK) return sar;
    // A copy: the mechanism takes a parameter it may write, and the caller's structure is read once.
    BLOCKCIPHERPARAM copy = param;
    CK_MECHANISM mechanism = {choice.type, nullptr, 0};
    if (choice.withIv) {
        if (copy.IVLen > sizeof copy.IV) return SAR_INVALIDPARAMERR;
        mechanism.pParameter = copy.IV;
        mechanism.ulParameterLen = copy.IVLen;
    }
    CP11Session& session = key.session();
    if (!encrypt) return SkfSessionResult(session.DecryptInit(key.slotId(), &mechanism, key.objectHandle()));
    const CK_RV rv = session.EncryptInit(key.slotId(), &mechanism, key.objectHandle());
    // A new encryption replaces the operation a MAC ran in: no block of that MAC counts any more.
    if (rv == CKR_OK) {
        session.ClearMacBlock();
        session.SetMacBlockPresent(false);
    }
    return SkfSessionResult(rv);
}

// ---- encryption ----

ULONG _SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    return Init(hKey, true, EncryptParam);
}

ULONG _SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    if (!hKey || !pbData || !pulEncryptedLen) return SAR_INVALIDPARAMERR;
    SkfKeyHandleResolution key(hKey, true);
    if (key.rv() != SAR_OK) return key.rv();
    return SkfSessionResult(key.session().Encrypt(key.slotId(), pbData, ulDataLen, pbEncryptedData, pulEncryptedLen));
}

ULONG _SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    if (!hKey || !pbData || !pulEncryptedLen) return SAR_INVALIDPARAMERR;
    SkfKeyHandleResolution key(hKey, true);
    if (key.rv() != SAR_OK) return key.rv();
    return SkfSessionResult(key.session().EncryptUpdate(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen));
}

ULONG _SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
    if (!hKey || !pulEncryptedDataLen) return SAR_INVALIDPARAMERR;
    SkfKeyHandleResolution key(hKey, true);
    if (key.rv() != SAR_OK) return key.rv();
    return SkfSessionResult(key.session().EncryptFinal(pbEncryptedData, pulEncryptedDataLen));
}

// ---- decryption ----

ULONG _SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return Init(hKey, false, DecryptParam);
}

ULONG _SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
    if (!hKey || !pbEncryptedData || !pulDataLen) return SAR_INVALIDPARAMERR;
    SkfKeyHandleResolution key(hKey, true);
    if (key.rv() != SAR_OK) return key.rv();
    return SkfSessionResult(key.session().Decrypt(key.slotId(), pbEncryptedData, ulEncryptedLen, pbData, pulDataLen));
}

ULONG _SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
    if (!hKey || !pbEncryptedData || !pulDataLen) return SAR_INVALIDPARAMERR;
    SkfKeyHandleResolution key(hKey, true);
    if (key.rv() != SAR_OK) return key.rv();
    return SkfSessionResult(key.session().DecryptUpdate(pbEncryptedData, ulEncryptedLen, pbData, pulDataLen));
}

ULONG _SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
    if (!hKey || !pulDecryptedDataLen) return SAR_INVALIDPARAMERR;
    SkfKeyHandleResolution key(hKey, true);
    if (key.rv() != SAR_OK) return key.rv();
    return SkfSessionResult(key.session().DecryptFinal(pbDecryptedData, pulDecryptedDataLen));
}
