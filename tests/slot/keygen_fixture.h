// Shared pieces of the key-generation tests: the event codes a call sent, the commands of a generation in a
// token's trace, attribute values of the objects made, and OpenSSL's check of an RSA signature.
#ifndef TESTS_SLOT_KEYGEN_FIXTURE_H
#define TESTS_SLOT_KEYGEN_FIXTURE_H

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "slot/slot_event.h"
#include "slot_fixture.h"
#include "test_support/openssl_oracle.h"

namespace keygentest {

using slottest::Template;

// The event codes of a list from position 'from' on, as "262 263 ..."; only the key-generation codes (262
// begin, 263 done, 264 failed) when keyGenOnly.
inline std::string EventCodes(const std::vector<slottest::Event>& events, size_t from, bool keyGenOnly) {
    std::string codes;
    for (size_t i = from; i < events.size(); ++i) {
        const uint32_t code = events[i].code;
        if (keyGenOnly && (code < kEvKeyGenBegin || code > kEvKeyGenFailed)) continue;
        codes += (codes.empty() ? "" : " ") + std::to_string(code);
    }
    return codes;
}

// The commands of a trace that generate a key pair or read one back (MSE for generation, GENERATE, 80 E6).
inline std::vector<std::string> GenerationApdus(const vtoken::VToken& token) {
    std::vector<std::string> out;
    for (const std::string& a : token.Apdus())
        if (a.compare(0, 11, "00 22 01 B8") == 0 || a.compare(0, 5, "00 46") == 0 || a.compare(0, 5, "80 E6") == 0)
            out.push_back(a);
    return out;
}

inline std::vector<uint8_t> ValueOf(const CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* attr = obj.GetAttr(type);
    if (!attr || !attr->GetValue()) return {};
    return std::vector<uint8_t>(attr->GetValue(), attr->GetValue() + attr->Length());
}

inline std::string TextOf(const CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type) {
    const std::vector<uint8_t> v = ValueOf(obj, type);
    return std::string(v.begin(), v.end());
}

// OpenSSL's verdict on a PKCS#1 v1.5 signature of raw data under the modulus and exponent.
inline bool RsaSignatureVerifies(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e,
                                 const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) {
    qvtest::Pkey key = qvtest::RsaPublicKey(n, e);
    if (!key) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace keygentest

#endif
