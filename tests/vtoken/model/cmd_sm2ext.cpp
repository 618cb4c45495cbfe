// SM3 hashing on the token, session-key import under an SM2 key and SM2 key-pair writing (OpenSSL).
//
//   MSE 41 B6 (80 01 42 84 02 n 19)      names the public key of SM2 key file n for the hash
//   10 2A 90 80 piece                    chained hash input (answered 90 00 without data)
//   00 2A 90 80                          closes the chain: SM3(Z || input), 32 bytes, with Z of key n's public
//                                        point and the default user ID "1234567812345678"
//   cla D0 n 19, X Y C2 C3               session key SM2-encrypted to key file n (token order); it becomes the
//                                        session key (cla 00 SM1, 80 SSF33, C0 SMS4; all computed as SM4)
//   00 D4 n 1A 80, E(64) X Y             key pair for key file n: E is the 64-byte field enciphered in ECB
//                                        under the session key; deciphered, one half is d and the other 32 zero
//                                        bytes, either way round (d || 0 as the short envelope form sends it,
//                                        0 || d as the standard envelope); both halves non-zero, or d not
//                                        belonging to X, Y, is 6A80
#include "model/fs_model.h"
#include "model/symm_model.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>

namespace vtoken::model {

namespace {

constexpr uint16_t kSwConditions6985 = 0x6985;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwKeyNotFound = 0x6A88;
const char* const kHashInput = "sm3.input";
const char kDefaultId[] = "1234567812345678";

bool Sm3(const std::vector<uint8_t>& in, uint8_t out[32]) {
    unsigned int len = 0;
    return EVP_Digest(in.data(), in.size(), out, &len, EVP_sm3(), nullptr) == 1 && len == 32;
}

struct Sm2Curve {
    EC_GROUP* group = nullptr;
    BN_CTX* ctx = nullptr;
    Sm2Curve() : group(EC_GROUP_new_by_curve_name(NID_sm2)), ctx(BN_CTX_new()) {}
    ~Sm2Curve() {
        EC_GROUP_free(group);
        BN_CTX_free(ctx);
    }
    bool Ok() const { return group && ctx; }
};

void Put32(std::vector<uint8_t>& out, const BIGNUM* bn) {
    uint8_t b[32];
    BN_bn2binpad(bn, b, 32);
    out.insert(out.end(), b, b + 32);
}

// Z = SM3(ENTL || ID || a || b || Gx || Gy || X || Y).
bool ZValue(const uint8_t x[32], const uint8_t y[32], const uint8_t* id, size_t idLen, std::vector<uint8_t>& z) {
    Sm2Curve c;
    if (!c.Ok()) return false;
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    bool ok = p && a && b && gx && gy && EC_GROUP_get_curve(c.group, p, a, b, c.ctx) == 1 &&
              EC_POINT_get_affine_coordinates(c.group, EC_GROUP_get0_generator(c.group), gx, gy, c.ctx) == 1;
    std::vector<uint8_t> in;
    if (ok) {
        const size_t idBits = idLen * 8;
        in.push_back(uint8_t(idBits >> 8));
        in.push_back(uint8_t(idBits));
        in.insert(in.end(), id, id + idLen);
        Put32(in, a);
        Put32(in, b);
        Put32(in, gx);
        Put32(in, gy);
        in.insert(in.end(), x, x + 32);
        in.insert(in.end(), y, y + 32);
    }
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(gx);
    BN_free(gy);
    if (!ok) return false;
    z.resize(32);
    return Sm3(in, z.data());
}

// True when d * G = (X, Y).
bool PairMatches(const uint8_t d[32], const uint8_t x[32], const uint8_t y[32]) {
    Sm2Curve c;
    if (!c.Ok()) return false;
    BIGNUM* bd = BN_bin2bn(d, 32, nullptr);
    BIGNUM *px = BN_new(), *py = BN_new();
    EC_POINT* q = EC_POINT_new(c.group);
    bool ok = bd && px && py && q && !BN_is_zero(bd) && EC_POINT_mul(c.group, q, bd, nullptr, nullptr, c.ctx) == 1 &&
              EC_POINT_get_affine_coordinates(c.group, q, px, py, c.ctx) == 1;
    uint8_t qx[32], qy[32];
    if (ok) {
        BN_bn2binpad(px, qx, 32);
        BN_bn2binpad(py, qy, 32);
        ok = std::memcmp(qx, x, 32) == 0 && std::memcmp(qy, y, 32) == 0;
    }
    EC_POINT_free(q);
    BN_clear_free(bd);
    BN_free(px);
    BN_free(py);
    return ok;
}

// Starts the hash input with Z of the key that the last MSE 41 B6 named with tag 84; false when none.
bool StartHash(Token& token) {
    if (token.Session().count(kHashInput)) return true;
    std::vector<uint8_t> tmpl = MseTemplate(token, 0x41, 0xB6);
    // 80 01 42 84 02 n 19
    if (tmpl.size() != 7 || tmpl[3] != 0x84 || tmpl[4] != 0x02 || tmpl[6] != 0x19) return false;
    Sm2KeyFile key;
    if (!LoadSm2Key(token.State(), CurrentDf(token), tmpl[5], key)) return false;
    std::vector<uint8_t> z;
    if (!ZValue(key.x, key.y, reinterpret_cast<const uint8_t*>(kDefaultId), sizeof(kDefaultId) - 1, z))
        return false;
    token.Session()[kHashInput] = z;
    return true;
}

Response Hash(Token& token, const Command& c) {
    if (c.apdu.cla != 0x10 && c.apdu.cla != 0x00) return Response::Status(kSwWrongP1P2);
    if (!StartHash(token)) return Response::Status(kSwConditions6985);
    std::vector<uint8_t>& input = token.Session()[kHashInput];
    input.insert(input.end(), c.apdu.data.begin(), c.apdu.data.end());
    if (c.apdu.cla == 0x10) return Response();
    Response r;
    r.data.resize(32);
    bool ok = Sm3(input, r.data.data());
    token.Session().erase(kHashInput);
    if (!ok) return Response::Status(0x6F00);
    return r;
}

Response ImportSessionKey(Token& token, const Command& c) {
    const uint8_t cla = c.apdu.cla;
    if (cla != 0x00 && cla != 0x80 && cla != 0xC0) return Response::Status(kSwWrongData);
    Sm2KeyFile key;
    if (!LoadSm2Key(token.State(), CurrentDf(token), c.apdu.p1, key)) return Response::Status(kSwKeyNotFound);
    std::vector<uint8_t> plain;
    if (c.apdu.data.size() <= 96 ||
        !Sm2DecryptTokenOrder(key, c.apdu.data.data(), c.apdu.data.size(), plain) || plain.size() != 16)
        return Response::Status(kSwWrongData);
    SetSessionKey(token, cla, plain);
    return Response();
}

Response WriteKeyPair(Token& token, const Command& c) {
    if (c.apdu.data.size() != 128) return Response::Status(kSwWrongLength);
    std::vector<uint8_t> field;
    if (!SessionKeyDecrypt(token, c.apdu.data.data(), 64, field) || field.size() != 64)
        return Response::Status(kSwConditions6985);
    auto zero = [&](size_t from) {
        for (size_t i = from; i < from + 32; ++i)
            if (field[i] != 0) return false;
        return true;
    };
    const bool dFirst = zero(32);
    if (!dFirst && !zero(0)) return Response::Status(kSwWrongData);
    Sm2KeyFile key;
    std::memcpy(key.d, field.data() + (dFirst ? 0 : 32), 32);
    std::memcpy(key.x, c.apdu.data.data() + 64, 32);
    std::memcpy(key.y, c.apdu.data.data() + 96, 32);
    if (!PairMatches(key.d, key.x, key.y)) return Response::Status(kSwWrongData);
    StoreSm2Key(token.State(), CurrentDf(token), c.apdu.p1, key);
    return Response();
}

}  // namespace

bool Sm2ZValue(const uint8_t x[32], const uint8_t y[32], const std::vector<uint8_t>& id, uint8_t z[32]) {
    std::vector<uint8_t> value;
    if (id.size() > 0x1FFF || !ZValue(x, y, id.data(), id.size(), value)) return false;
    std::memcpy(z, value.data(), 32);
    return true;
}

void AddSm2ExtCommands(CommandTable& table) {
    table.Add({0x2A, 0x90, 0x80, kSmNone, Hash, "PSO HASH (CHAINED)"});
    table.Add({0xD0, -1, 0x19, kSmNone, ImportSessionKey, "IMPORT SM2 SESSION KEY"});
    table.Add({0xD4, -1, 0x1A, kSmNone, WriteKeyPair, "WRITE SM2 KEY PAIR"});
}

}  // namespace vtoken::model
