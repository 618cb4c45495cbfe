// DES and triple-DES keys over OpenSSL's DES routines, whose low-level interface is the point of this file.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "object/obj_des.h"

#include <openssl/crypto.h>

#include <cstring>
#include <initializer_list>

#include "share/source/byte_order.h"

namespace {

// Runs DES and triple DES over caller-supplied buffers, with the key held as expanded OpenSSL
// schedules inside the object. UpdateInternalKey checks the mechanism and the key length and then
// expands the key through SetKey; the mode methods use only those schedules, so a key must be set
// before the first of them runs. ECB and CBC process whole 8-byte blocks, while the feedback modes
// take any number of bytes. The IV, and the position where there is one, belong to the caller and
// are updated in place, which lets a long message be split over several calls.
bool listed(CK_MECHANISM_TYPE type, std::initializer_list<CK_MECHANISM_TYPE> types) {
    for (CK_MECHANISM_TYPE t : types)
        if (t == type) return true;
    return false;
}

// The mechanism checks of both classes: mechanisms without a parameter, mechanisms with an 8-byte IV
// (another parameter CKR_MECHANISM_PARAM_INVALID), anything else CKR_MECHANISM_INVALID.
CK_RV checkMechanism(const CK_MECHANISM* mechanism, std::initializer_list<CK_MECHANISM_TYPE> plain,
                     std::initializer_list<CK_MECHANISM_TYPE> withIv) {
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    // A parameter supplied with one of these mechanisms is ignored, not refused.
    if (listed(mechanism->mechanism, plain)) return CKR_OK;
    // An unlisted mechanism is reported before its parameter is looked at.
    if (!listed(mechanism->mechanism, withIv)) return CKR_MECHANISM_INVALID;
    return mechanism->pParameter && mechanism->ulParameterLen == 8 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
}

// The key value of the required length: CKR_TEMPLATE_INCOMPLETE without it, CKR_KEY_SIZE_RANGE for
// another length (such a key is never used).
CK_RV keyValue(const CP11ObjAttr* value, CK_ULONG length, const CK_BYTE** bytes) {
    if (!value) return CKR_TEMPLATE_INCOMPLETE;
    // On failure *bytes stays unset, so callers must test the result first. On success it points
    // into the attribute's own storage and is no copy.
    if (value->Length() != length) return CKR_KEY_SIZE_RANGE;
    *bytes = value->GetValue();
    return CKR_OK;
}

DES_cblock* asBlock(CK_BYTE* p) { return reinterpret_cast<DES_cblock*>(p); }
// OpenSSL's const block type is not const-qualified; it only reads through it.
const_DES_cblock* asConstBlock(const CK_BYTE* p) {
    return reinterpret_cast<const_DES_cblock*>(const_cast<CK_BYTE*>(p));
}

// The chained modes work on whole blocks: OpenSSL would write a whole block for a partial one.
long wholeBlocks(CK_ULONG length) { return long(length - length % 8); }

// The first n (1..4) bytes of a little-endian word: a feedback piece shorter than a word is its low bytes.
uint32_t loadLe(const CK_BYTE* p, int n) {
    // The bytes beyond n must be zero, or they would end up in the high part of the word: with n =
    // 2, the bytes 34 12 give 0x1234.
    CK_BYTE word[4] = {0, 0, 0, 0};
    std::memcpy(word, p, size_t(n));
    return LoadLe32(word);
}

// The counterpart of loadLe: only the n low bytes reach p, so a short last piece does not overrun
// the output.
void storeLe(uint32_t v, CK_BYTE* p, int n) {
    CK_BYTE word[4];
    StoreLe32(word, v);
    std::memcpy(p, word, size_t(n));
}

}  // namespace

CDESKeyInterface::CDESKeyInterface(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {}

// ---------------------------------------------------------------------------------------------------------
// Single DES

CDESKeyObj::CDESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId), m_schedule{} {}
// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
// die.
CDESKeyObj::~CDESKeyObj() { OPENSSL_cleanse(&m_schedule, sizeof(m_schedule)); }

CK_RV CDESKeyObj::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::DESKey); }

