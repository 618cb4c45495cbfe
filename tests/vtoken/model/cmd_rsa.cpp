// RSA key files of the token, computed with OpenSSL. Key files belong to the current DF and are named by the
// reference byte R the command carries ("rsa/<df path>/<R>": the pair as DER RSAPrivateKey).
//
//   MSE 01 B8 (83 02 R 2A), 00 46 00 00 bits(2)   new pair, e = 65537; answers the public-key form below.
//                                                 A record "cfg/rsa-gen-delay-ms" (u32 big-endian) holds the
//                                                 answer back that long (Token::DelayAnswer): the daemon
//                                                 serves everything else meanwhile.
//   80 E6 2A R                                    public key: 45 L e(LSB first) 4E len n(LSB first); len is
//                                                 81 80 for 128 bytes, 82 01 00 for 256, one byte below 128.
//   MSE 41 B8 (80 01 80 83 02 R 22, or the raw form 80 01 B0 83 02 R 0C), 00 2A 86 80 block
//                                                 raw private-key operation; the block is modulus-long.
//   cla D0 R 22, 128 or 256 bytes                 wrapped key: PKCS#1 v1.5 encryption of the session-key
//                                                 bytes under pair R; becomes the session key (cla: 80 SSF33,
//                                                 00 SM1, C0 SMS4, 40 DES / triple DES).
//   80 D5 R 22 (extended Lc), data                encrypted pair: the DER RSAPrivateKey followed by zero bytes
//                                                 up to a whole block, enciphered in ECB under the session key;
//                                                 stored in key file R; answers the modulus, LSB first.
#include "model/fs_model.h"
#include "model/symm_model.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace vtoken::model {

namespace {

constexpr uint16_t kSwConditions6985 = 0x6985;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwKeyNotFound = 0x6A88;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

std::string KeyName(Token& token, uint8_t ref) { return "rsa/" + CurrentDf(token) + "/" + Hex2(ref); }

bool StoreKey(Token& token, uint8_t ref, EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key, &der);
    if (n <= 0) return false;
    token.State().records[KeyName(token, ref)] = std::vector<uint8_t>(der, der + n);
    OPENSSL_free(der);
    return true;
}

Pkey LoadKey(Token& token, uint8_t ref) {
    auto it = token.State().records.find(KeyName(token, ref));
    if (it == token.State().records.end()) return nullptr;
    const unsigned char* p = it->second.data();
    return Pkey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(it->second.size())));
}

// "83 02 R part" (and an optional "80 01 alg") of an MSE template.
bool TemplateKey(const std::vector<uint8_t>& tmpl, uint8_t& ref, uint8_t& part) {
    bool found = false;
    for (size_t i = 0; i + 1 < tmpl.size();) {
        const size_t len = tmpl[i + 1];
        if (i + 2 + len > tmpl.size()) return false;
        if (tmpl[i] == 0x83 && len == 2) {
            ref = tmpl[i + 2];
            part = tmpl[i + 3];
            found = true;
        }
        i += 2 + len;
    }
    return found;
}

