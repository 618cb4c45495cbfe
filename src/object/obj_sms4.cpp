// SMS4 keys: SM4 on the host, needing neither slot nor token.
#include "object/obj_sms4.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/sm4.h"

namespace {

const SymmMechanisms kSms4Mechanisms = {CKM_SMS4_ECB, CKM_SMS4_ECB_PAD, CKM_SMS4_CBC, CKM_SMS4_CBC_PAD};

// Round keys that are wiped when the operation ends.
class RoundKeys {
public:
    RoundKeys(const CK_BYTE* key, bool decrypt) { Sms4SetKey(key, m_rk, decrypt ? 1 : 0); }
    ~RoundKeys() { OPENSSL_cleanse(m_rk, sizeof(m_rk)); }
    RoundKeys(const RoundKeys&) = delete;
    RoundKeys& operator=(const RoundKeys&) = delete;
    const uint32_t* get() const { return m_rk; }

private:
    uint32_t m_rk[SMS4_ROUND_KEYS];
};

void ecb(const CK_BYTE* key, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, bool decrypt) {
    RoundKeys rk(key, decrypt);
    for (CK_ULONG i = 0; i + SMS4_BLOCK_SIZE <= length; i += SMS4_BLOCK_SIZE)
        Sms4CryptBlock(in + i, out + i, rk.get());
}

}  // namespace

CSMS4KeyObj::CSMS4KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId), m_key{} {}
CSMS4KeyObj::~CSMS4KeyObj() { OPENSSL_cleanse(m_key, sizeof(m_key)); }

CK_RV CSMS4KeyObj::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::SMS4Key); }

CK_RV CSMS4KeyObj::UpdateInternalKey(CK_MECHANISM* mechanism) {
    CK_RV rv = obj_Check16ByteMechanism(mechanism, kSms4Mechanisms);
    if (rv != CKR_OK) return rv;
    return _Load16ByteKey(m_key);
}

CK_RV CSMS4KeyObj::GetBlockSize(CK_MECHANISM*, CK_ULONG* size) { return obj_BlockSize(size, 16); }

bool CSMS4KeyObj::SetKey(const CK_BYTE* key16) { return obj_CopyKey16(m_key, key16); }

CK_RV CSMS4KeyObj::EncryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    ecb(m_key, in, out, length, false);
    return CKR_OK;
}

CK_RV CSMS4KeyObj::DecryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    ecb(m_key, in, out, length, true);
    return CKR_OK;
}

// The chaining value is built in a copy of each input block, so the input stays as it was even when the
// output is another buffer.
CK_RV CSMS4KeyObj::EncryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    RoundKeys rk(m_key, false);
    CK_BYTE block[SMS4_BLOCK_SIZE];
    for (CK_ULONG i = 0; i + SMS4_BLOCK_SIZE <= length; i += SMS4_BLOCK_SIZE) {
        for (int b = 0; b < SMS4_BLOCK_SIZE; ++b) block[b] = CK_BYTE(in[i + b] ^ iv[b]);
        Sms4CryptBlock(block, out + i, rk.get());
        std::memcpy(iv, out + i, SMS4_BLOCK_SIZE);
    }
    OPENSSL_cleanse(block, sizeof(block));
    return CKR_OK;
}

// The ciphertext block is kept before it is overwritten, so input and output may be the same buffer.
CK_RV CSMS4KeyObj::DecryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    RoundKeys rk(m_key, true);
    CK_BYTE kept[SMS4_BLOCK_SIZE];
    for (CK_ULONG i = 0; i + SMS4_BLOCK_SIZE <= length; i += SMS4_BLOCK_SIZE) {
        std::memcpy(kept, in + i, SMS4_BLOCK_SIZE);
        Sms4CryptBlock(kept, out + i, rk.get());
        for (int b = 0; b < SMS4_BLOCK_SIZE; ++b) out[i + b] ^= iv[b];
        std::memcpy(iv, kept, SMS4_BLOCK_SIZE);
    }
    return CKR_OK;
}
