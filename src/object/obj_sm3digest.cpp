// The SM3 digest object, on the library's own SM3, with the SM2 signer value Z as an optional prefix.
#include <cstring>
#include <new>

#include "object/obj_digest.h"

namespace {

// The SM2 recommended curve's a, b and base point (Gx, Gy), 32 bytes each, big-endian.
const CK_BYTE kSm2CurveParams[4][32] = {
    {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC},
    {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
     0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93},
    {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
     0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7},
    {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
     0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0},
};

// Offsets of the public point's coordinates in a GM/T 0016 ECCPUBLICKEYBLOB: each is right-aligned in a
// 64-byte field after the u32 bit length.
constexpr size_t kBlobX = 4 + 32;
constexpr size_t kBlobY = 4 + 64 + 32;

// ENTL is the id's length in bits in 16 bits.
constexpr CK_ULONG kMaxZIdLen = 0xFFFF / 8;

}  // namespace

CK_RV CSM3Obj::ComputeZ(const CK_BYTE* pubKeyBlob, const CK_BYTE* id, CK_ULONG idLen, CK_BYTE* z,
                        CK_ULONG* zLen) {
    if (!pubKeyBlob || !id || !z || !zLen || idLen == 0 || idLen > kMaxZIdLen) return CKR_ARGUMENTS_BAD;
    if (*zLen < kZLen) {
        *zLen = kZLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    const uint32_t entl = uint32_t(idLen) * 8;
    const CK_BYTE entlBytes[2] = {CK_BYTE(entl >> 8), CK_BYTE(entl)};
    Sm3Context ctx;
    Sm3Init(&ctx, 256);
    Sm3Update(&ctx, entlBytes, 2);
    Sm3Update(&ctx, id, idLen);
    for (const auto& param : kSm2CurveParams) Sm3Update(&ctx, param, 32);
    Sm3Update(&ctx, pubKeyBlob + kBlobX, 32);
    Sm3Update(&ctx, pubKeyBlob + kBlobY, 32);
    Sm3Final(z, &ctx);
    *zLen = kZLen;
    return CKR_OK;
}

CSM3Obj::CSM3Obj() : m_idLen(0), m_refused(false), m_started(false) {
    m_name = "SM3 Object";
    std::memset(&m_ctx, 0, sizeof m_ctx);
    std::memset(m_pubKey, 0, sizeof m_pubKey);
    std::memset(m_id, 0, sizeof m_id);
}

CSM3Obj::CSM3Obj(const CK_BYTE* pubKeyBlob, const CK_BYTE* id, CK_ULONG idLen) : CSM3Obj() {
    // The id field holds 32 bytes; a longer id would give another signer's Z if it were cut, so the
    // object refuses to hash at all.
    if (!pubKeyBlob || !id || idLen == 0 || idLen > kMaxIdLen) {
        m_refused = true;
        return;
    }
    std::memcpy(m_pubKey, pubKeyBlob, kPubKeyBlobLen);
    std::memcpy(m_id, id, idLen);
    m_idLen = idLen;
}

int CSM3Obj::Init() {
    if (m_refused) return 0;
    Sm3Init(&m_ctx, 32);
    m_started = true;
    if (m_idLen == 0) return 1;
    CK_BYTE z[kZLen];
    CK_ULONG zLen = sizeof z;
    if (ComputeZ(m_pubKey, m_id, m_idLen, z, &zLen) != CKR_OK) {
        m_started = false;
        return 0;
    }
    Sm3Update(&m_ctx, z, kZLen);
    return 1;
}

int CSM3Obj::Update(const CK_BYTE* data, CK_ULONG length) {
    if (!m_started || (!data && length)) return 0;
    if (length) Sm3Update(&m_ctx, data, length);
    return 1;
}

int CSM3Obj::Final(CK_BYTE* out) {
    if (!m_started || !out) return 0;
    Sm3Final(out, &m_ctx);
    return 1;
}

CK_ULONG CSM3Obj::GetDigestLen() { return m_started ? Sm3DigestLength(&m_ctx) : 0; }
