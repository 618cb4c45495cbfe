// The digest objects over the cryptographic library's own hash routines. MD2 comes from nettle because the
// system's libcrypto is built without it. The low-level OpenSSL hash calls are what these objects wrap,
// so their deprecation is silenced in this file only.
#define OPENSSL_SUPPRESS_DEPRECATED
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "object/obj_digest.h"

#include <cstring>

CMD2Obj::CMD2Obj() { std::memset(&m_ctx, 0, sizeof m_ctx); }
int CMD2Obj::Init() {
    md2_init(&m_ctx);
    return 1;
}
int CMD2Obj::Update(const CK_BYTE* data, CK_ULONG length) {
    if (!data && length) return 0;
    if (length) md2_update(&m_ctx, length, data);
    return 1;
}
int CMD2Obj::Final(CK_BYTE* out) {
    if (!out) return 0;
    md2_digest(&m_ctx, MD2_DIGEST_SIZE, out);
    return 1;
}

// The OpenSSL-backed objects share one shape: each wraps an init, update and final routine of one context.
#define QV_OPENSSL_DIGEST(Class, Prefix)                                   \
    Class::Class() { std::memset(&m_ctx, 0, sizeof m_ctx); }               \
    int Class::Init() { return Prefix##_Init(&m_ctx); }                    \
    int Class::Update(const CK_BYTE* data, CK_ULONG length) {              \
        if (!data && length) return 0;                                     \
        return length ? Prefix##_Update(&m_ctx, data, length) : 1;         \
    }                                                                      \
    int Class::Final(CK_BYTE* out) { return out ? Prefix##_Final(out, &m_ctx) : 0; }

QV_OPENSSL_DIGEST(CMD5Obj, MD5)
QV_OPENSSL_DIGEST(CSHA1Obj, SHA1)
QV_OPENSSL_DIGEST(CSHA224Obj, SHA224)
QV_OPENSSL_DIGEST(CSHA256Obj, SHA256)
QV_OPENSSL_DIGEST(CSHA384Obj, SHA384)
QV_OPENSSL_DIGEST(CSHA512Obj, SHA512)

#undef QV_OPENSSL_DIGEST
