// SM2 private-key operations of a slot: the key files live on the token, so these hand the work to the
// slot's driver.
#include "slot/RealSlot.h"

#include "token/tokenbase.h"

CK_RV CSlot::SM2Sign(uint8_t keyIndex, const uint8_t* digest, uint32_t digestLen, uint8_t* output) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SM2SignHash(keyIndex, digest, digestLen, reinterpret_cast<ECCSIGNATUREBLOB*>(output));
}

CK_RV CSlot::SM2Decrypt(uint8_t keyIndex, const ECCCIPHERBLOB* cipher, uint8_t* output, uint32_t* outputLen) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->SM2Decrypt(keyIndex, cipher, output, outputLen);
}