CK_RV CDESKeyObj::UpdateInternalKey(CK_MECHANISM* mechanism) {
    CK_RV rv = checkMechanism(mechanism, {CKM_DES_ECB, CKM_DES_ECB_PAD},
                              {CKM_DES_CBC, CKM_DES_CBC_PAD, CKM_DES_OFB64, CKM_DES_OFB8, CKM_DES_CFB64,
                               CKM_DES_CFB8});
    if (rv != CKR_OK) return rv;
    const CK_BYTE* key;
    // The schedule is replaced only after both checks pass; a failed call leaves the earlier key
    // in place.
    if ((rv = keyValue(_KeyValue(), kKeyLen, &key)) != CKR_OK) return rv;
    SetKey(key);
    return CKR_OK;
}

CK_RV CDESKeyObj::GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) {
    if (!mechanism || !size) return CKR_ARGUMENTS_BAD;
    switch (mechanism->mechanism) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
    case CKM_DES_ECB_PAD:
        *size = 8;
        return CKR_OK;
    // Feedback modes turn the cipher into a byte stream, so input needs no padding or alignment to
    // 8.
    case CKM_DES_OFB64:
    case CKM_DES_OFB8:
    case CKM_DES_CFB64:
    case CKM_DES_CFB8:
        *size = 1;
        return CKR_OK;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

// Parity and weak keys are not refused.
void CDESKeyObj::SetKey(const CK_BYTE* key8) { DES_set_key_unchecked(asConstBlock(key8), &m_schedule); }

CK_RV CDESKeyObj::EncryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    // Written as i + 8 <= length because length - 8 would wrap for inputs under 8 bytes. A length
    // of 20 handles 16 bytes; the last 4 are not written, and the result is still CKR_OK.
    for (CK_ULONG i = 0; i + 8 <= length; i += 8)
        DES_ecb_encrypt(asConstBlock(in + i), asBlock(out + i), &m_schedule, DES_ENCRYPT);
    return CKR_OK;
}

CK_RV CDESKeyObj::DecryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    for (CK_ULONG i = 0; i + 8 <= length; i += 8)
        DES_ecb_encrypt(asConstBlock(in + i), asBlock(out + i), &m_schedule, DES_DECRYPT);
    return CKR_OK;
}

CK_RV CDESKeyObj::EncryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    // The ncbc routine, unlike OpenSSL's DES_cbc_encrypt, stores the last ciphertext block back
    // into iv, so the next call continues the chain.
    DES_ncbc_encrypt(in, out, wholeBlocks(length), &m_schedule, asBlock(iv), DES_ENCRYPT);
    return CKR_OK;
}

CK_RV CDESKeyObj::DecryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    // Here iv ends up as the last ciphertext block of the input, again ready for the next call.
    DES_ncbc_encrypt(in, out, wholeBlocks(length), &m_schedule, asBlock(iv), DES_DECRYPT);
    return CKR_OK;
}

CK_RV CDESKeyObj::EncryptCFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    // The 8 is the feedback width in bits: each byte costs one DES operation and shifts one
    // ciphertext byte into iv.
    DES_cfb_encrypt(in, out, 8, long(length), &m_schedule, asBlock(iv), DES_ENCRYPT);
    return CKR_OK;
}

CK_RV CDESKeyObj::DecryptCFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    // The direction flag matters although CFB runs the cipher forwards both ways: the register
    // must be fed with ciphertext, which is the input here and the output when encrypting.
    DES_cfb_encrypt(in, out, 8, long(length), &m_schedule, asBlock(iv), DES_DECRYPT);
    return CKR_OK;
}

CK_RV CDESKeyObj::EncryptCFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) {
    // pos counts the bytes of the current keystream block already used, 0..7. It starts at 0 with
    // a fresh IV; after 5 bytes it is 5, and the next call uses the remaining 3 first.
    DES_cfb64_encrypt(in, out, long(length), &m_schedule, asBlock(iv), pos, DES_ENCRYPT);
    return CKR_OK;
}

CK_RV CDESKeyObj::DecryptCFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) {
    DES_cfb64_encrypt(in, out, long(length), &m_schedule, asBlock(iv), pos, DES_DECRYPT);
    return CKR_OK;
}

CK_RV CDESKeyObj::EncryptOFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    // The register is fed from the cipher's output and not from the data, so the keystream depends
    // only on key and IV.
    DES_ofb_encrypt(in, out, 8, long(length), &m_schedule, asBlock(iv));
    return CKR_OK;
}

