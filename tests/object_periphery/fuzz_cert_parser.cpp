// Feeds arbitrary bytes to the certificate container parser as DER or text, with and without a password.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "object/combo_cert_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    // The first byte picks the password case; the rest is the container.
    const char* pass = (data[0] & 1) ? "pw" : nullptr;
    CComboCertParser parser;
    if (parser.SetData(data + 1 < data + size ? data + 1 : data, uint32_t(size > 1 ? size - 1 : size), pass,
                       pass ? 2 : 0) != CKR_OK)
        return 0;
    std::vector<uint8_t> certs(16384);
    uint8_t n[256], e[256], d[256], p[128], q[128], dp[128], dq[128], qinv[128];
    P12CertList list{0, uint32_t(certs.size()), certs.data()};
    P12RsaPublicKey pub{0, n, e};
    P12RsaPrivateKey priv{0, n, e, d, p, q, dp, dq, qinv};
    parser.ParsePkcs12(&list, &pub, &priv);
    P12CertList query{0, 0, nullptr};
    parser.ParsePkcs12(&query, nullptr, nullptr);
    return 0;
}
