// SM2 key agreement on two model tokens, initiator and responder: both reach the key of the GB/T 32918.3
// exchange, computed here another way (U = [tA tB] G) over Z values that OpenSSL's SM2 signature with the same
// IDs accepts; the role bit and the key-index CLA; the refusals.
#include "model/fs_model.h"
#include "model_helpers.h"
#include "test_support/openssl_oracle.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <cstring>

using namespace vtoken;
using namespace vtoken::model;
using namespace vtoken::modeltest;

namespace {

struct Side {
    uint8_t staticIndex, ephemeralIndex;
    std::string id;
    Token token{SampleImage()};
    Sm2KeyFile staticKey, ephemeralKey;
    std::vector<uint8_t> Id() const { return std::vector<uint8_t>(id.begin(), id.end()); }

    Side(uint8_t s, uint8_t t, std::string userId) : staticIndex(s), ephemeralIndex(t), id(std::move(userId)) {
        Sm2Generate(staticKey);
        Sm2Generate(ephemeralKey);
        StoreSm2Key(token.State(), "3F00", staticIndex, staticKey);
        StoreSm2Key(token.State(), "3F00", ephemeralIndex, ephemeralKey);
    }
    std::vector<uint8_t> SetId() {
        std::vector<uint8_t> cmd = Unhex("80 DA 00 00");
        cmd.push_back(uint8_t(id.size()));
        cmd.insert(cmd.end(), id.begin(), id.end());
        return Send(token, cmd);
    }
    // The agreement command with this side's role byte and the peer's public values.
    std::vector<uint8_t> Agree(uint8_t cla, const Side& peer) {
        std::vector<uint8_t> cmd = {cla, 0xDE, staticIndex, 0x10, uint8_t(128 + peer.id.size())};
        for (const uint8_t* v : {peer.staticKey.x, peer.staticKey.y, peer.ephemeralKey.x, peer.ephemeralKey.y})
            cmd.insert(cmd.end(), v, v + 32);
        cmd.insert(cmd.end(), peer.id.begin(), peer.id.end());
        return Send(token, cmd);
    }
};

// OpenSSL accepts a signature of SM3(Z || m) as an SM2 signature of m under this ID: Z is the standard one.
bool OpenSslTakesZ(const Sm2KeyFile& key, const std::vector<uint8_t>& id) {
    uint8_t z[32];
    if (!Sm2ZValue(key.x, key.y, id, z)) return false;
    const char msg[] = "agreement";
    std::vector<uint8_t> input(z, z + 32);
    input.insert(input.end(), msg, msg + sizeof msg);
    uint8_t e[32], sig[64];
    unsigned int eLen = 0;
    EVP_Digest(input.data(), input.size(), e, &eLen, EVP_sm3(), nullptr);
    if (!Sm2SignDigest(key, e, sizeof e, sig)) return false;
    const std::vector<uint8_t> der = qvtest::Sm2SignatureDer(sig);

    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    uint8_t pub[65] = {0x04};
    std::memcpy(pub + 1, key.x, 32);
    std::memcpy(pub + 33, key.y, 32);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(from);
    EVP_PKEY_fromdata(from, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
    bool ok = pctx && EVP_PKEY_CTX_set1_id(pctx, id.data(), int(id.size())) == 1;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
        ok = EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
             EVP_DigestVerify(mctx, der.data(), der.size(), reinterpret_cast<const uint8_t*>(msg), sizeof msg) == 1;
    }
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

// t = (d + x~(R) r) mod n with x~ = 2^127 + (x mod 2^127).
BIGNUM* T(const Side& s, const BIGNUM* n, BN_CTX* ctx) {
    BIGNUM* x = BN_bin2bn(s.ephemeralKey.x, 32, nullptr);
    BN_mask_bits(x, 127);
    BN_set_bit(x, 127);
    BIGNUM* t = BN_new();
    BIGNUM* r = BN_bin2bn(s.ephemeralKey.d, 32, nullptr);
    BIGNUM* d = BN_bin2bn(s.staticKey.d, 32, nullptr);
    BN_mod_mul(t, x, r, n, ctx);
    BN_mod_add(t, t, d, n, ctx);
    BN_free(x);
    BN_free(r);
    BN_free(d);
    return t;
}

// K = SM3(xU || yU || ZA || ZB || 00 00 00 01) with U = [tA tB] G.
std::string ExpectedKey(const Side& a, const Side& b) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    const BIGNUM* n = EC_GROUP_get0_order(g);
    BIGNUM* ta = T(a, n, ctx);
    BIGNUM* tb = T(b, n, ctx);
    BN_mod_mul(ta, ta, tb, n, ctx);
    EC_POINT* u = EC_POINT_new(g);
    EC_POINT_mul(g, u, ta, nullptr, nullptr, ctx);
    uint8_t in[132];
    BIGNUM *ux = BN_new(), *uy = BN_new();
    EC_POINT_get_affine_coordinates(g, u, ux, uy, ctx);
    BN_bn2binpad(ux, in, 32);
    BN_bn2binpad(uy, in + 32, 32);
    Sm2ZValue(a.staticKey.x, a.staticKey.y, a.Id(), in + 64);
    Sm2ZValue(b.staticKey.x, b.staticKey.y, b.Id(), in + 96);
    std::memcpy(in + 128, "\x00\x00\x00\x01", 4);
    uint8_t k[32];
    unsigned int len = 0;
    EVP_Digest(in, sizeof in, k, &len, EVP_sm3(), nullptr);
    BN_free(ux);
    BN_free(uy);
    EC_POINT_free(u);
    BN_free(ta);
    BN_free(tb);
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
    return Hex(k, 32);
}

}  // namespace

