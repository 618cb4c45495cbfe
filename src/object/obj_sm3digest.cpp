// The SM3 digest object, on the library's own SM3, with the SM2 signer value Z as an optional prefix.
#include <openssl/bn.h>

#include <cstring>
#include <new>

#include "object/obj_digest.h"
#include "share/SM2/sm2_soft.h"
#include "token/gm_blob_layout.h"

namespace {

// The SM2 recommended curve's a, b and base point (Gx, Gy), 32 bytes each, big-endian, decoded once from the
// SM2 code's own curve record.
struct CurveParams {
    CK_BYTE value[4][32];
    bool ok;
};

bool Decode256(const char* hex, CK_BYTE out[32]) {
    BIGNUM* bn = nullptr;
    const bool ok = BN_hex2bn(&bn, hex) == 64 && BN_bn2binpad(bn, out, 32) == 32;
    BN_free(bn);
    return ok;
}

const CurveParams& Sm2CurveParams() {
    static const CurveParams params = [] {
        CurveParams p{};
        p.ok = Decode256(Sm2Curve.a, p.value[0]) && Decode256(Sm2Curve.b, p.value[1]) &&
               Decode256(Sm2Curve.gx, p.value[2]) && Decode256(Sm2Curve.gy, p.value[3]);
        return p;
    }();
    return params;
}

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
    const CurveParams& curve = Sm2CurveParams();
    if (!curve.ok) return CKR_GENERAL_ERROR;
    const uint32_t entl = uint32_t(idLen) * 8;
    const CK_BYTE entlBytes[2] = {CK_BYTE(entl >> 8), CK_BYTE(entl)};
    Sm3Context ctx;
    Sm3Init(&ctx, 256);
    Sm3Update(&ctx, entlBytes, 2);
    Sm3Update(&ctx, id, idLen);
    for (const auto& param : curve.value) Sm3Update(&ctx, param, 32);
    Sm3Update(&ctx, pubKeyBlob + gm_blob::kPubX, 32);
    Sm3Update(&ctx, pubKeyBlob + gm_blob::kPubY, 32);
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
