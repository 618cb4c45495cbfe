// AES keys: the cipher runs on the token, with the key bytes in every command.
#include "object/obj_aes.h"

#include <openssl/crypto.h>

#include <cstring>

#include "slot/RealSlot.h"
#include "token/tokenbase.h"

namespace {
// The padded mechanisms load the key just like the plain ones; no method here adds or strips
// padding, so lengths go to the token as given.
const SymmMechanisms kAesMechanisms = {CKM_AES_ECB, CKM_AES_ECB_PAD, CKM_AES_CBC, CKM_AES_CBC_PAD};
}

// The key starts as zeros. The cipher methods send m_key as it stands, so SetKey or
// UpdateInternalKey must succeed first.
CAESKeyObj::CAESKeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId), m_key{} {}
// A plain memset of a dying object may be optimised away; OPENSSL_cleanse is not.
CAESKeyObj::~CAESKeyObj() { OPENSSL_cleanse(m_key, sizeof(m_key)); }

CK_RV CAESKeyObj::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::AESKey); }

CK_RV CAESKeyObj::UpdateInternalKey(CK_MECHANISM* mechanism) {
    // Checked before the load, so a refused mechanism leaves m_key untouched.
    CK_RV rv = obj_Check16ByteMechanism(mechanism, kAesMechanisms);
    if (rv != CKR_OK) return rv;
    return _Load16ByteKey(m_key);
}

CK_RV CAESKeyObj::GetBlockSize(CK_MECHANISM*, CK_ULONG* size) { return obj_BlockSize(size, 16); }

CK_RV CAESKeyObj::SetKey(const CK_BYTE* key, CK_ULONG length) {
    // Exactly 16 bytes: a 24- or 32-byte AES key is refused, and the former key stays.
    if (!key || length != kKeyLen) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::memcpy(m_key, key, kKeyLen);
    return CKR_OK;
}

// Only ECB refuses a private key to a caller who is not logged in; the token checks nothing of it.
CK_RV CAESKeyObj::_Ecb(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, bool encrypt) {
    CSlot* slot = _Slot();
    if (!slot) return CKR_GENERAL_ERROR;
    // Tested before the token is fetched, so a logged-out caller gets this code even when the
    // token is missing.
    if (IsPrivate() && !slot->IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    CTokenBase* token = slot->GetToken();
    if (!token) return CKR_GENERAL_ERROR;
    return token->AESEcbCrypt(0, m_key, kKeyLen, in, out, length, encrypt ? 1 : 0);
}

CK_RV CAESKeyObj::EncryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) { return _Ecb(in, out, length, true); }
CK_RV CAESKeyObj::DecryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) { return _Ecb(in, out, length, false); }

CK_RV CAESKeyObj::EncryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    CTokenBase* token = _Token();
    if (!token) return CKR_GENERAL_ERROR;
    // The token call takes iv ahead of the buffers, while this method takes it last.
    return token->AESCbcEncrypt(0, m_key, kKeyLen, iv, in, out, length);
}

CK_RV CAESKeyObj::DecryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    CTokenBase* token = _Token();
    if (!token) return CKR_GENERAL_ERROR;
    return token->AESCbcDecrypt(0, m_key, kKeyLen, iv, in, out, length);
}
