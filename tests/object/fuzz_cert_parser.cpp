// Feeds malformed containers to the certificate container parser. The first byte picks how the rest is used:
//   mode 0: the bytes themselves, as DER or text, with or without a password;
//   mode 1: the bytes overlaid on a valid PEM certificate;
//   mode 2: the bytes overlaid on the bag list of a valid PKCS#12 file, which is then packed again with a fresh
//           MAC, so that the bag walk itself sees the damage instead of the MAC check stopping it.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "object/combo_cert_parser.h"
#include "test_support/cert_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kPass[] = "pw";
Bytes g_pem;
Bytes g_bags;  // DER of the SEQUENCE OF SafeBag: certificate, key, CA certificate, nested safe contents

void BuildSeeds() {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* cert = certfix::SelfSigned(key, "holder", 7, 3600);
    X509* ca = certfix::SelfSigned(key, "other", 7, 3600);
    const std::string pem = certfix::Pem(cert);
    g_pem.assign(pem.begin(), pem.end());

    const unsigned char id[2] = {9, 9};
    STACK_OF(PKCS12_SAFEBAG)* inner = nullptr;
    PKCS12_add_cert(&inner, ca);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    PKCS12_add_localkeyid(PKCS12_add_cert(&bags, cert), const_cast<unsigned char*>(id), 2);
    PKCS12_add_localkeyid(PKCS12_add_key(&bags, key, 0, 1, NID_aes_128_cbc, kPass), const_cast<unsigned char*>(id),
                          2);
    // A safe-contents bag holding the CA certificate.
    PKCS12_SAFEBAG* nested = certfix::SafeContentsBag(inner);
    if (nested) sk_PKCS12_SAFEBAG_push(bags, nested);
    unsigned char* der = nullptr;
    int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(bags), &der, ASN1_ITEM_rptr(PKCS12_SAFEBAGS));
    if (len > 0) g_bags.assign(der, der + len);
    OPENSSL_free(der);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(inner, PKCS12_SAFEBAG_free);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
}

// Overlays the input on a copy of the template, starting at an offset taken from the input's first two bytes.
Bytes Overlay(const Bytes& base, const uint8_t* data, size_t size) {
    Bytes out = base;
    if (size < 2 || out.empty()) return out;
    size_t offset = (size_t(data[0]) << 8 | data[1]) % out.size();
    for (size_t i = 2; i < size && offset + i - 2 < out.size(); ++i) out[offset + i - 2] ^= data[i];
    return out;
}

// Packs a bag list DER as the single plain safe of a PKCS#12 file with a valid MAC.
Bytes Repack(const Bytes& bagsDer) {
    const unsigned char* p = bagsDer.data();
    auto* bags = reinterpret_cast<STACK_OF(PKCS12_SAFEBAG)*>(
        ASN1_item_d2i(nullptr, &p, long(bagsDer.size()), ASN1_ITEM_rptr(PKCS12_SAFEBAGS)));
    if (!bags) return Bytes();
    return certfix::PlainSafePfx(bags, kPass);
}

void Parse(const Bytes& container, const char* pass) {
    if (container.empty()) return;
    CComboCertParser parser;
    if (parser.SetData(container.data(), uint32_t(container.size()), pass, pass ? uint32_t(strlen(pass)) : 0) !=
        CKR_OK)
        return;
    std::vector<uint8_t> certs(16384);
    uint8_t n[256], e[256], d[256], p[128], q[128], dp[128], dq[128], qinv[128];
    P12CertList list{0, uint32_t(certs.size()), certs.data()};
    P12RsaPublicKey pub{0, n, e};
    P12RsaPrivateKey priv{0, n, e, d, p, q, dp, dq, qinv};
    parser.ParsePkcs12(&list, &pub, &priv);
    P12CertList query{0, 0, nullptr};
    parser.ParsePkcs12(&query, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    BuildSeeds();
    // The templates must be good containers, or the mutations would only ever test the first checks. The bag
    // list holds two certificates, the nested one listed once.
    Bytes pfx = Repack(g_bags);
    CComboCertParser parser;
    P12CertList query{0, 0, nullptr};
    if (pfx.empty() || parser.SetData(pfx.data(), uint32_t(pfx.size()), kPass, 2) != CKR_OK ||
        parser.ParsePkcs12(&query, nullptr, nullptr) != CKR_OK || query.count != 2) {
        fprintf(stderr, "fuzz templates do not parse (count %u)\n", query.count);
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    uint8_t mode = data[0];
    const uint8_t* rest = data + 1;
    size_t restSize = size - 1;
    switch (mode % 3) {
    case 0:
        Parse(Bytes(rest, rest + restSize), (mode & 0x80) ? kPass : nullptr);
        break;
    case 1:
        Parse(Overlay(g_pem, rest, restSize), nullptr);
        break;
    default:
        Parse(Repack(Overlay(g_bags, rest, restSize)), kPass);
        break;
    }
    return 0;
}
