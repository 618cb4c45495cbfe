// SM2 commands in which the host hands the key to the token together with the data (OpenSSL's SM2):
//
//   80 75 00 00 Lc X Y M            encrypts M to the public point: answers C1 (X, Y), C2, C3 (token order)
//   80 75 01 00 A0 X Y C2 C3 d      decrypts a 32-byte C2 with the private value d: answers the plaintext
//   80 74 00 00 Lc d e              signs e (taken as the digest, not hashed again): answers r || s
//   80 74 01 00 Lc X Y r s e        verifies r || s over e: 90 00, or 6F08 when the signature does not hold
//   80 DB 00 00 Lc X Y M            the digest to sign for M: SM3(Z || M), Z of the point with the default
//                                   user ID "1234567812345678"; answers the 32 bytes
// A point off the curve or a private value outside [1, n-2] answers 6A80.
//
//   80 44 00 00 00                  the numbers of the SM2 key files of the current DF, one byte each, in
//                                   ascending order. INS 44 is also the SMS4 family's: this entry goes ahead
//                                   of it and hands every other CLA to the entry it found there.
#include "model/fs_model.h"
#include "model/more_commands.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace vtoken::model {

namespace {

constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwSignatureFails = 0x6F08;
constexpr size_t kValue = 32;
const char kDefaultId[] = "1234567812345678";

struct Curve {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    ~Curve() {
        EC_GROUP_free(group);
        BN_CTX_free(ctx);
    }
};

// The key file of a private value: d with its public point (false when d is not a valid private value).
bool KeyOfPrivate(const uint8_t* d, Sm2KeyFile& key) {
    Curve c;
    if (!c.group || !c.ctx) return false;
    BIGNUM* bd = BN_bin2bn(d, int(kValue), nullptr);
    BIGNUM* limit = BN_dup(EC_GROUP_get0_order(c.group));
    EC_POINT* q = EC_POINT_new(c.group);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    bool ok = bd && limit && q && x && y && BN_sub_word(limit, 1) == 1 && !BN_is_zero(bd) &&
              BN_cmp(bd, limit) < 0 && EC_POINT_mul(c.group, q, bd, nullptr, nullptr, c.ctx) == 1 &&
              EC_POINT_get_affine_coordinates(c.group, q, x, y, c.ctx) == 1 &&
              BN_bn2binpad(x, key.x, int(kValue)) == int(kValue) && BN_bn2binpad(y, key.y, int(kValue)) == int(kValue);
    if (ok) std::memcpy(key.d, d, kValue);
    BN_clear_free(bd);
    BN_free(limit);
    EC_POINT_free(q);
    BN_free(x);
    BN_free(y);
    return ok;
}

bool OnCurve(const uint8_t* xy) {
    Curve c;
    if (!c.group || !c.ctx) return false;
    EC_POINT* q = EC_POINT_new(c.group);
    BIGNUM* x = BN_bin2bn(xy, int(kValue), nullptr);
    BIGNUM* y = BN_bin2bn(xy + kValue, int(kValue), nullptr);
    bool ok = q && x && y && EC_POINT_set_affine_coordinates(c.group, q, x, y, c.ctx) == 1 &&
              EC_POINT_is_on_curve(c.group, q, c.ctx) == 1;
    EC_POINT_free(q);
    BN_free(x);
    BN_free(y);
    return ok;
}

void Put(std::vector<uint8_t>& out, const BIGNUM* bn) {
    uint8_t b[kValue];
    BN_bn2binpad(bn, b, int(kValue));
    out.insert(out.end(), b, b + kValue);
}

// SM3(ENTL || ID || a || b || Gx || Gy || X || Y || M).
bool SignedDigest(const uint8_t* xy, const uint8_t* m, size_t mLen, uint8_t out[32]) {
    Curve c;
    if (!c.group || !c.ctx) return false;
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    bool ok = p && a && b && gx && gy && EC_GROUP_get_curve(c.group, p, a, b, c.ctx) == 1 &&
              EC_POINT_get_affine_coordinates(c.group, EC_GROUP_get0_generator(c.group), gx, gy, c.ctx) == 1;
    std::vector<uint8_t> zin;
    if (ok) {
        const size_t bits = (sizeof(kDefaultId) - 1) * 8;
        zin = {uint8_t(bits >> 8), uint8_t(bits)};
        zin.insert(zin.end(), kDefaultId, kDefaultId + sizeof(kDefaultId) - 1);
        Put(zin, a);
        Put(zin, b);
        Put(zin, gx);
        Put(zin, gy);
        zin.insert(zin.end(), xy, xy + 2 * kValue);
    }
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(gx);
    BN_free(gy);
    if (!ok) return false;
    uint8_t z[32];
    unsigned int len = 0;
    if (EVP_Digest(zin.data(), zin.size(), z, &len, EVP_sm3(), nullptr) != 1 || len != 32) return false;
    std::vector<uint8_t> ein(z, z + 32);
    if (mLen) ein.insert(ein.end(), m, m + mLen);
    return EVP_Digest(ein.data(), ein.size(), out, &len, EVP_sm3(), nullptr) == 1 && len == 32;
}

Response Encrypt(const std::vector<uint8_t>& d) {
    if (d.size() <= 2 * kValue) return Response::Status(kSwWrongLength);
    if (!OnCurve(d.data())) return Response::Status(kSwWrongData);
    Response r;
    if (!Sm2EncryptTokenOrder(d.data(), d.data() + kValue, d.data() + 2 * kValue, d.size() - 2 * kValue, r.data))
        return Response::Status(kSwWrongData);
    return r;
}

Response Decrypt(const std::vector<uint8_t>& d) {
    // X, Y, C2 (32), C3 (32), then the private value.
    if (d.size() != 5 * kValue) return Response::Status(kSwWrongLength);
    Sm2KeyFile key;
    if (!KeyOfPrivate(d.data() + 4 * kValue, key)) return Response::Status(kSwWrongData);
    Response r;
    if (!Sm2DecryptTokenOrder(key, d.data(), 4 * kValue, r.data)) return Response::Status(kSwWrongData);
    return r;
}

Response ExtCipher(Token&, const Command& c) {
    return c.apdu.p1 == 0x00 ? Encrypt(c.apdu.data) : Decrypt(c.apdu.data);
}

Response ExtSignature(Token&, const Command& c) {
    const std::vector<uint8_t>& d = c.apdu.data;
    if (c.apdu.p1 == 0x00) {
        if (d.size() <= kValue) return Response::Status(kSwWrongLength);
        Sm2KeyFile key;
        if (!KeyOfPrivate(d.data(), key)) return Response::Status(kSwWrongData);
        Response r;
        r.data.resize(64);
        if (!Sm2SignDigest(key, d.data() + kValue, d.size() - kValue, r.data.data()))
            return Response::Status(kSwWrongData);
        return r;
    }
    if (d.size() <= 4 * kValue) return Response::Status(kSwWrongLength);
    if (!OnCurve(d.data())) return Response::Status(kSwWrongData);
    if (!Sm2VerifyDigest(d.data(), d.data() + kValue, d.data() + 4 * kValue, d.size() - 4 * kValue,
                         d.data() + 2 * kValue))
        return Response::Status(kSwSignatureFails);
    return Response();
}

Response ExtDigest(Token&, const Command& c) {
    const std::vector<uint8_t>& d = c.apdu.data;
    if (d.size() < 2 * kValue) return Response::Status(kSwWrongLength);
    if (!OnCurve(d.data())) return Response::Status(kSwWrongData);
    Response r;
    r.data.resize(32);
    if (!SignedDigest(d.data(), d.data() + 2 * kValue, d.size() - 2 * kValue, r.data.data()))
        return Response::Status(kSwWrongData);
    return r;
}

std::atomic<Handler> g_sms4{nullptr};  // the entry SM2 GET DATA stands in front of

Response KeyNumbers(Token& token, const Command& c) {
    if (c.apdu.cla != 0x80) {
        if (Handler next = g_sms4.load()) return next(token, c);
        return Response::Status(kSwWrongP1P2);
    }
    const std::string prefix = "sm2/" + CurrentDf(token) + "/";
    Response r;
    const auto& records = token.State().records;
    for (auto it = records.lower_bound(prefix); it != records.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        const std::string number = it->first.substr(prefix.size());
        if (number.size() != 2 || !std::isxdigit(uint8_t(number[0])) || !std::isxdigit(uint8_t(number[1])))
            continue;  // a deeper DF's key file, or a name edited by hand
        r.data.push_back(uint8_t(std::strtoul(number.c_str(), nullptr, 16)));
    }
    return r;
}

}  // namespace

void AddSm2ExtKeyCommands(CommandTable& table) {
    table.Add({0x75, 0x00, 0x00, kSmNone, ExtCipher, "SM2 EXTERNAL ENCRYPT"});
    table.Add({0x75, 0x01, 0x00, kSmNone, ExtCipher, "SM2 EXTERNAL DECRYPT"});
    table.Add({0x74, 0x00, 0x00, kSmNone, ExtSignature, "SM2 EXTERNAL SIGN"});
    table.Add({0x74, 0x01, 0x00, kSmNone, ExtSignature, "SM2 EXTERNAL VERIFY"});
    table.Add({0xDB, 0x00, 0x00, kSmNone, ExtDigest, "SM2 EXTERNAL DIGEST"});
    bool known = false;
    const CommandEntry* sms4 = table.Find(0x44, 0x00, 0x00, known);
    if (sms4 && sms4->handler != KeyNumbers) g_sms4.store(sms4->handler);
    table.AddFront({0x44, 0x00, 0x00, kSmNone, KeyNumbers, "SM2 GET DATA"});
}

}  // namespace vtoken::model