TEST(KeyAgreement, InitiatorAndResponderReachTheStandardKey) {
    Side a(0x03, 0x0C, "initiator@example.test");  // initiator: CLA 0C carries secure-messaging bits
    Side b(0x06, 0x04, "responder@example.test");  // responder: CLA 84, the secure-messaging class byte
    ASSERT_TRUE(OpenSslTakesZ(a.staticKey, a.Id()));
    ASSERT_TRUE(OpenSslTakesZ(b.staticKey, b.Id()));
    ASSERT_EQ("90 00", Hex(a.SetId()));
    ASSERT_EQ("90 00", Hex(b.SetId()));

    const std::vector<uint8_t> ka = a.Agree(uint8_t(a.ephemeralIndex & 0x1F), b);
    const std::vector<uint8_t> kb = b.Agree(uint8_t(b.ephemeralIndex | 0x80), a);
    ASSERT_EQ(34u, ka.size());
    EXPECT_EQ(0x9000, Sw(ka));
    EXPECT_EQ(Hex(ka), Hex(kb));
    EXPECT_EQ(ExpectedKey(a, b) + " 90 00", Hex(ka));

    // Bit 7 is the role: the responder's token taken as initiator computes another key.
    EXPECT_NE(Hex(ka), Hex(b.Agree(b.ephemeralIndex, a)));
    // The ID stays until a reset.
    EXPECT_EQ(Hex(ka), Hex(a.Agree(uint8_t(a.ephemeralIndex & 0x1F), b)));
    Send(a.token, "57 52 53 54 00");
    EXPECT_EQ("69 85", Hex(a.Agree(a.ephemeralIndex, b)));
}

TEST(KeyAgreement, Refusals) {
    Side a(0x03, 0x0C, "A");
    Side b(0x06, 0x04, "B");
    a.SetId();
    Side offCurve(0x03, 0x0C, "C");
    offCurve.staticKey.y[31] ^= 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> answer;
        const char* expected;
    };
    std::vector<uint8_t> shortCmd = Unhex("0C DE 03 10 02 01 02");
    std::vector<uint8_t> wrongP2 = Unhex("0C DE 03 11 00");
    std::vector<uint8_t> idClass = Unhex("00 DA 00 00 01 41");
    const Case cases[] = {
        {"no ID set", b.Agree(b.ephemeralIndex | 0x80, a), "69 85"},
        {"peer point off the curve", a.Agree(a.ephemeralIndex, offCurve), "6A 80"},
        {"no ephemeral key file", a.Agree(0x0D, b), "6A 88"},
        {"data shorter than both points", Send(a.token, shortCmd), "67 00"},
        {"P2 other than 10", Send(a.token, wrongP2), "6A 86"},
        {"identity with another class", Send(a.token, idClass), "6E 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, Hex(c.answer));
    }
}
