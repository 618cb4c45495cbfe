// SM2 key files of the token, computed with OpenSSL's SM2: MANAGE SECURITY ENVIRONMENT (kept for the command
// that follows it), key-pair generation, the public point, signing a digest (PSO HASH then PSO COMPUTE
// DIGITAL SIGNATURE) and decryption (PSO DECIPHER, token order C1 C2 C3). Key files belong to the current DF.
//
// The MSE handler is shared: it stores the template of any P1 P2 under "mse/<P1P2>" in the session, and each
// command that needs a security environment (also the RSA ones) reads the template it expects from there.
#include "model/fs_model.h"

namespace vtoken::model {

namespace {

constexpr uint16_t kSwSecurity = 0x6982;
constexpr uint16_t kSwConditions6985 = 0x6985;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwKeyNotFound = 0x6A88;

// Finds "83 02 number part" (or "84 02 ...") in a template; false when absent.
bool KeyReference(const std::vector<uint8_t>& tmpl, uint8_t& number, uint8_t& part, uint8_t* algRef) {
    bool found = false;
    for (size_t i = 0; i + 1 < tmpl.size();) {
        uint8_t tag = tmpl[i], len = tmpl[i + 1];
        if (i + 2 + len > tmpl.size()) return false;
        if (tag == 0x80 && len == 1 && algRef) *algRef = tmpl[i + 2];
        if ((tag == 0x83 || tag == 0x84) && len == 2) {
            number = tmpl[i + 2];
            part = tmpl[i + 3];
            found = true;
        }
        i += 2 + len;
    }
    return found;
}

Response Mse(Token& token, const Command& c) {
    token.Session()["mse/" + Hex2(c.apdu.p1) + Hex2(c.apdu.p2)] = c.apdu.data;
    return Response();
}

// The usage bytes that name an SM2 key pair in generation and read-back: neither (18), signing (19),
// encryption (1A).
bool Sm2Usage(uint8_t b) { return b == 0x18 || b == 0x19 || b == 0x1A; }

// 00 46 00 01 02 01 00 after MSE 01 B8 (83 02 number usage): a new SM2 key pair in key file 'number'. The usage
// is not kept: the key file serves every SM2 command whatever it was generated for.
Response GenerateSm2(Token& token, const Command& c) {
    uint8_t number = 0, part = 0;
    if (!KeyReference(MseTemplate(token, 0x01, 0xB8), number, part, nullptr) || !Sm2Usage(part))
        return Response::Status(kSwConditions6985);
    if (c.apdu.data != std::vector<uint8_t>{0x01, 0x00}) return Response::Status(kSwWrongData);
    Sm2KeyFile key;
    if (!Sm2Generate(key)) return Response::Status(0x6F00);
    StoreSm2Key(token.State(), CurrentDf(token), number, key);
    return Response();
}

// 80 E6 usage number Le 40: X then Y, for any of the three usage bytes (also one other than the pair was
// generated with: the library reads every SM2 pair back with 19).
Response ReadPublic(Token& token, const Command& c) {
    Sm2KeyFile key;
    if (!LoadSm2Key(token.State(), CurrentDf(token), c.apdu.p2, key)) return Response::Status(kSwKeyNotFound);
    Response r;
    r.data.assign(key.x, key.x + 32);
    r.data.insert(r.data.end(), key.y, key.y + 32);
    return r;
}

// 00 2A 90 81 digest: kept for the signature that follows.
Response PsoHash(Token& token, const Command& c) {
    if (c.apdu.data.empty()) return Response::Status(kSwWrongLength);
    token.Session()["sm2.digest"] = c.apdu.data;
    return Response();
}

// 00 2A 9E 00 00 after MSE 41 B6 (80 01 42 83 02 number 11) and PSO HASH: r || s.
Response PsoSign(Token& token, const Command& c) {
    uint8_t number = 0, part = 0, alg = 0;
    if (!KeyReference(MseTemplate(token, 0x41, 0xB6), number, part, &alg) || alg != 0x42 || part != 0x11)
        return Response::Status(kSwConditions6985);
    auto it = token.Session().find("sm2.digest");
    if (it == token.Session().end()) return Response::Status(kSwConditions6985);
    std::vector<uint8_t> digest = it->second;
    token.Session().erase(it);
    Sm2KeyFile key;
    if (!LoadSm2Key(token.State(), CurrentDf(token), number, key)) return Response::Status(kSwKeyNotFound);
    if (!UserVerified(token, CurrentDf(token)) && number != 0x1F) return Response::Status(kSwSecurity);
    Response r;
    r.data.resize(64);
    if (!Sm2SignDigest(key, digest.data(), digest.size(), r.data.data())) return Response::Status(kSwWrongData);
    return r;
}

// 00 2A 80 86 X Y C2 C3 after MSE 81 B8 (80 01 83 83 02 number 11): the plaintext.
Response PsoDecipher(Token& token, const Command& c) {
    uint8_t number = 0, part = 0, alg = 0;
    if (!KeyReference(MseTemplate(token, 0x81, 0xB8), number, part, &alg) || alg != 0x83 || part != 0x11)
        return Response::Status(kSwConditions6985);
    Sm2KeyFile key;
    if (!LoadSm2Key(token.State(), CurrentDf(token), number, key)) return Response::Status(kSwKeyNotFound);
    if (!UserVerified(token, CurrentDf(token))) return Response::Status(kSwSecurity);
    Response r;
    if (!Sm2DecryptTokenOrder(key, c.apdu.data.data(), c.apdu.data.size(), r.data))
        return Response::Status(kSwWrongData);
    return r;
}

}  // namespace

void AddSm2Commands(CommandTable& table) {
    table.Add({0x22, -1, -1, kSmNone, Mse, "MANAGE SECURITY ENVIRONMENT"});
    table.Add({0x46, 0x00, 0x01, kSmNone, GenerateSm2, "GENERATE SM2 KEY PAIR"});
    for (int16_t usage : {0x18, 0x19, 0x1A}) table.Add({0xE6, usage, -1, kSmNone, ReadPublic, "READ SM2 PUBLIC KEY"});
    table.Add({0x2A, 0x90, 0x81, kSmNone, PsoHash, "PSO HASH"});
    table.Add({0x2A, 0x9E, 0x00, kSmNone, PsoSign, "PSO COMPUTE DIGITAL SIGNATURE"});
    table.Add({0x2A, 0x80, 0x86, kSmNone, PsoDecipher, "PSO DECIPHER"});
}

}  // namespace vtoken::model