std::vector<uint8_t> BigNum(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    std::vector<uint8_t> out;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return out;
    out.resize(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

std::vector<uint8_t> Reversed(std::vector<uint8_t> v) { return std::vector<uint8_t>(v.rbegin(), v.rend()); }

std::vector<uint8_t> PublicKeyAnswer(EVP_PKEY* key) {
    std::vector<uint8_t> e = Reversed(BigNum(key, OSSL_PKEY_PARAM_RSA_E));
    std::vector<uint8_t> n = Reversed(BigNum(key, OSSL_PKEY_PARAM_RSA_N));
    std::vector<uint8_t> out{0x45, uint8_t(e.size())};
    out.insert(out.end(), e.begin(), e.end());
    out.push_back(0x4E);
    if (n.size() < 0x80) {
        out.push_back(uint8_t(n.size()));
    } else if (n.size() <= 0xFF) {
        out.push_back(0x81);
        out.push_back(uint8_t(n.size()));
    } else {
        out.push_back(0x82);
        out.push_back(uint8_t(n.size() >> 8));
        out.push_back(uint8_t(n.size()));
    }
    out.insert(out.end(), n.begin(), n.end());
    return out;
}

Response Generate(Token& token, const Command& c) {
    uint8_t ref = 0, part = 0;
    if (!TemplateKey(MseTemplate(token, 0x01, 0xB8), ref, part) || part != 0x2A)
        return Response::Status(kSwConditions6985);
    if (c.apdu.data.size() != 2) return Response::Status(kSwWrongLength);
    const unsigned bits = unsigned(c.apdu.data[0]) << 8 | c.apdu.data[1];
    if (bits < 512 || bits > 2048 || bits % 256 != 0) return Response::Status(kSwWrongData);

    auto delay = token.State().records.find("cfg/rsa-gen-delay-ms");
    if (delay != token.State().records.end() && delay->second.size() == 4) {
        token.DelayAnswer(uint32_t(delay->second[0]) << 24 | uint32_t(delay->second[1]) << 16 |
                          uint32_t(delay->second[2]) << 8 | delay->second[3]);
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), int(bits)) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return Response::Status(0x6F00);
    Pkey key(raw);
    if (!StoreKey(token, ref, key.get())) return Response::Status(0x6F00);
    Response r;
    r.data = PublicKeyAnswer(key.get());
    return r;
}

Response ReadPublic(Token& token, const Command& c) {
    Pkey key = LoadKey(token, c.apdu.p2);
    if (!key) return Response::Status(kSwKeyNotFound);
    Response r;
    r.data = PublicKeyAnswer(key.get());
    return r;
}

// Raw private-key operation (no padding) of the key file the last MSE 41 B8 named.
Response PrivateOperation(Token& token, const Command& c) {
    uint8_t ref = 0, part = 0;
    if (!TemplateKey(MseTemplate(token, 0x41, 0xB8), ref, part) || (part != 0x22 && part != 0x0C))
        return Response::Status(kSwConditions6985);
    Pkey key = LoadKey(token, ref);
    if (!key) return Response::Status(kSwKeyNotFound);
    const size_t modLen = size_t(EVP_PKEY_get_size(key.get()));
    if (c.apdu.data.size() != modLen) return Response::Status(kSwWrongLength);
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    Response r;
    r.data.resize(modLen);
    size_t outLen = modLen;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), r.data.data(), &outLen, c.apdu.data.data(), modLen) != 1)
        return Response::Status(kSwWrongData);
    r.data.resize(outLen);
    // A result with leading zero bytes keeps the modulus length.
    if (outLen < modLen) r.data.insert(r.data.begin(), modLen - outLen, 0);
    return r;
}

Response ImportWrapped(Token& token, const Command& c) {
    const uint8_t cla = c.apdu.cla;
    if (cla != 0x80 && cla != 0x00 && cla != 0xC0 && cla != 0x40) return Response::Status(kSwWrongData);
    Pkey key = LoadKey(token, c.apdu.p1);
    if (!key) return Response::Status(kSwKeyNotFound);
    if (c.apdu.data.size() != size_t(EVP_PKEY_get_size(key.get()))) return Response::Status(kSwWrongLength);
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::vector<uint8_t> plain(c.apdu.data.size());
    size_t outLen = plain.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), plain.data(), &outLen, c.apdu.data.data(), c.apdu.data.size()) != 1)
        return Response::Status(kSwWrongData);
    plain.resize(outLen);
    const uint8_t alg = cla == 0x40 ? kAlgDesFamily : kAlgSms4;
    if (KeySize(alg, plain.size()) != plain.size()) return Response::Status(kSwWrongData);
    SetSessionKey(token, cla, plain);
    return Response();
}

Response ImportPair(Token& token, const Command& c) {
    if (c.apdu.p2 != 0x22) return Response::Status(kSwWrongP1P2);
    std::vector<uint8_t> plain;
    if (c.apdu.data.empty() || !SessionKeyDecrypt(token, c.apdu.data.data(), c.apdu.data.size(), plain))
        return Response::Status(kSwConditions6985);
    const unsigned char* p = plain.data();
    Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(plain.size())));
    if (!key) return Response::Status(kSwWrongData);
    const size_t used = size_t(p - plain.data());
    if (plain.size() - used >= 16) return Response::Status(kSwWrongData);
    for (size_t i = used; i < plain.size(); ++i)
        if (plain[i] != 0) return Response::Status(kSwWrongData);
    if (!StoreKey(token, c.apdu.p1, key.get())) return Response::Status(0x6F00);
    Response r;
    r.data = Reversed(BigNum(key.get(), OSSL_PKEY_PARAM_RSA_N));
    return r;
}

}  // namespace

void AddRsaCommands(CommandTable& table) {
    table.Add({0x46, 0x00, 0x00, kSmNone, Generate, "GENERATE RSA KEY PAIR"});
    table.Add({0xE6, 0x2A, -1, kSmNone, ReadPublic, "READ RSA PUBLIC KEY"});
    table.Add({0x2A, 0x86, 0x80, kSmNone, PrivateOperation, "PSO RSA PRIVATE"});
    table.Add({0xD0, -1, 0x22, kSmNone, ImportWrapped, "IMPORT WRAPPED KEY"});
    table.Add({0xD5, -1, -1, kSmNone, ImportPair, "IMPORT ENCRYPTED RSA PAIR"});
}

}  // namespace vtoken::model