// Output feedback is its own inverse.
CK_RV CDESKeyObj::DecryptOFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    return EncryptOFB8(in, out, length, iv);
}

CK_RV CDESKeyObj::EncryptOFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) {
    DES_ofb64_encrypt(in, out, long(length), &m_schedule, asBlock(iv), pos);
    return CKR_OK;
}

CK_RV CDESKeyObj::DecryptOFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) {
    return EncryptOFB64(in, out, length, iv, pos);
}

// ---------------------------------------------------------------------------------------------------------
// Triple DES with three independent keys

C3DESKeyObj::C3DESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId), m_k1{}, m_k2{}, m_k3{} {}

C3DESKeyObj::~C3DESKeyObj() {
    OPENSSL_cleanse(&m_k1, sizeof(m_k1));
    OPENSSL_cleanse(&m_k2, sizeof(m_k2));
    OPENSSL_cleanse(&m_k3, sizeof(m_k3));
}

CK_RV C3DESKeyObj::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::DES3Key); }

CK_RV C3DESKeyObj::UpdateInternalKey(CK_MECHANISM* mechanism) {
    // Only the ECB and CBC forms are accepted; a feedback mechanism gets CKR_MECHANISM_INVALID.
    CK_RV rv = checkMechanism(mechanism, {CKM_DES3_ECB, CKM_DES3_ECB_PAD}, {CKM_DES3_CBC, CKM_DES3_CBC_PAD});
    if (rv != CKR_OK) return rv;
    const CK_BYTE* key;
    if ((rv = keyValue(_KeyValue(), kKeyLen, &key)) != CKR_OK) return rv;
    SetKey(key);
    return CKR_OK;
}

CK_RV C3DESKeyObj::GetBlockSize(CK_MECHANISM*, CK_ULONG* size) { return obj_BlockSize(size, 8); }

// Bytes 0..7, 8..15 and 16..23 become the three keys in that order. If all three parts are equal,
// the result is the same as single DES.
void C3DESKeyObj::SetKey(const CK_BYTE* key24) {
    DES_set_key_unchecked(asConstBlock(key24), &m_k1);
    DES_set_key_unchecked(asConstBlock(key24 + 8), &m_k2);
    DES_set_key_unchecked(asConstBlock(key24 + 16), &m_k3);
}

CK_RV C3DESKeyObj::EncryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    // Each block is enciphered with the first key, deciphered with the second and enciphered with
    // the third.
    for (CK_ULONG i = 0; i + 8 <= length; i += 8)
        DES_ecb3_encrypt(asConstBlock(in + i), asBlock(out + i), &m_k1, &m_k2, &m_k3, DES_ENCRYPT);
    return CKR_OK;
}

CK_RV C3DESKeyObj::DecryptECB(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    // The keys are passed in the same order as for encryption; the flag makes OpenSSL apply them
    // in reverse.
    for (CK_ULONG i = 0; i + 8 <= length; i += 8)
        DES_ecb3_encrypt(asConstBlock(in + i), asBlock(out + i), &m_k1, &m_k2, &m_k3, DES_DECRYPT);
    return CKR_OK;
}

CK_RV C3DESKeyObj::EncryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    // Chaining is around the whole triple operation, so one IV serves all three keys.
    DES_ede3_cbc_encrypt(in, out, wholeBlocks(length), &m_k1, &m_k2, &m_k3, asBlock(iv), DES_ENCRYPT);
    return CKR_OK;
}

CK_RV C3DESKeyObj::DecryptCBC(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    DES_ede3_cbc_encrypt(in, out, wholeBlocks(length), &m_k1, &m_k2, &m_k3, asBlock(iv), DES_DECRYPT);
    return CKR_OK;
}

CK_RV C3DESKeyObj::EncryptCFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    DES_ede3_cfb_encrypt(in, out, 8, long(length), &m_k1, &m_k2, &m_k3, asBlock(iv), DES_ENCRYPT);
    return CKR_OK;
}

CK_RV C3DESKeyObj::DecryptCFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    DES_ede3_cfb_encrypt(in, out, 8, long(length), &m_k1, &m_k2, &m_k3, asBlock(iv), DES_DECRYPT);
    return CKR_OK;
}

