// What the SKF cipher and MAC tests share: session keys made with SKF_SetSymmKey, key handles of other
// objects of the same slot, the BLOCKCIPHERPARAM of an IV, and OpenSSL's EVP ciphers as the reference.
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "skf.h"
#include "test_support/fork_helpers.h"

namespace ciphertest {

using Bytes = std::vector<uint8_t>;

// DES of the reference lives in OpenSSL's legacy provider; loading it in the scenario process is enough.
inline void LoadReferenceProviders() {
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)standard;
}

// Bytes that differ from block to block, so a mode or offset mix-up shows.
inline Bytes Pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(seed + 7 * i + (i >> 3));
    return out;
}

// OpenSSL's cipher over the whole data, with PKCS#5 padding when pad is set; empty when OpenSSL refuses.
inline Bytes Reference(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad,
                       bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int l1 = 0, l2 = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                       encrypt ? 1 : 0) == 1;
    ok = ok && EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
         EVP_CipherUpdate(ctx, out.data(), &l1, in.data(), int(in.size())) == 1 &&
         EVP_CipherFinal_ex(ctx, out.data() + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? size_t(l1 + l2) : 0);
    return out;
}

inline BLOCKCIPHERPARAM Param(const Bytes& iv, ULONG padding) {
    BLOCKCIPHERPARAM p = {};
    if (!iv.empty()) std::memcpy(p.IV, iv.data(), iv.size());
    p.IVLen = ULONG(iv.size());
    p.PaddingType = padding;
    return p;
}

inline HANDLE SetKey(testfork::Checks& c, DEVHANDLE dev, const Bytes& key, ULONG algId) {
    HANDLE hKey = nullptr;
    c.Rv(__LINE__, "SKF_SetSymmKey " + std::to_string(algId), SAR_OK,
         SKF_SetSymmKey(dev, const_cast<BYTE*>(key.data()), algId, &hKey));
    return hKey;
}

// The low 32 bits of a key handle: the slot id in bits 16-23, the object handle in the others.
inline uint32_t HandleValue(HANDLE handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}
// The handle of another object of the same slot.
inline HANDLE HandleWithObject(HANDLE sameSlot, uint32_t objectHandle) {
    const uint32_t value = (HandleValue(sameSlot) & 0x00FF0000u) | (objectHandle & ~0x00FF0000u);
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

}  // namespace ciphertest
