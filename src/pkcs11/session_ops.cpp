/*
 * Holds the state that a cipher operation carries from one call to the next, and the rules for its
 * data. MechanismHolder keeps a mechanism with its parameter inside itself, and DataSlicer queues
 * input bytes until whole blocks can be taken. A user of the queue appends, looks at bytes with
 * Peek or TakeBlocks, and then calls Consume, since looking alone does not advance it. The padding
 * functions compute, write and check PKCS #5 padding, and the table at the end maps a mechanism to
 * its data rule and its engine.
 */
#include "pkcs11/session_ops.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <utility>

#include "pkcs11qv.h"

// ---------------------------------------------------------------------------------------------------------
// MechanismHolder

MechanismHolder::MechanismHolder(const CK_MECHANISM* mechanism) : MechanismHolder() {
    // The default constructor has already emptied the fields, so returning here leaves a valid
    // empty holder.
    if (Check(mechanism) != CKR_OK) return;
    m_type = static_cast<uint32_t>(mechanism->mechanism);
    // Check has limited the length to kParamArea, so neither this cast nor the copy below can go
    // wrong on a large length.
    m_paramLen = static_cast<uint32_t>(mechanism->ulParameterLen);
    if (m_paramLen) {
        std::memcpy(m_area, mechanism->pParameter, m_paramLen);
        m_param = m_area;
    }
}

