// Raw public-key RSA operation (OpenSSL): MSE 81 B8 (80 01 B0 83 02 R 0C), then 00 2A 80 86 block. The
// block must be modulus-long and below the modulus; no padding is added or removed; the answer keeps the
// modulus length. Key file R as in cmd_rsa.cpp ("rsa/<df path>/<R>", DER RSAPrivateKey).
//
// 00 2A 80 86 is also the SM2 PSO DECIPHER: this entry goes ahead of it and hands every command whose
// security environment is not the raw RSA one to the entry it found there.
#include "model/fs_model.h"
#include "model/more_commands.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>

namespace vtoken::model {

namespace {

constexpr uint16_t kSwConditions6985 = 0x6985;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwKeyNotFound = 0x6A88;

// The entry this one stands in front of (set at registration; every token finds the same one).
std::atomic<Handler> g_decipher{nullptr};

// The key reference of the raw template "80 01 B0 83 02 R 0C"; false for any other template.
bool RawTemplate(const std::vector<uint8_t>& tmpl, uint8_t& ref) {
    bool raw = false, found = false;
    for (size_t i = 0; i + 1 < tmpl.size();) {
        const size_t len = tmpl[i + 1];
        if (i + 2 + len > tmpl.size()) return false;
        if (tmpl[i] == 0x80 && len == 1) raw = tmpl[i + 2] == 0xB0;
        if (tmpl[i] == 0x83 && len == 2 && tmpl[i + 3] == 0x0C) {
            ref = tmpl[i + 2];
            found = true;
        }
        i += 2 + len;
    }
    return raw && found;
}

Response PublicOperation(Token& token, const Command& c) {
    uint8_t ref = 0;
    if (!RawTemplate(MseTemplate(token, 0x81, 0xB8), ref)) {
        if (Handler next = g_decipher.load()) return next(token, c);
        return Response::Status(kSwConditions6985);
    }
    auto it = token.State().records.find("rsa/" + CurrentDf(token) + "/" + Hex2(ref));
    if (it == token.State().records.end()) return Response::Status(kSwKeyNotFound);
    const unsigned char* p = it->second.data();
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(it->second.size())), EVP_PKEY_free);
    if (!key) return Response::Status(kSwKeyNotFound);
    const size_t modLen = size_t(EVP_PKEY_get_size(key.get()));
    if (c.apdu.data.size() != modLen) return Response::Status(kSwWrongLength);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                               EVP_PKEY_CTX_free);
    Response r;
    r.data.resize(modLen);
    size_t outLen = modLen;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), r.data.data(), &outLen, c.apdu.data.data(), modLen) != 1)
        return Response::Status(kSwWrongData);
    if (outLen < modLen) r.data.insert(r.data.begin(), modLen - outLen, 0);
    r.data.resize(modLen);
    return r;
}

}  // namespace

void AddRsaRawCommands(CommandTable& table) {
    bool known = false;
    const CommandEntry* decipher = table.Find(0x2A, 0x80, 0x86, known);
    if (decipher && decipher->handler != PublicOperation) g_decipher.store(decipher->handler);
    table.AddFront({0x2A, 0x80, 0x86, kSmNone, PublicOperation, "PSO RSA PUBLIC"});
}

}  // namespace vtoken::model