CK_RV C3DESKeyObj::EncryptCFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) {
    DES_ede3_cfb64_encrypt(in, out, long(length), &m_k1, &m_k2, &m_k3, asBlock(iv), pos, DES_ENCRYPT);
    return CKR_OK;
}

CK_RV C3DESKeyObj::DecryptCFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) {
    DES_ede3_cfb64_encrypt(in, out, long(length), &m_k1, &m_k2, &m_k3, asBlock(iv), pos, DES_DECRYPT);
    return CKR_OK;
}

CK_RV C3DESKeyObj::EncryptOFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    // At 8 bits a step handles one byte, so length serves as the step count. The function's 0
    // equals CKR_OK.
    return CK_RV(Des3OfbEncrypt(in, out, 8, length, &m_k1, &m_k2, &m_k3, iv));
}

CK_RV C3DESKeyObj::DecryptOFB8(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    return EncryptOFB8(in, out, length, iv);
}

CK_RV C3DESKeyObj::EncryptOFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) {
    DES_ede3_ofb64_encrypt(in, out, long(length), &m_k1, &m_k2, &m_k3, asBlock(iv), pos);
    return CKR_OK;
}

CK_RV C3DESKeyObj::DecryptOFB64(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv, int* pos) {
    return EncryptOFB64(in, out, length, iv, pos);
}

// ---------------------------------------------------------------------------------------------------------

// The register is the IV as two little-endian words; each step enciphers it, takes r bits of the result
// for the output and shifts them into the register.
int Des3OfbEncrypt(const CK_BYTE* in, CK_BYTE* out, int r, CK_ULONG count, DES_key_schedule* k1,
                   DES_key_schedule* k2, DES_key_schedule* k3, CK_BYTE* iv) {
    // Keeps the shifts below within range and n within 1..8.
    if (r <= 0 || r > 64) return 0;
    const int n = (r + 7) / 8;
    uint32_t mask0, mask1;
    // Handled apart because a shift by 32 on a 32-bit word is undefined.
    if (r == 64) {
        mask0 = mask1 = 0xFFFFFFFFu;
    } else if (r >= 32) {
        // For r = 40 the second mask is 0xFF; for r = 32 it is 0.
        mask0 = 0xFFFFFFFFu;
        mask1 = (uint32_t(1) << (r - 32)) - 1;
    } else {
        mask0 = (uint32_t(1) << r) - 1;
        mask1 = 0;
    }
    uint32_t v0 = loadLe(iv, 4), v1 = loadLe(iv + 4, 4);
    for (; count > 0; --count) {
        // The cipher works in place, so it gets a copy: v0 and v1 are still needed for the shift
        // below.
        DES_LONG ti[2] = {v0, v1};
        DES_encrypt3(ti, k1, k2, k3);
        const uint32_t e0 = uint32_t(ti[0]), e1 = uint32_t(ti[1]);
        uint32_t d0 = loadLe(in, n < 4 ? n : 4);
        uint32_t d1 = n > 4 ? loadLe(in + 4, n - 4) : 0;
        in += n;
        // Bits beyond r are cleared in the output: with r = 12, two bytes are written and the top
        // four bits of the second are zero.
        d0 = (d0 ^ e0) & mask0;
        d1 = (d1 ^ e1) & mask1;
        storeLe(d0, out, n < 4 ? n : 4);
        if (n > 4) storeLe(d1, out + 4, n - 4);
        out += n;
        // Whole-word moves for 32 and 64, where the general formulas would shift by 32.
        if (r == 32) {
            v0 = v1;
            v1 = e0;
        } else if (r == 64) {
            v0 = e0;
            v1 = e1;
        } else if (r > 32) {
            // For r = 40 the register drops its low 40 bits: the top 24 bits of v1 move down, and
            // the low 40 bits of the cipher output fill the rest.
            v0 = (v1 >> (r - 32)) | (e0 << (64 - r));
            v1 = (e0 >> (r - 32)) | (e1 << (64 - r));
        } else {
            // For r = 8 both words move down one byte, and the low byte of e0 enters at the top of
            // v1.
            v0 = (v0 >> r) | (v1 << (32 - r));
            v1 = (v1 >> r) | (e0 << (32 - r));
        }
    }
    // Hands the register back so that another call resumes the keystream at the next step.
    storeLe(v0, iv, 4);
    storeLe(v1, iv + 4, 4);
    return 0;
}