CK_RV MechanismHolder::Check(const CK_MECHANISM* mechanism) {
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    if (!mechanism->pParameter && mechanism->ulParameterLen) return CKR_ARGUMENTS_BAD;
    // A parameter of exactly 80 bytes still fits; one of 81 is refused.
    if (mechanism->ulParameterLen > kParamArea) return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

CK_RV MechanismHolder::Assign(const CK_MECHANISM* mechanism) {
    CK_RV rv = Check(mechanism);
    if (rv != CKR_OK) return rv;
    // The copy is made before the held bytes change, so the mechanism may be a View of this same
    // holder. After the swap the temporary has the old parameter and wipes it in its destructor.
    MechanismHolder copy(mechanism);
    Swap(copy);
    return CKR_OK;
}

// The other holder must not be this one, because Clear runs before anything is read from it.
void MechanismHolder::CopyFrom(const MechanismHolder& other) {
    Clear();
    m_type = other.m_type;
    m_paramLen = other.m_paramLen;
    if (m_paramLen) {
        std::memcpy(m_area, other.m_area, m_paramLen);
        m_param = m_area;
    }
}

// The parameters lie inside the holders, so their bytes have to be exchanged. The pointers are set
// again from the swapped lengths; exchanging them would leave each holder pointing into the
// other's area.
void MechanismHolder::Swap(MechanismHolder& other) {
    std::swap(m_type, other.m_type);
    std::swap(m_paramLen, other.m_paramLen);
    uint8_t area[kParamArea];
    std::memcpy(area, m_area, kParamArea);
    std::memcpy(m_area, other.m_area, kParamArea);
    std::memcpy(other.m_area, area, kParamArea);
    OPENSSL_cleanse(area, sizeof(area));
    m_param = m_paramLen ? m_area : nullptr;
    other.m_param = other.m_paramLen ? other.m_area : nullptr;
}

// The view is good only while the holder lives. After Clear or Swap its pointer still leads into
// this area, but the bytes there are no longer the ones it was made for.
CK_MECHANISM MechanismHolder::View() {
    CK_MECHANISM view;
    view.mechanism = m_type;
    view.pParameter = m_param;
    view.ulParameterLen = m_paramLen;
    return view;
}

void MechanismHolder::Clear() {
    // OPENSSL_cleanse is used because a plain memset on memory that is about to go may be dropped
    // as a dead store.
    OPENSSL_cleanse(m_area, sizeof(m_area));
    m_type = 0;
    m_param = nullptr;
    m_paramLen = 0;
}

// ---------------------------------------------------------------------------------------------------------
// DataSlicer

namespace QUORIVANT_FERRANT_INTERNAL {

// Room is sought at the end of the buffer, then by moving the unread bytes to the front, then in a
// new buffer. With capacity 32, read at 16 and write at 32, appending 10 bytes moves 16 to the
// front and ends at 26; 10 more need a new buffer of 36.
CK_RV DataSlicer::Append(const uint8_t* bytes, uint32_t length) {
    if (length == 0) return CKR_OK;
    if (!bytes) return CKR_ARGUMENTS_BAD;
    const uint32_t unread = Available();
    // The limit is tested by subtraction because a sum of the two lengths could wrap. The unread
    // count is at most kMaxBytes, so the difference cannot go below 0.
    if (length > kMaxBytes - unread) return CKR_DATA_LEN_RANGE;
    if (static_cast<uint32_t>(m_capacity - m_write) >= length) {
        std::memcpy(m_buffer + m_write, bytes, length);
        m_write += static_cast<int32_t>(length);
        return CKR_OK;
    }
    if (static_cast<uint32_t>(m_capacity) >= unread + length) {
        // The old and new places can overlap, so this must be memmove.
        std::memmove(m_buffer, m_buffer + m_read, unread);
        std::memcpy(m_buffer + unread, bytes, length);
        m_read = 0;
        m_write = static_cast<int32_t>(unread + length);
        return CKR_OK;
    }
    // Exactly what is needed: a multi-part caller gives parts of about one size, so the buffer settles.
    uint8_t* grown = new (std::nothrow) uint8_t[unread + length];
    if (!grown) return CKR_HOST_MEMORY;
    if (unread) std::memcpy(grown, m_buffer + m_read, unread);
    std::memcpy(grown + unread, bytes, length);
    // Clear wipes the old buffer and sets m_read to 0, so it has to come after the unread bytes
    // are copied and before the new buffer is taken over.
    Clear();
    m_buffer = grown;
    m_capacity = m_write = static_cast<int32_t>(unread + length);
    return CKR_OK;
}

const uint8_t* DataSlicer::Peek(uint32_t length, uint32_t reserve) const {
    // The sum is made in 64 bits so that a large length and reserve cannot wrap to a small number.
    const uint64_t wanted = uint64_t(length) + reserve;
    if (!m_buffer || Available() < wanted) return nullptr;
    return m_buffer + m_read;
}

const uint8_t* DataSlicer::TakeBlocks(uint32_t block, uint32_t* outLength, uint32_t reserve) const {
    *outLength = 0;
    const uint32_t unread = Available();
    // With 40 bytes unread, blocks of 16 and a reserve of 16, the answer is 16 bytes: (40 - 16) /
    // 16 is one block. With 32 unread, a reserve of 1 keeps the last block back and a reserve of 0
    // gives both.
    if (block == 0 || !m_buffer || uint64_t(block) + reserve > unread) return nullptr;
    *outLength = block * ((unread - reserve) / block);
    return m_buffer + m_read;
}

CK_RV DataSlicer::Consume(uint32_t n) {
    if (n > Available()) n = Available();
    // Only the offset moves. The bytes stay in the buffer until Append overwrites them or Clear
    // wipes them.
    m_read += static_cast<int32_t>(n);
    return CKR_OK;
}

void DataSlicer::Swap(DataSlicer& other) {
    std::swap(m_buffer, other.m_buffer);
    std::swap(m_read, other.m_read);
    std::swap(m_write, other.m_write);
    std::swap(m_capacity, other.m_capacity);
}

void DataSlicer::Clear() {
    // The whole capacity is wiped, not just the unread part, since consumed bytes are still there.
    if (m_buffer) OPENSSL_cleanse(m_buffer, static_cast<size_t>(m_capacity));
    delete[] m_buffer;
    m_buffer = nullptr;
    m_read = 0;
    m_write = 0;
    m_capacity = 0;
}

}  // namespace QUORIVANT_FERRANT_INTERNAL

// ---------------------------------------------------------------------------------------------------------
// PKCS #5 padding

uint32_t PadPKCS5Length(uint32_t length, uint32_t block) { return block - length % block; }

// For 20 bytes and blocks of 16 this writes 12 bytes of value 12; for 32 bytes it writes a full
// block of 16. The block size must not be 0, and must fit in a byte.
uint32_t PadPKCS5(uint8_t* pad, uint32_t length, uint32_t block) {
    const uint32_t p = PadPKCS5Length(length, block);
    std::memset(pad, static_cast<int>(p), p);
    return p;
}

bool UnpadPKCS5(const uint8_t* data, uint32_t length, uint32_t block, uint32_t* plainLength) {
    if (block == 0 || length < block || length % block != 0) return false;
    const uint32_t p = data[length - 1];
    // p is at most the block size, and the length is at least one block, so length - p below
    // cannot go under 0.
    if (p < 1 || p > block) return false;
    uint8_t differ = 0;
    // The differences are gathered over the whole padding, so the loop does not stop at the first
    // wrong byte. A length of 32 with a last byte of 5 checks bytes 27 to 31 and leaves 27 bytes
    // of plaintext.
    for (uint32_t i = length - p; i < length; ++i) differ |= static_cast<uint8_t>(data[i] ^ p);
    if (differ) return false;
    *plainLength = length - p;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The encryption and decryption mechanisms

namespace {

using G = CryptGroup;
using E = CryptEngine;
// A padded mechanism shares its engine with the unpadded one and differs in the group alone. DES
// and DES3 rows name the same engines, so the engine does not tell the two apart.
constexpr CryptMechanism kCryptMechanisms[] = {
    {CKM_RSA_PKCS, G::RsaPadded, E::Rsa},
    {CKM_RSA_X_509, G::Unpadded, E::Rsa},
    {CKM_RC2_ECB, G::Unpadded, E::Rc2Ecb},
    {CKM_RC2_CBC, G::Unpadded, E::Rc2Cbc},
    {CKM_RC2_CBC_PAD, G::Padded, E::Rc2Cbc},
    {CKM_RC4, G::Unpadded, E::Rc4},
    {CKM_DES_ECB, G::Unpadded, E::DesEcb},
    {CKM_DES_CBC, G::Unpadded, E::DesCbc},
    {CKM_DES_CBC_PAD, G::Padded, E::DesCbc},
    {CKM_DES_ECB_PAD, G::Padded, E::DesEcb},
    {CKM_DES3_ECB, G::Unpadded, E::DesEcb},
    {CKM_DES3_CBC, G::Unpadded, E::DesCbc},
    {CKM_DES3_CBC_PAD, G::Padded, E::DesCbc},
    {CKM_DES_OFB64, G::Unpadded, E::DesOfb64},
    {CKM_DES_OFB8, G::Unpadded, E::DesOfb8},
    {CKM_DES_CFB64, G::Unpadded, E::DesCfb64},
    {CKM_DES_CFB8, G::Unpadded, E::DesCfb8},
    {CKM_DES3_ECB_PAD, G::Padded, E::DesEcb},
    {CKM_AES_ECB_PAD, G::Padded, E::AesEcb},
    {CKM_AES_ECB, G::Unpadded, E::AesEcb},
    {CKM_AES_CBC, G::Unpadded, E::AesCbc},
    {CKM_AES_CBC_PAD, G::Padded, E::AesCbc},
    {CKM_SSF33_CBC, G::Unpadded, E::Ssf33Cbc},
    {CKM_SSF33_ECB, G::Unpadded, E::Ssf33Ecb},
    {CKM_SSF33_CBC_PAD, G::Padded, E::Ssf33Cbc},
    {CKM_SSF33_ECB_PAD, G::Padded, E::Ssf33Ecb},
    {CKM_SCB2_CBC, G::Unpadded, E::Scb2Cbc},
    {CKM_SCB2_ECB, G::Unpadded, E::Scb2Ecb},
    {CKM_SCB2_CBC_PAD, G::Padded, E::Scb2Cbc},
    {CKM_SCB2_ECB_PAD, G::Padded, E::Scb2Ecb},
    {CKM_SMS4_CBC, G::Unpadded, E::Sms4Cbc},
    {CKM_SMS4_ECB, G::Unpadded, E::Sms4Ecb},
    {CKM_SMS4_CBC_PAD, G::Padded, E::Sms4Cbc},
    {CKM_SMS4_ECB_PAD, G::Padded, E::Sms4Ecb},
    {CKM_SM2_ENCRYPT, G::Sm2, E::Sm2},
    {CKM_SM2_DECRYPT, G::Sm2, E::Sm2},
};

}  // namespace

// The answer points into the constant table, so it stays good and is not to be freed.
const CryptMechanism* FindCryptMechanism(CK_MECHANISM_TYPE type) {
    for (const CryptMechanism& row : kCryptMechanisms)
        if (row.type == type) return &row;
    return nullptr;
}
